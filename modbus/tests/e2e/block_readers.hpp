#pragma once

// What the Modbus TCP pace benchmarks share (read_pace_benchmark.cpp against its own responder,
// modbus_tcp_benchmark.cpp against the simulated drive of the lab):
//  - a plain client: the request bytes sent with one call, the 7-byte header received, then the rest the
//    header announces, with blocking calls;
//  - readers in child processes that read one object in blocks: told a command line ("read", or "socket"
//    for the Python reader's own socket) for each block, they answer "<real us> <processor us> <1 when
//    every read succeeded>" (read_pace_python.py, or the benchmark started again as a plain client);
//  - where readers and responder run: a processor of their own each, or one for all, so that both sides
//    of a ratio are placed alike and the scheduler's choices do not decide it;
//  - the ratio of two readers' paces over pairs of blocks, printed with its spread.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace crv::test {

inline double microseconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}
inline double nowUs() { return microseconds(CLOCK_MONOTONIC); }
// The reading thread's own processor time: what a read costs, apart from the waits that a loaded machine
// stretches.
inline double cpuUs() { return microseconds(CLOCK_THREAD_CPUTIME_ID); }

inline bool receiveAll(int fd, uint8_t* into, size_t n) {
    for (size_t have = 0; have < n;) {
        const ssize_t got = ::recv(fd, into + have, n - have, 0);
        if (got <= 0) return false;
        have += static_cast<size_t>(got);
    }
    return true;
}

// A blocking Modbus TCP connection without Nagle's delay; a receive time-out keeps a lost answer from
// stalling the program. -1 when the peer cannot be reached.
inline int connectRaw(uint32_t addressHostOrder, uint16_t port = 502) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(addressHostOrder);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What a minimal client does for one read.
struct PlainClient {
    int fd = -1;
    std::vector<uint8_t> request;
    std::vector<uint8_t> answer = std::vector<uint8_t>(7 + 65536);

    bool read() {
        return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
               receiveAll(fd, answer.data(), 7) &&
               receiveAll(fd, answer.data() + 7, ((answer[4] << 8) | answer[5]) - 1u);
    }
};

inline std::string hexText(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

// Empty when the text is not whole pairs of hexadecimal digits.
inline std::vector<uint8_t> hexBytes(const std::string& text) {
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> bytes;
    if (text.size() % 2 != 0) return {};
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) return {};
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return bytes;
}

// ---- Where the threads run ----
// A reader woken by an answer from another processor waits for that wake-up (about 10 us a read in a
// virtual machine), and the scheduler may pull one reader onto the responder's processor but not another:
// left to itself, it decided a ratio more than the readers did. So the responder gets the first processor
// the program may use and every reader the second (split), or all share the first (same); with one
// processor, all share it.
inline std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

inline bool pinThread(pthread_t thread, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::pthread_setaffinity_np(thread, sizeof set, &set) == 0;
}

struct Placement {
    std::string mode;  // "split", "same" or "none" (where the scheduler puts them)
    int responderCpu = -1;
    int readerCpu = -1;
    std::vector<int> allowed;

    // False for an unknown mode or when the processors cannot be read.
    bool choose(const std::string& wanted) {
        mode = wanted;
        allowed = allowedCpus();
        if (mode == "none") return true;
        if ((mode != "split" && mode != "same") || allowed.empty()) return false;
        if (mode == "split" && allowed.size() == 1) mode = "same (the only CPU)";
        responderCpu = allowed[0];
        readerCpu = mode == "split" ? allowed[1] : allowed[0];
        return true;
    }

    bool pinned() const { return readerCpu >= 0; }

    // Readers started by this thread afterwards (threads and forked children) inherit its processor.
    bool pinCallingThreadAsReader() const { return !pinned() || pinThread(::pthread_self(), readerCpu); }
    bool pinResponder(pthread_t thread) const { return !pinned() || pinThread(thread, responderCpu); }

    std::string describe(const char* responder) const {
        if (!pinned()) return "none, where the scheduler puts them (allowed CPUs " + allowedText() + ")";
        return mode + ": " + responder + " on CPU " + std::to_string(responderCpu) + ", every reader on CPU " +
               std::to_string(readerCpu) + " (allowed CPUs " + allowedText() + ")";
    }
    // Where a peer that is not this program's is left to the scheduler.
    std::string describeReaders() const {
        if (!pinned()) return "none, where the scheduler puts them (allowed CPUs " + allowedText() + ")";
        return mode + ": every reader on CPU " + std::to_string(readerCpu) + " (allowed CPUs " + allowedText() + ")";
    }

private:
    std::string allowedText() const {
        std::string cpus;
        for (int cpu : allowed) cpus += (cpus.empty() ? "" : ",") + std::to_string(cpu);
        return cpus;
    }
};

