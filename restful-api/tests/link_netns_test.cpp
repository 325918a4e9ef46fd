// The ARP table and the UDP bootloader link on a veth pair in a private network namespace, through the
// host's services: the drive's ARP entry (created, kept, refused for another MAC, a free address for a
// drive known by its MAC only, probed on the wire without the lock) under the inter-process lock in the
// redirected lock folder, and the datagram exchange that takes only the drive's own answer. Needs root;
// skipped otherwise.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/cvcomiid.hpp"
#include "common/ethernet_socket.hpp"
#include "common/inter_process_lock.hpp"
#include "common/platform_paths.hpp"
#include "common/tests/process_end_guard.hpp"
#include "core/platform/class_factory.hpp"
#include "core/platform/host_services.hpp"
#include "core/platform/posix/services.hpp"
#include "core/platform/tests/private_network.hpp"
#include "plugin-framework/framework_clock.hpp"
#include "restful-api/src/network/arp_table.hpp"
#include "restful-api/src/network/network_device_id.hpp"

namespace crv {
namespace {

// How long an exchange whose answer comes waits for it: no slow machine reaches it.
constexpr uint32_t kAnswerWaitMs = 20000;

// The host's raw Ethernet service as the tests see it: each object is the host's own, counted on its way
// through. With beginEndAtConnect set, a connection that was set up begins the end of the process, as the
// end may come while the socket is set up.
class CountedEthernetSocket final : public IEthernetSocket {
public:
    static inline std::atomic<int> connects{0};
    static inline std::atomic<int> writes{0};
    static inline std::atomic<bool> beginEndAtConnect{false};

    static int32_t create(IUnknown*& object) {
        object = nullptr;
        IUnknown* made = nullptr;
        int32_t const status = platform::posix::createEthernetSocket(made);
        if (status < 0 || made == nullptr) return status < 0 ? status : E_UNEXPECTED;
        void* real = nullptr;
        int32_t const asked = made->QueryInterface(IID_IEthernetSocket, &real);
        made->Release();
        if (asked < 0 || real == nullptr) return asked < 0 ? asked : E_UNEXPECTED;
        object = static_cast<IEthernetSocket*>(new CountedEthernetSocket(static_cast<IEthernetSocket*>(real)));
        return S_OK;
    }

    int32_t QueryInterface(const IID& iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!(iid == IID_IUnknown) && !(iid == IID_IFunctionBinder) && !(iid == IID_IEthernetSocket))
            return E_NOINTERFACE;
        AddRef();
        *object = static_cast<IEthernetSocket*>(this);
        return S_OK;
    }
    uint32_t AddRef() override { return ++references; }
    uint32_t Release() override {
        uint32_t const left = --references;
        if (left == 0) delete this;
        return left;
    }
    int32_t GetFunction(CV_PROC* function, const char* name) override { return real->GetFunction(function, name); }
    int32_t IsConnected(int16_t* connected) override { return real->IsConnected(connected); }
    int32_t GetLastErrorDesc(char* buffer, size_t size, size_t* needed) override {
        return real->GetLastErrorDesc(buffer, size, needed);
    }
    int32_t Connect(const void* info) override {
        int32_t const status = real->Connect(info);
        ++connects;
        if (status >= 0 && beginEndAtConnect) processEnd::begin();
        return status;
    }
    int32_t Disconnect() override { return real->Disconnect(); }
    int32_t Read(void* buffer, uint32_t size, uint32_t* received) override { return real->Read(buffer, size, received); }
    int32_t Write(const void* frame, uint32_t length, uint32_t* sent) override {
        ++writes;
        return real->Write(frame, length, sent);
    }

private:
    explicit CountedEthernetSocket(IEthernetSocket* real) : real(real) {}
    ~CountedEthernetSocket() { real->Release(); }

