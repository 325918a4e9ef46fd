// The Profinet service and its raw Ethernet transport on a real link: a veth pair inside a private
// network namespace of this test process, with simulated devices (tests/sim/dcp_device.py) on the far
// end. tshark, run in the same namespace, decodes what the library put on the wire. Needs root (network
// namespaces, packet sockets); skipped otherwise.
#include "core/platform/host_services.hpp"
#include "core/profinet/profinet_dcp_impl.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;
namespace fs = std::filesystem;

// A child process with its standard input and output on pipes. Closing its input asks a simulator to
// end; every wait is bounded.
class Child {
public:
    // On failure of pipe2 or fork, pid stays at or below zero, started() answers false and stop()
    // returns -1. The pipe ends are close-on-exec so that no other child inherits them; a stray
    // copy of the input's write end would keep the simulator from ever seeing its input close. The
    // copies that dup2 makes lose that flag and so survive the exec.
    Child(std::vector<std::string> const& argv, bool captureStderr = false) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            if (captureStderr) {
                dup2(out[1], STDERR_FILENO);
            }
            // The pointers refer to the strings in argv, which the forked copy of the process
            // keeps until execvp replaces it. The const_cast is there because execvp takes
            // pointers to non-const characters.
            std::vector<char*> args;
            for (auto const& arg : argv) {
                args.push_back(const_cast<char*>(arg.c_str()));
            }
            args.push_back(nullptr);
            execvp(args[0], args.data());
            // Reached only when execvp failed. _exit skips the exit handlers and the flushing of
            // buffers copied from the test process; 127 is the shell's code for a command that was
            // not found.
            _exit(127);
        }
        // The parent must give up its copies of the child's ends: with out[1] still open here,
        // read would never report end of file once the child is gone.
        close(in[0]);
        close(out[1]);
        input = in[1];
        output = out[0];
    }
    ~Child() { stop(); }

    // Reads output until `done` holds for what was read so far; false after the time limit.
    bool waitUntil(std::function<bool(std::string const&)> const& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The condition is tested on everything read so far and before any waiting, so text that
        // an earlier call already collected satisfies it at once.
        while (!done(seen)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd fd{output, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[512];
            const ssize_t n = read(output, buffer, sizeof buffer);
            // Zero means that the child closed its output, usually by ending. The condition
            // already failed on all that was read, so there is nothing left to wait for.
            if (n <= 0) {
                return false;
            }
            seen.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    // Searches the accumulated text, so a marker that arrives split over two reads is still found.
    bool waitFor(std::string const& marker) {
        return waitUntil([&](std::string const& text) { return text.find(marker) != std::string::npos; });
    }

    // Holds only what waitUntil has read; output still in the pipe when stop() closes it is lost.
    std::string const& text() const { return seen; }

    void signal(int number) {
        // The guard matters: kill with a pid of -1 would signal every process that this one may
        // signal.
        if (pid > 0) {
            kill(pid, number);
        }
    }

    // Closes the input and waits (bounded) for the end; kills what does not end. Answers the exit code.
    int stop() {
        // May be called more than once, as the destructor does after an explicit stop(). The
        // members are set to -1 once released, so a second call does nothing and returns -1.
        if (input >= 0) {
            close(input);
            input = -1;
        }
        int status = -1;
        if (pid > 0) {
            // 1000 polls of 10 ms give the child about ten seconds to end by itself. Its output is
            // not read meanwhile, so a child that fills the pipe blocks until it is killed.
            for (int i = 0; i < 1000; ++i) {
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    pid = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (pid > 0) {
                kill(pid, SIGKILL);
                // The blocking wait is short after SIGKILL and reaps the child, so no zombie is
                // left behind.
                waitpid(pid, &status, 0);
                pid = -1;
            }
        }
        if (output >= 0) {
            close(output);
            output = -1;
        }
        // A child ended by a signal gives -1. So does the initial status of -1, because its low
        // seven bits are not zero and WIFEXITED is therefore false.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // True once the fork succeeded, even if the program could not be executed afterwards;
    // startDevices therefore waits for the simulator's own output as well.
    bool started() const { return pid > 0; }

private:
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::string seen;
};

// Runs a command to its end with its input closed at once. Answers 0 for success, 127 when the
// program could not be executed, -1 when it could not be started or had to be killed. Meant for
// commands that print little, since the output is discarded unread.
int run(std::vector<std::string> const& argv) {
    Child child(argv);
    return child.stop();
}

Bytes fromHex(std::string const& hex) {
    Bytes bytes;
    // Writing the bound as i + 1 < size avoids the unsigned wrap of size - 1 on an empty line. A
    // trailing odd digit is dropped: "0a1" gives the single byte 0x0a. Characters that are not hex
    // digits make std::stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Asks the kernel for the interface's hardware address. The socket only carries the ioctl, but it
// belongs to the current network namespace, so this must run after unshare. On failure the address
// is all zeros.
Mac macOf(std::string const& name) {
    Mac mac{};
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    // The request is zeroed and one byte is held back, so the name is terminated even when it is
    // cut.
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &request) == 0) {
        std::memcpy(mac.data(), request.ifr_hwaddr.sa_data, mac.size());
    }
    if (fd >= 0) {
        close(fd);
    }
    return mac;
}

const Mac kDevice1 = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// The namespace and the veth pair are made once and shared by all tests of the suite; the folder
// and the simulator belong to one test. A test that changes the links must put them back.
class ProfinetDcpNetwork : public ::testing::Test {
protected:
    // The steps depend on each other: the namespace must exist before the links, and the links
    // before the address is read. A step that fails leaves a skipReason, which SetUp turns into a
    // skip of each test.
    static void SetUpTestSuite() {
        if (geteuid() != 0) {
            skipReason = "needs root for a network namespace and packet sockets";
            return;
        }
        // Moves only the calling thread, so it has to come before other threads are started;
        // threads and child processes made later, such as ip, the simulator and tshark, inherit
        // the new namespace.
        if (unshare(CLONE_NEWNET) != 0) {
            skipReason = std::string("cannot make a network namespace: ") + std::strerror(errno);
            return;
        }
        const std::string pid = std::to_string(getpid());
        // Interface names hold at most 15 characters: four letters and a process id of up to seven
        // digits fit.
        local = "dcpa" + pid;
        peer = "dcpb" + pid;
        // Only the local end gets an IPv4 address, which the library demands of an adapter. The
        // far end needs none, because the simulator exchanges raw Ethernet frames. The chain stops
        // at the first command that fails.
        const bool ready = run({"ip", "link", "set", "lo", "up"}) == 0 &&
                           run({"ip", "link", "add", local, "type", "veth", "peer", "name", peer}) == 0 &&
                           run({"ip", "addr", "add", "10.77.0.1/24", "dev", local}) == 0 &&
                           run({"ip", "link", "set", local, "up"}) == 0 && run({"ip", "link", "set", peer, "up"}) == 0;
        if (!ready) {
            skipReason = "cannot set up the veth pair";
            return;
        }
        crv::platform::registerHostServices();
        localMac = macOf(local);
    }

    void SetUp() override {
        if (!skipReason.empty()) {
            // A skip ends SetUp here and the test body does not run, but TearDown still does, with
            // the folder path empty and no simulator.
            GTEST_SKIP() << skipReason;
        }
        // Must be a writable array, since mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/corvane-dcp-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }

    void TearDown() override {
        // The simulator has to end first, because it records into the folder that is removed next.
        simulator.reset();
        if (!folder.empty()) {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    }

    // Starts the simulated devices of a JSON configuration on the far end of the veth pair.
    void startDevices(std::string const& json) {
        {
            // The temporary stream is destroyed at the end of the statement, so the file is
            // written and closed before the simulator opens it.
            std::ofstream(folder / "devices.json") << json;
        }
        const std::string pythonPath = std::string("PYTHONPATH=") + CORVANE_TESTS_DIR;
        simulator = std::make_unique<Child>(std::vector<std::string>{
            "env", pythonPath, CORVANE_PYTHON, "-m", "sim.dcp_device", "--interface", peer, "--config",
            (folder / "devices.json").string(), "--record", (folder / "requests.txt").string(), "--max-seconds", "120"});
        ASSERT_TRUE(simulator->started());
        // Waiting for the marker keeps a test from sending its request before the simulator
        // listens. A failed assertion here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(simulator->waitFor("ready")) << "the simulator did not start";
    }

    // The requests the simulator received, in order.
    std::vector<Bytes> requests() const {
        // Each line of the record is one frame in hex. If the file does not exist, the list is
        // empty.
        std::vector<Bytes> frames;
        std::ifstream in(folder / "requests.txt");
        for (std::string line; std::getline(in, line);) {
            frames.push_back(fromHex(line));
        }
        return frames;
    }

    crv::BusHardwareId adapter() const {
        return crv::BusHardwareId(crv::BUS_HARDWARE_ID_NETWORK, "Profinet", local, "veth");
    }

    crv::ProfinetDevice device(Mac const& mac) const {
        crv::ProfinetDevice d;
        d.macAddress = mac;
        d.deviceName = "drive-9";
        d.ipAddress = 0x0A4D0009;  // 10.77.0.9
        d.netMask = 0xFFFFFF00;
        d.defaultGateway = 0x0A4D0001;
        return d;
    }

    static inline std::string skipReason;
    static inline std::string local;
    static inline std::string peer;
    static inline Mac localMac{};
    fs::path folder;
    std::unique_ptr<Child> simulator;
};

TEST_F(ProfinetDcpNetwork, ScanListsTheAnswersThatFit) {
    startDevices(R"([
        {"mac": "02-00-00-00-00-01", "name": "drive-1", "vendor": "Corvane", "ip": "10.77.0.20",
         "mask": "255.255.255.0", "gateway": "10.77.0.1", "identify": ["normal", "vlan"]},
        {"mac": "02-00-00-00-00-02", "name": "drive-2", "identify": ["empty_name"]},
        {"mac": "02-00-00-00-00-03", "name": "drive-3", "vendor": "Corvane", "identify": ["odd"]},
        {"mac": "02-00-00-00-00-04", "name": "bad", "identify": ["wrong_xid", "wrong_service_type",
                                                                "invalid_blocks", "other_destination"]},
        {"mac": "02-00-00-00-00-05", "name": "quiet", "identify": ["silent"]},
        {"mac": "02-00-00-00-00-06", "name": "drive-6", "ip": "10.77.0.26", "identify": ["short_ip"]}
    ])");
    crv::ProfinetDCPImpl service(500, 1000);
    const crv::ResultProfinetDevices result = service.scanProfinetDevices(adapter());
    ASSERT_FALSE(result.hasError()) << result.getError();

    // A multiset, because answers arrive in no fixed order and the scan reports a device once per
    // answer: the first device answers twice and must appear twice.
    std::multiset<std::string> found;
    for (auto const& d : result.getResult()) {
        found.insert(crv::macAddressToString(d.macAddress) + " " + d.deviceName + " " + d.deviceVendor + " " +
                     std::to_string(d.ipAddress) + " " + std::to_string(d.netMask) + " " + std::to_string(d.defaultGateway));
    }
    const std::multiset<std::string> expected = {
        "02-00-00-00-00-01 drive-1 Corvane 172818452 4294967040 172818433",
        "02-00-00-00-00-01 drive-1 Corvane 172818452 4294967040 172818433",  // the tagged answer
        "02-00-00-00-00-02  Corvane 0 0 0",
        "02-00-00-00-00-03 drive-3 Co 0 0 0",
        "02-00-00-00-00-06 drive-6 Corvane 0 0 0",  // IP block too short to read
    };
    EXPECT_EQ(found, expected);

    // The request as the device saw it.
    const auto seen = requests();
    // One multicast request serves all simulated devices, so the record holds a single frame.
    ASSERT_EQ(seen.size(), 1u);
    Bytes expectedRequest = {0x01, 0x0E, 0xCF, 0x00, 0x00, 0x00};
    expectedRequest.insert(expectedRequest.end(), localMac.begin(), localMac.end());
    const Bytes rest = {0x88, 0x92, 0xFE, 0xFE, 0x05, 0x00};
    expectedRequest.insert(expectedRequest.end(), rest.begin(), rest.end());
    ASSERT_GE(seen[0].size(), 32u);
    EXPECT_EQ(Bytes(seen[0].begin(), seen[0].begin() + 18), expectedRequest);
    // Bytes 24 and 25 give a data length of 6: the block's option and suboption (FF FF), its
    // length field (00 02) and two bytes of content. The transaction id in bytes 18 to 21 changes
    // from scan to scan, so it is only checked to be non-zero.
    EXPECT_EQ(Bytes(seen[0].begin() + 22, seen[0].begin() + 32), (Bytes{0x00, 0x01, 0x00, 0x06, 0xFF, 0xFF, 0x00, 0x02, 0x00, 0x00}));
    EXPECT_NE(Bytes(seen[0].begin() + 18, seen[0].begin() + 22), Bytes(4, 0));
}

// An answer with a foreign transaction id must count as no answer at all, so both devices together
// still lead to the timeout.
TEST_F(ProfinetDcpNetwork, ScanWithoutAnswersTimesOut) {
    startDevices(R"([{"mac": "02-00-00-00-00-05", "identify": ["silent"]},
                     {"mac": "02-00-00-00-00-04", "identify": ["wrong_xid"]}])");
    crv::ProfinetDCPImpl service(200, 1000);
    const crv::ResultProfinetDevices result = service.scanProfinetDevices(adapter());
    EXPECT_EQ(result.getErrorCode(), crv::CrvErrorCode::TimeoutError);
    EXPECT_EQ(result.getError(), "No devices were found within the specified time interval.");
    // A limit of zero must end in the same error and not in an endless wait.
    service.setScanTimeout(0);
    EXPECT_EQ(service.scanProfinetDevices(adapter()).getErrorCode(), crv::CrvErrorCode::TimeoutError);
}

TEST_F(ProfinetDcpNetwork, ScansOfSeveralThreadsKeepTheirAnswersApart) {
    startDevices(R"([{"mac": "02-00-00-00-00-01", "name": "drive-1", "ip": "10.77.0.20", "mask": "255.255.255.0"},
                     {"mac": "02-00-00-00-00-02", "name": "drive-2", "ip": "10.77.0.21", "mask": "255.255.255.0"}])");
    crv::ProfinetDCPImpl service(400, 1000);
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates; no lock is needed.
    std::vector<crv::ResultProfinetDevices> results(4, crv::ResultProfinetDevices(std::vector<crv::ProfinetDevice>{}));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, i] { results[i] = service.scanProfinetDevices(adapter()); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (auto const& result : results) {
        ASSERT_FALSE(result.hasError()) << result.getError();
        EXPECT_EQ(result.getResult().size(), 2u);  // each scan sees only the answers to its own request
    }
    std::set<Bytes> xids;
    for (auto const& request : requests()) {
        xids.insert(Bytes(request.begin() + 18, request.begin() + 22));
    }
    // Four scans must use four different transaction ids. Two scans sharing one could take each
    // other's answers, and the set would then hold only three.
    EXPECT_EQ(xids.size(), results.size());
}

TEST_F(ProfinetDcpNetwork, SetRequestsReachTheDeviceAsBuilt) {
    startDevices(R"([{"mac": "02-00-00-00-00-01", "name": "drive-1", "set": "ok"}])");
    crv::ProfinetDCPImpl service(500, 1000);
    const crv::ProfinetDevice target = device(kDevice1);
    ASSERT_FALSE(service.setupProfinetDevice(adapter(), target, true).hasError());
    ASSERT_FALSE(service.setupProfinetDevice(adapter(), target, false).hasError());
    ASSERT_FALSE(service.blinkProfinetDevice(adapter(), target).hasError());
    ASSERT_FALSE(service.resetProfinetDevice(adapter(), target).hasError());

    // The name block's length 9 is two qualifier bytes plus seven characters; the zero after the
    // name pads the odd length and is not counted. The IP block's length 0x0E is two qualifier
    // bytes plus three addresses of four bytes. Together that makes 14 + 18 = 32 bytes.
    const Bytes setup = {0x02, 0x02, 0x00, 0x09, 0x00, 0x01, 'd', 'r', 'i', 'v', 'e', '-', '9', 0x00,
                         0x01, 0x02, 0x00, 0x0E, 0x00, 0x01, 10, 77, 0, 9, 255, 255, 255, 0, 10, 77, 0, 1};
    Bytes temporary = setup;
    // Offsets 5 and 19 are the low qualifier bytes of the two blocks, the second of which starts
    // at 14. They are 1 when the settings are to be kept permanently and 0 when
    // setupProfinetDevice is called with false.
    temporary[5] = 0x00;
    temporary[19] = 0x00;
    // In the order of the calls above: permanent setup, temporary setup, blink, reset. The reset
    // carries two blocks in one request.
    const std::vector<Bytes> blocks = {setup, temporary, {0x05, 0x03, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00},
                                       {0x05, 0x02, 0x00, 0x02, 0x00, 0x00, 0x05, 0x05, 0x00, 0x02, 0x00, 0x00}};
    const auto seen = requests();
    ASSERT_EQ(seen.size(), blocks.size());
    std::set<Bytes> xids;
    for (size_t i = 0; i < seen.size(); ++i) {
        Bytes header(kDevice1.begin(), kDevice1.end());
        header.insert(header.end(), localMac.begin(), localMac.end());
        const Bytes rest = {0x88, 0x92, 0xFE, 0xFD, 0x04, 0x00};
        header.insert(header.end(), rest.begin(), rest.end());
        EXPECT_EQ(Bytes(seen[i].begin(), seen[i].begin() + 18), header) << i;
        EXPECT_EQ(Bytes(seen[i].begin() + 22, seen[i].begin() + 24), (Bytes{0x00, 0x01})) << i;
        // The length field, high byte first, tells where the blocks end; the frame itself may be
        // longer because short Ethernet frames are padded.
        EXPECT_EQ((seen[i][24] << 8) | seen[i][25], static_cast<int>(blocks[i].size())) << i;
        EXPECT_EQ(Bytes(seen[i].begin() + 26, seen[i].begin() + 26 + static_cast<long>(blocks[i].size())), blocks[i]) << i;
        xids.insert(Bytes(seen[i].begin() + 18, seen[i].begin() + 22));
    }
    EXPECT_EQ(xids.size(), seen.size());
}

TEST_F(ProfinetDcpNetwork, SetAnswersOfTheDeviceDecideTheOutcome) {
    startDevices(R"([
        {"mac": "02-00-00-00-00-01", "set": "ok"},
        {"mac": "02-00-00-00-00-02", "set": "error"},
        {"mac": "02-00-00-00-00-03", "set": "silent"},
        {"mac": "02-00-00-00-00-04", "set": "wrong_xid"},
        {"mac": "02-00-00-00-00-05", "set": "invalid"},
        {"mac": "02-00-00-00-00-06", "set": "noise_then_ok"}
    ])");
    crv::ProfinetDCPImpl service(500, 300);
    // The key is the last byte of the device's address. Only an error answer to the request itself
    // gives ProtocolError; a wrong transaction id or an invalid answer is passed over until time
    // runs out. The last device shows that the wait goes on past unusable frames to the good
    // answer.
    const std::vector<std::pair<uint8_t, crv::CrvErrorCode>> cases = {
        {1, crv::CrvErrorCode::Success},      {2, crv::CrvErrorCode::ProtocolError},
        {3, crv::CrvErrorCode::TimeoutError}, {4, crv::CrvErrorCode::TimeoutError},
        {5, crv::CrvErrorCode::TimeoutError}, {6, crv::CrvErrorCode::Success},
    };
    for (auto const& [last, code] : cases) {
        const Mac mac = {0x02, 0x00, 0x00, 0x00, 0x00, last};
        const crv::ResultVoid blink = service.blinkProfinetDevice(adapter(), device(mac));
        // The cast prints the byte as a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(blink.getErrorCode(), code) << int(last) << ": " << blink.getError();
        const crv::ResultVoid setup = service.setupProfinetDevice(adapter(), device(mac), true);
        EXPECT_EQ(setup.getErrorCode(), code) << int(last) << ": " << setup.getError();
    }
}

// No simulator is started, since none of these checks needs a device to answer.
TEST_F(ProfinetDcpNetwork, AdapterChecks) {
    crv::ProfinetDCPImpl service(100, 100);
    EXPECT_FALSE(service.isServiceAvailable(adapter()).hasError());

    crv::ProfinetDevice d = device(kDevice1);
    EXPECT_FALSE(service.validateProfinetDeviceIp(adapter(), d).hasError());
    d.ipAddress = 0x0A4D0001;
    EXPECT_EQ(service.validateProfinetDeviceIp(adapter(), d).getError(),
              "The IP address matches the address of the network adapter.");
    d.ipAddress = 0x0A4E0001;
    EXPECT_EQ(service.validateProfinetDeviceIp(adapter(), d).getError(), "The IP address is outside the network bounds.");

    const crv::BusHardwareId missing(crv::BUS_HARDWARE_ID_NETWORK, "Profinet", "nosuch0", "none");
    const crv::ResultProfinetDevices scan = service.scanProfinetDevices(missing);
    EXPECT_EQ(scan.getErrorCode(), crv::CrvErrorCode::BusUnavailable);
    EXPECT_EQ(scan.getError(), "The nosuch0 network interface controller does not exist or is not configured to support IPv4.");
    EXPECT_EQ(scan.getExErrorCode(), 0u);
}

// Sends raw frames from the far end of the veth pair.
class PeerSocket {
public:
    explicit PeerSocket(std::string const& name) {
        // A packet socket sends the frame as given, Ethernet header included, so a test can forge
        // any source, EtherType or tag. Binding it to the interface lets send work without an
        // address.
        fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = static_cast<int>(if_nametoindex(name.c_str()));
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~PeerSocket() {
        if (fd >= 0) {
            close(fd);
        }
    }
    // The leading :: is needed because this method hides the socket function of the same name. A
    // partial send counts as a failure.
    bool send(Bytes const& frame) { return fd >= 0 && ::send(fd, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size()); }

private:
    int fd = -1;
};

// An identify response with no blocks. The marker is the last byte of the transaction id, at
// offset 21, and tells the frames apart on arrival. The 26 bytes are padded to 60, the smallest
// Ethernet frame without its checksum.
Bytes dcpFrame(Mac const& destination, uint8_t marker) {
    Bytes frame(destination.begin(), destination.end());
    const Bytes rest = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09, 0x88, 0x92, 0xFE, 0xFF, 0x05, 0x01, 0x00, 0x00, 0x00, marker, 0x00, 0x00, 0x00, 0x00};
    frame.insert(frame.end(), rest.begin(), rest.end());
    frame.resize(60, 0);
    return frame;
}

// The transport is opened before the frames are sent, so that they wait in its socket. Frames 1 to
// 3 each break one condition and precede the good ones, so a leak would show up as a wrong marker
// in received[0].
TEST_F(ProfinetDcpNetwork, TransportDeliversOnlyItsOwnFrames) {
    crv::EthernetTransport transport(htons(0x8892));
    ASSERT_FALSE(transport.create(local).hasError());
    EXPECT_EQ(transport.getMacAddress(), localMac);
    EXPECT_EQ(transport.create(local).getErrorCode(), crv::CrvErrorCode::InvalidOperation);

    PeerSocket peerSocket(peer);
    const Mac broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const Mac other = {0x02, 0x55, 0x55, 0x55, 0x55, 0x55};
    ASSERT_TRUE(peerSocket.send(dcpFrame(other, 1)));
    ASSERT_TRUE(peerSocket.send(dcpFrame(broadcast, 2)));
    Bytes ipv4 = dcpFrame(localMac, 3);
    ipv4[12] = 0x08;
    ipv4[13] = 0x00;
    ASSERT_TRUE(peerSocket.send(ipv4));
    Bytes tagged = dcpFrame(localMac, 4);
    const Bytes tag = {0x81, 0x00, 0x00, 0x00};
    // The tag goes between the source address and the EtherType, at offset 12. Once it is removed,
    // 88 92 is back at 12 and the marker at 21, as the checks below expect.
    tagged.insert(tagged.begin() + 12, tag.begin(), tag.end());
    ASSERT_TRUE(peerSocket.send(tagged));
    ASSERT_TRUE(peerSocket.send(dcpFrame(localMac, 5)));

    // Only the two frames addressed to us with the DCP EtherType arrive; the tagged one without its tag.
    std::vector<Bytes> received;
    Bytes buffer;
    // An empty buffer without an error means that this call delivered no frame, so the loop tries
    // again, but at most 100 times.
    for (int i = 0; i < 100 && received.size() < 2; ++i) {
        ASSERT_FALSE(transport.recvData(buffer, 100).hasError());
        if (!buffer.empty()) {
            received.push_back(buffer);
        }
    }
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0][12], 0x88);
    EXPECT_EQ(received[0][13], 0x92);
    EXPECT_EQ(received[0][21], 4);
    EXPECT_EQ(received[1][21], 5);
    ASSERT_FALSE(transport.recvData(buffer, 0).hasError());
    EXPECT_TRUE(buffer.empty());

    // What may be sent: our own source, another valid destination, multicast included.
    const Mac multicast = {0x01, 0x0E, 0xCF, 0x00, 0x00, 0x00};
    Bytes frame = dcpFrame(multicast, 6);
    // dcpFrame fills in the far end's source address; a frame to be sent must carry the
    // transport's own.
    std::copy(localMac.begin(), localMac.end(), frame.begin() + 6);
    EXPECT_FALSE(transport.sendData(frame).hasError());
    Bytes toSelf = frame;
    std::copy(localMac.begin(), localMac.end(), toSelf.begin());
    Bytes toAll = frame;
    std::copy(broadcast.begin(), broadcast.end(), toAll.begin());
    Bytes foreign = frame;
    foreign[11] ^= 0x01;
    // The last case has 13 bytes, one short of the 14-byte Ethernet header.
    for (Bytes const& bad : {toSelf, toAll, foreign, Bytes(frame.begin(), frame.begin() + 13)}) {
        const crv::ResultVoid result = transport.sendData(bad);
        EXPECT_EQ(result.getErrorCode(), crv::CrvErrorCode::InvalidArguments);
        EXPECT_EQ(result.getError(), "Invalid packet.");
    }
}

