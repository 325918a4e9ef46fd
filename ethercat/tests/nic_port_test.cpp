// The NIC port: frame buffers handed out and waited for, answers filed by their datagram index for the
// thread that owns them, resends within the time-out, and the redundant second port.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/tests/process_end_guard.hpp"
#include "common/usec_timers_api_cli.hpp"
#include "ethercat/src/master/datagrams.hpp"
#include "ethercat/src/master/nic_port.hpp"
#include "ethercat/src/master/os/os_thread.hpp"
#include "ethercat/tests/support/fake_host.hpp"
#include "ethercat/tests/support/segment.hpp"

using ecat_test::FakeHost;
using ecat_test::Frame;

namespace {

class NicPort : public ::testing::Test {
protected:
    void SetUp() override {
        FakeHost::instance().reset();
        FakeHost::instance().setIdleReadAdvance(50);
        ASSERT_GE(referenceUsecTimers(), 0);
        port = static_cast<ecx_nic_port*>(std::calloc(1, sizeof(ecx_nic_port)));
        char error[128];
        ASSERT_EQ(ecx_setupnic(port, "ecat0", 0, error, sizeof error), 1) << error;
    }
    void TearDown() override {
        ecx_closenic(port);
        ecx_closenic(port);   // closing twice is harmless
        std::free(port);
        dereferenceUsecTimers();
    }
    int state(int index) { return static_cast<int>(ect_vread32(reinterpret_cast<const uint32_t*>(&port->rxStates[index]))); }
    // The answer a segment of one slave would give to the frame of `index`, padded to 60 bytes with 0xEE.
    Frame answerOf(int index, uint16_t counter) {
        Frame frame(port->txBuffers[index], port->txBuffers[index] + port->txLengths[index]);
        frame[6] = 0x03;
        ec_put16(frame.data() + frame.size() - 2, counter);
        frame.resize(std::max<size_t>(frame.size(), 60), 0xEE);
        return frame;
    }
    void prepare(int index, uint16_t length = 2) {
        port->rxStates[index] = EC_BUF_ALLOC;
        ecx_setupdatagram(port, port->txBuffers[index], EC_CMD_FPRD, static_cast<uint8_t>(index), 0x1001, 0x0130,
                          length, nullptr);
    }