    IEthernetSocket* const real;
    std::atomic<uint32_t> references{1};
};

class ProbeClock;

class LinkNetns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The registry keeps the first creator of an interface: the counted one comes before the host's.
        static platform::ClassObjectRegistration const counted(IID_IEthernetSocket, &CountedEthernetSocket::create);
        platform::registerHostServices();
    }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        if (!network.entered()) GTEST_SKIP() << network.reason();
        host = test::PrivateNetwork::uniqueName("rh");
        peer = test::PrivateNetwork::uniqueName("rp");
        ASSERT_TRUE(network.ip("link set lo up"));
        ASSERT_TRUE(network.addVethPair(host, peer));
        ASSERT_TRUE(network.ip("link set dev " + host + " address 02:00:00:00:77:05"));
        ASSERT_TRUE(network.ip("addr add 192.168.77.5/24 dev " + host));
        ASSERT_TRUE(network.ip("addr add 192.168.77.6/24 dev " + peer));
        locks = std::filesystem::temp_directory_path() / ("corvane-rest-locks-" + std::to_string(::getpid()));
        std::filesystem::create_directories(locks);
        paths::redirect(paths::Location::LockFolder, locks.string());
        std::vector<NetworkInterface> interfaces;
        ASSERT_FALSE(NetworkInterface::enumerateNetworkInterfaces(interfaces).hasError());
        for (NetworkInterface const& candidate : interfaces)
            if (candidate.name == host) adapter = candidate;
        ASSERT_EQ(adapter.name, host);
        ASSERT_TRUE(adapter.isValid());
    }
    void TearDown() override {
        for (std::string const& name : peerNamespaces) network.ip("netns del " + name);
        paths::redirect(paths::Location::LockFolder, "");
        std::error_code ignored;
        std::filesystem::remove_all(locks, ignored);
    }
    // Moves the peer end into a namespace of its own, removed after the test, where it answers for the
    // addresses that it is given there; the prefix of an ip command line that runs in that namespace.
    std::string movePeerAway(std::string const& prefix) {
        const std::string name = test::PrivateNetwork::uniqueName(prefix);
        if (!network.ip("netns add " + name)) return "";
        peerNamespaces.push_back(name);
        if (!network.ip("link set " + peer + " netns " + name)) return "";
        return "-n " + name + " ";
    }
    // The host end on another network, with `adapter` read anew.
    void readdressHost(std::string const& addressWithPrefix) {
        ASSERT_TRUE(network.ip("addr flush dev " + host));
        ASSERT_TRUE(network.ip("addr add " + addressWithPrefix + " dev " + host));
        std::vector<NetworkInterface> interfaces;
        ASSERT_FALSE(NetworkInterface::enumerateNetworkInterfaces(interfaces).hasError());
        for (NetworkInterface const& candidate : interfaces)
            if (candidate.name == host) adapter = candidate;
    }
    // The flags column of the address's entry on the interface ("0x6": permanent), or "" without one.
    std::string arpFlags(std::string const& address) {
        std::istringstream fields(arpLine(address));
        std::string ip, type, flags;
        fields >> ip >> type >> flags;
        return flags;
    }
    std::string arpLine(std::string const& address) {
        std::ifstream table("/proc/net/arp");
        std::string line;
        while (std::getline(table, line))
            if (line.rfind(address + " ", 0) == 0 && line.find(host) != std::string::npos) return line;
        return "";
    }
    // The address of the open link of the drive with this MAC on the fixture's interface, "" without one.
    std::string linkAddress(std::vector<uint8_t> const& mac) const {
        PhysicalAddress physical;
        physical.assign(mac.data(), mac.size());
        for (auto const& record : NetworkDeviceId::bootloaderCommunicationDevicesSnapshot())
            if (record.interfaceName == host && record.devicePhysicalAddress.isEqual(physical))
                return record.address.asString();
        return "";
    }
    // The addresses whose resolution the host has begun on the interface (entries without a hardware
    // address yet).
    std::vector<std::string> unresolved() {
        std::vector<std::string> addresses;
        std::ifstream table("/proc/net/arp");
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string address, type, flags;
            fields >> address >> type >> flags;
            if (flags == "0x0" && line.find(host) != std::string::npos) addresses.push_back(address);
        }
        return addresses;
    }
    // A device that answers late, staged through the host's table at a tick of the test clock (`now`): the
    // resolution of an address that it answers (`answers`) is completed with its MAC `afterUs` of the test
    // clock after the resolution was first seen under way (in `begun`, which forgets an address whose entry
    // went). Answers the addresses it answered at this tick.
    std::vector<std::string> answerLate(std::map<std::string, uint64_t>& begun, uint64_t now, uint64_t afterUs,
                                        std::function<bool(std::string const&)> const& answers) {
        std::map<std::string, uint64_t> still;
        std::vector<std::string> answered;
        for (std::string const& address : unresolved()) {
            if (!answers(address)) continue;
            auto const first = begun.find(address);
            const uint64_t since = first != begun.end() ? first->second : now;
            if (now - since < afterUs) {
                still[address] = since;
            } else if (network.ip("neigh replace " + address + " lladdr 02:00:00:00:77:66 dev " + host +
                                  " nud reachable")) {
                answered.push_back(address);
            }
        }
        begun = std::move(still);
        return answered;
    }
    // A pick for the MAC on a network whose every address some device answers, on the probes' test clock.
    void expectThePickGivesUpInItsBounds(ProbeClock& clock, PhysicalAddress const& mac);
    static uint32_t ip(const char* text) {
        uint32_t out = 0;
        Ipv4::convertStrToIpv4(out, text);
        return out;
    }

    test::PrivateNetwork network;
    std::string host;
    std::string peer;
    std::vector<std::string> peerNamespaces;
    std::filesystem::path locks;
    NetworkInterface adapter;
};

TEST_F(LinkNetns, DriveEntryIsWrittenOnceAndGuarded) {
    const PhysicalAddress drive("02:00:00:00:77:09");
    Ipv4 wanted(ip("192.168.77.9"), false);
    bool created = false;
    ResultVoid ensured = ArpTable::ensureARPEntry(created, wanted, drive, adapter);
    ASSERT_FALSE(ensured.hasError()) << ensured.getError();
    EXPECT_TRUE(created);
    EXPECT_NE(arpLine("192.168.77.9").find("02:00:00:00:77:09"), std::string::npos) << arpLine("192.168.77.9");
    // Permanent: an entry with the completed flag alone is resolved again on the wire once it is used.
    EXPECT_EQ(arpFlags("192.168.77.9"), "0x6");
    EXPECT_TRUE(std::filesystem::exists(locks / ArpTable::ARP_LOCK_NAME));

    ensured = ArpTable::ensureARPEntry(created, wanted, drive, adapter);
    ASSERT_FALSE(ensured.hasError()) << ensured.getError();
    EXPECT_FALSE(created);

    const PhysicalAddress other("02:00:00:00:77:10");
    ensured = ArpTable::ensureARPEntry(created, wanted, other, adapter);
    EXPECT_EQ(ensured.getErrorCode(), CrvErrorCode::CommunicationError);
    EXPECT_EQ(ensured.getError(), "Another device uses the same IP address.");

    // Known only by its MAC: the drive's existing entry is taken; a new drive gets the first free address.
    Ipv4 none;
    ASSERT_FALSE(ArpTable::ensureARPEntry(created, none, drive, adapter).hasError());
    EXPECT_FALSE(created);
    EXPECT_EQ(none.asString(), "192.168.77.9");
    Ipv4 fresh;
    ASSERT_FALSE(ArpTable::ensureARPEntry(created, fresh, other, adapter).hasError());
    EXPECT_TRUE(created);
    EXPECT_EQ(fresh.asString(), "192.168.77.1");

    // The same MAC under another wanted address: the old entry goes.
    Ipv4 moved(ip("192.168.77.20"), false);
    ASSERT_FALSE(ArpTable::ensureARPEntry(created, moved, drive, adapter).hasError());
    EXPECT_TRUE(created);
    EXPECT_EQ(arpLine("192.168.77.9").find("02:00:00:00:77:09"), std::string::npos);

    ArpTable::ArpEntry gone;
    gone.device = host.c_str();
    gone.address = Ipv4(ip("192.168.77.99"), false);
    EXPECT_EQ(ArpTable::delARPEntry(gone), 0);
    std::string longName(16, 'x');
    gone.device = longName.c_str();
    EXPECT_EQ(ArpTable::addARPEntry(gone), EINVAL);
}

