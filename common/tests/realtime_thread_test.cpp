// The real-time scheduling helper of the cyclic threads: where the process may not have it (a child
// without CAP_SYS_NICE and with a real-time priority limit of 0) it is refused with one log line while
// the thread runs on at normal priority.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/realtime_thread.hpp"

namespace {

bool dropNiceCapability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const unsigned bit = CAP_SYS_NICE;
    data[bit / 32].effective &= ~(1u << (bit % 32));
    data[bit / 32].permitted &= ~(1u << (bit % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(RealtimeScheduling, RefusalIsLoggedAndTheThreadKeepsItsPolicy) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_RTPRIO, &none) != 0 || !dropNiceCapability()) ::_exit(10);
        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
        auto logger = std::make_shared<spdlog::logger>("realtime_test", sink);
        if (crv::applyRealtimeScheduling(pthread_self(), "test", logger)) ::_exit(11);
        int policy = -1;
        sched_param parameter{};
        pthread_getschedparam(pthread_self(), &policy, &parameter);
        if (policy != SCHED_OTHER) ::_exit(12);
        const auto lines = sink->last_formatted();
        if (lines.size() != 1) ::_exit(13);
        if (lines[0].find("refused for the test thread") == std::string::npos) ::_exit(14);
        if (crv::applyRealtimeScheduling(pthread_self(), "quiet", nullptr)) ::_exit(15);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 set-up, 11 granted, 12 policy changed, 13/14 log line, 15 quiet call";
}

}  // namespace
