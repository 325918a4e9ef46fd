// The frame hook through the host service's C client functions, with EtherCAT frames written byte by
// byte here: what comes back from the simulated segment, the faults, the mailbox, bad handles.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/ethernet_api_cli.hpp"
#include "tests/ethercat/ethercat_frame_hook.hpp"
#include "tests/ethercat/ethercat_test_frames.hpp"

namespace {

using crv::test::ecatsim::Frame;
using namespace crv::test::ecatsim::frames;
using crv::test::ecatsim::SimulatedSegment;

// Drives a simulated EtherCAT segment through the C client functions: hand-built frames go out
// with ethernetWrite, and ethernetRead delivers what the segment sent back, which the tests judge
// by datagram index, working counter (wkc) and data. The hook is installed once for the suite,
// while each test gets a segment and a connection of its own, so register contents and pending
// frames do not carry over. Steps inside a test do build on each other, since answers are taken in
// arrival order. The counter here is the exception to that separation: it is process-wide and is
// not reset between tests.
int filtered = 0;

// What a master's receive filter does: too-short frames, other EtherTypes and its own frames go.
void masterFilter(void*, uint8_t* frame, uint32_t* length) {
    // This is the source address buildFrame writes. A processed frame comes back with 0x03 in its
    // first byte instead of 0x01, and that difference alone keeps answers from being dropped as
    // the sender's own frames.
    static const uint8_t own[6] = {1, 1, 1, 1, 1, 1};
    // 28 bytes is the smallest frame with one empty datagram: 14 of Ethernet header, 2 of EtherCAT
    // header, 10 of datagram header and 2 of working counter. Testing the length first keeps the
    // byte accesses after it in range. A length of 0 tells the service to discard the frame.
    if (*length < 28 || frame[12] != 0x88 || frame[13] != 0xA4 || std::memcmp(frame + 6, own, 6) == 0) {
        ++filtered;
        *length = 0;
    }
}

class EthercatFrameHook : public ::testing::Test {
protected:
    // Runs before the first SetUp, and so before referenceEthernetAPI: the registry keeps the
    // first creator of an interface, and a later installation would lose to the real service.
    static void SetUpTestSuite() { ASSERT_EQ(crv::test::ecatsim::installFrameHook(), S_OK); }

    void SetUp() override {
        ASSERT_GE(referenceEthernetAPI(), 0);
        handle_ = connect(segment_.interfaceName().c_str());
        ASSERT_NE(handle_, nullptr);
    }
    // Also runs when SetUp failed, hence the null check. The connection is closed before the API
    // reference it depends on is given up.
    void TearDown() override {
        if (handle_ != nullptr) {
            EXPECT_EQ(ethernetDisconnect(handle_), S_OK);
        }
        EXPECT_GE(dereferenceEthernetAPI(), 0);
    }

    static void* connect(const char* name, int64_t readTimeoutUsec = 1) {
        // Despite its name this holds whatever time-out was passed, and it serves for writes as
        // well. One microsecond is enough by default because answers are already queued when the
        // write returns.
        const ETHERNET_TIME_VALUE oneMicrosecond{0, readTimeoutUsec};
        ETHERNET_CONNECT_INFO info{};
        // The size tells the service which layout of the connection record it is given.
        info.size = sizeof info;
        info.adapterName = name;
        info.filter = &masterFilter;
        info.etherType = htons(0x88A4);
        info.readTimeout = &oneMicrosecond;
        info.writeTimeout = &oneMicrosecond;
        void* handle = nullptr;
        // Folds the status into the handle, so callers check for null only; the reason for a
        // failure has to be fetched with ethernetGetLastErrorDesc.
        return ethernetConnect(&handle, &info) >= 0 ? handle : nullptr;
    }

    // A failed assertion here leaves only this helper; the calling test runs on and fails at its
    // next read.
    void send(const Frame& frame) {
        int32_t sent = 0;
        ASSERT_EQ(ethernetWrite(handle_, frame.data(), frame.size(), &sent), S_OK);
        ASSERT_EQ(sent, static_cast<int32_t>(frame.size()));
    }

    // The next frame waiting, or an empty one when none is.
    Frame receive() {
        // 1518 bytes hold a full-size untagged Ethernet frame. A read that finds nothing still
        // returns S_OK with a count of 0, which shrinks the buffer to empty.
        Frame buffer(1518);
        int32_t received = 0;
        EXPECT_EQ(ethernetRead(handle_, buffer.data(), buffer.size(), &received), S_OK);
        buffer.resize(static_cast<size_t>(received));
        return buffer;
    }

