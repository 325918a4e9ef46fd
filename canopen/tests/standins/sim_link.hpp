#pragma once

// The stand-in driver libraries' link to the simulated CAN bus of tests/sim/can_socket.py: one UNIX
// stream connection per opened channel, one text line per frame both ways ("F <cob-id hex> <flags>
// <data hex>", flags "-" or any of "r" and "x", data "-" for none). Frames from the bus come in on a
// reader thread of the link. Also the plumbing of the stand-ins' test side that does not depend on the
// vendor: armed faults, control commands from the environment, and the bodies of the control and query
// functions that every stand-in exports for the tests.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace standin {

struct Frame {
    uint32_t id = 0;
    bool rtr = false;
    bool extended = false;
    std::vector<uint8_t> data;
};

// The frame of one line; false when the line does not parse.
inline bool parseLine(const std::string& line, Frame& frame) {
    char kind = 0;
    unsigned long id = 0;
    char flags[8] = {};
    char data[160] = {};
    if (std::sscanf(line.c_str(), "%c %lx %7s %159s", &kind, &id, flags, data) != 4 || kind != 'F') return false;
    frame.id = static_cast<uint32_t>(id);
    frame.rtr = std::strchr(flags, 'r') != nullptr;
    frame.extended = std::strchr(flags, 'x') != nullptr;
    frame.data.clear();
    if (std::strcmp(data, "-") != 0) {
        const size_t n = std::strlen(data);
        if (n % 2 != 0 || n / 2 > 64) return false;
        for (size_t i = 0; i < n; i += 2) {
            char byte[3] = {data[i], data[i + 1], 0};
            char* end = nullptr;
            frame.data.push_back(static_cast<uint8_t>(std::strtoul(byte, &end, 16)));
            if (*end != 0) return false;
        }
    }
    return true;
}

// Lower-case hex of count bytes, two digits each, nothing between.
inline std::string hexText(const uint8_t* bytes, size_t count) {
    std::string hex;
    char byte[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", bytes[i]);
        hex += byte;
    }
    return hex;
}

inline std::string formatLine(const Frame& frame) {
    std::string flags = std::string(frame.rtr ? "r" : "") + (frame.extended ? "x" : "");
    if (flags.empty()) flags = "-";
    const std::string hex = hexText(frame.data.data(), frame.data.size());
    char head[32];
    std::snprintf(head, sizeof head, "F %X ", frame.id);
    return head + flags + " " + (hex.empty() ? "-" : hex) + "\n";
}

class SimLink {
public:
    using Receiver = std::function<void(const Frame&)>;

    ~SimLink() { close(); }

    // Connects to the bus named by CORVANE_CAN_SIM_SOCKET; without it (or when nobody listens) frames
    // sent go nowhere and none come in.
    void open(const std::string& name, Receiver receiver) {
        close();
        const char* path = std::getenv("CORVANE_CAN_SIM_SOCKET");
        if (path == nullptr || *path == '\0') return;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return;
        }
        descriptor = fd;
        writeAll("H " + name + "\n");
        reader = std::thread([this, fd, receiver = std::move(receiver)] {
            std::string buffer;
            char chunk[1024];
            while (true) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                buffer.append(chunk, static_cast<size_t>(n));
                size_t end;
                while ((end = buffer.find('\n')) != std::string::npos) {
                    Frame frame;
                    if (parseLine(buffer.substr(0, end), frame)) receiver(frame);
                    buffer.erase(0, end + 1);
                }
                if (buffer.size() > 4096) buffer.clear();
            }
        });
    }

    void send(const Frame& frame) {
        std::lock_guard lock(writeLock);
        if (descriptor >= 0) writeAll(formatLine(frame));
    }

    void close() {
        if (descriptor >= 0) ::shutdown(descriptor, SHUT_RDWR);
        if (reader.joinable()) reader.join();
        if (descriptor >= 0) ::close(descriptor);
        descriptor = -1;
    }

private:
    void writeAll(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::send(descriptor, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    int descriptor = -1;
    std::mutex writeLock;
    std::thread reader;
};

// A fault of a stand-in: the status a function answers `count` more times (-1: until cleared), with an
// argument of the fault's own.
struct Fault {
    uint32_t status = 0;
    int count = -1;
    uint32_t arg = 0;
};

// The armed faults by name (a function's name, or the name and a selector: "GetValue:3").
class FaultTable {
public:
    // Arms name from the rest of a control line: "<status hex> [count] [arg]".
    void arm(std::string const& name, std::istringstream& rest) {
        Fault fault;
        rest >> std::hex >> fault.status >> std::dec;
        if (!(rest >> fault.count)) fault.count = -1;
        if (!(rest >> fault.arg)) fault.arg = 0;
        faults[name] = fault;
    }
    void clear() { faults.clear(); }
    // The armed fault of that name, counted down; nullptr when none is armed.
    const Fault* take(std::string const& name) {
        const auto found = faults.find(name);
        if (found == faults.end()) return nullptr;
        taken = found->second;
        if (found->second.count > 0 && --found->second.count == 0) faults.erase(found);
        return &taken;
    }

private:
    std::map<std::string, Fault> faults;
    Fault taken;
};

// Splits text at a separator.
inline std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

inline std::vector<uint8_t> hexBytes(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Runs the control commands in the environment variable (separated by ';'), as a test sets up faults for
// a program that loads the library before the test can reach it.
template <class Run>
void runEnvironmentCommands(const char* variable, Run&& run) {
    if (const char* commands = std::getenv(variable)) {
        for (const std::string& command : split(commands, ';')) {
            if (!command.empty()) run(command);
        }
    }
}

// The body of a stand-in's corvane_standin_control: under the library's lock and after its first-call
// set-up, runs the command; 0 when it ran, -1 when it did not parse.
template <class Lock, class Configure, class Run>
int control(Lock& lock, Configure&& configure, Run&& run) {
    std::lock_guard guard(lock);
    configure();
    try {
        run();
    } catch (std::exception const&) {
        return -1;
    }
    return 0;
}

// The body of corvane_standin_query: under the lock and after the set-up, the answer's text into out (cut
// to size); its full length, -1 without room (the answer is taken all the same).
template <class Lock, class Configure, class Answer>
int query(Lock& lock, Configure&& configure, Answer&& answer, char* out, unsigned size) {
    std::lock_guard guard(lock);
    configure();
    const std::string text = answer();
    if (size == 0) return -1;
    std::snprintf(out, size, "%s", text.c_str());
    return static_cast<int>(text.size());
}

// The lines written so far, each ended by a line feed, and forgotten.
inline std::string takeLines(std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    lines.clear();
    return text;
}

}  // namespace standin
