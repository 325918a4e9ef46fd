// The master through the host's real raw Ethernet service against the simulated slave segment of tests/sim
// on a veth pair in a private network namespace: configuration and mapping, SAFE-OP and OP with process
// data flowing both ways under the expected working counters, CoE transfers, a lost frame recovered by
// its resend, and no allocation on the send and receive paths once the network runs.
//
// Started without CORVANE_ECAT_INTERFACE, the program runs itself again inside a lab
// (python3.12 -m sim.ethercat_lab), which makes and removes the namespace. Needs root, as CI has.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/platform/host_services.hpp"
#include "ethercat/src/master/ethercat.hpp"
#include "tests/ethercat/lab_control.hpp"

using crv::test::ecatsim::jsonField;
using crv::test::ecatsim::labControl;

// --- allocation counter ---------------------------------------------------------------------------------
// Every allocation of the program passes here; only those made while `counting` is set are counted.

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
void noteAllocation() {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

// Under AddressSanitizer the sanitizer owns malloc and sets itself up before any constructor runs, so a
// malloc of our own would be called before it is ready and would hand it blocks it never made. Its
// allocator calls a hook for every allocation instead (operator new included).
#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_COUNT_THROUGH_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_COUNT_THROUGH_SANITIZER 1
#endif
#endif

#ifdef CORVANE_COUNT_THROUGH_SANITIZER
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                        void (*freeHook)(const volatile void*));
namespace {
[[maybe_unused]] const bool hooksInstalled = __sanitizer_install_malloc_and_free_hooks(
    [](const volatile void*, size_t) { noteAllocation(); }, [](const volatile void*) {}) != 0;
}  // namespace
#else
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
__attribute__((visibility("default"))) void* malloc(size_t size) {
    noteAllocation();
    return __libc_malloc(size);
}
__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
    noteAllocation();
    return __libc_calloc(count, size);
}
__attribute__((visibility("default"))) void* realloc(void* pointer, size_t size) {
    noteAllocation();
    return __libc_realloc(pointer, size);
}
}
#endif

// operator new of the C++ library takes its memory from malloc, so it is counted too.

namespace {

std::string selfPath;
constexpr const char* kSlaves = "drive,io+out=2+in=2";
constexpr uint16_t kDrive = 1;
constexpr uint16_t kTerminal = 2;

class VethMaster : public ::testing::Test {
protected:
    static void SetUpTestSuite() { crv::platform::registerHostServices(); }
    void SetUp() override {
        const char* interface = std::getenv("CORVANE_ECAT_INTERFACE");
        ASSERT_NE(interface, nullptr) << "runs inside the lab only";
        char error[256] = {};
        ASSERT_EQ(ect_alloc_context(&context, interface, nullptr, error, sizeof error), 0) << error;
    }
    void TearDown() override {
        if (context != nullptr) ect_free_context(&context);
    }
    int cycle() {
        ecx_send_processdata(context);
        return ecx_receive_processdata(context, EC_TIMEOUTRET);
    }
    int expectedWkc() const {
        const ec_group_entry& g = context->groups[0];
        return 2 * g.expectedOutputWkc + g.expectedInputWkc;
    }
    // Configuration, mapping and clocks, then SAFE-OP and OP with process data running.
    void runToOperational() {
        ASSERT_EQ(ecx_config_init(context), 2);
        ASSERT_EQ(ecx_config_map_group(context, ioMap, 0) > 0, true);
        ASSERT_TRUE(ecx_configdc(context));
        ASSERT_EQ(ecx_statecheck(context, 0, EC_STATE_SAFE_OP, EC_TIMEOUTSTATE), EC_STATE_SAFE_OP);
        ASSERT_EQ(cycle(), expectedWkc());
        context->slaves[0].state = EC_STATE_OPERATIONAL;
        ecx_writestate(context, 0);
        int state = 0;
        for (int i = 0; i < 4000 && state != EC_STATE_OPERATIONAL; ++i) {  // ends at the state; a hang guard
            cycle();
            state = ecx_statecheck(context, 0, EC_STATE_OPERATIONAL, 5000);
        }
        ASSERT_EQ(state, EC_STATE_OPERATIONAL);
    }