// A learned entry of the drive's address and MAC is stale to the kernel once it is used, and resolved again
// on the wire: the drive's entry is written over it as a permanent one, whether the address is wanted or
// found by the MAC; a permanent one is kept as it is.
TEST_F(LinkNetns, ALearnedEntryOfTheDriveIsMadePermanent) {
    struct Case {
        const char* address;
        const char* mac;
        const char* state;
        bool given;
        bool written;
    };
    for (Case const& c : {Case{"192.168.77.12", "02:00:00:00:77:0c", "reachable", true, true},
                          Case{"192.168.77.13", "02:00:00:00:77:0d", "stale", false, true},
                          Case{"192.168.77.14", "02:00:00:00:77:0e", "permanent", true, false},
                          Case{"192.168.77.15", "02:00:00:00:77:0f", "permanent", false, false}}) {
        SCOPED_TRACE(std::string(c.address) + " " + c.state + (c.given ? ", given" : ", found by its MAC"));
        ASSERT_TRUE(network.ip(std::string("neigh replace ") + c.address + " lladdr " + c.mac + " dev " + host +
                               " nud " + c.state));
        Ipv4 wanted = c.given ? Ipv4(ip(c.address), false) : Ipv4();
        bool created = !c.written;
        ResultVoid ensured = ArpTable::ensureARPEntry(created, wanted, PhysicalAddress(c.mac), adapter);
        ASSERT_FALSE(ensured.hasError()) << ensured.getError();
        EXPECT_EQ(created, c.written);
        EXPECT_EQ(wanted.asString(), c.address);
        EXPECT_EQ(arpFlags(c.address), "0x6") << arpLine(c.address);
        EXPECT_NE(arpLine(c.address).find(c.mac), std::string::npos) << arpLine(c.address);
    }
}

// The entry that a link wrote for an address the program did not give (a drive known by its MAC only: an
// address picked, or found in a learned entry) lasts as long as the link: its last end, the drive's reboot and
// the end of the process each delete it, also for a later link of a device id that carries the found address
// since. A picked address stays out of the device id. One of an address the program gave stays, as does
// another binding of the link's address that the table holds at the link's end.
TEST_F(LinkNetns, AnEntryTheLinkPickedDoesNotOutliveTheLink) {
    const BusHardwareId bus(BUS_HARDWARE_ID_NETWORK, BUS_HARDWARE_ID_PROTOCOL_RESTFULL_API, host, "", host);
    const std::vector<uint8_t> mac{0x02, 0, 0, 0, 0x77, 0x21};
    const std::vector<uint8_t> ownMac{0x02, 0, 0, 0, 0x77, 0x22};
    DeviceId own(bus, 0xC0A84D16, "", ownMac, "");  // 192.168.77.22
    DeviceId byMac(bus, 0, "", mac, "");
    // However the test ends, no record of its drives is left to the tests after it.
    struct Forget {
        DeviceId& own;
        DeviceId& byMac;
        ~Forget() {
            NetworkDeviceId(own).handleDeviceReboot();
            NetworkDeviceId(byMac).handleDeviceReboot();
        }
    } const forget{own, byMac};
    ASSERT_FALSE(NetworkDeviceId(own).beginBootloaderCommunication(true, false).hasError());
    ASSERT_EQ(arpFlags("192.168.77.22"), "0x6");

    enum class Ending { LastEnd, Reboot, ProcessEnd };
    for (Ending const ending : {Ending::LastEnd, Ending::Reboot, Ending::ProcessEnd}) {
        SCOPED_TRACE(static_cast<int>(ending));
        byMac = DeviceId(bus, 0, "", mac, "");
        ASSERT_FALSE(NetworkDeviceId(byMac).beginBootloaderCommunication(true, false).hasError());
        ASSERT_FALSE(NetworkDeviceId(byMac).beginBootloaderCommunication(true, false).hasError());
        const std::string picked = linkAddress(mac);
        ASSERT_EQ(arpFlags(picked), "0x6") << picked;
        EXPECT_EQ(NetworkDeviceId(byMac).getIp().getType(), Ipv4::TYPE_NONE) << "the picked address went into the id";
        test::ProcessEndGuard end;
        switch (ending) {
            case Ending::LastEnd:
                ASSERT_FALSE(NetworkDeviceId(byMac).endBootloaderCommunication().hasError());
                EXPECT_EQ(arpFlags(picked), "0x6") << "the link is still open";
                ASSERT_FALSE(NetworkDeviceId(byMac).endBootloaderCommunication().hasError());
                break;
            case Ending::Reboot:
                NetworkDeviceId(byMac).handleDeviceReboot();
                break;
            case Ending::ProcessEnd:
                end.begin();
                break;
        }
        EXPECT_EQ(arpLine(picked), "");
        if (ending == Ending::ProcessEnd) NetworkDeviceId(byMac).handleDeviceReboot();
    }
    // Found by its MAC in an entry that the host learned: made permanent for the link, and deleted after it.
    ASSERT_TRUE(network.ip("neigh replace 192.168.77.40 lladdr 02:00:00:00:77:21 dev " + host + " nud stale"));
    byMac = DeviceId(bus, 0, "", mac, "");
    ASSERT_FALSE(NetworkDeviceId(byMac).beginBootloaderCommunication(true, false).hasError());
    ASSERT_EQ(NetworkDeviceId(byMac).getIp().asString(), "192.168.77.40");
    EXPECT_EQ(arpFlags("192.168.77.40"), "0x6");
    ASSERT_FALSE(NetworkDeviceId(byMac).endBootloaderCommunication().hasError());
    EXPECT_EQ(arpLine("192.168.77.40"), "");
    // The found address went into the device id: each later link of a copy of it (as the program's
    // getDeviceId gives) writes the entry again over what the host learned since, and deletes it at its end.
    for (int round = 0; round < 2; ++round) {
        DeviceId later = byMac;
        ASSERT_TRUE(network.ip("neigh replace 192.168.77.40 lladdr 02:00:00:00:77:21 dev " + host + " nud stale"));
        ASSERT_FALSE(NetworkDeviceId(later).beginBootloaderCommunication(true, false).hasError());
        EXPECT_EQ(arpFlags("192.168.77.40"), "0x6");
        ASSERT_FALSE(NetworkDeviceId(later).endBootloaderCommunication().hasError());
        EXPECT_EQ(arpLine("192.168.77.40"), "");
    }
    // Another binding of the link's address at its end is not the link's.
    byMac = DeviceId(bus, 0, "", mac, "");
    ASSERT_FALSE(NetworkDeviceId(byMac).beginBootloaderCommunication(true, false).hasError());
    const std::string picked = linkAddress(mac);
    ASSERT_TRUE(network.ip("neigh replace " + picked + " lladdr 02:00:00:00:77:23 dev " + host + " nud permanent"));
    ASSERT_FALSE(NetworkDeviceId(byMac).endBootloaderCommunication().hasError());
    EXPECT_NE(arpLine(picked).find("02:00:00:00:77:23"), std::string::npos) << arpLine(picked);
    EXPECT_EQ(arpFlags(picked), "0x6");

    EXPECT_EQ(arpFlags("192.168.77.22"), "0x6");
    ASSERT_FALSE(NetworkDeviceId(own).endBootloaderCommunication().hasError());
    EXPECT_EQ(arpFlags("192.168.77.22"), "0x6") << "the device id's own address stays bound";
}

