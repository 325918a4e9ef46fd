// A plug-in built apart from the core uses every host service through the factory that this program,
// acting as the host, publishes. The plug-in is loaded as the core loads plug-ins (Boost.DLL, file-name
// decorations appended).

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/dll/shared_library.hpp>
#include <gtest/gtest.h>

#include "core/platform/host_services.hpp"
#include "core/platform/posix/services.hpp"
#include "core/platform/tests/frame_peer.hpp"
#include "core/platform/tests/private_network.hpp"

namespace {

using crv::test::FramePeer;
using crv::test::PrivateNetwork;
using Run = int32_t(const char*, const char*, char*, size_t);

bool hostRegistered = false;

boost::dll::shared_library& plugin() {
    static boost::dll::shared_library library(boost::dll::fs::path(HOSTCOM_TEST_PLUGIN_DIR) / "corvane_hostcom_test_plugin",
                                              boost::dll::load_mode::append_decorations);
    return library;
}

std::string run(const char* scenario, const std::string& argument = std::string(), int32_t* status = nullptr) {
    char message[512] = {};
    const int32_t answer = plugin().get<Run>("hostcomTestRun")(scenario, argument.c_str(), message, sizeof message);
    if (status) *status = answer;
    return answer == 0 ? std::string("ok") : std::string(message);
}

void registerHost() {
    crv::platform::registerHostServices();
    hostRegistered = true;
}

TEST(HostcomPlugin, BeforeTheHostPublishesItsFactoryNothingIsCreated) {
    if (hostRegistered || std::getenv("CvGetClassObject") != nullptr) GTEST_SKIP() << "the host is already published";
    EXPECT_EQ(run("unpublished"), "ok");
}

TEST(HostcomPlugin, CreatesEveryServiceByIdentifier) {
    registerHost();
    EXPECT_EQ(run("factory"), "ok");
}

TEST(HostcomPlugin, BindsAndUsesTheTimers) {
    registerHost();
    EXPECT_EQ(run("timers"), "ok");
}

TEST(HostcomPlugin, TimerReferencesFromManyThreads) {
    registerHost();
    EXPECT_EQ(run("concurrent timers"), "ok");
    // Every service object the plug-in created is gone again: the host's timers are out of use.
    EXPECT_EQ(crv::platform::posix::getRelativeTimeAsUsec(), 0u);
}

TEST(HostcomPlugin, UsesASocket) {
    registerHost();
    EXPECT_EQ(run("socket"), "ok");
}

TEST(HostcomPlugin, ListsAdaptersAndExchangesRawFramesInAPrivateNetwork) {
    registerHost();
    PrivateNetwork net;
    if (!net.entered()) GTEST_SKIP() << net.reason();
    const std::string local = PrivateNetwork::uniqueName("cvq") + "a";
    const std::string remote = PrivateNetwork::uniqueName("cvq") + "b";
    ASSERT_TRUE(net.addVethPair(local, remote));
    EXPECT_EQ(run("adapters", local), "ok");

    // The peer answers each frame of the test's EtherType with a copy whose first payload byte is 0xEE.
    FramePeer peer(remote);
    ASSERT_TRUE(peer.ok());
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        for (int i = 0; i < 200 && !stop; ++i) {  // at most 20 s
            auto frame = peer.receive(0x88B5, 100);
            if (frame.size() > 14) {
                frame[14] = 0xEE;
                peer.send(frame);
            }
        }
    });
    EXPECT_EQ(run("ethernet", local), "ok");
    stop = true;
    echo.join();
}

}  // namespace