    ecx_nic_port* port = nullptr;
};

TEST_F(NicPort, GetIndexWaitsInSlicesAndNeverHandsOutABusyBuffer) {
    for (int i = 0; i < EC_MAXBUF; ++i) port->rxStates[i] = EC_BUF_ALLOC;
    uint8_t index = 0xAA;
    EXPECT_EQ(ect_getindex(port, 0, &index), EC_NOBUFFER);
    EXPECT_TRUE(FakeHost::instance().sleeps().empty()) << "a wait of 0 searches once";
    EXPECT_EQ(ect_getindex(port, 2500, &index), EC_NOBUFFER);
    EXPECT_EQ(FakeHost::instance().sleeps(), (std::vector<uint32_t>{1000, 1000, 500}));
    EXPECT_EQ(index, 0xAA);

    // Only the last index handed out is free: it is not a candidate.
    port->lastIndex = 7;
    port->rxStates[7] = EC_BUF_EMPTY;
    EXPECT_EQ(ect_getindex(port, 0, &index), EC_NOBUFFER);
    port->rxStates[8] = EC_BUF_EMPTY;
    EXPECT_EQ(ect_getindex(port, 0, &index), 0);
    EXPECT_EQ(index, 8);
    EXPECT_EQ(state(8), EC_BUF_ALLOC);
    EXPECT_EQ(port->lastIndex, 8);
}

TEST_F(NicPort, AnswerForAnotherIndexIsFiledForItsOwner) {
    prepare(3);
    prepare(5);
    ASSERT_GT(ecx_outframe(port, 3, 0), 0);
    ASSERT_GT(ecx_outframe(port, 5, 0), 0);
    EXPECT_EQ(state(3), EC_BUF_TX);
    FakeHost::instance().deliver("ecat0", answerOf(5, 1));
    FakeHost::instance().deliver("ecat0", answerOf(3, 2));

    EXPECT_EQ(ecx_inframe(port, 3, 0), EC_OTHERFRAME) << "the waiter for 3 reads 5's answer";
    EXPECT_EQ(state(5), EC_BUF_RCVD);
    EXPECT_EQ(ecx_inframe(port, 5, 0), 1) << "5 takes its filed answer";
    EXPECT_EQ(state(5), EC_BUF_COMPLETE);
    EXPECT_EQ(ecx_inframe(port, 3, 0), 2) << "3's answer was still waiting on the handle";
    EXPECT_EQ(state(3), EC_BUF_COMPLETE);
}

TEST_F(NicPort, AnswerThatOvertakesTheSendIsKeptForItsOwner) {
    // Another thread waiting for index 1 reads the answer of index 7 while index 7's send is still
    // returning (here: from inside the host's write).
    prepare(1);
    ASSERT_GT(ecx_outframe(port, 1, 0), 0);
    int otherResult = 0;
    FakeHost::instance().setResponder([&](const std::string& name, const Frame& frame) {
        Frame answer = frame;
        answer[6] = 0x03;
        ec_put16(answer.data() + answer.size() - 2, 1);
        FakeHost::instance().deliver(name, answer);
        otherResult = ecx_inframe(port, 1, 0);
    });
    prepare(7);
    EXPECT_EQ(ecx_srconfirm(port, 7, EC_TIMEOUTRET), 1);
    EXPECT_EQ(otherResult, EC_OTHERFRAME);
    EXPECT_EQ(FakeHost::instance().sent().size(), 2u) << "no resend was needed";
}

TEST_F(NicPort, LateAnswerOfAnEarlierRequestUnderTheSameIndexIsNotTaken) {
    // Offsets in the frame: EtherCAT header at 14, the first datagram's command at 16, its address at
    // 18 (position or station) and 20 (register), its length word at 22.
    struct Case {
        const char* what;
        int at;
        uint8_t value;
    };
    const Case cases[] = {
        {"another register", 20, 0x20},
        {"another command", 16, EC_CMD_FPWR},
        {"another length", 22, 4},
        {"another station", 18, 0x02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepare(4);
        ASSERT_GT(ecx_outframe(port, 4, 0), 0);
        Frame late = answerOf(4, 1);
        late[static_cast<size_t>(c.at)] = c.value;
        FakeHost::instance().deliver("ecat0", late);
        FakeHost::instance().deliver("ecat0", answerOf(4, 7));
        EXPECT_EQ(ecx_inframe(port, 4, 0), EC_OTHERFRAME) << "the late answer is dropped";
        EXPECT_EQ(state(4), EC_BUF_TX);
        EXPECT_EQ(ecx_inframe(port, 4, 0), 7) << "the request's own answer is taken";
        ecx_setbufstat(port, 4, EC_BUF_EMPTY);
    }

    // A position address counted up by the slaves on the way, and the circulating bit, are no mismatch.
    port->rxStates[6] = EC_BUF_ALLOC;
    ecx_setupdatagram(port, port->txBuffers[6], EC_CMD_APRD, 6, 0, 0x0130, 2, nullptr);
    ASSERT_GT(ecx_outframe(port, 6, 0), 0);
    Frame counted = answerOf(6, 1);
    ec_put16(counted.data() + 18, 3);
    counted[23] |= 0x40;
    FakeHost::instance().deliver("ecat0", counted);
    EXPECT_EQ(ecx_inframe(port, 6, 0), 1);
}

TEST_F(NicPort, MalformedForeignAndShortAnswersAreDropped) {
    prepare(2, 8);
    ASSERT_GT(ecx_outframe(port, 2, 0), 0);
    // Frames that are no EtherCAT answers never pass the receive filter (nothing read); answers that
    // do not fit what was sent are read and dropped.
    struct Case {
        const char* what;
        std::function<void(Frame&)> spoil;
        int result;
    };
    const Case cases[] = {
        {"index 16", [](Frame& f) { f[17] = 16; }, EC_OTHERFRAME},
        {"no EtherCAT", [](Frame& f) { f[13] = 0x00; }, EC_NOFRAME},
        {"the master's own frame", [](Frame& f) { f[6] = 0x01; }, EC_NOFRAME},
        {"shorter than what was sent", [](Frame& f) { f.resize(30); }, EC_OTHERFRAME},
        {"datagram longer than the frame", [](Frame& f) { ec_put16(f.data() + 22, 0x0400); }, EC_OTHERFRAME},
        {"follow flag without a next datagram", [](Frame& f) { ec_put16(f.data() + 22, 0x8008); }, EC_OTHERFRAME},
    };
    for (const Case& c : cases) {
        Frame frame = answerOf(2, 1);
        c.spoil(frame);
        FakeHost::instance().deliver("ecat0", frame);
        EXPECT_EQ(ecx_inframe(port, 2, 0), c.result) << c.what;
        EXPECT_EQ(state(2), EC_BUF_TX) << c.what;
    }
    EXPECT_EQ(ecx_inframe(port, 2, 0), EC_NOFRAME);
}

TEST_F(NicPort, WorkingCounterComesFromTheDatagramNotThePaddedEnd) {
    // A 2-byte read makes a 30-byte frame; the segment pads it to 60 bytes of 0xEE.
    prepare(4, 2);
    ASSERT_GT(ecx_outframe(port, 4, 0), 0);
    FakeHost::instance().deliver("ecat0", answerOf(4, 3));
    EXPECT_EQ(ecx_waitinframe(port, 4, 1000), 3);
}

TEST_F(NicPort, SendConfirmResendsWithinTheTimeOut) {
    // Nothing answers.
    struct Case {
        int timeout;
        size_t sends;
    };
    for (const Case& c : {Case{20000, 1}, Case{1000000, 5}}) {
        FakeHost::instance().clearSent();
        prepare(6);
        const uint64_t start = FakeHost::instance().now();
        EXPECT_EQ(ecx_srconfirm(port, 6, c.timeout), EC_NOFRAME);
        EXPECT_EQ(FakeHost::instance().sent().size(), c.sends) << c.timeout;
        EXPECT_GE(FakeHost::instance().now() - start, static_cast<uint64_t>(c.timeout));
        ecx_setbufstat(port, 6, EC_BUF_EMPTY);
    }
    // A dropped frame is sent again and its answer taken.
    ecat_test::Segment segment(1);
    segment.attach();
    segment.slave(1).put16(0x0010, 0x1001);
    segment.dropFrames(1);
    prepare(6);
    EXPECT_EQ(ecx_srconfirm(port, 6, 1000000), 1);
    EXPECT_EQ(segment.framesHandled(), 1);
}

TEST_F(NicPort, FailedSendReturnsAtOnceAndFreesTheBuffer) {
    prepare(9);
    FakeHost::instance().failWrites(1);
    const uint64_t start = FakeHost::instance().now();
    EXPECT_EQ(ecx_srconfirm(port, 9, 1000000), EC_SENDFAILED);
    EXPECT_EQ(FakeHost::instance().now(), start) << "no wait";
    EXPECT_EQ(state(9), EC_BUF_EMPTY);
}

// Every frame of the master leaves through the port's send, and the send is the last look at the end: a
// frame whose caller looked before the end began (a mailbox exchange on its way to the send) does not leave
// once it has, not even a resend or the redundant ring's dummy frame; the buffer stays its caller's. The
// process-data thread, whose waits go on through the end, still sends.
TEST_F(NicPort, NothingLeavesOnceTheEndHasBegun) {
    crv::test::ProcessEndGuard end;
    prepare(3);
    end.begin();
    EXPECT_EQ(ecx_outframe(port, 3, 0), 0);
    EXPECT_EQ(ecx_outframe_red(port, 3), 0);
    EXPECT_EQ(state(3), EC_BUF_ALLOC);
    const uint64_t start = FakeHost::instance().now();
    EXPECT_EQ(ecx_srconfirm(port, 3, 1000000), EC_NOFRAME);
    EXPECT_EQ(FakeHost::instance().now(), start) << "no wait";
    EXPECT_TRUE(FakeHost::instance().sent().empty());

    waitThroughEnd(1);
    const int sent = ecx_outframe(port, 3, 0);
    waitThroughEnd(0);
    EXPECT_GT(sent, 0);
    EXPECT_EQ(FakeHost::instance().sent().size(), 1u);
}

TEST(NicPortSetup, RefusedInterfaceLeavesNothingBehind) {
    FakeHost::instance().reset();
    FakeHost::instance().refuseInterface("ecat7", EPERM);
    auto* port = static_cast<ecx_nic_port*>(std::calloc(1, sizeof(ecx_nic_port)));
    char error[128];
    EXPECT_EQ(ecx_setupnic(port, "ecat7", 0, error, sizeof error), 0);
    EXPECT_NE(std::strlen(error), 0u);
    EXPECT_EQ(port->indexLock, nullptr);
    EXPECT_EQ(port->rxLock, nullptr);
    EXPECT_EQ(port->handle, nullptr);
    EXPECT_EQ(FakeHost::instance().ethernetReferences(), 0);
    EXPECT_EQ(ecx_setupnic(port, "ecat7", 1, error, sizeof error), 0) << "no secondary record";
    std::free(port);
}

class RedundantPort : public NicPort {
protected:
    void SetUp() override {
        FakeHost::instance().reset();
        FakeHost::instance().setIdleReadAdvance(50);
        ASSERT_GE(referenceUsecTimers(), 0);
        port = static_cast<ecx_nic_port*>(std::calloc(1, sizeof(ecx_nic_port)));
        port->secondary = static_cast<ecx_secondary_port*>(std::calloc(1, sizeof(ecx_secondary_port)));
        char error[128];
        ASSERT_EQ(ecx_setupnic(port, "ecat0", 0, error, sizeof error), 1) << error;
        ASSERT_EQ(ecx_setupnic(port, "ecat1", 1, error, sizeof error), 1) << error;
        // The dummy frame: one BRD of 2 bytes.
        ecx_setupdatagram(port, port->dummyBuffer, EC_CMD_BRD, 0, 0, 0, 2, nullptr);
        port->dummyLength = 30;
        port->txLengths[0] = 0;
    }
    void TearDown() override {
        ecx_closenic(port);
        std::free(port->secondary);
        std::free(port);
        dereferenceUsecTimers();
    }
};

TEST_F(RedundantPort, IntactRingTakesTheFrameThatPassedAllSlaves) {
    // The primary frame passes the chain and leaves on the secondary side; the dummy frame comes back
    // through the chain to the primary side.
    ecat_test::Segment chain(2, "none");
    chain.slave(1).put16(0x0010, 0x1001);
    chain.slave(1).put16(0x0130, 0x0002);
    FakeHost::instance().setResponder([&](const std::string& name, const Frame& frame) {
        Frame answer = chain.process(frame);
        FakeHost::instance().deliver(name == "ecat0" ? "ecat1" : "ecat0", answer);
    });
    uint8_t index = 0;
    ASSERT_EQ(ect_getindex(port, 0, &index), 0);
    ecx_setupdatagram(port, port->txBuffers[index], EC_CMD_FPRD, index, 0x1001, 0x0130, 2, nullptr);
    EXPECT_EQ(ecx_srconfirm(port, index, 200000), 1);
    EXPECT_EQ(ec_get16(port->rxBuffers[index] + EC_FIRST_DATA), 0x0002);
    ecx_setbufstat(port, index, EC_BUF_EMPTY);
    EXPECT_EQ(port->secondary->rxStates[index], EC_BUF_EMPTY);
}

TEST_F(RedundantPort, NeitherPortSendsOnceTheEndHasBegun) {
    crv::test::ProcessEndGuard end;
    uint8_t index = 0;
    ASSERT_EQ(ect_getindex(port, 0, &index), 0);
    ecx_setupdatagram(port, port->txBuffers[index], EC_CMD_FPRD, index, 0x1001, 0x0130, 2, nullptr);
    end.begin();
    EXPECT_EQ(ecx_outframe_red(port, index), 0);
    EXPECT_EQ(ecx_srconfirm(port, index, 200000), EC_NOFRAME);
    EXPECT_TRUE(FakeHost::instance().sent().empty());
    ecx_setbufstat(port, index, EC_BUF_EMPTY);
}

TEST_F(RedundantPort, BrokenRingIsRepairedByResendingOnTheSecondPort) {
    // Slave 1 hangs on the primary side, slave 2 on the secondary side; the cable between them is cut.
    ecat_test::Segment primarySide(1, "none");
    ecat_test::Segment secondarySide(1, "none");
    primarySide.slave(1).put16(0x0010, 0x1001);
    secondarySide.slave(1).put16(0x0010, 0x1002);
    secondarySide.slave(1).put16(0x0130, 0x0004);
    FakeHost::instance().setResponder([&](const std::string& name, const Frame& frame) {
        FakeHost::instance().deliver(name, (name == "ecat0" ? primarySide : secondarySide).process(frame));
    });
    uint8_t index = 0;
    ASSERT_EQ(ect_getindex(port, 0, &index), 0);
    ecx_setupdatagram(port, port->txBuffers[index], EC_CMD_FPRD, index, 0x1002, 0x0130, 2, nullptr);
    EXPECT_EQ(ecx_srconfirm(port, index, 200000), 1) << "answered by the slave behind the break";
    EXPECT_EQ(ec_get16(port->rxBuffers[index] + EC_FIRST_DATA), 0x0004);
    ecx_setbufstat(port, index, EC_BUF_EMPTY);
}

}  // namespace