// A device that the host has not talked to lately is not in its table: an address is bound to the drive's MAC
// only where no other device answers on the wire. What the probes learned leaves the table again; a wanted
// address that another device answers is refused, one that the drive itself answers is bound; a network whose
// every other address is taken has none to pick.
TEST_F(LinkNetns, AnAddressThatAnotherDeviceAnswersIsNeverBound) {
    // The peer end answers for its addresses from a namespace of its own, on 192.168.78.0/29 (the host .1).
    const std::string there = movePeerAway("ra");
    ASSERT_NE(there, "");
    ASSERT_TRUE(network.ip(there + "link set " + peer + " address 02:00:00:00:77:06 up"));
    for (int last = 2; last <= 5; ++last)
        ASSERT_TRUE(network.ip(there + "addr add 192.168.78." + std::to_string(last) + "/29 dev " + peer));
    readdressHost("192.168.78.1/29");
    ASSERT_EQ(adapter.network.prefix_length(), 29);

    const PhysicalAddress drive("02:00:00:00:77:31");
    Ipv4 none;
    bool created = false;
    bool picked = false;
    ResultVoid ensured = ArpTable::ensureARPEntry(created, none, drive, adapter, &picked);
    ASSERT_FALSE(ensured.hasError()) << ensured.getError();
    EXPECT_TRUE(created);
    EXPECT_TRUE(picked);
    EXPECT_EQ(none.asString(), "192.168.78.6");
    EXPECT_EQ(arpFlags("192.168.78.6"), "0x6");
    for (const char* answered : {"192.168.78.2", "192.168.78.3", "192.168.78.4", "192.168.78.5"})
        EXPECT_EQ(arpLine(answered), "") << "the probe left an entry of " << answered;

    Ipv4 wanted(ip("192.168.78.3"), false);
    ensured = ArpTable::ensureARPEntry(created, wanted, drive, adapter, &picked);
    EXPECT_EQ(ensured.getErrorCode(), CrvErrorCode::CommunicationError);
    EXPECT_EQ(ensured.getError(), "Another device uses the same IP address.");
    EXPECT_EQ(arpLine("192.168.78.3"), "");
    ensured = ArpTable::ensureARPEntry(created, wanted, PhysicalAddress("02:00:00:00:77:06"), adapter, &picked);
    ASSERT_FALSE(ensured.hasError()) << ensured.getError();
    EXPECT_TRUE(created);
    EXPECT_FALSE(picked);
    EXPECT_EQ(arpFlags("192.168.78.3"), "0x6");
    ArpTable::ArpEntry bound;
    bound.device = host.c_str();
    bound.address = wanted;
    ASSERT_EQ(ArpTable::delARPEntry(bound), 0);

    Ipv4 another;
    ensured = ArpTable::ensureARPEntry(created, another, PhysicalAddress("02:00:00:00:77:32"), adapter, &picked);
    EXPECT_EQ(ensured.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(ensured.getError(), "IP address generation failed.");
    EXPECT_FALSE(created);
    for (const char* answered : {"192.168.78.2", "192.168.78.3", "192.168.78.4", "192.168.78.5"})
        EXPECT_EQ(arpLine(answered), "") << "the probe left an entry of " << answered;
}

// The framework clock of the probes' tests: time passes only in the plug-in's sleeps, each of which takes its
// real time too, so that a wait on the wire lasts at least as long as the host's clock would make it however
// slow the machine, and the time that a pick took is counted in its sleeps. At the first sleep of a probe
// (sleepUsecUnlessEnding) a step of the test runs, once; at every reading and every sleep, `tick` (the
// devices that the test stages). Read more than `readings` times, it throws: a pick that would go on for too
// long (one whose probes are answered before they sleep) ends with that error.
class ProbeClock final : public IFrameworkClock {
public:
    ProbeClock() { setFrameworkClock(this); }
    ~ProbeClock() override { setFrameworkClock(nullptr); }
    uint64_t getRelativeTimeAsUsec() override {
        if (readings && ++read > *readings) throw std::runtime_error("the clock was read too often");
        if (tick) tick();
        return now;
    }
    void sleepUsec(uint64_t usec) override {
        std::this_thread::sleep_for(std::chrono::microseconds(usec));
        now += usec;
    }
    bool sleepUsecUnlessEnding(uint64_t usec) override {
        if (step && !stepped.exchange(true)) step();
        if (tick) tick();
        sleepUsec(usec);
        return !processEnd::begun();
    }
    std::atomic<uint64_t> now{1'000'000};
    std::function<void()> step;
    std::atomic<bool> stepped{false};
    std::function<void()> tick;
    std::optional<uint64_t> readings;
    std::atomic<uint64_t> read{0};
};

// While a probe waits for an answer on the wire it holds no lock of the table: another program (the end of
// one that restores its links, say) takes the lock at once, and another pick made meanwhile binds the
// address being probed. Whatever that other pick or a user binds there is somebody's, not the probe's: it
// stays, and the probing pick takes another address, so that no address is bound to two MACs.
TEST_F(LinkNetns, AProbeHoldsNoLockAndDeletesNothingItDidNotMake) {
    const PhysicalAddress drive("02:00:00:00:77:41");
    const PhysicalAddress other("02:00:00:00:77:42");
    // The address that the probe asks for: the one without a hardware address yet.
    auto probed = [this] {
        const std::vector<std::string> asked = unresolved();
        return asked.empty() ? std::string() : asked.front();
    };
    struct Case {
        const char* name;
        std::function<void(std::string const& address)> meanwhile;
        std::function<void(std::string const& address)> check;
    };
    const Case cases[] = {
        {"another program takes the table's lock, as the end of one that restores its links must",
         [](std::string const&) {
             InterProcessLock lock(ArpTable::logger);
             EXPECT_EQ(lock.acquire(ArpTable::ARP_LOCK_NAME, 0), 0) << "the probe holds the table's lock";
         },
         nullptr},
        {"another pick binds the address",
         [&](std::string const&) {
             std::thread([&] {
                 Ipv4 none;
                 bool created = false;
                 ResultVoid ensured = ArpTable::ensureARPEntry(created, none, other, adapter);
                 EXPECT_FALSE(ensured.hasError()) << ensured.getError();
             }).join();
         },
         [&](std::string const& address) {
             EXPECT_NE(arpLine(address).find("02:00:00:00:77:42"), std::string::npos) << arpLine(address);
         }},
        {"a user binds the address",
         [&](std::string const& address) {
             ASSERT_TRUE(network.ip("neigh replace " + address + " lladdr 02:00:00:00:77:43 dev " + host +
                                    " nud permanent"));
         },
         [&](std::string const& address) {
             EXPECT_NE(arpLine(address).find("02:00:00:00:77:43"), std::string::npos) << arpLine(address);
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(network.ip("neigh flush dev " + host + " nud all"));
        ProbeClock clock;
        std::string address;
        clock.step = [&] {
            address = probed();
            ASSERT_NE(address, "") << "no probe under way";
            c.meanwhile(address);
        };
        Ipv4 none;
        bool created = false;
        bool picked = false;
        ResultVoid ensured = ArpTable::ensureARPEntry(created, none, drive, adapter, &picked);
        ASSERT_FALSE(ensured.hasError()) << ensured.getError();
        ASSERT_TRUE(clock.stepped) << "no probe";
        EXPECT_TRUE(created && picked);
        EXPECT_EQ(arpFlags(none.asString()), "0x6");
        EXPECT_NE(arpLine(none.asString()).find("02:00:00:00:77:41"), std::string::npos) << arpLine(none.asString());
        if (c.check) {
            EXPECT_NE(none.asString(), address) << "the address that another binding took";
            EXPECT_EQ(arpFlags(address), "0x6") << "the binding made during the probe is gone";
            c.check(address);
        }
    }
}

// The pick gives up with "IP address generation failed." within its bounds on the test clock, and leaves
// nothing of its probes in the table.
void LinkNetns::expectThePickGivesUpInItsBounds(ProbeClock& clock, PhysicalAddress const& mac) {
    const uint64_t start = clock.now;
    Ipv4 none;
    bool created = false;
    ResultVoid ensured = ArpTable::ensureARPEntry(created, none, mac, adapter);
    EXPECT_EQ(ensured.getErrorCode(), CrvErrorCode::GeneralError) << ensured.getError();
    EXPECT_EQ(ensured.getError(), "IP address generation failed.");
    EXPECT_FALSE(created) << none.asString();
    EXPECT_LE(clock.now - start, (ArpTable::PICK_WAIT_MS + ArpTable::PROBE_WAIT_MS) * 1000);
    std::ifstream table("/proc/net/arp");
    std::string line;
    while (std::getline(table, line))
        EXPECT_EQ(line.find(host), std::string::npos) << "the probes left " << line;
}

// On a network where one device answers for every address (a router's proxy ARP), the pick finds no free
// address: it gives up after its bounds with "IP address generation failed.", however large the network, and
// leaves nothing of its probes in the table.
TEST_F(LinkNetns, APickWhereEveryAddressIsAnsweredEndsWithinItsBounds) {
    const std::string there = movePeerAway("rv");
    ASSERT_NE(there, "");
    ASSERT_TRUE(network.ip(there + "link set lo up"));
    ASSERT_TRUE(network.ip(there + "link set " + peer + " up"));
    // Every address of 10.99.0.0/16 is the peer's own, but the host's, which it reaches over the link.
    ASSERT_TRUE(network.ip(there + "route add local 10.99.0.0/16 dev lo table local"));
    ASSERT_TRUE(network.ip(there + "route add 10.99.0.1/32 dev " + peer + " table local"));
    readdressHost("10.99.0.1/16");
    ASSERT_EQ(adapter.network.prefix_length(), 16);

    ProbeClock clock;
    // Far more readings than a pick within its bounds takes (a few for each probe): a pick without bounds
    // is stopped by the clock.
    clock.readings = 100 * ArpTable::PICK_ADDRESSES;
    expectThePickGivesUpInItsBounds(clock, PhysicalAddress("02:00:00:00:77:51"));
}

// A device that answers every address, but only some time after the host asked (a proxy that delays its
// answers): every probe waits for its answer, and the pick begins no probe once its time is spent, whatever
// number of addresses it has left to try.
TEST_F(LinkNetns, APickWhoseAnswersComeLateEndsWithinItsTime) {
    // No address of the network is this host's but the interface's own: every other one is resolved on the wire.
    ASSERT_TRUE(network.ip("addr flush dev " + peer));
    ProbeClock clock;
    std::map<std::string, uint64_t> begun;
    constexpr uint64_t kLateUs = 300'000;
    // Each answer comes within the probe's wait, and the pick's addresses would take longer than its time.
    static_assert(kLateUs < ArpTable::PROBE_WAIT_MS * 1000 &&
                  ArpTable::PICK_ADDRESSES * kLateUs > (ArpTable::PICK_WAIT_MS + ArpTable::PROBE_WAIT_MS) * 1000);
    clock.tick = [&] { answerLate(begun, clock.now, kLateUs, [](std::string const&) { return true; }); };
    expectThePickGivesUpInItsBounds(clock, PhysicalAddress("02:00:00:00:77:52"));
    clock.tick = nullptr;
}

// Probes of several programs share the kernel's one entry of an address, and a probe's clean-up deletes it,
// answer and all. An answer that came within the probe's wait still counts when such a clean-up deletes the
// entry before the probe looked at it, or late in the wait: the datagram goes out again and waits for its
// own answer. So a wanted address that another device answers is refused, and a pick takes another address.
TEST_F(LinkNetns, AnAnswerThatAnotherProbeDeletedIsAskedForAgain) {
    ASSERT_TRUE(network.ip("addr flush dev " + peer));
    const PhysicalAddress drive("02:00:00:00:77:61");
    struct Case {
        const char* name;
        const char* wanted;  // none: a pick
        uint64_t answerAfterUs;
        // When the other probe's clean-up deletes the entry: once it holds the answer, or once the
        // resolution has been under way that long.
        std::optional<uint64_t> deleteUnansweredAfterUs;
    };
    const Case cases[] = {
        {"a wanted address, the answer deleted before the first look", "192.168.77.9", 0, std::nullopt},
        {"a pick, the answer deleted before the first look", nullptr, 0, std::nullopt},
        {"a wanted address, the entry deleted late in the wait and answered late after",
         "192.168.77.9", 460'000, 450'000},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(network.ip("neigh flush dev " + host + " nud all"));
        // The device answers the wanted address, or the first one that the pick tries.
        const std::string target = c.wanted != nullptr ? c.wanted : "192.168.77.1";
        ProbeClock clock;
        std::map<std::string, uint64_t> begun;
        std::optional<uint64_t> firstSeen;
        bool deleted = false;
        clock.tick = [&] {
            const uint64_t now = clock.now;
            if (!firstSeen && !unresolved().empty()) firstSeen = now;
            const auto answered =
                answerLate(begun, now, c.answerAfterUs, [&](std::string const& address) { return address == target; });
            if (deleted) return;
            const bool due = c.deleteUnansweredAfterUs ? firstSeen && now - *firstSeen >= *c.deleteUnansweredAfterUs
                                                       : !answered.empty();
            if (due) {
                deleted = true;
                begun.clear();
                EXPECT_TRUE(network.ip("neigh del " + target + " dev " + host));
            }
        };
        Ipv4 address = c.wanted != nullptr ? Ipv4(ip(c.wanted), false) : Ipv4();
        bool created = false;
        ResultVoid ensured = ArpTable::ensureARPEntry(created, address, drive, adapter);
        clock.tick = nullptr;
        ASSERT_TRUE(deleted) << "the staged clean-up did not run";
        if (c.wanted != nullptr) {
            EXPECT_EQ(ensured.getErrorCode(), CrvErrorCode::CommunicationError) << ensured.getError();
            EXPECT_EQ(ensured.getError(), "Another device uses the same IP address.");
            EXPECT_FALSE(created);
        } else {
            ASSERT_FALSE(ensured.hasError()) << ensured.getError();
            EXPECT_EQ(address.asString(), "192.168.77.2") << "the pick took the answered address";
        }
        EXPECT_EQ(arpLine(target).find("02:00:00:00:77:61"), std::string::npos) << arpLine(target);
        if (created) {
            ArpTable::ArpEntry bound;
            bound.device = host.c_str();
            bound.address = address;
            EXPECT_EQ(ArpTable::delARPEntry(bound), 0);
        }
    }
}

TEST_F(LinkNetns, AdapterQueriesByName) {
    NETWORK_ADAPTER_INFO_WS info;
    ASSERT_EQ(NetworkAdapters::getAdapterInfoByName(info, host.c_str()), 0);
    EXPECT_EQ(info.name, host);
    EXPECT_STREQ(info.info.name, host.c_str());
    NETWORK_ADAPTER_INFO_WS copy(info);
    EXPECT_EQ(copy.info.name, copy.name.c_str());
    PhysicalAddress mac;
    ASSERT_EQ(NetworkAdapters::getAdapterPhysicalAddress(mac, host.c_str()), 0);
    EXPECT_EQ(mac.asString(), "02:00:00:00:77:05");
    uint32_t index = 0;
    ASSERT_EQ(NetworkAdapters::getAdapterIndex(index, host.c_str()), 0);
    EXPECT_EQ(index, adapter.index);
    EXPECT_EQ(NetworkAdapters::getAdapterInfoByName(info, ""), static_cast<int32_t>(CrvErrorCode::InvalidArguments));
    EXPECT_EQ(NetworkAdapters::getAdapterInfoByName(info, "nosuch9"), static_cast<int32_t>(CrvErrorCode::BusUnavailable));
    EXPECT_EQ(NetworkDeviceId::getAdapterPhysicalAddress(mac, nullptr), static_cast<int32_t>(CrvErrorCode::InvalidArguments));
    EXPECT_EQ(NetworkDeviceId::getAdapterPhysicalAddress(mac, host.c_str()), 0);
}

// A bootloader that answers each datagram on port 4711 of the peer's address, after a stray datagram
// from another port; or, with a step, runs the step and then answers without the stray datagram.
class Responder {
public:
    explicit Responder(std::function<void()> beforeAnswer = nullptr) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        stray = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(4711);
        inet_pton(AF_INET, "192.168.77.6", &sa.sin_addr);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        sa.sin_port = htons(4712);
        ::bind(stray, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        thread = std::thread([this, beforeAnswer = std::move(beforeAnswer)] {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) return;  // the request comes at once; only against a hang
            char buffer[2048];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) return;
            if (beforeAnswer) {
                beforeAnswer();
            } else {
                ::sendto(stray, "stray", 5, 0, reinterpret_cast<sockaddr*>(&from), length);
            }
            std::string answer = "answer:" + std::string(buffer, static_cast<size_t>(n));
            ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        });
    }
    ~Responder() {
        thread.join();
        ::close(fd);
        ::close(stray);
    }
    int fd = -1;
    int stray = -1;
    bool ok = false;
    std::thread thread;
};

TEST_F(LinkNetns, DatagramExchangeTakesOnlyTheDrivesAnswer) {
    Responder responder;
    ASSERT_TRUE(responder.ok);
    DeviceId id(BusHardwareId(BUS_HARDWARE_ID_NETWORK, BUS_HARDWARE_ID_PROTOCOL_RESTFULL_API, host, "", host),
                0xC0A84D06, "", {}, "");
    std::vector<uint8_t> answer;
    ResultVoid exchanged = NetworkDeviceId(id).transactUdpRequest(false, adapter, 4711, {'h', 'i'}, kAnswerWaitMs, &answer);
    ASSERT_FALSE(exchanged.hasError()) << exchanged.getError();
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "answer:hi");

    // Nothing comes: the wait ends with the time-out error.
    ResultVoid silent = NetworkDeviceId(id).transactUdpRequest(false, adapter, 4713, {'x'}, 0, &answer);
    EXPECT_EQ(silent.getErrorCode(), CrvErrorCode::TimeoutError);
    EXPECT_EQ(silent.getError(), "There is no data available to read from the socket.");
    EXPECT_EQ(silent.getExErrorCode(), 62u);

    DeviceId outside(id.getBusHardwareId(), 0x0A000001, "", {}, "");
    EXPECT_EQ(NetworkDeviceId(outside).transactUdpRequest(false, adapter, 4711, {'x'}, 0, nullptr).getError(),
              "Invalid IP address.");
}