// "--placement=<mode>" taken out of the arguments; "split" when none is given.
inline std::string takePlacementOption(std::vector<std::string>& arguments) {
    std::string mode = "split";
    const std::string key = "--placement=";
    for (auto it = arguments.begin(); it != arguments.end();) {
        if (it->rfind(key, 0) == 0) {
            mode = it->substr(key.size());
            it = arguments.erase(it);
        } else {
            ++it;
        }
    }
    return mode;
}

// ---- Readers in child processes ----
struct Block {
    double us = 0;
    double cpuUs = 0;
    bool ok = false;
};

// A block of `count` reads with its real and processor time; it stops at the first read that fails.
template <class Read>
Block timedBlock(Read read, int count) {
    Block block;
    const double c0 = cpuUs();
    const double t0 = nowUs();
    block.ok = true;
    for (int i = 0; i < count && block.ok; ++i) block.ok = read();
    block.us = nowUs() - t0;
    block.cpuUs = cpuUs() - c0;
    return block;
}

class Reader {
public:
    // Starts the program of the arguments with the commands on descriptor 3 and the replies on 4, and
    // waits for its "ready"; false with failure() saying why, naming the reader by `what`.
    bool start(const std::string& what, std::vector<std::string> arguments) {
        name = what;
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0) return fail("no pipe");
        if (::pipe2(fromChild, O_CLOEXEC) != 0) {
            ::close(toChild[0]);
            ::close(toChild[1]);
            return fail("no pipe");
        }
        program = arguments.size() > 1 ? arguments[0] + " " + arguments[1] : arguments.empty() ? "" : arguments[0];
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            // Fixed descriptor numbers for the reader; dup2 leaves them open across the exec. The pipe's
            // ends are moved out of the way first: one of them may be descriptor 3 or 4 already, and
            // dup2 onto itself would leave it to be closed at the exec.
            ::signal(SIGPIPE, SIG_DFL);
            const int commandsEnd = ::fcntl(toChild[0], F_DUPFD_CLOEXEC, 10);
            const int repliesEnd = ::fcntl(fromChild[1], F_DUPFD_CLOEXEC, 10);
            if (commandsEnd < 0 || repliesEnd < 0 || ::dup2(commandsEnd, 3) != 3 || ::dup2(repliesEnd, 4) != 4) {
                ::_exit(126);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        if (child < 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            return fail("no process");
        }
        pid = child;
        commands = toChild[1];
        replies = ::fdopen(fromChild[0], "r");
        char line[256] = {};
        if (replies == nullptr || std::fgets(line, sizeof line, replies) == nullptr) {
            const int status = stop();
            return fail(status == 127 || status == 126 ? "cannot be started"
                                                       : "ended before it was ready (exit status " +
                                                             std::to_string(status) + ")");
        }
        if (std::string(line) != "ready\n") {
            std::string said(line);
            if (!said.empty() && said.back() == '\n') said.pop_back();
            stop();
            return fail("said \"" + said + "\"");
        }
        return true;
    }

    // One block of reads made the way the command names.
    bool block(const char* command, Block& into) {
        const std::string line = std::string(command) + "\n";
        char answer[128] = {};
        int ok = 0;
        if (pid <= 0 || ::write(commands, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
            std::fgets(answer, sizeof answer, replies) == nullptr ||
            std::sscanf(answer, "%lf %lf %d", &into.us, &into.cpuUs, &ok) != 3) {
            return false;
        }
        into.ok = ok != 0;
        return true;
    }

    // Ends the reader (it stops at the end of its commands); its exit status, -1 when none ran.
    int stop() {
        if (pid <= 0) return -1;
        ::close(commands);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (replies != nullptr) std::fclose(replies);
        pid = -1;
        commands = -1;
        replies = nullptr;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    bool running() const { return pid > 0; }
    const std::string& failure() const { return failure_; }

    Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() { stop(); }

private:
    bool fail(const std::string& why) {
        failure_ = name + " (" + program + ") " + why;
        return false;
    }

    pid_t pid = -1;
    int commands = -1;
    FILE* replies = nullptr;
    std::string name;
    std::string program;
    std::string failure_;
};

// The child's side: a block of `count` reads on each "read" command, its times in answer; ends at the end
// of the commands or at any other command.
template <class Read>
int readBlocksOnCommand(Read read, int count) {
    FILE* commands = ::fdopen(3, "r");
    FILE* replies = ::fdopen(4, "w");
    if (commands == nullptr || replies == nullptr) return 1;
    std::fputs("ready\n", replies);
    std::fflush(replies);
    char line[32];
    while (std::fgets(line, sizeof line, commands) != nullptr && std::string(line) == "read\n") {
        const Block block = timedBlock(read, count);
        std::fprintf(replies, "%.3f %.3f %d\n", block.us, block.cpuUs, block.ok ? 1 : 0);
        std::fflush(replies);
    }
    return 0;
}

// The plain client in a child process, on a connection of its own (the benchmark started again with
// "--plain-client <address> <request as hex> <reads a block>").
inline int plainClientProcess(const std::string& address, const std::string& requestHex, int count) {
    in_addr parsed{};
    PlainClient client;
    client.request = hexBytes(requestHex);
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1 || client.request.empty() || count <= 0) return 2;
    client.fd = connectRaw(ntohl(parsed.s_addr));
    if (client.fd < 0) return 1;
    const int result = readBlocksOnCommand([&client] { return client.read(); }, count);
    ::close(client.fd);
    return result;
}

// ---- Ratios ----
// Two readers taking turns in blocks: every pair of blocks gives one ratio of their paces (the second's
// time over the first's, the first's reads per second over the second's).
struct Pace {
    std::vector<double> ratios;
    double firstUs = 0;
    double secondUs = 0;
    double firstCpuUs = 0;
    double secondCpuUs = 0;
    long reads = 0;
    int failures = 0;