    // Takes the next waiting frame as the answer without comparing indexes, so earlier answers
    // must have been read first. If nothing came back, the parse yields no datagram, the
    // expectation fails and a zeroed Answer is returned.
    Answer roundTrip(const Datagram& d) {
        send(buildFrame({d}));
        const Frame answer = receive();
        const auto parsed = parseFrame(answer.data(), answer.size());
        EXPECT_EQ(parsed.size(), 1u);
        return parsed.empty() ? Answer{} : parsed[0];
    }

    // Two slaves, which is why a broadcast read counts 2 in these tests. As a member it is started
    // before SetUp connects and ends after TearDown has disconnected.
    SimulatedSegment segment_{"drive,io"};
    void* handle_ = nullptr;
};

TEST_F(EthercatFrameHook, FramesComeBackAsFromALineOfSlaves) {
    struct Case {
        Datagram request;
        uint16_t wkc;
        uint16_t adp;
    };
    // The order matters: the two APWR cases assign station addresses 0x1001 and 0x1002, which the
    // FPRD, FPWR and FPRW cases then use. With APWR, each slave adds 1 to adp and the one that
    // sees 0 responds: 0xFFFF becomes 0 at the first slave, matches at the second and returns as
    // 1. A successful read or write adds 1 to the counter, while FPRW adds 1 for the read and 2
    // for the write, giving 3.
    const std::vector<Case> cases = {
        {{0x07, 1, 0, 0x0000, {0, 0}}, 2, 2},                  // BRD: every slave
        {{0x02, 2, 0x0000, 0x0010, {0x01, 0x10}}, 1, 2},       // APWR station address of the first
        {{0x02, 3, 0xFFFF, 0x0010, {0x02, 0x10}}, 1, 1},       // and of the second
        {{0x04, 4, 0x1002, 0x0010, {0, 0}}, 1, 0x1002},        // FPRD
        {{0x04, 5, 0x7777, 0x0010, {0xAB, 0xCD}}, 0, 0x7777},  // FPRD of nobody
        {{0x00, 6, 0, 0x0000, {0, 0}}, 0, 0},                  // NOP
        {{0x0C, 7, 0, 0x0000, {1, 2, 3, 4}}, 0, 0},            // LRW with nothing mapped
        {{0x08, 8, 0, 0x0F80, {9, 9}}, 2, 2},                  // BWR
        {{0x05, 9, 0x1001, 0x0F80, {7, 7}}, 1, 0x1001},        // FPWR
        {{0x06, 10, 0x1001, 0x0F80, {8, 8}}, 3, 0x1001},       // FPRW
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.request.index));
        send(buildFrame({c.request}));
        const Frame answer = receive();
        ASSERT_EQ(answer.size(), 60u);                          // padded to the Ethernet minimum
        EXPECT_EQ(answer[6], 0x03);                             // the source address as the first slave left it
        const auto parsed = parseFrame(answer.data(), answer.size());
        ASSERT_EQ(parsed.size(), 1u);
        EXPECT_EQ(parsed[0].index, c.request.index);
        EXPECT_EQ(parsed[0].wkc, c.wkc);
        EXPECT_EQ(parsed[0].adp, c.adp);
    }
    // Reads back what the cases left behind: the second slave's address with its low byte first,
    // the untouched request data where no slave matched, and the 8, 8 of the last write to 0x0F80.
    EXPECT_EQ(roundTrip({0x04, 11, 0x1002, 0x0010, {0, 0}}).data, (std::vector<uint8_t>{0x02, 0x10}));
    EXPECT_EQ(roundTrip({0x04, 12, 0x7777, 0x0010, {0xAB, 0xCD}}).data, (std::vector<uint8_t>{0xAB, 0xCD}));
    EXPECT_EQ(roundTrip({0x04, 13, 0x1001, 0x0F80, {0, 0}}).data, (std::vector<uint8_t>{8, 8}));

    // Several datagrams in one frame come back in their order, each with its own counter.
    send(buildFrame({{0x04, 1, 0x1002, 0x0010, {0, 0}}, {0x07, 2, 0, 0x0130, {0, 0}}, {0x04, 3, 0x4444, 0, {0}}}));
    const Frame answer = receive();
    const auto parsed = parseFrame(answer.data(), answer.size());
    ASSERT_EQ(parsed.size(), 3u);
    EXPECT_EQ((std::vector<int>{parsed[0].index, parsed[1].index, parsed[2].index}), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ((std::vector<int>{parsed[0].wkc, parsed[1].wkc, parsed[2].wkc}), (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(receive().size(), 0u);                            // nothing else waits
    // Ten cases, three round trips and the frame with several datagrams make 14 writes; reads do
    // not count.
    EXPECT_EQ(crv::test::ecatsim::framesWritten(segment_.interfaceName()), cases.size() + 4);
}

TEST_F(EthercatFrameHook, FaultsOfTheSegmentReachTheReader) {
    const Frame brd = buildFrame({{0x07, 1, 0, 0, {0, 0}}});
    EXPECT_NE(segment_.control(R"({"op": "fault", "name": "drop_frame", "count": 1})").find("{}"), std::string::npos);
    // The write itself succeeds although the segment loses the frame, so the loss shows only as an
    // empty read. The fault covers one frame, and the next send is unaffected by it.
    send(brd);
    EXPECT_EQ(receive().size(), 0u);
    segment_.control(R"({"op": "fault", "name": "duplicate_frame", "count": 1})");
    send(brd);
    EXPECT_EQ(receive().size(), 60u);
    EXPECT_EQ(receive().size(), 60u);
    EXPECT_EQ(receive().size(), 0u);
    segment_.control(R"({"op": "drop_out", "slave": 1})");
    EXPECT_EQ(roundTrip({0x07, 2, 0, 0, {0, 0}}).wkc, 1);
    segment_.control(R"({"op": "come_back", "slave": 1})");
    EXPECT_EQ(roundTrip({0x07, 3, 0, 0, {0, 0}}).wkc, 2);
    // Two plain sends and two round trips: the dropped frame counts, and the duplicated one counts
    // once.
    EXPECT_NE(segment_.control(R"({"op": "state"})").find("\"frames\": 4"), std::string::npos);
    EXPECT_NE(segment_.control(R"({"op": "nonsense"})").find("error"), std::string::npos);

    // Holds only as long as no test run earlier in this process had a frame filtered.
    EXPECT_EQ(filtered, 0);                                      // the answers pass a master's filter
}

TEST_F(EthercatFrameHook, AnSdoUploadThroughTheMailbox) {
    ASSERT_EQ(roundTrip({0x02, 1, 0, 0x0010, {0x01, 0x10}}).wkc, 1);
    // SM0 at 0x1000 and SM1 at 0x1080, 128 bytes each, then PRE-OP.
    ASSERT_EQ(roundTrip({0x05, 2, 0x1001, 0x0800,
                         {0x00, 0x10, 0x80, 0x00, 0x26, 0x00, 0x01, 0x00, 0x80, 0x10, 0x80, 0x00, 0x22, 0x00, 0x01, 0x00}})
                  .wkc,
              1);
    ASSERT_EQ(roundTrip({0x05, 3, 0x1001, 0x0120, {0x02, 0x00}}).wkc, 1);
    // The slave takes its time to follow the request (a few milliseconds).
    std::vector<uint8_t> status;
    // Polls at once, then after pauses of at least 1 ms, so a slave that never follows costs about
    // half a second plus the round trips before the check below fails.
    for (int i = 0; i < 500 && status != std::vector<uint8_t>{0x02, 0x00}; ++i) {
        if (i > 0) ::usleep(1000);
        status = roundTrip({0x04, 4, 0x1001, 0x0130, {0, 0}}).data;
    }
    EXPECT_EQ(status, (std::vector<uint8_t>{0x02, 0x00}));
    // Sized to the whole 128-byte mailbox, because a sync manager hands a mailbox over only once
    // its last byte is written.
    std::vector<uint8_t> message(128, 0);
    const uint8_t request[] = {10, 0, 0, 0, 0, 0x13, 0x00, 0x20, 0x40, 0x08, 0x10, 0x00, 0, 0, 0, 0};
    std::memcpy(message.data(), request, sizeof request);
    EXPECT_EQ(roundTrip({0x05, 5, 0x1001, 0x1000, message}).wkc, 1);
    // The second sync manager's registers start at 0x0808, so 0x080D is its status byte; bit 0x08
    // says that its mailbox is full and an answer can be fetched.
    EXPECT_EQ(roundTrip({0x04, 6, 0x1001, 0x080D, {0}}).data[0] & 0x08, 0x08);
    const Answer mailbox = roundTrip({0x04, 7, 0x1001, 0x1080, std::vector<uint8_t>(128, 0)});
    ASSERT_EQ(mailbox.wkc, 1);
    const uint16_t length = get16(mailbox.data.data());
    // Keeps the string range below valid: the text starts at byte 16 and ends at 6 + length, so a
    // length of 10 means empty text. The 16 characters expected need a length of 26, ending at
    // byte 32.
    ASSERT_GE(length, 10);
    EXPECT_EQ(mailbox.data[5] & 0x0F, 3);                          // CoE
    EXPECT_EQ(mailbox.data[8], 0x41);                              // normal upload answer
    EXPECT_EQ(std::string(mailbox.data.begin() + 16, mailbox.data.begin() + 6 + length), "Corvane SimDrive");
    // Reading the mailbox to its last byte released it, so a second read finds nothing and no
    // slave counts.
    EXPECT_EQ(roundTrip({0x04, 8, 0x1001, 0x1080, std::vector<uint8_t>(128, 0)}).wkc, 0);   // read, now empty
}

TEST_F(EthercatFrameHook, UnknownAdaptersAndHandlesAreRefused) {
    EXPECT_EQ(connect("nosuch0"), nullptr);
    char text[256];
    size_t needed = 0;
    // A failed connect leaves no handle to ask, so the text is requested with a null one, before
    // another call can replace the error.
    EXPECT_EQ(ethernetGetLastErrorDesc(nullptr, text, sizeof text, &needed), S_OK);
    EXPECT_NE(std::string(text).find("not found"), std::string::npos);
    // A valid address that ethernetConnect never handed out: the service has to recognise its own
    // handles, not merely reject null.
    int dummy = 0;
    uint8_t buffer[64];
    int32_t count = 0;
    EXPECT_EQ(ethernetRead(&dummy, buffer, sizeof buffer, &count), E_HANDLE);
    EXPECT_EQ(ethernetWrite(&dummy, buffer, sizeof buffer, &count), E_HANDLE);
    EXPECT_EQ(ethernetDisconnect(&dummy), E_HANDLE);
    // A second connection on the same adapter sees the answers too, as a second packet socket would.
    void* second = connect(segment_.interfaceName().c_str());
    ASSERT_NE(second, nullptr);
    send(buildFrame({{0x07, 1, 0, 0, {0, 0}}}));
    EXPECT_EQ(ethernetRead(second, buffer, sizeof buffer, &count), S_OK);
    EXPECT_EQ(count, 60);
    // The other connection's read did not use up this one's copy of the answer.
    EXPECT_EQ(receive().size(), 60u);
    EXPECT_EQ(ethernetDisconnect(second), S_OK);
}

TEST_F(EthercatFrameHook, SeveralThreadsShareTheSegment) {
    // Each thread has its connection, as each master context has; every connection sees every answer and
    // picks its own by datagram index.
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    // One element per thread, so no lock is needed; the main thread reads them only after the
    // joins.
    std::vector<int> answered(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            void* handle = connect(segment_.interfaceName().c_str(), 10000);
            if (handle == nullptr) return;
            for (int round = 0; round < kRounds; ++round) {
                // Unique across threads and within a byte: the last thread's last round gives 3 *
                // 25 + 24 = 99.
                const uint8_t index = static_cast<uint8_t>(t * kRounds + round);
                const Frame request = buildFrame({{0x07, index, 0, 0x0000, {0, 0}}});
                int32_t count = 0;
                if (ethernetWrite(handle, request.data(), request.size(), &count) != S_OK) break;
                uint8_t buffer[1518];
                // The segment answers 100 frames in total, so 200 reads are enough to skip every
                // answer meant for another thread. A time-out ends the round uncounted, and the
                // final comparison then fails.
                for (int attempt = 0; attempt < 200; ++attempt) {
                    if (ethernetRead(handle, buffer, sizeof buffer, &count) != S_OK || count == 0) break;
                    const auto parsed = parseFrame(buffer, static_cast<size_t>(count));
                    if (!parsed.empty() && parsed[0].index == index && parsed[0].wkc == 2) {
                        ++answered[static_cast<size_t>(t)];
                        break;
                    }
                }
            }
            ethernetDisconnect(handle);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered, std::vector<int>(kThreads, kRounds));
}

TEST_F(EthercatFrameHook, ARingAnswersOnTheSecondaryPort) {
    SimulatedSegment ring("drive,io,io", {"--ring"});
    void* primary = connect(ring.interfaceName().c_str());
    void* secondary = connect(ring.secondaryInterfaceName().c_str());
    ASSERT_NE(primary, nullptr);
    ASSERT_NE(secondary, nullptr);
    auto sendOn = [](void* handle, const Frame& frame) {
        int32_t count = 0;
        EXPECT_EQ(ethernetWrite(handle, frame.data(), frame.size(), &count), S_OK);
    };
    auto readFrom = [](void* handle) {
        Frame buffer(1518);
        int32_t count = 0;
        EXPECT_EQ(ethernetRead(handle, buffer.data(), buffer.size(), &count), S_OK);
        buffer.resize(static_cast<size_t>(count));
        return buffer;
    };
    const Frame brd = buildFrame({{0x07, 1, 0, 0x0000, {0, 0}}});
    sendOn(primary, brd);
    // In a closed ring the frame leaves at the far end, after all three slaves, and the port it
    // was sent on receives nothing.
    EXPECT_EQ(readFrom(primary).size(), 0u);
    Frame back = readFrom(secondary);
    ASSERT_EQ(back.size(), 60u);
    EXPECT_EQ(parseFrame(back.data(), back.size()).at(0).wkc, 3);
    sendOn(secondary, brd);                                        // the other way round
    back = readFrom(primary);
    ASSERT_EQ(back.size(), 60u);
    EXPECT_EQ(parseFrame(back.data(), back.size()).at(0).wkc, 3);
    // A cut behind the first slave: each port's frame comes back to it after the slaves on its side.
    ring.control(R"({"op": "break_ring", "after": 1})");
    sendOn(primary, brd);
    sendOn(secondary, brd);
    // The cut leaves one slave on the primary side and two on the secondary side, hence counters
    // of 1 and 2 where the whole ring gave 3.
    back = readFrom(primary);
    ASSERT_EQ(back.size(), 60u);
    EXPECT_EQ(parseFrame(back.data(), back.size()).at(0).wkc, 1);
    back = readFrom(secondary);
    ASSERT_EQ(back.size(), 60u);
    EXPECT_EQ(parseFrame(back.data(), back.size()).at(0).wkc, 2);
    EXPECT_EQ(readFrom(primary).size() + readFrom(secondary).size(), 0u);
    EXPECT_EQ(ethernetDisconnect(primary), S_OK);
    EXPECT_EQ(ethernetDisconnect(secondary), S_OK);
    // Without a ring the secondary port leads nowhere.
    send(brd);
    EXPECT_EQ(receive().size(), 60u);
    void* far = connect(segment_.secondaryInterfaceName().c_str());
    ASSERT_NE(far, nullptr);
    sendOn(far, brd);
    // The write is accepted, yet neither the far port nor the fixture's own connection to that
    // segment sees a frame.
    EXPECT_EQ(readFrom(far).size() + receive().size(), 0u);
    EXPECT_EQ(ethernetDisconnect(far), S_OK);
}

TEST_F(EthercatFrameHook, AnAdapterNamedInTheEnvironmentReachesASimulatorOfItsOwn) {
    // The process id keeps test programs running at the same time from sharing a socket path.
    const std::string path = "/tmp/corvane-ecatsim-hook-" + std::to_string(::getpid()) + ".sock";
    SimulatedSegment other("io,io,io", {"--hook", path, "--ring"});
    ::setenv("CORVANE_ECATSIM_HOOK", ("elsewhere0=/nonexistent.sock,remote0=" + path + ",remote1@1=" + path).c_str(), 1);
    // All three connects have to happen while the variable is set. It and the socket path are
    // removed before the first assertion, so a failure leaves nothing behind, and connections
    // already open outlive the removal of the path.
    void* remote = connect("remote0");
    void* remoteFar = connect("remote1");
    // The name is listed, but its socket does not exist, so the connect itself must fail rather
    // than yield a dead handle.
    EXPECT_EQ(connect("elsewhere0"), nullptr);
    ::unsetenv("CORVANE_ECATSIM_HOOK");
    ::unlink(path.c_str());
    ASSERT_NE(remote, nullptr);
    ASSERT_NE(remoteFar, nullptr);
    const Frame brd = buildFrame({{0x07, 1, 0, 0, {0, 0}}});
    int32_t count = 0;
    ASSERT_EQ(ethernetWrite(remote, brd.data(), brd.size(), &count), S_OK);
    uint8_t buffer[1518];
    ASSERT_EQ(ethernetRead(remoteFar, buffer, sizeof buffer, &count), S_OK);   // round the ring
    ASSERT_EQ(count, 60);
    EXPECT_EQ(parseFrame(buffer, 60).at(0).wkc, 3);
    EXPECT_EQ(receive().size(), 0u);                              // the first segment saw nothing of it
    EXPECT_EQ(ethernetDisconnect(remote), S_OK);
    EXPECT_EQ(ethernetDisconnect(remoteFar), S_OK);
}

}  // namespace