// Every bootloader exchange looks at the end of the process before it sends and after its answer. Once the
// end has begun no datagram goes out: a bare socket on the bootloader's port would hold it. An answer that
// came after the end began is not taken, however quickly the drive gave it: the drive begins the end as it
// answers, while the exchange waits for the answer.
TEST_F(LinkNetns, NothingGoesOutOnceTheEndHasBegunAndAnAnswerAfterItIsNotTaken) {
    DeviceId id(BusHardwareId(BUS_HARDWARE_ID_NETWORK, BUS_HARDWARE_ID_PROTOCOL_RESTFULL_API, host, "", host),
                0xC0A84D06, "", {}, "");
    {
        const int port = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(4711);
        inet_pton(AF_INET, "192.168.77.6", &sa.sin_addr);
        ASSERT_EQ(::bind(port, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        test::ProcessEndGuard end;
        end.begin();
        std::vector<uint8_t> answer{1};
        ResultVoid exchanged = NetworkDeviceId(id).transactUdpRequest(false, adapter, 4711, {'h', 'i'}, kAnswerWaitMs, &answer);
        EXPECT_EQ(exchanged.getErrorCode(), CrvErrorCode::OperationAborted) << exchanged.getError();
        EXPECT_EQ(exchanged.getError(), processEnd::STOPPED_TEXT);
        EXPECT_TRUE(answer.empty());
        char datagram[16];
        EXPECT_LT(::recv(port, datagram, sizeof datagram, 0), 0) << "a datagram went out";
        ::close(port);
    }
    {
        test::ProcessEndGuard end;
        std::vector<uint8_t> answer;
        ResultVoid exchanged;
        {
            Responder responder([&end] { end.begin(); });
            ASSERT_TRUE(responder.ok);
            exchanged = NetworkDeviceId(id).transactUdpRequest(false, adapter, 4711, {'h', 'i'}, kAnswerWaitMs, &answer);
        }
        EXPECT_EQ(exchanged.getErrorCode(), CrvErrorCode::OperationAborted) << exchanged.getError();
        EXPECT_EQ(exchanged.getError(), processEnd::STOPPED_TEXT);
        EXPECT_TRUE(answer.empty());
    }
}

// A bootloader that answers raw frames on the peer's end: first an answer from a wrong address and one
// with a wrong identification, then the right one; or, with a step in place of the answers, takes the
// request in and runs the step.
class RawResponder {
public:
    explicit RawResponder(std::string const& interface, std::function<void()> insteadOfAnswers = nullptr)
        : insteadOfAnswers(std::move(insteadOfAnswers)) {
        fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IP));
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_IP);
        ll.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
        ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) == 0;
        thread = std::thread([this] { serve(); });
    }
    ~RawResponder() {
        thread.join();
        ::close(fd);
    }
    void serve() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // only against a hang
        while (ok && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            uint8_t frame[2048];
            const ssize_t n = ::recv(fd, frame, sizeof frame, 0);
            if (n < 42 || frame[23] != 17 || frame[36] != 0x12 || frame[37] != 0x67) continue;  // port 4711
            request.assign(frame + 42, frame + n);
            if (insteadOfAnswers) {
                insteadOfAnswers();
                return;
            }
            auto answer = [&](const char* payload, uint8_t addressTweak, uint8_t identTweak) {
                std::vector<uint8_t> out(frame, frame + 42);
                std::memcpy(out.data(), frame + 6, 6);
                std::memcpy(out.data() + 6, frame, 6);
                std::memcpy(out.data() + 26, frame + 30, 4);
                std::memcpy(out.data() + 30, frame + 26, 4);
                out[29] = static_cast<uint8_t>(out[29] + addressTweak);
                out[19] = static_cast<uint8_t>(out[19] + identTweak);
                out[34] = frame[36];
                out[35] = frame[37];
                out[36] = frame[34];
                out[37] = frame[35];
                out.insert(out.end(), payload, payload + std::strlen(payload));
                ::send(fd, out.data(), out.size(), 0);
            };
            answer("bad-address", 1, 0);
            answer("bad-ident", 0, 1);
            answer("good", 0, 0);
            return;
        }
    }
    std::function<void()> insteadOfAnswers;
    int fd = -1;
    bool ok = false;
    std::vector<uint8_t> request;
    std::thread thread;
};