TEST_F(ProfinetDcpNetwork, TransportRefusesAdaptersItCannotUse) {
    crv::EthernetTransport transport(htons(0x8892));
    EXPECT_EQ(transport.create("").getError(), "Invalid adapter name.");
    ASSERT_EQ(run({"ip", "link", "set", peer, "down"}), 0);  // takes the local end's carrier away too
    ASSERT_EQ(run({"ip", "link", "set", local, "down"}), 0);
    const crv::ResultVoid down = transport.create(local);
    // Both ends come up again before the result is checked, because other tests use the same pair.
    // The IPv4 address survives the link going down and need not be added again.
    ASSERT_EQ(run({"ip", "link", "set", local, "up"}), 0);
    ASSERT_EQ(run({"ip", "link", "set", peer, "up"}), 0);
    EXPECT_EQ(down.getErrorCode(), crv::CrvErrorCode::BusUnavailable);
    EXPECT_EQ(down.getError(), "The " + local + " network interface controller does not exist or is not configured to support IPv4.");
    EXPECT_EQ(down.getExErrorCode(), 0u);
}

// tshark decodes the frames the library sends: an independent reading of the wire format.
TEST_F(ProfinetDcpNetwork, TsharkDecodesTheRequests) {
    if (system("command -v tshark >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tshark is not installed";
    }
    startDevices(R"([{"mac": "02-00-00-00-00-01", "name": "drive-1", "set": "ok"}])");
    // Live decoding, one line per request as soon as the capture hands it over.
    Child tshark({"tshark", "-i", local, "-l", "-f", "ether proto 0x8892", "-Y", "pn_dcp.service_type == 0", "-T",
                  "fields", "-E", "separator=|", "-e", "eth.src", "-e", "pn_dcp.service_id", "-e", "pn_dcp.option",
                  "-e", "pn_dcp.suboption_device_nameofstation", "-e", "pn_dcp.suboption_ip_ip", "-e",
                  "pn_dcp.suboption_ip_subnetmask", "-e", "pn_dcp.suboption_ip_standard_gateway", "-e",
                  "pn_dcp.block_qualifier", "-e", "pn_dcp.suboption_control_signal_value"},
                 true);
    // The last of its start-up lines: the capture is open from here on.
    ASSERT_TRUE(tshark.waitFor("File:")) << "tshark did not start capturing: " << tshark.text();

    // The calls fix the order of the decoded lines: 0 is the scan, 1 the setup, 2 the blink, 3 the
    // reset.
    crv::ProfinetDCPImpl service(300, 1000);
    ASSERT_FALSE(service.scanProfinetDevices(adapter()).hasError());
    ASSERT_FALSE(service.setupProfinetDevice(adapter(), device(kDevice1), true).hasError());
    ASSERT_FALSE(service.blinkProfinetDevice(adapter(), device(kDevice1)).hasError());
    ASSERT_FALSE(service.resetProfinetDevice(adapter(), device(kDevice1)).hasError());

    auto decodedLines = [](std::string const& text) {
        std::vector<std::string> lines;
        std::stringstream stream(text);
        for (std::string line; std::getline(stream, line);) {
            // Nine fields make eight separators; this drops tshark's own messages, which share the
            // pipe with the decoded lines.
            if (std::count(line.begin(), line.end(), '|') == 8) {
                lines.push_back(line);
            }
        }
        return lines;
    };
    // The result is only asserted after tshark has been stopped, so that a failure can show its
    // complete output.
    const bool complete = tshark.waitUntil([&](std::string const& text) { return decodedLines(text).size() >= 4; });
    // SIGINT ends the capture in an orderly way. Waiting for the closing message then also reads
    // whatever was still in the pipe, including the rest of a line that was cut.
    tshark.signal(SIGINT);
    tshark.waitFor("captured");
    tshark.stop();
    ASSERT_TRUE(complete) << tshark.text();
    const std::vector<std::string> lines = decodedLines(tshark.text());
    // The wait above is content with four or more lines; here a surplus request would fail.
    ASSERT_EQ(lines.size(), 4u) << tshark.text();
    const std::string own = [] {
        std::string text = crv::macAddressToString(localMac);
        for (auto& c : text) {
            // Brings the library's form 02-00-... to tshark's lower-case form with colons.
            c = c == '-' ? ':' : static_cast<char>(std::tolower(c));
        }
        return text;
    }();
    auto field = [&](size_t line, size_t index) {
        std::vector<std::string> fields;
        std::stringstream stream(lines[line]);
        for (std::string f; std::getline(stream, f, '|');) {
            fields.push_back(f);
        }
        // getline yields nothing for an empty field at the end of a line, so the list is filled up
        // to nine and every index from 0 to 8 is valid.
        fields.resize(9);
        return fields[index];
    };
    // Identify All.
    EXPECT_EQ(field(0, 0), own);
    EXPECT_EQ(field(0, 1), "5");
    EXPECT_EQ(field(0, 2).substr(0, 3), "255");
    // Setup: name and IP parameters, stored permanently.
    EXPECT_EQ(field(1, 1), "4");
    EXPECT_EQ(field(1, 3), "drive-9");
    EXPECT_EQ(field(1, 4), "10.77.0.9");
    EXPECT_EQ(field(1, 5), "255.255.255.0");
    EXPECT_EQ(field(1, 6), "10.77.0.1");
    // One qualifier for each block, the name and the IP parameters; 1 stands for permanent.
    EXPECT_EQ(field(1, 7), "1,1");
    // Blink: the signal value flash.
    EXPECT_EQ(field(2, 2), "5");
    EXPECT_EQ(field(2, 8), "0x0100");
    // Reset: end of transaction and reset to factory.
    EXPECT_EQ(field(3, 2), "5,5");
}

}  // namespace