    ecx_context* context = nullptr;
    uint8_t ioMap[4096] = {};
};

TEST_F(VethMaster, ConfiguresMapsAndExchangesProcessDataBothWaysInOperational) {
    runToOperational();
    ASSERT_FALSE(HasFailure());
    const ec_group_entry& g = context->groups[0];
    // The drive's default mapping (16 + 32 bits each way) and the terminal's two bytes each way.
    EXPECT_EQ(g.outputBytes, 8u);
    EXPECT_EQ(g.inputBytes, 8u);
    EXPECT_EQ(g.expectedOutputWkc, 2);
    EXPECT_EQ(g.expectedInputWkc, 2);
    ec_slave_entry& terminal = context->slaves[kTerminal];
    ec_slave_entry& drive = context->slaves[kDrive];
    ASSERT_EQ(terminal.outputBytes, 2u);
    ASSERT_EQ(terminal.inputBytes, 2u);

    // Outputs: the master's image reaches the terminal and the drive's mapped object 0x2400:04.
    terminal.outputs[0] = 0xA5;
    terminal.outputs[1] = 0x3C;
    ec_put32(drive.outputs + 2, 0x12345678);
    // Inputs: what the simulator's slaves present arrives in the master's image.
    EXPECT_EQ(labControl(R"({"op": "set_inputs", "slave": 2, "hex": "c3e1"})").find("error"), std::string::npos);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(cycle(), expectedWkc()) << "cycle " << i;
    EXPECT_EQ(jsonField(labControl(R"({"op": "process", "slave": 2})"), "outputs"), "a53c");
    EXPECT_EQ(terminal.inputs[0], 0xC3);
    EXPECT_EQ(terminal.inputs[1], 0xE1);
    EXPECT_NE(labControl(R"({"op": "get", "slave": 1, "index": 9216, "sub": 4})").find("305419896"), std::string::npos)
        << "0x2400:04 holds the output value";
    EXPECT_EQ(ecx_readstate(context), EC_STATE_OPERATIONAL);
}

TEST_F(VethMaster, SdoUploadAndDownloadExpeditedAndSegmented) {
    ASSERT_EQ(ecx_config_init(context), 2);
    ASSERT_EQ(ecx_statecheck(context, kDrive, EC_STATE_PRE_OP, EC_TIMEOUTSTATE), EC_STATE_PRE_OP);
    uint32_t vendor = 0;
    int size = sizeof vendor;
    EXPECT_EQ(ecx_SDOread(context, kDrive, 0x1018, 0x01, false, &size, &vendor, EC_TIMEOUTRXM), 1);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(vendor, context->slaves[kDrive].vendorId);

    uint32_t number = 0xCAFEF00D;
    EXPECT_EQ(ecx_SDOwrite(context, kDrive, 0x2500, 0x04, false, sizeof number, &number, EC_TIMEOUTRXM), 1);
    number = 0;
    size = sizeof number;
    EXPECT_EQ(ecx_SDOread(context, kDrive, 0x2500, 0x04, false, &size, &number, EC_TIMEOUTRXM), 1);
    EXPECT_EQ(number, 0xCAFEF00Du);

    // Longer than one mailbox: segmented both ways.
    std::vector<uint8_t> block(700);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 3);
    EXPECT_EQ(ecx_SDOwrite(context, kDrive, 0x2501, 0x00, false, static_cast<int>(block.size()), block.data(),
                           EC_TIMEOUTRXM),
              1);
    std::vector<uint8_t> back(1024);
    size = static_cast<int>(back.size());
    EXPECT_EQ(ecx_SDOread(context, kDrive, 0x2501, 0x00, false, &size, back.data(), EC_TIMEOUTRXM), 1);
    ASSERT_EQ(size, static_cast<int>(block.size()));
    back.resize(static_cast<size_t>(size));
    EXPECT_EQ(back, block);
    EXPECT_FALSE(ecx_iserror(context, 0));
}

