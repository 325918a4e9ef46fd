// The network helpers in a process without the rights they need, as a service account runs them: a
// forked child of the test drops one capability (raw sockets, or network administration) and reports its
// findings by its exit status. In a private network namespace of the test (root). The framework clock runs
// at a thousandth of real time (the timer service's test hook), so the pinger's 10 ms reply wait lasts 10 s:
// the loopback address's reply ends it, however busy the machine.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <net/if_arp.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "common/logger.hpp"
#include "common/platform_paths.hpp"
#include "core/platform/host_services.hpp"
#include "core/platform/tests/private_network.hpp"
#include "plugin-libs/network/arp_helper.hpp"
#include "plugin-libs/network/ip_scanner.hpp"
#include "plugin-libs/network/pinger.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/slowed_clock.hpp"

namespace crv::test {
namespace {

using boost::asio::ip::address_v4;

// Set before main, as a test host sets it before it loads the module: the timer service reads it once.
[[maybe_unused]] const bool clockScaleSet = [] { return ::setenv("CORVANE_TEST_CLOCK_SCALE", "0.001", 1) == 0; }();

// Drops one capability from the calling process's effective, permitted and inheritable sets.
bool dropCapability(int capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t bit = 1u << (capability % 32);
    __user_cap_data_struct& word = data[capability / 32];
    word.effective &= ~bit;
    word.permitted &= ~bit;
    word.inheritable &= ~bit;
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs the checks in a forked child without the capability; the number of the first check that failed,
// 0 when all held, or 100 when the capability could not be dropped.
int withoutCapability(int capability, std::vector<std::function<bool()>> const& checks) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (!dropCapability(capability)) ::_exit(100);
        for (size_t i = 0; i < checks.size(); ++i) {
            if (!checks[i]()) ::_exit(static_cast<int>(i + 1));
        }
        ::_exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class WithoutRights : public ::testing::Test {
protected:
    static void SetUpTestSuite() { platform::registerHostServices(); }
    void SetUp() override {
        ASSERT_TRUE(test_support::frameworkClockRunsAtMost(0.001));
        ASSERT_TRUE(network.entered()) << network.reason();
        ASSERT_TRUE(network.ip("link set dev lo up"));
    }
    PrivateNetwork network;
};

// Without raw sockets the pinger fails at its first step and sends nothing; the scanner logs each
// address's failure and goes on, and finds nothing. With them (the test's own process) it works.
TEST_F(WithoutRights, PingingNeedsRawSockets) {
    auto pingerOpens = [] {
        std::list<address_v4> found;
        std::mutex foundMutex;
        boost::asio::io_context context;
        Pinger pinger(context, address_v4::loopback(), found, foundMutex);
        context.run();
        return found.size() == 1;  // the loopback address answers
    };
    ASSERT_TRUE(pingerOpens());
    const int failed = withoutCapability(CAP_NET_RAW, {
        [] {
            std::list<address_v4> found;
            std::mutex foundMutex;
            boost::asio::io_context context;
            try {
                Pinger pinger(context, address_v4::loopback(), found, foundMutex);
            } catch (boost::system::system_error const& e) {
                return std::string(e.what()).rfind("open", 0) == 0 && e.code() == boost::system::errc::operation_not_permitted;
            }
            return false;
        },
        [] {
            test_support::LogCapture log(cvlog::CORVANE_MODBUS);
            IpScanner scanner(cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS));
            const auto found = scanner.ipScan(boost::asio::ip::network_v4(address_v4::loopback(), 30),
                                              [](auto const&, unsigned long, unsigned long) { return false; });
            return found.empty() && log.contains("Exception during pinging 127.0.0.1: open") &&
                   log.contains("Exception during pinging 127.0.0.2: open");
        },
    });
    EXPECT_EQ(failed, 0) << "check " << failed << " failed (100: the capability could not be dropped)";
}

// Without the right to administer the network the kernel refuses every change of the ARP table: both
// requests answer AccessDenied with the texts for it.
TEST_F(WithoutRights, ArpChangesAreAccessDenied) {
    const std::vector<uint8_t> mac = {0x02, 0x43, 0x56, 0x00, 0x09, 0x01};
    const uint32_t address = htonl(0x7F000009);
    auto answers = [&](bool set, std::string const& text) {
        return [=] {
            ArpHelper helper(0x7F000009, "lo", mac);
            ResultVoid r = set ? helper.doSetArpEntry(address, ATF_PERM) : helper.doDeleteArpEntry(address);
            return r.getErrorCode() == CrvErrorCode::AccessDenied && r.getError() == text && r.getExErrorCode() == 0;
        };
    };
    const int failed = withoutCapability(CAP_NET_ADMIN, {
        answers(true, "doSetArpEntry: Access rights insufficient. Root privileges required!"),
        answers(false, "doDeleteArpEntry: Access rights insufficient. Root privileges required!"),
    });
    EXPECT_EQ(failed, 0) << "check " << failed << " failed (100: the capability could not be dropped)";
}

// Whether the process may change the ARP table is found out without changing it, with the right and without
// it; without it the answer is the one a refused delete gives. The question logs nothing: its callers, of
// more than one plug-in, say on their own loggers what the answer means for their work.
TEST_F(WithoutRights, TheRightToChangeTheArpTableIsFoundWithoutAChange) {
    const std::string a = PrivateNetwork::uniqueName("cvr") + "a", b = PrivateNetwork::uniqueName("cvr") + "b";
    ASSERT_TRUE(network.addVethPair(a, b));
    ASSERT_TRUE(network.ip("addr add 10.79.2.1/29 dev " + a));
    ASSERT_TRUE(network.ip("neigh add 10.79.2.5 lladdr 02:43:56:00:09:01 dev " + a + " nud permanent"));
    auto table = [] {
        std::ifstream file(paths::path(paths::Location::Proc, "net/arp"));
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    };
    const std::string before = table();
    ASSERT_NE(before.find("10.79.2.5"), std::string::npos) << before;

    {
        test_support::LogCapture log(cvlog::CORVANE_MODBUS);
        const ResultVoid allowed = ArpHelper::mayChangeTable();
        EXPECT_FALSE(allowed.hasError()) << allowed.getError();
        EXPECT_EQ(log.str(), "");
    }
    EXPECT_EQ(table(), before);
    const int failed = withoutCapability(CAP_NET_ADMIN, {
        [] {
            test_support::LogCapture log(cvlog::CORVANE_MODBUS);
            const ResultVoid denied = ArpHelper::mayChangeTable();
            return denied.getErrorCode() == CrvErrorCode::AccessDenied &&
                   denied.getError() == "doDeleteArpEntry: Access rights insufficient. Root privileges required!" &&
                   log.str().empty();
        },
    });
    EXPECT_EQ(failed, 0) << "check " << failed << " failed (100: the capability could not be dropped)";
    EXPECT_EQ(table(), before);
}

}  // namespace
}  // namespace crv::test
