// The ARP entry helper on the kernel's real table, in a private network namespace of this test: entries of
// the drive's MAC on two interfaces, a live candidate address, the permanent UDP entry and the restore,
// each change under the table's lock file that the REST plug-in takes too.
// Needs the right to make network namespaces (root); skipped otherwise. The framework clock runs at a
// five-hundredth of real time (the timer service's test hook): the pinger's 10 ms reply wait lasts 5 s, so
// the live candidate's reply is in time however busy the machine; the free candidate's wait runs out.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <filesystem>
#include <string>
#include <vector>

#include "common/platform_paths.hpp"
#include "common/process_end.hpp"
#include "common/tests/process_end_guard.hpp"
#include "core/platform/host_services.hpp"
#include "core/platform/tests/private_network.hpp"
#include "plugin-libs/network/arp_helper.hpp"
#include "plugin-libs/network/bootloader_link_entries.hpp"
#include "plugin-libs/network/tests/neighbour_entries.hpp"
#include "tests/support/slowed_clock.hpp"

namespace crv::test {
namespace {

// Set before main, as a test host sets it before it loads the module: the timer service reads it once.
[[maybe_unused]] const bool clockScaleSet = [] { return ::setenv("CORVANE_TEST_CLOCK_SCALE", "0.002", 1) == 0; }();

TEST(ArpHelperInANamespace, SetsUpAndRestoresTheDrivesEntries) {
    platform::registerHostServices();  // the table is changed through the host's socket service
    ASSERT_TRUE(test_support::frameworkClockRunsAtMost(0.002));
    PrivateNetwork net;
    if (!net.entered()) GTEST_SKIP() << net.reason();
    const std::string a0 = PrivateNetwork::uniqueName("cva") + "a", b0 = PrivateNetwork::uniqueName("cva") + "b";
    const std::string a1 = PrivateNetwork::uniqueName("cva") + "c", b1 = PrivateNetwork::uniqueName("cva") + "d";
    ASSERT_TRUE(net.ip("link set lo up"));
    ASSERT_TRUE(net.addVethPair(a0, b0));
    ASSERT_TRUE(net.addVethPair(a1, b1));
    ASSERT_TRUE(net.ip("addr add 10.79.0.1/29 dev " + a0));
    ASSERT_TRUE(net.ip("addr add 10.79.1.1/29 dev " + a1));
    // A live host at the first candidate: it must not be taken.
    ASSERT_TRUE(net.ip("addr add 10.79.0.2/32 dev " + b0));
    const std::string mac = "02:43:56:00:09:01";
    ASSERT_TRUE(net.ip("neigh add 10.79.0.5 lladdr " + mac + " dev " + a0 + " nud permanent"));
    ASSERT_TRUE(net.ip("neigh add 10.79.1.5 lladdr " + mac + " dev " + a1 + " nud permanent"));
    ASSERT_EQ(entriesOf(mac).size(), 2u);

    // A lock folder of this test's own shows which lock file the change takes.
    const std::filesystem::path locks =
        std::filesystem::temp_directory_path() / ("corvane-arp-locks-" + std::to_string(::getpid()));
    std::filesystem::remove_all(locks);
    std::filesystem::create_directories(locks);
    paths::redirect(paths::Location::LockFolder, locks.string());

    ArpHelper helper(hostOrder("10.79.0.5"), a0, {0x02, 0x43, 0x56, 0x00, 0x09, 0x01});
    ResultVoid setup = helper.setupUdpArpEntries();
    ASSERT_FALSE(setup.hasError()) << setup.getError();
    // .1 is the host's own address, .2 answers, .5 is the drive: .3 is the first free one of the /29.
    EXPECT_EQ(helper.getUdpIPv4Address(), hostOrder("10.79.0.3"));
    EXPECT_EQ(entriesOf(mac), (std::vector<std::string>{"10.79.0.3 " + a0 + " 0x6"}));
    EXPECT_TRUE(std::filesystem::exists(locks / "corvane_modify_arp_table"));

    // A second drive goes on its bootloader link meanwhile: the address that the first one's entry binds is
    // not free, though nothing answers its ping; the first drive's entry stays.
    ArpHelper second(hostOrder("10.79.0.6"), a0, {0x02, 0x43, 0x56, 0x00, 0x09, 0x03});
    ResultVoid secondSetup = second.setupUdpArpEntries();
    ASSERT_FALSE(secondSetup.hasError()) << secondSetup.getError();
    EXPECT_EQ(second.getUdpIPv4Address(), hostOrder("10.79.0.4"));
    EXPECT_EQ(entriesOf(mac), (std::vector<std::string>{"10.79.0.3 " + a0 + " 0x6"}));
    ASSERT_FALSE(second.restoreTcpArpEntry().hasError());

    ResultVoid restore = helper.restoreTcpArpEntry();
    ASSERT_FALSE(restore.hasError()) << restore.getError();
    EXPECT_EQ(entriesOf(mac), (std::vector<std::string>{"10.79.0.5 " + a0 + " 0x6"}));

    // A drive outside the interface's network gets no address.
    ArpHelper stranger(hostOrder("10.79.9.5"), a0, {0x02, 0x43, 0x56, 0x00, 0x09, 0x02});
    ResultVoid refused = stranger.setupUdpArpEntries();
    EXPECT_EQ(refused.getError(), "setupUdpArpEntries: Unable to find a new free IP address for static ARP entry.");
    std::filesystem::remove_all(locks);
}

// Once the end of the process has begun, the setup of a drive's UDP link sends nothing: no entry of the
// drive is deleted, no candidate address pinged, no entry set; it answers the end's stop.
TEST(ArpHelperInANamespace, NothingOfTheSetupGoesOutOnceTheEndHasBegun) {
    platform::registerHostServices();
    PrivateNetwork net;
    if (!net.entered()) GTEST_SKIP() << net.reason();
    const std::string a0 = PrivateNetwork::uniqueName("cve") + "a", b0 = PrivateNetwork::uniqueName("cve") + "b";
    ASSERT_TRUE(net.ip("link set lo up"));
    ASSERT_TRUE(net.addVethPair(a0, b0));
    ASSERT_TRUE(net.ip("addr add 10.79.0.1/29 dev " + a0));
    const std::string mac = "02:43:56:00:09:03";
    ASSERT_TRUE(net.ip("neigh add 10.79.0.5 lladdr " + mac + " dev " + a0 + " nud permanent"));
    const std::vector<std::string> before = entriesOf(mac);
    ASSERT_EQ(before.size(), 1u);

    const std::filesystem::path locks =
        std::filesystem::temp_directory_path() / ("corvane-arp-end-locks-" + std::to_string(::getpid()));
    std::filesystem::remove_all(locks);
    std::filesystem::create_directories(locks);
    paths::redirect(paths::Location::LockFolder, locks.string());

    ProcessEndGuard end;
    end.begin();
    ArpHelper helper(hostOrder("10.79.0.5"), a0, {0x02, 0x43, 0x56, 0x00, 0x09, 0x03});
    const ResultVoid setup = helper.setupUdpArpEntries();
    EXPECT_EQ(setup.getErrorCode(), CrvErrorCode::OperationAborted) << setup.getError();
    EXPECT_EQ(setup.getError(), processEnd::STOPPED_TEXT);
    EXPECT_EQ(entriesOf(mac), before);
    EXPECT_EQ(helper.getUdpIPv4Address(), 0u);
    std::filesystem::remove_all(locks);
}

// One private network for the probe and end tests: an interface of 10.79.0.1/29 with a live host at .2, and
// a lock folder of the test's own.
class ProbeNetwork {
public:
    explicit ProbeNetwork(const char* tag) {
        platform::registerHostServices();
        if (!net.entered()) return;
        a0 = PrivateNetwork::uniqueName(tag) + "a";
        const std::string b0 = PrivateNetwork::uniqueName(tag) + "b";
        ready = net.ip("link set lo up") && net.addVethPair(a0, b0) && net.ip("addr add 10.79.0.1/29 dev " + a0) &&
                net.ip("addr add 10.79.0.2/32 dev " + b0);
        locks = std::filesystem::temp_directory_path() / ("corvane-arp-" + std::string(tag) + std::to_string(::getpid()));
        std::filesystem::remove_all(locks);
        std::filesystem::create_directories(locks);
        paths::redirect(paths::Location::LockFolder, locks.string());
    }
    ~ProbeNetwork() { std::filesystem::remove_all(locks); }