TEST_F(VethMaster, ALostFrameIsRecoveredByItsResend) {
    ASSERT_EQ(ecx_config_init(context), 2);
    const uint16_t station = context->slaves[kTerminal].stationAddress;
    EXPECT_EQ(labControl(R"({"op": "fault", "name": "drop_frame", "count": 1})").find("error"), std::string::npos);
    uint16_t address = 0;
    // Longer than one try: the first frame is lost, the resend is answered.
    EXPECT_EQ(ecx_FPRD(context->port, station, 0x0010, 2, &address, EC_TIMEOUTRET3), 1);
    EXPECT_EQ(address, station);
    EXPECT_NE(labControl(R"({"op": "state"})").find("\"faults\": []"), std::string::npos) << "the drop was used";
    // Within one try there is no resend: the lost frame is reported as such.
    EXPECT_EQ(labControl(R"({"op": "fault", "name": "drop_frame", "count": 1})").find("error"), std::string::npos);
    EXPECT_LT(ecx_FPRD(context->port, station, 0x0010, 2, &address, EC_TIMEOUTRET), 0);
    EXPECT_EQ(ecx_FPRD(context->port, station, 0x0010, 2, &address, EC_TIMEOUTRET), 1);
}

TEST_F(VethMaster, SteadyStateCyclesAndDatagramsAllocateNothing) {
    runToOperational();
    ASSERT_FALSE(HasFailure());
    const uint16_t station = context->slaves[kTerminal].stationAddress;
    uint16_t status = 0;
    // Warm up: first uses of every path (thread-local records, the host's handle table) are done.
    for (int i = 0; i < 20; ++i) {
        cycle();
        ecx_FPRD(context->port, station, 0x0130, 2, &status, EC_TIMEOUTRET);
    }
    // The counter itself sees what it must.
    allocations = 0;
    counting = true;
    delete new std::string(100, 'x');
    counting = false;
    ASSERT_GE(allocations.load(), 2);

    int goodCycles = 0;
    int answered = 0;
    allocations = 0;
    counting = true;
    for (int i = 0; i < 200; ++i) {
        if (cycle() == expectedWkc()) ++goodCycles;
        if (ecx_FPRD(context->port, station, 0x0130, 2, &status, EC_TIMEOUTRET) == 1) ++answered;
        if (ecx_FPWRw(context->port, station, 0x0120, EC_STATE_OPERATIONAL, EC_TIMEOUTRET) == 1) ++answered;
    }
    counting = false;
    EXPECT_EQ(allocations.load(), 0) << "allocations during 200 process-data cycles and 400 datagrams";
    EXPECT_EQ(goodCycles, 200);
    EXPECT_EQ(answered, 400);
}

}  // namespace

int main(int argc, char** argv) {
    selfPath = argv[0];
    char resolved[4096];
    const ssize_t n = ::readlink("/proc/self/exe", resolved, sizeof resolved - 1);
    if (n > 0) selfPath.assign(resolved, static_cast<size_t>(n));
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    if (!listing && std::getenv("CORVANE_ECAT_INTERFACE") == nullptr) {
        // Outside the lab: run again inside one, with the same arguments.
        std::string command = std::string(CORVANE_ECATSIM_PYTHON) + " -m sim.ethercat_lab --slaves " + kSlaves +
                              " -- " + selfPath;
        for (int i = 1; i < argc; ++i) command += std::string(" '") + argv[i] + "'";
        ::setenv("PYTHONPATH", CORVANE_ECATSIM_TESTS_DIR, 1);
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
