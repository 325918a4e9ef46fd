// AL states (read, request, wait) and the mailbox transport against the scripted chain.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/tests/process_end_guard.hpp"
#include "ethercat/tests/support/master_fixture.hpp"

using ecat_test::FakeHost;
using ecat_test::Frame;

namespace {

class States : public ecat_test::MasterFixture {};

TEST_F(States, CommonStateTakesOneBroadcast) {
    open(3);
    for (int p = 1; p <= 3; ++p) segment->slave(p).setState(EC_STATE_PRE_OP, 0);
    // A stale code in the master's own entry: it has to be cleared although no slave is read
    // singly.
    context->slaves[2].alStatusCode = 0x55;
    // Reading the count starts it anew, so the next call covers only the frames of the call under
    // test.
    framesSent();
    EXPECT_EQ(ecx_readstate(context), EC_STATE_PRE_OP);
    EXPECT_EQ(framesSent(), 1u);
    for (int p = 0; p <= 3; ++p) {
        EXPECT_EQ(context->slaves[p].state, EC_STATE_PRE_OP) << p;
        EXPECT_EQ(context->slaves[p].alStatusCode, 0) << p;
    }
}

TEST_F(States, ErrorOrMixedStatesAreReadSlaveBySlave) {
    // The broadcast ORs the states; INIT | PRE-OP reads 3, which must not be taken for BOOT.
    struct Case {
        const char* what;
        std::vector<std::pair<uint16_t, uint16_t>> slaves;   // AL status and code per slave
        // The lowest state without its error flag: 0x14 is SAFE-OP (4) with the flag 0x10, so the
        // first case gives 2.
        int lowest;
        uint16_t networkCode;
    };
    const Case cases[] = {
        {"error flag", {{2, 0}, {0x14, 0x001E}, {2, 0}}, 2, 0x001E},
        {"INIT and PRE-OP", {{1, 0}, {2, 0}, {2, 0}}, 1, 0},
        {"all BOOT", {{3, 0}, {3, 0}, {3, 0}}, 3, 0},
        {"PRE-OP and SAFE-OP", {{2, 0}, {4, 0}, {4, 0}}, 2, 0},
    };
    open(3);
    for (const Case& c : cases) {
        // Slaves count from 1 and the rows of a case from 0.
        for (int p = 1; p <= 3; ++p) segment->slave(p).setState(c.slaves[p - 1].first, c.slaves[p - 1].second);
        framesSent();
        // The ORed values are 0x16, 3, 3 and 6. The second and third cases look the same in the
        // broadcast, and only the reads slave by slave tell them apart.
        EXPECT_EQ(ecx_readstate(context), c.lowest) << c.what;
        EXPECT_EQ(framesSent(), 2u) << c.what << ": the broadcast and one frame of three reads";
        EXPECT_EQ(context->slaves[0].state, c.lowest) << c.what;
        EXPECT_EQ(context->slaves[0].alStatusCode, c.networkCode) << c.what;
        for (int p = 1; p <= 3; ++p) {
            // The entry of a slave keeps the error flag, unlike the value returned for the
            // network.
            EXPECT_EQ(context->slaves[p].state, c.slaves[p - 1].first) << c.what << " slave " << p;
            EXPECT_EQ(context->slaves[p].alStatusCode, c.slaves[p - 1].second) << c.what << " slave " << p;
        }
    }
}

TEST_F(States, MissingSlaveReadsAsZeroAndManySlavesGoInBatches) {
    // More slaves than fit one batch: even positions are in SAFE-OP, odd ones in OPERATIONAL.
    open(130);
    for (int p = 1; p <= 130; ++p) segment->slave(p).setState(p % 2 == 0 ? EC_STATE_SAFE_OP : EC_STATE_OPERATIONAL);
    segment->slave(70).present = false;
    framesSent();
    // The absent slave counts as state 0, which makes 0 the lowest of the network.
    EXPECT_EQ(ecx_readstate(context), 0);
    const auto sent = FakeHost::instance().sent();
    ASSERT_EQ(sent.size(), 4u);
    std::vector<int> datagrams;
    // Frame 0 is the broadcast; the batches start at 1.
    for (size_t f = 1; f < sent.size(); ++f) {
        int n = 0;
        // The first datagram follows 14 bytes of Ethernet header and 2 of EtherCAT header.
        size_t at = 16;
        for (;;) {
            ++n;
            // The word at offset 6 of a datagram holds the data length in its low 11 bits and, in
            // bit 15, whether another datagram follows.
            const uint16_t word = ec_get16(sent[f].frame.data() + at + 6);
            if ((word & 0x8000) == 0) break;
            // Ten bytes of datagram header and two of working counter surround the data.
            at += 12 + (word & 0x7FF);
        }
        datagrams.push_back(n);
    }
    EXPECT_EQ(datagrams, (std::vector<int>{64, 64, 2}));
    EXPECT_EQ(context->slaves[70].state, 0);
    // The neighbour of the absent slave shows that the answers are still assigned to the right
    // positions.
    EXPECT_EQ(context->slaves[71].state, EC_STATE_OPERATIONAL);
    EXPECT_EQ(context->slaves[130].state, EC_STATE_SAFE_OP);

    *context->slaveCount = 0;
    EXPECT_EQ(ecx_readstate(context), 0xFF) << "no slaves: nothing to read one by one";
}

TEST_F(States, RequestedStateAndTheRefusedOneThatNeedsAnAcknowledge) {
    open(2);
    // The simulated slave turns down a request for this state and raises its error flag instead.
    segment->slave(2).refusedState = EC_STATE_SAFE_OP;
    context->slaves[0].state = EC_STATE_PRE_OP;
    // The result is the working counter: 2 for a broadcast both slaves took, 1 for the request to
    // a single slave below.
    EXPECT_EQ(ecx_writestate(context, 0), 2);
    EXPECT_EQ(ecx_statecheck(context, 0, EC_STATE_PRE_OP, 100000), EC_STATE_PRE_OP);
    context->slaves[2].state = EC_STATE_SAFE_OP;
    EXPECT_EQ(ecx_writestate(context, 2), 1);
    // The wait returns the state with the error flag removed, while the entry keeps the flag and
    // the status code.
    EXPECT_EQ(ecx_statecheck(context, 2, EC_STATE_SAFE_OP, 3000), EC_STATE_PRE_OP);
    EXPECT_EQ(context->slaves[2].state, EC_STATE_PRE_OP | EC_STATE_ERROR);
    EXPECT_EQ(context->slaves[2].alStatusCode, 0x0011);
    // With the error flag standing, a request without the acknowledge bit is not followed, so the
    // slave stays in PRE-OP.
    context->slaves[2].state = EC_STATE_INIT;
    ecx_writestate(context, 2);
    EXPECT_EQ(ecx_statecheck(context, 2, EC_STATE_INIT, 3000), EC_STATE_PRE_OP) << "not acknowledged";
    context->slaves[2].state = EC_STATE_INIT | EC_STATE_ACK;
    ecx_writestate(context, 2);
    EXPECT_EQ(ecx_statecheck(context, 2, EC_STATE_INIT, 3000), EC_STATE_INIT);
    EXPECT_EQ(ecx_statecheck(context, 3, EC_STATE_INIT, 3000), 0) << "beyond the slave count";
}

TEST_F(States, StateWaitPollsEveryMillisecondAndEndsOnSilence) {
    open(2);
    // With reads and writes taking no virtual time, only the sleeps move the clock. The 2500 us
    // are then slept as 1000, 1000 and 500, the last pause being cut to the time left.
    FakeHost::instance().setIdleReadAdvance(0);
    FakeHost::instance().setWriteAdvance(0);
    EXPECT_EQ(ecx_statecheck(context, 0, EC_STATE_OPERATIONAL, 2500), EC_STATE_INIT);
    EXPECT_EQ(FakeHost::instance().sleeps(), (std::vector<uint32_t>{1000, 1000, 500}));
    FakeHost::instance().setIdleReadAdvance(50);
    FakeHost::instance().setWriteAdvance(10);

    // With both slaves gone nobody raises the working counter, and the wait has to end long before
    // its four seconds.
    for (int p = 1; p <= 2; ++p) segment->slave(p).present = false;
    framesSent();
    EXPECT_EQ(ecx_statecheck(context, 1, EC_STATE_OPERATIONAL, 4000000), 0);
    EXPECT_EQ(framesSent(), 1u) << "a working counter of 0 is not worth another poll";
    EXPECT_EQ(context->slaves[1].state, 0);
}

// A host kept from its work: the first look at the states passes the slaves while they still follow the
// request, and the host takes its answer in only after the time-out has passed. The wait looks once more
// and finds the state, by broadcast and slave by slave; a slave that stays behind is still given up on
// after that one look.
TEST_F(States, ALookAnsweredOnlyAfterTheTimeOutIsFollowedByAnother) {
    open(2);
    constexpr int kTimeout = 100000;
    int slowLooks = 0;
    // Takes the place of the fixture's responder: the segment handles the frame first, then the
    // answer may be altered and delayed before it is delivered. The segment itself keeps its true
    // state.
    FakeHost::instance().setResponder([&](const std::string& name, const Frame& frame) {
        Frame answer = segment->process(frame);
        // An empty answer is a frame that does not come back.
        if (answer.empty()) return;
        // Byte 16 is the command of the first datagram, and the register offset stands four bytes
        // further on, behind command, index and station address.
        const bool stateRead = (frame[16] == EC_CMD_BRD || frame[16] == EC_CMD_FPRD) &&
                               ec_get16(frame.data() + 20) == ECT_REG_ALSTAT;
        if (stateRead && slowLooks++ == 0) {
            // Byte 26 is the first data byte, behind the ten-byte datagram header. INIT is what a
            // slave would have shown before it followed the request.
            answer[26] = EC_STATE_INIT;
            // The clock jumps past the time-out before the answer is queued, so the master holds a
            // valid answer at a moment when its time is already up.
            FakeHost::instance().advance(kTimeout + 1000);
        }
        FakeHost::instance().deliver(name, answer);
    });
    // Target 0 is looked up by broadcast, target 2 by an addressed read.
    for (uint16_t target : {0, 2}) {
        for (int p = 1; p <= 2; ++p) segment->slave(p).setState(EC_STATE_PRE_OP);
        slowLooks = 0;
        EXPECT_EQ(ecx_statecheck(context, target, EC_STATE_PRE_OP, kTimeout), EC_STATE_PRE_OP) << target;
        EXPECT_EQ(slowLooks, 2) << target;
    }
    slowLooks = 0;
    // The slave is in PRE-OP: the first look shows the altered INIT, the second the true state,
    // which is returned although it is not the one asked for.
    EXPECT_EQ(ecx_statecheck(context, 1, EC_STATE_SAFE_OP, kTimeout), EC_STATE_PRE_OP);
    EXPECT_EQ(slowLooks, 2) << "one look after the time-out, not more";
}

class Mailbox : public ecat_test::MasterFixture {
protected:
    // The simulated slave and the master's entry must describe the same layout, since no
    // configuration run fills the entry here. The two mailboxes adjoin: 0x1000 + 128 = 0x1080.
    void SetUp() override {
        open(2);
        for (int p = 1; p <= 2; ++p) {
            segment->slave(p).configureMailbox(0x1000, 128, 0x1080, 128);
            ec_slave_entry& entry = context->slaves[p];
            entry.mbxWriteOffset = 0x1000;
            entry.mbxWriteLength = 128;
            entry.mbxReadOffset = 0x1080;
            entry.mbxReadLength = 128;
        }
    }
    // Builds the six-byte mailbox header in front of the body: the length of the body in bytes 0
    // and 1, the type in byte 5, with address, priority and counter left at zero.
    static std::vector<uint8_t> message(uint8_t type, std::vector<uint8_t> body) {
        std::vector<uint8_t> m(6 + body.size(), 0);
        ec_put16(m.data(), static_cast<uint16_t>(body.size()));
        m[5] = type;
        std::memcpy(m.data() + 6, body.data(), body.size());
        return m;
    }
    // An SDO answer (service 3) for object 0x1000 with two bytes of data. The value 0x1234 lands
    // at bytes 12 and 13 of the message, where the tests look for it.
    static std::vector<uint8_t> sdoAnswer() { return message(ECT_MBXT_COE, {0x00, 0x30, 0x4B, 0x00, 0x10, 0x00, 0x34, 0x12, 0, 0}); }
    // The request is ignored: each one is answered with the whole list, in its order. The lambda
    // holds its own copy.
    void answerWith(std::vector<std::vector<uint8_t>> messages) {
        segment->slave(1).mailbox = [messages](const std::vector<uint8_t>&) { return messages; };
    }
    int exchange(ec_mbxbuft& mailbox, int timeout = 1000000) {
        ec_clearmbx(&mailbox);
        const std::vector<uint8_t> request = message(ECT_MBXT_COE, {0x00, 0x20, 0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0});
        std::memcpy(mailbox, request.data(), request.size());
        const int sent = ecx_mbxsend(context, 1, &mailbox, EC_TIMEOUTTXM);
        // Shifts a failed send to -100 or below, so that a test expecting 0 or a time-out from the
        // receive cannot pass because the send failed.
        if (sent <= 0) return -100 + sent;
        ec_clearmbx(&mailbox);
        return ecx_mbxreceive(context, 1, &mailbox, timeout);
    }
};

TEST_F(Mailbox, AnswerComesBackAndTheWholeMailboxIsWritten) {
    answerWith({sdoAnswer()});
    ec_mbxbuft mailbox;
    EXPECT_EQ(exchange(mailbox), 1);
    EXPECT_EQ(ec_get16(mailbox + 12), 0x1234);
    const auto sent = FakeHost::instance().sent();
    bool fullWrite = false;
    // The message is only 16 bytes long, yet the write must cover all 128: the sync manager hands
    // the mailbox to the slave when its last byte is written.
    for (const auto& s : sent)
        if (s.frame[16] == EC_CMD_FPWR && ec_get16(s.frame.data() + 20) == 0x1000 && (ec_get16(s.frame.data() + 22) & 0x7FF) == 128)
            fullWrite = true;
    EXPECT_TRUE(fullWrite);
    EXPECT_FALSE(ecx_iserror(context, 0));
}

// A host kept from its work: the first look at a sync manager's status (is the write mailbox empty, is the
// read mailbox full) passes the slave before its mailbox is ready, and the host takes the answer in only
// after the time-out has passed. The wait looks once more, and goes on with the exchange.
TEST_F(Mailbox, ALookAnsweredOnlyAfterTheTimeOutIsFollowedByAnother) {
    answerWith({sdoAnswer()});
    constexpr int kTimeout = 100000;
    // The first pass delays a look of the send, the second a look of the receive; the other half
    // of each exchange runs undisturbed.
    for (const uint16_t status : {ECT_REG_SM0STAT, ECT_REG_SM1STAT}) {
        int slowLooks = 0;
        FakeHost::instance().setResponder([&](const std::string& name, const Frame& frame) {
            Frame answer = segment->process(frame);
            if (answer.empty()) return;
            // The counter is reached only for reads of the status under test, so it counts those
            // looks and no other frames.
            if (frame[16] == EC_CMD_FPRD && ec_get16(frame.data() + 20) == status && slowLooks++ == 0) {
                // Bit 0x08 means full. Setting it makes the write mailbox look occupied, clearing
                // it makes the read mailbox look empty; in both cases the master sees that it must
                // still wait.
                answer[26] = status == ECT_REG_SM0STAT ? uint8_t(answer[26] | 0x08) : uint8_t(answer[26] & ~0x08);
                FakeHost::instance().advance(kTimeout + 1000);
            }
            FakeHost::instance().deliver(name, answer);
        });
        ec_mbxbuft mailbox;
        ec_clearmbx(&mailbox);
        const std::vector<uint8_t> request = message(ECT_MBXT_COE, {0x00, 0x20, 0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0});
        std::memcpy(mailbox, request.data(), request.size());
        EXPECT_GT(ecx_mbxsend(context, 1, &mailbox, kTimeout), 0) << status;
        ec_clearmbx(&mailbox);
        EXPECT_GT(ecx_mbxreceive(context, 1, &mailbox, kTimeout), 0) << status;
        EXPECT_EQ(ec_get16(mailbox + 12), 0x1234) << status;
        // One look with the altered answer and one that finds the mailbox ready.
        EXPECT_EQ(slowLooks, 2) << status;
    }
}

TEST_F(Mailbox, EmergencyAndErrorReplyAreFiledAndWaitedPast) {
    // Behind the two-byte CoE header (service 1) come the error code 0x8130, the error register
    // 0x11 and five bytes of data, which the record splits into byte1, word1 and word2, low byte
    // first.
    const auto emergency = message(ECT_MBXT_COE, {0x00, 0x10, 0x30, 0x81, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    // The body is a type word of 1 and the error code 2.
    const auto errorReply = message(ECT_MBXT_ERR, {0x01, 0x00, 0x02, 0x00});
    answerWith({emergency, errorReply, sdoAnswer()});
    ec_mbxbuft mailbox;
    // The answer is the third message, so the receive has passed over two others within the same
    // call.
    EXPECT_EQ(exchange(mailbox), 1);
    EXPECT_EQ(ec_get16(mailbox + 12), 0x1234);
    ec_errort e{};
    // Records come out in the order they were filed, the emergency first.
    ASSERT_TRUE(ecx_poperror(context, currentThreadId(), &e));
    EXPECT_EQ(e.errorType, EC_ERR_TYPE_EMERGENCY);
    EXPECT_EQ(e.slave, 1);
    EXPECT_EQ(e.errorCode, 0x8130);
    EXPECT_EQ(e.errorRegister, 0x11);
    EXPECT_EQ(e.byte1, 0x22);
    EXPECT_EQ(e.word1, 0x4433);
    EXPECT_EQ(e.word2, 0x6655);
    ASSERT_TRUE(ecx_poperror(context, currentThreadId(), &e));
    EXPECT_EQ(e.errorType, EC_ERR_TYPE_MBX_ERROR);
    EXPECT_EQ(e.errorCode, 2);
    EXPECT_FALSE(ecx_iserror(context, 0));
}

TEST_F(Mailbox, AfterAnEmergencyTheReceiveWaitsForTheNextMessage) {
    // The answer comes a few polls after the emergency: the master waits for the mailbox to fill again
    // instead of reading the empty one, which would look like a lost read and make the slave repeat.
    const auto emergency = message(ECT_MBXT_COE, {0x00, 0x10, 0x30, 0x81, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    answerWith({emergency, sdoAnswer()});
    // Leaves a gap between two messages in which the read mailbox is empty.
    segment->slave(1).mailboxDelay = 5;
    ec_mbxbuft mailbox;
    EXPECT_EQ(exchange(mailbox), 1);
    EXPECT_EQ(ec_get16(mailbox + 12), 0x1234);
    // A read of the empty mailbox would have led to a repeat request, which the simulated slave
    // counts.
    EXPECT_EQ(segment->slave(1).repeatRequests, 0);
    ec_errort e{};
    ASSERT_TRUE(ecx_poperror(context, 0, &e));
    EXPECT_EQ(e.errorType, EC_ERR_TYPE_EMERGENCY);
    EXPECT_FALSE(ecx_poperror(context, 0, &e)) << "filed once";
}

TEST_F(Mailbox, LengthsThatLieArePacketErrors) {
    struct Case {
        const char* what;
        std::vector<uint8_t> reply;
    };
    std::vector<uint8_t> tooLong = sdoAnswer();
    ec_put16(tooLong.data(), 123);   // 6 + 123 > 128
    // unused
    const Case cases[] = {
        {"longer than the read mailbox", tooLong},
        {"emergency without its 8 bytes", message(ECT_MBXT_COE, {0x00, 0x10, 0x30})},
        {"error reply without its code", message(ECT_MBXT_ERR, {0x01, 0x00})},
    };
    for (const Case& c : cases) {
        answerWith({c.reply});
        ec_mbxbuft mailbox;
        // A message refused for its length ends the receive with 0, not with EC_TIMEOUT, and its
        // record tells why.
        EXPECT_EQ(exchange(mailbox), 0) << c.what;
        ec_errort e{};
        ASSERT_TRUE(ecx_poperror(context, 0, &e)) << c.what;
        EXPECT_EQ(e.errorType, EC_ERR_TYPE_PACKET_ERROR) << c.what;
        EXPECT_EQ(e.errorCode, EC_PKTERR_MBXLENGTH) << c.what;
    }
    // The largest honest message passes.
    std::vector<uint8_t> longest = sdoAnswer();
    // Fills the mailbox to the last byte: 6 + 122 = 128.
    longest.resize(128, 0xAB);
    ec_put16(longest.data(), 122);
    answerWith({longest});
    ec_mbxbuft mailbox;
    EXPECT_EQ(exchange(mailbox), 1);
}

TEST_F(Mailbox, LostReadIsRepeatedBySlave) {
    answerWith({sdoAnswer()});
    bool dropped = false;
    // Loses exactly one frame, the first read of the mailbox at 0x1080. By then the slave has
    // given the message out, so the master can only get it by asking for a repeat.
    segment->dropWhen([&](const Frame& f) {
        if (dropped || f[16] != EC_CMD_FPRD || ec_get16(f.data() + 20) != 0x1080) return false;
        dropped = true;
        return true;
    });
    ec_mbxbuft mailbox;
    EXPECT_EQ(exchange(mailbox), 1);
    EXPECT_TRUE(dropped);
    EXPECT_EQ(ec_get16(mailbox + 12), 0x1234);
    // Address 0x080F is the slave's side of sync manager 1, and bit 1 there is the acknowledge of
    // a repeat request.
    EXPECT_EQ(segment->slave(1).memory[0x080F] & 0x02, 0x02) << "repeat acknowledged";
}

TEST_F(Mailbox, SilenceFullMailboxAndNoMailbox) {
    answerWith({});
    ec_mbxbuft mailbox;
    // Silence gives EC_TIMEOUT, which callers can tell from the 0 of a refused message.
    EXPECT_EQ(exchange(mailbox, 50000), EC_TIMEOUT);
    FakeHost::instance().setSleepHook(nullptr);
    const size_t sleepsBefore = FakeHost::instance().sleeps().size();
    // The wait of 100 us must run out through the virtual time of the polls alone.
    EXPECT_EQ(ecx_mbxreceive(context, 1, &mailbox, 100), EC_TIMEOUT);
    EXPECT_EQ(FakeHost::instance().sleeps().size(), sleepsBefore) << "a short wait polls without pausing";

    segment->slave(1).memory[0x0805] = 0x08;   // the write mailbox stays full
    EXPECT_EQ(ecx_mbxsend(context, 1, &mailbox, 20000), 0);

    // One length of zero and one above the largest mailbox the master can hold: both calls must
    // refuse before a frame goes out.
    context->slaves[2].mbxWriteLength = 0;
    context->slaves[2].mbxReadLength = EC_MAXMBX + 1;
    framesSent();
    EXPECT_EQ(ecx_mbxsend(context, 2, &mailbox, 20000), 0);
    EXPECT_EQ(ecx_mbxreceive(context, 2, &mailbox, 20000), 0);
    EXPECT_EQ(framesSent(), 0u);
}

// Once the end of the process has begun, every wait of the master ends at its next look: no frame goes out
// after it, and the call answers the failure of a wait that ran out, well within one exchange's time-out
// of the end (virtual time). The process-data thread, marked to wait through the end, still waits whole.
TEST_F(Mailbox, TheEndOfTheProcessEndsEveryWaitAtItsNextLook) {
    answerWith({});
    // The end begins 100 ms into a wait of four seconds, far enough from both for the two outcomes
    // to be told apart.
    constexpr uint64_t kEndAfter = 100000;
    constexpr int kTimeout = 4000000;
    struct Case {
        const char* what;
        std::function<int(ecx_context*)> wait;   // its result: > 0 only when what it waited for came
    };
    const Case cases[] = {
        {"a state never reached", [](ecx_context* c) {
             // The state check returns the state it last saw, which is above 0 even on failure, so
             // the result is reduced to reached or not.
             return ecx_statecheck(c, 1, EC_STATE_OPERATIONAL, kTimeout) == EC_STATE_OPERATIONAL ? 1 : 0;
         }},
        {"a read mailbox never filled", [](ecx_context* c) {
             ec_mbxbuft mailbox;
             ec_clearmbx(&mailbox);
             return ecx_mbxreceive(c, 1, &mailbox, kTimeout);
         }},
        {"a write mailbox never emptied", [](ecx_context* c) {
             ec_mbxbuft mailbox;
             ec_clearmbx(&mailbox);
             return ecx_mbxsend(c, 1, &mailbox, kTimeout);
         }},
    };
    for (const bool throughTheEnd : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (throughTheEnd ? ", waiting through the end" : ""));
            // Declared inside the loop, so that each run begins its own end of the process.
            crv::test::ProcessEndGuard end;
            segment->slave(1).memory[0x0805] = 0x08;   // the write mailbox stays full
            const uint64_t start = FakeHost::instance().now();
            uint64_t endedAt = 0;
            size_t framesAtTheEnd = 0;
            // The end is begun from within a pause of the wait itself. The fake host calls the
            // hook before it moves the clock, so endedAt is the time at which that pause starts,
            // and the pause counts towards the limit checked below.
            FakeHost::instance().setSleepHook([&](uint32_t) {
                if (endedAt == 0 && FakeHost::instance().now() >= start + kEndAfter) {
                    end.begin();
                    endedAt = FakeHost::instance().now();
                    // Taken at the moment of the end; any frame sent later makes the log longer
                    // than this.
                    framesAtTheEnd = FakeHost::instance().sent().size();
                }
            });
            // The mark is taken back right after the wait, so that it does not reach into the next
            // run.
            waitThroughEnd(throughTheEnd ? 1 : 0);
            const int result = c.wait(context);
            waitThroughEnd(0);
            // The hook refers to locals of this run and must be gone before they are.
            FakeHost::instance().setSleepHook(nullptr);
            EXPECT_LE(result, 0);
            ASSERT_NE(endedAt, 0u) << "the wait never paused";
            if (throughTheEnd) {
                EXPECT_GE(FakeHost::instance().now() - start, static_cast<uint64_t>(kTimeout)) << "waited whole";
            } else {
                EXPECT_LE(FakeHost::instance().now() - endedAt, 50000u);
                EXPECT_EQ(FakeHost::instance().sent().size(), framesAtTheEnd) << "nothing sent after the end";
            }
            FakeHost::instance().clearSent();
        }
    }
}

}  // namespace