TEST_F(LinkNetns, RawExchangeTakesOnlyTheMatchingAnswerFrame) {
    ASSERT_TRUE(network.ip("link set dev " + peer + " address 02:00:00:00:77:06"));
    RawResponder responder(peer);
    ASSERT_TRUE(responder.ok);
    DeviceId id(BusHardwareId(BUS_HARDWARE_ID_NETWORK, BUS_HARDWARE_ID_PROTOCOL_RESTFULL_API, host, "", host),
                0xC0A84D06, "", {0x02, 0, 0, 0, 0x77, 0x06}, "");
    std::vector<uint8_t> answer;
    ResultVoid exchanged = NetworkDeviceId(id).transactUdpRequest(true, adapter, 4711, {'b', 'l'}, kAnswerWaitMs, &answer);
    ASSERT_FALSE(exchanged.hasError()) << exchanged.getError();
    ASSERT_GE(answer.size(), 4u);
    EXPECT_EQ(std::string(answer.begin(), answer.begin() + 4), "good");
    EXPECT_EQ(responder.request, (std::vector<uint8_t>{'b', 'l'}));
}

// The end of the process, begun while a raw exchange waits for the bootloader's answer, ends the wait
// within one read's wait with the end's stop, long before the 20 s of the time-out.
TEST_F(LinkNetns, TheEndOfTheProcessEndsARawExchangeInFlight) {
    ASSERT_TRUE(network.ip("link set dev " + peer + " address 02:00:00:00:77:06"));
    test::ProcessEndGuard end;
    std::vector<uint8_t> answer;
    ResultVoid exchanged;
    {
        RawResponder silent(peer, [&] { end.begin(); });
        ASSERT_TRUE(silent.ok);
        DeviceId id(BusHardwareId(BUS_HARDWARE_ID_NETWORK, BUS_HARDWARE_ID_PROTOCOL_RESTFULL_API, host, "", host),
                    0xC0A84D06, "", {0x02, 0, 0, 0, 0x77, 0x06}, "");
        exchanged = NetworkDeviceId(id).transactUdpRequest(true, adapter, 4711, {'b', 'l'}, kAnswerWaitMs, &answer);
        EXPECT_EQ(silent.request, (std::vector<uint8_t>{'b', 'l'}));
    }
    EXPECT_EQ(exchanged.getErrorCode(), CrvErrorCode::OperationAborted) << exchanged.getError();
    EXPECT_EQ(exchanged.getError(), processEnd::STOPPED_TEXT);
    EXPECT_TRUE(answer.empty());
}