    // How many failed pairs a figure takes before it gives up.
    static constexpr int FAILURE_LIMIT = 10;

    void add(const Block& first, const Block& second, int count) {
        ratios.push_back(second.us / first.us);
        firstUs += first.us;
        secondUs += second.us;
        firstCpuUs += first.cpuUs;
        secondCpuUs += second.cpuUs;
        reads += count;
    }

    // A pair of blocks: its ratio when both succeeded; a read that a loaded machine delayed past its
    // time-out spoils its pair only. False once more than FAILURE_LIMIT pairs have failed.
    bool record(const Block& first, const Block& second, int count) {
        if (first.ok && second.ok) {
            add(first, second, count);
            return true;
        }
        return ++failures <= FAILURE_LIMIT;
    }
};

// The median of the blocks' ratios, the middle 80 % of them as the spread, and the mean times of a read.
inline void printPace(const char* what, const Pace* pace, const char* first, const char* second) {
    if (pace == nullptr || pace->ratios.empty()) {
        std::printf("%s: not measured (too short a run for one block)\n", what);
        return;
    }
    std::vector<double> r = pace->ratios;
    std::sort(r.begin(), r.end());
    auto at = [&](double q) { return r[static_cast<size_t>(q * static_cast<double>(r.size() - 1) + 0.5)]; };
    const double reads = static_cast<double>(pace->reads);
    std::printf("%s: %s / %s reads per second %.3f (spread %.3f-%.3f, 10th to 90th percentile of %zu blocks; "
                "least %.3f, most %.3f); %.1f us vs %.1f us a read\n",
                what, first, second, at(0.5), at(0.1), at(0.9), r.size(), r.front(), r.back(),
                pace->firstUs / reads, pace->secondUs / reads);
    std::printf("%s: processor time of the reading thread %.1f us vs %.1f us a read\n", what,
                pace->firstCpuUs / reads, pace->secondCpuUs / reads);
    if (pace->failures > 0) std::printf("%s: %d block(s) left out after a failed read\n", what, pace->failures);
}

// A Python program's reads (read_pace_python.py) in turns with the plain client in a process of its own:
// through the library ("read") and on the program's own socket ("socket"), so that the library's cost
// shows apart from what the interpreter and its socket module cost anyway.
inline std::vector<std::string> pythonReaderArguments(const std::string& python, const std::string& script,
                                                      const std::string& moduleDir, const std::string& interface,
                                                      const std::string& address, int count,
                                                      const std::string& requestHex) {
    return {python, script, moduleDir, interface, address, "3", "4", std::to_string(count), requestHex};
}

struct PythonPaces {
    Pace libraryVsPlain;
    Pace socketVsPlain;
    Pace libraryVsSocket;

    // One block of each; false when a reader stopped answering or reads keep failing, `why` saying which.
    // A block with a failed read (a loaded machine delaying an answer past its time-out) spoils its round only.
    bool round(Reader& python, Reader& plain, int count, std::string& why) {
        Block library;
        Block socket;
        Block client;
        const char* stopped = !python.block("read", library)   ? "the Python reader's library reads"
                              : !python.block("socket", socket) ? "the Python reader's socket reads"
                              : !plain.block("read", client)    ? "the plain client"
                                                                : nullptr;
        if (stopped != nullptr) {
            why = std::string(stopped) + " stopped answering";
            return false;
        }
        if (!library.ok || !socket.ok || !client.ok) {
            ++libraryVsPlain.failures;
            ++socketVsPlain.failures;
            ++libraryVsSocket.failures;
            why = "reads keep failing";
            return libraryVsPlain.failures <= Pace::FAILURE_LIMIT;
        }
        libraryVsPlain.add(library, client, count);
        socketVsPlain.add(socket, client, count);
        libraryVsSocket.add(library, socket, count);
        return true;
    }

    void print(const std::string& what) const {
        printPace((what + " from Python").c_str(), &libraryVsPlain, "library from Python", "plain C client");
        printPace((what + ", Python's own socket").c_str(), &socketVsPlain, "Python socket", "plain C client");
        printPace((what + ", the library's cost to a Python program").c_str(), &libraryVsSocket,
                  "library from Python", "Python socket");
    }
};

}  // namespace crv::test
