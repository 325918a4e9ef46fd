// Several threads on one port at once, against the simulated slave segment of tests/sim through the
// in-process frame hook: process-data cycles, register datagrams and CoE transfers to two drives share
// the sixteen frame buffers, and every thread gets its own answers. Also built and run under
// ThreadSanitizer (plugin-framework/tests/run_tsan_sampler_tests.sh), where any data race fails it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ethercat/src/master/ethercat.hpp"
#include "tests/ethercat/ethercat_frame_hook.hpp"

namespace {

using crv::test::ecatsim::SimulatedSegment;

constexpr int kRounds = 60;

struct Tally {
    std::atomic<int> good{0};
    std::atomic<int> bad{0};
    void count(bool ok) { (ok ? good : bad).fetch_add(1); }
};

TEST(EthercatThreads, DatagramsSdoTransfersAndProcessDataShareOnePort) {
    ASSERT_EQ(crv::test::ecatsim::installFrameHook(), S_OK);
    SimulatedSegment segment("drive,drive,io");
    ecx_context* context = nullptr;
    char error[256] = {};
    ASSERT_EQ(ect_alloc_context(&context, segment.interfaceName().c_str(), nullptr, error, sizeof error), 0) << error;
    ASSERT_EQ(ecx_config_init(context), 3);
    static uint8_t ioMap[4096];
    ASSERT_GT(ecx_config_map_group(context, ioMap, 0), 0);
    ASSERT_EQ(ecx_statecheck(context, 0, EC_STATE_SAFE_OP, EC_TIMEOUTSTATE), EC_STATE_SAFE_OP);
    const ec_group_entry& group = context->groups[0];
    const int expected = 2 * group.expectedOutputWkc + group.expectedInputWkc;

    Tally cycles, registers, sdo;
    std::vector<std::thread> threads;
    // Process data: the cyclic thread, writing its own outputs.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            context->slaves[3].outputs[0] = static_cast<uint8_t>(i);
            ecx_send_processdata(context);
            cycles.count(ecx_receive_processdata(context, EC_TIMEOUTRET) == expected);
        }
    });
    // Register datagrams of three threads, each to its own slave: every one gets its own slave's answer.
    for (uint16_t position = 1; position <= 3; ++position) {
        threads.emplace_back([&, position] {
            const uint16_t station = context->slaves[position].stationAddress;
            for (int i = 0; i < kRounds; ++i) {
                uint16_t address = 0;
                const int wkc = ecx_FPRD(context->port, station, 0x0010, 2, &address, EC_TIMEOUTRET3);
                registers.count(wkc == 1 && address == station);
                uint8_t value[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(position)};
                registers.count(ecx_FPWR(context->port, station, 0x0F80, 2, value, EC_TIMEOUTRET3) == 1);
            }
        });
    }
    // CoE transfers to both drives at once, each its own values.
    for (uint16_t drive = 1; drive <= 2; ++drive) {
        threads.emplace_back([&, drive] {
            for (int i = 0; i < kRounds / 4; ++i) {
                uint32_t value = 0x10000u * drive + static_cast<uint32_t>(i);
                const bool written =
                    ecx_SDOwrite(context, drive, 0x2500, 0x04, false, sizeof value, &value, EC_TIMEOUTRXM) == 1;
                uint32_t back = 0;
                int size = sizeof back;
                const bool read =
                    ecx_SDOread(context, drive, 0x2500, 0x04, false, &size, &back, EC_TIMEOUTRXM) == 1;
                sdo.count(written && read && back == value);
            }
        });
    }
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(cycles.bad.load(), 0) << cycles.good.load() << " good cycles";
    EXPECT_EQ(registers.bad.load(), 0) << registers.good.load() << " good datagrams";
    EXPECT_EQ(sdo.bad.load(), 0) << sdo.good.load() << " good transfers";
    EXPECT_EQ(cycles.good.load(), kRounds);
    EXPECT_EQ(registers.good.load(), 3 * 2 * kRounds);
    EXPECT_EQ(sdo.good.load(), 2 * (kRounds / 4));
    EXPECT_FALSE(ecx_iserror(context, 0));
    ect_free_context(&context);
}

}  // namespace