// The raw exchange looks at the end of the process as its frame leaves, after the socket's set-up: an end
// begun during the set-up sends nothing, where the same exchange sends its frame without it.
TEST_F(LinkNetns, AnEndBegunWhileTheRawSocketIsSetUpSendsNoFrame) {
    ASSERT_TRUE(network.ip("link set dev " + peer + " address 02:00:00:00:77:06"));
    DeviceId id(BusHardwareId(BUS_HARDWARE_ID_NETWORK, BUS_HARDWARE_ID_PROTOCOL_RESTFULL_API, host, "", host),
                0xC0A84D06, "", {0x02, 0, 0, 0, 0x77, 0x06}, "");
    for (bool const ending : {false, true}) {
        SCOPED_TRACE(ending ? "the end begins during the set-up" : "no end");
        test::ProcessEndGuard end;
        CountedEthernetSocket::connects = 0;
        CountedEthernetSocket::writes = 0;
        CountedEthernetSocket::beginEndAtConnect = ending;
        ResultVoid const sent = NetworkDeviceId(id).transactUdpRequest(true, adapter, 4711, {'b', 'l'}, 0, nullptr);
        CountedEthernetSocket::beginEndAtConnect = false;
        EXPECT_EQ(CountedEthernetSocket::connects.load(), 1) << "the exchange did not set up its socket";
        if (ending) {
            EXPECT_EQ(sent.getErrorCode(), CrvErrorCode::OperationAborted) << sent.getError();
            EXPECT_EQ(sent.getError(), processEnd::STOPPED_TEXT);
            EXPECT_EQ(CountedEthernetSocket::writes.load(), 0) << "a frame went out after the end had begun";
        } else {
            EXPECT_FALSE(sent.hasError()) << sent.getError();
            EXPECT_EQ(CountedEthernetSocket::writes.load(), 1);
        }
    }
}