    PrivateNetwork net;
    std::string a0;
    bool ready = false;
    std::filesystem::path locks;
};

// The probe of a drive that may not be there: it binds a free address to the MAC beside the MAC's other
// entries; dropped, it leaves the table as it found it (a learned entry stays learned); kept, it is the
// setup (the MAC's other entries are gone).
TEST(ArpHelperInANamespace, AProbeLeavesTheTableAsFoundUnlessItIsKept) {
    ProbeNetwork lab("cvp");
    if (!lab.net.entered()) GTEST_SKIP() << lab.net.reason();
    ASSERT_TRUE(lab.ready);
    ASSERT_TRUE(test_support::frameworkClockRunsAtMost(0.002));
    const std::string mac = "02:43:56:00:09:04";
    const std::vector<uint8_t> macBytes{0x02, 0x43, 0x56, 0x00, 0x09, 0x04};
    // As the host learned it from the drive's answer: a dynamic entry.
    ASSERT_TRUE(lab.net.ip("neigh add 10.79.0.5 lladdr " + mac + " dev " + lab.a0 + " nud stale"));
    const std::vector<std::string> found = entriesOf(mac);
    ASSERT_EQ(found, (std::vector<std::string>{"10.79.0.5 " + lab.a0 + " 0x2"}));

    ArpHelper dropped(hostOrder("10.79.0.5"), lab.a0, macBytes);
    ResultVoid probe = dropped.probeUdpArpEntry();
    ASSERT_FALSE(probe.hasError()) << probe.getError();
    EXPECT_EQ(dropped.getUdpIPv4Address(), hostOrder("10.79.0.3"));
    std::vector<std::string> probed = entriesOf(mac);  // in the kernel's hash order
    std::sort(probed.begin(), probed.end());
    EXPECT_EQ(probed, (std::vector<std::string>{"10.79.0.3 " + lab.a0 + " 0x6", "10.79.0.5 " + lab.a0 + " 0x2"}));
    ASSERT_FALSE(dropped.dropProbeUdpArpEntry().hasError());
    EXPECT_EQ(entriesOf(mac), found);

    ArpHelper kept(hostOrder("10.79.0.5"), lab.a0, macBytes);
    ASSERT_FALSE(kept.probeUdpArpEntry().hasError());
    ASSERT_FALSE(kept.keepProbeUdpArpEntry().hasError());
    EXPECT_EQ(entriesOf(mac), (std::vector<std::string>{"10.79.0.3 " + lab.a0 + " 0x6"}));
    ASSERT_FALSE(kept.restoreTcpArpEntry().hasError());
    EXPECT_EQ(entriesOf(mac), (std::vector<std::string>{"10.79.0.5 " + lab.a0 + " 0x6"}));
}

// A bootloader link still open when the end of the process begins is restored then, as its disconnect
// would restore it; one that its owner closed is not touched; one opened after the end began is restored
// at once.
TEST(ArpHelperInANamespace, TheEndRestoresTheLinksStillOpen) {
    ProbeNetwork lab("cvl");
    if (!lab.net.entered()) GTEST_SKIP() << lab.net.reason();
    ASSERT_TRUE(lab.ready);
    const std::string open = "02:43:56:00:09:05", closed = "02:43:56:00:09:06", late = "02:43:56:00:09:07";
    ASSERT_TRUE(lab.net.ip("neigh add 10.79.0.3 lladdr " + open + " dev " + lab.a0 + " nud permanent"));
    ASSERT_TRUE(lab.net.ip("neigh add 10.79.0.4 lladdr " + closed + " dev " + lab.a0 + " nud permanent"));
    ASSERT_TRUE(lab.net.ip("neigh add 10.79.0.6 lladdr " + late + " dev " + lab.a0 + " nud permanent"));
    BootloaderLinkEntries::opened(hostOrder("10.79.0.3"), hostOrder("10.79.0.5"), lab.a0, {2, 0x43, 0x56, 0, 9, 5});
    BootloaderLinkEntries::opened(hostOrder("10.79.0.4"), hostOrder("10.79.0.2"), lab.a0, {2, 0x43, 0x56, 0, 9, 6});
    BootloaderLinkEntries::closed(hostOrder("10.79.0.4"), lab.a0);
    EXPECT_EQ(BootloaderLinkEntries::count(), 1u);

    ProcessEndGuard end;
    end.begin();
    EXPECT_EQ(BootloaderLinkEntries::count(), 0u);
    EXPECT_EQ(entriesOf(open), (std::vector<std::string>{"10.79.0.5 " + lab.a0 + " 0x6"}));
    EXPECT_EQ(entriesOf(closed), (std::vector<std::string>{"10.79.0.4 " + lab.a0 + " 0x6"}));
    BootloaderLinkEntries::opened(hostOrder("10.79.0.6"), hostOrder("10.79.0.2"), lab.a0, {2, 0x43, 0x56, 0, 9, 7});
    EXPECT_EQ(BootloaderLinkEntries::count(), 0u);
    EXPECT_EQ(entriesOf(late), (std::vector<std::string>{"10.79.0.2 " + lab.a0 + " 0x6"}));
}

}  // namespace
}  // namespace crv::test