TEST_F(LinkNetns, BootloaderCommunicationByAddressAndByMac) {
    DeviceId id(BusHardwareId(BUS_HARDWARE_ID_NETWORK, BUS_HARDWARE_ID_PROTOCOL_RESTFULL_API, host, "", host),
                0xC0A84D06, "", {}, "");
    // By MAC with a datagram socket: the drive's ARP entry binds its address to its MAC.
    DeviceId byMac(id.getBusHardwareId(), 0xC0A84D0B, "", {0x02, 0, 0, 0, 0x77, 0x0B}, "");
    ASSERT_FALSE(NetworkDeviceId(byMac).beginBootloaderCommunication(true, false).hasError());
    EXPECT_NE(arpLine("192.168.77.11").find("02:00:00:00:77:0b"), std::string::npos) << arpLine("192.168.77.11");

    // Not by MAC: the address is enough and nothing is written; references are counted.
    ASSERT_FALSE(NetworkDeviceId(id).beginBootloaderCommunication(false, false).hasError());
    ASSERT_FALSE(NetworkDeviceId(id).beginBootloaderCommunication(false, false).hasError());
    EXPECT_FALSE(NetworkDeviceId(id).endBootloaderCommunication().hasError());
    EXPECT_FALSE(NetworkDeviceId(id).endBootloaderCommunication().hasError());
    EXPECT_EQ(NetworkDeviceId(id).endBootloaderCommunication().getErrorCode(), CrvErrorCode::InvalidOperation);
    EXPECT_FALSE(NetworkDeviceId(byMac).endBootloaderCommunication().hasError());
    // No drive of the interface left in bootloader communication: nothing to end.
    EXPECT_FALSE(NetworkDeviceId(id).endBootloaderCommunication().hasError());

    DeviceId missing(BusHardwareId(BUS_HARDWARE_ID_NETWORK, BUS_HARDWARE_ID_PROTOCOL_RESTFULL_API, "nosuch0", "", ""),
                     0xC0A84D06, "", {}, "");
    ResultVoid gone = NetworkDeviceId(missing).beginBootloaderCommunication(false, false);
    EXPECT_EQ(gone.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(gone.getError(), "The network interface does not exist.");
}

}  // namespace
}  // namespace crv
