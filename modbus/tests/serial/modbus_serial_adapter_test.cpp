// The Modbus serial adapter over a pseudo-terminal whose far end the test plays byte by byte: framing,
// the checks of an answer, the bounds of a receive, OL frames, options on the line, time-outs and the
// bus scan. The host's services are registered in this process, as the core does for its plug-ins.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/bus_hardware_options.hpp"
#include "common/cvcom_status.hpp"
#include "common/process_end.hpp"
#include "common/tests/process_end_guard.hpp"
#include "core/platform/class_factory.hpp"
#include "core/platform/host_services.hpp"
#include "modbus/src/message_builder.hpp"
#include "modbus/src/modbus_serial_adapter.hpp"
#include "plugin-libs/serial/tests/pty_pair.hpp"
#include "modbus/src/transmit_handler.hpp"
#include "modbus/tests/test_clock.hpp"
#include "plugin-framework/framework_clock.hpp"
#include "tests/support/log_capture.hpp"

namespace crv {
namespace {

using Bytes = std::vector<uint8_t>;

// CRC-16/MODBUS, low byte first, written out here independently of the library's table.
Bytes withCrc(Bytes frame, size_t from = 0) {
    uint16_t crc = 0xFFFF;
    for (size_t i = from; i < frame.size(); ++i) {
        crc ^= frame[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

Bytes olFrame(Bytes const& payload) {
    Bytes out{0x4F, 0x4C, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::string text(Bytes const& b) { return std::string(b.begin(), b.end()); }

BusHardwareOptions options(std::string const& baud, std::string const& parity) {
    BusHardwareOptions o;
    if (!baud.empty()) o.addOption("serial baud rate", baud);
    if (!parity.empty()) o.addOption("serial parity", parity);
    return o;
}

// An exception answer (function 0xAB, code 2): the shortest PDU with a length rule.
const Message REQUEST(Bytes{0x2B, 0x0D});
const Bytes ANSWER_PDU{0xAB, 0x02};

class SerialAdapter : public ::testing::Test {
protected:
    static void SetUpTestSuite() { platform::registerHostServices(); }

    std::unique_ptr<ModbusSerialAdapter> open(TransportType transport, BusHardwareOptions const& o) {
        auto adapter = std::make_unique<ModbusSerialAdapter>(id(), transport);
        ResultVoid opened = adapter->openBus(o);
        EXPECT_FALSE(opened.hasError()) << opened.getError();
        return adapter;
    }
    BusHardwareId id() const { return BusHardwareId("Serial Port", "MODBUS RTU", pty.path, "test"); }
    DeviceId device(unsigned address) const { return DeviceId(id(), address, ""); }

    // Plays one exchange: waits for the request of requestSize bytes, then answers.
    std::future<std::string> answerWith(size_t requestSize, Bytes answer) {
        return std::async(std::launch::async, [this, requestSize, answer] {
            std::string request = pty.receive(requestSize);
            if (!answer.empty()) pty.send(text(answer));
            return request;
        });
    }

    // Until the port holds at least `count` bytes that the far end sent (bounded: 20 s); whether it does.
    bool portHolds(int count) const {
        int waiting = 0;
        for (int i = 0; i < 2000 && waiting < count; ++i) {
            if (::ioctl(pty.slave, FIONREAD, &waiting) != 0) return false;
            if (waiting < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return waiting >= count;
    }

    serial_test::PtyPair pty;
};

TEST_F(SerialAdapter, RtuAnswersAreCollectedAndChecked) {
    auto adapter = open(TransportType::RTU, options("115200", "even"));
    struct Case {
        const char* name;
        Bytes answer;
        CrvErrorCode code;
        std::string textPart;
    };
    const Bytes good = withCrc({0x01, 0xAB, 0x02});
    Bytes badCrc = good;
    badCrc.back() ^= 0xFF;
    Bytes trailing = good;
    trailing.insert(trailing.end(), {0x55, 0x66});
    for (const Case& c : {
             Case{"good", good, CrvErrorCode::Success, ""},
             // No answer to the request: dropped, and none follows; at the time-out it answers as its own.
             Case{"bad CRC", badCrc, CrvErrorCode::CommunicationError, "Invalid CRC"},
             Case{"another slave", withCrc({0x02, 0xAB, 0x02}), CrvErrorCode::ProtocolError,
                  "Slave address 2 of the answer does not match the request's 1"},
             Case{"address out of range", withCrc({0xF8, 0xAB, 0x02}), CrvErrorCode::ProtocolError,
                  "Slave address 248 must be within range (1-247)"},
             Case{"trailing bytes", trailing, CrvErrorCode::Success, ""},
             Case{"a byte short", Bytes(good.begin(), good.end() - 1), CrvErrorCode::TimeoutError,
                  "Timeout waiting for message"},
         }) {
        // An answer is waited for with the whole time-out; the others wait out the shortest.
        if (c.code != CrvErrorCode::Success) {
            adapter->setMinimumTimeout();
        } else {
            adapter->setNominalTimeout();
        }
        auto peer = answerWith(5, c.answer);
        ResultMessage got = adapter->sendMessage(device(1), REQUEST);
        EXPECT_EQ(peer.get(), text(withCrc({0x01, 0x2B, 0x0D}))) << c.name;
        EXPECT_EQ(got.getErrorCode(), c.code) << c.name << ": " << got.getError();
        EXPECT_NE(got.getError().find(c.textPart), std::string::npos) << c.name << ": " << got.getError();
        if (c.code == CrvErrorCode::Success) { EXPECT_EQ(got.getResult().getData(), ANSWER_PDU) << c.name; }
    }
}

// Bytes on the line before a request are dropped, and a warning says so with their dump, also before the
// first request of an opening (there they are what was sent to another opening, such as the answer to a
// request that the end of another program cut off, and a debug line says that too).
TEST_F(SerialAdapter, StrayBytesBeforeARequestAreDropped) {
    auto adapter = open(TransportType::RTU, options("115200", "even"));
    for (bool first : {true, false}) {
        test_support::LogCapture log(cvlog::CORVANE_MODBUS, "[%l] %v");
        pty.send("\x13\x37\x42");
        ASSERT_TRUE(portHolds(3));
        auto peer = answerWith(5, withCrc({0x01, 0xAB, 0x02}));
        ResultMessage got = adapter->sendMessage(device(1), REQUEST);
        peer.get();
        ASSERT_FALSE(got.hasError()) << got.getError();
        EXPECT_EQ(got.getResult().getData(), ANSWER_PDU);
        const std::string at = first ? "first request: " : "later request: ";
        EXPECT_EQ(log.count("[warning] Found garbage (unexpected data) in serial port buffer "), 1u) << at << log.str();
        EXPECT_TRUE(log.contains("13 37 42")) << at << log.str();
        EXPECT_EQ(log.contains("before its first request"), first) << at << log.str();
    }
}

// An object-access answer to a request: the request's fields up to the number of data, then the data.
Bytes objectAnswer(Message const& request, Bytes const& data) {
    Bytes pdu = request.getData();
    const size_t k = (pdu[2] & ProtocolOptions::CounterByte) != 0 ? 1 : 0;
    pdu.resize(10 + k);
    pdu.push_back(static_cast<uint8_t>(data.size() >> 8));
    pdu.push_back(static_cast<uint8_t>(data.size()));
    pdu.insert(pdu.end(), data.begin(), data.end());
    return pdu;
}

Bytes rtuFrame(uint8_t address, Bytes const& pdu) {
    Bytes frame{address};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return withCrc(frame);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (Bytes const& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Waits until the adapter has read everything sent to the port so far (bounded: 20 s).
void untilTaken(serial_test::PtyPair const& pty) {
    int waiting = 1;
    for (int i = 0; i < 2000 && waiting > 0; ++i) {
        if (::ioctl(pty.slave, FIONREAD, &waiting) != 0) return;
        if (waiting > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Bytes that do not answer the request may reach the line during an exchange, before its answer: the
// answer to a request that the end of another program cut off, a slave's late answer, the tail of a long
// answer, noise. The exchange drops them and takes the answer behind them, whether they come in one piece
// with it or on their own first.
TEST_F(SerialAdapter, WhatDoesNotAnswerTheRequestIsDroppedAndTheAnswerTaken) {
    const Message read = MessageBuilder::createReadMessage(OdIndex(0x1018, 1));
    const Bytes answer = objectAnswer(read, {0x78, 0x56, 0x34, 0x12});
    Bytes otherSub = objectAnswer(MessageBuilder::createReadMessage(OdIndex(0x1018, 2)), {0x01, 0x02});
    Bytes otherIndex = objectAnswer(MessageBuilder::createReadMessage(OdIndex(0x2501, 1)), {0x01, 0x02});
    Bytes written = objectAnswer(read, {});  // the answer to a write of the same object
    written[2] |= ProtocolOptions::Write;
    Bytes laterPart = answer;  // the same object from another start address
    laterPart[9] = 0xF0;
    Bytes pattern(200);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i);
    const Bytes longAnswer = rtuFrame(1, objectAnswer(MessageBuilder::createReadMessage(OdIndex(0x2501, 0)), pattern));
    const Bytes tail(longAnswer.end() - 60, longAnswer.end());
    // Another object's answer whose data begin like this request's answer, announcing 240 bytes of data:
    // a frame whose CRC holds goes whole, not byte by byte into its data.
    Bytes lookalike = rtuFrame(1, answer);
    lookalike.resize(12);
    lookalike.push_back(0xF0);
    const Bytes holdsAnAnswer = rtuFrame(1, objectAnswer(MessageBuilder::createReadMessage(OdIndex(0x2501, 0)), lookalike));
    Bytes badCrc = rtuFrame(1, answer);
    badCrc.back() ^= 0xFF;
    Bytes vcpBadCrc = olFrame(rtuFrame(5, answer));
    vcpBadCrc.back() ^= 0xFF;
    Bytes longer = answer;  // a byte more than its PDU has
    longer.push_back(0x00);
    struct Case {
        const char* name;
        TransportType transport;
        Bytes before;
    };
    for (const Case& c : {
             Case{"another slave's answer", TransportType::RTU, rtuFrame(2, answer)},
             Case{"another slave's exception", TransportType::RTU, rtuFrame(2, {0xAB, 0x02})},
             Case{"an address out of range", TransportType::RTU, rtuFrame(0xF8, answer)},
             Case{"another function", TransportType::RTU, rtuFrame(1, {0x03, 0x02, 0x00, 0x07})},
             Case{"another sub-index", TransportType::RTU, rtuFrame(1, otherSub)},
             Case{"another index", TransportType::RTU, rtuFrame(1, otherIndex)},
             Case{"the answer to a write", TransportType::RTU, rtuFrame(1, written)},
             Case{"another start address", TransportType::RTU, rtuFrame(1, laterPart)},
             Case{"a frame that fails its CRC", TransportType::RTU, badCrc},
             Case{"the tail of a long answer", TransportType::RTU, tail},
             Case{"an answer whose data begin like this one", TransportType::RTU, holdsAnAnswer},
             Case{"garbage", TransportType::RTU, {0x13, 0x37, 0x01, 0x42, 0x00, 0xFF}},
             Case{"several", TransportType::RTU, concat({tail, rtuFrame(2, answer), badCrc, rtuFrame(1, otherSub)})},
             Case{"VCP: another object", TransportType::VCP, olFrame(rtuFrame(5, otherSub))},
             Case{"VCP: another function", TransportType::VCP, olFrame(rtuFrame(5, {0x10, 0x00}))},
             Case{"VCP: a frame that fails its CRC", TransportType::VCP, vcpBadCrc},
             Case{"VCP: a header that disagrees with its PDU", TransportType::VCP, olFrame(rtuFrame(5, longer))},
             // Too short for an address, a function code and a CRC, even where the last two bytes are the
             // CRC of those before them.
             Case{"VCP: frames too short for an answer", TransportType::VCP,
                  concat({olFrame({0x05, 0xAB}), olFrame({}), olFrame({0xFF, 0xFF}), olFrame(withCrc({0x05}))})},
             Case{"VCP: garbage and the tail of a frame", TransportType::VCP,
                  concat({{0x13, 0x4F, 0x37}, Bytes(vcpBadCrc.begin() + 6, vcpBadCrc.end())})},
         }) {
        const bool rtu = c.transport == TransportType::RTU;
        auto adapter = open(c.transport, rtu ? options("115200", "even") : BusHardwareOptions());
        const uint8_t address = rtu ? 1 : 5;
        const Bytes good = rtu ? rtuFrame(address, answer) : olFrame(rtuFrame(address, answer));
        const size_t requestSize = rtu ? 15 : 19;
        for (bool together : {true, false}) {
            auto peer = std::async(std::launch::async, [&] {
                pty.receive(requestSize);
                if (together) {
                    pty.send(text(concat({c.before, good})));
                    return;
                }
                pty.send(text(c.before));
                untilTaken(pty);
                pty.send(text(good));
            });
            ResultMessage got = adapter->sendMessage(device(address), read);
            peer.get();
            const std::string what = std::string(c.name) + (together ? ", in one piece" : ", first");
            EXPECT_FALSE(got.hasError()) << what << ": " << got.getError();
            if (!got.hasError()) { EXPECT_EQ(got.getResult().getData(), answer) << what; }
        }
    }
}

// Time that moves only when the test moves it; it counts its readings (each after its value is taken).
class HeldClock final : public IFrameworkClock {
public:
    HeldClock() { setFrameworkClock(this); }
    ~HeldClock() override { setFrameworkClock(nullptr); }
    uint64_t getRelativeTimeAsUsec() override {
        const uint64_t value = now;
        ++readings;
        return value;
    }
    void sleepUsec(uint64_t usec) override { now += usec; }
    std::atomic<uint64_t> now{1'000'000};
    std::atomic<uint64_t> readings{0};
};

// Frames that do not answer the request give the answer no more time: the exchange answers once the
// response time-out has passed since the request (as the last of them would answer: here with its PDU,
// another object's, which the transmit handler refuses), however late in it they came and whether or not
// the bytes behind them could still begin an answer. The framework clock stands still but where the
// drive moves it: to a moment inside the time-out before a foreign frame, then past the time-out; the
// exchange must then end without the clock moving further (bounded: 5 s, after which the test moves the
// clock a minute on to end it).
TEST_F(SerialAdapter, ForeignFramesDoNotLengthenTheResponseTimeOut) {
    const Message read = MessageBuilder::createReadMessage(OdIndex(0x1018, 1));
    const Bytes foreign = rtuFrame(1, objectAnswer(MessageBuilder::createReadMessage(OdIndex(0x2501, 1)), {0x01}));
    const Bytes answerStart = {0x01, 0x2B, 0x0D};  // could begin the answer
    struct Case {
        const char* name;
        Bytes early, late;  // sent before the due moment, and after it (none: the line falls silent)
    };
    for (const Case& c : {Case{"one frame, then silence", foreign, {}},
                          Case{"frame after frame", concat({foreign, answerStart}),
                               concat({Bytes(foreign.begin() + 3, foreign.end()), answerStart})}}) {
        auto adapter = open(TransportType::RTU, options("115200", "even"));
        adapter->setMinimumTimeout();
        test_support::LogCapture log(cvlog::CORVANE_MODBUS);
        HeldClock clock;
        const uint64_t start = clock.now;
        auto exchange = std::async(std::launch::async, [&] { return adapter->sendMessage(device(1), read); });
        // The drive: the request; once the exchange has read the clock a few times since (it has taken the
        // request's time), a foreign frame 90 ms into the time-out of 100 ms; once the exchange has dropped
        // it, the clock past the time-out (counted from the request's end at most 10 ms after its start),
        // and the late bytes (bounded: 20 s each).
        pty.receive(15);
        const uint64_t sent = clock.readings;
        for (int i = 0; i < 2000 && clock.readings < sent + 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        clock.now = start + 90'000;
        pty.send(text(c.early));
        for (int i = 0; i < 2000 && !log.contains("that do not answer the request") &&
                        exchange.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
             ++i) {
        }
        clock.now = start + 115'000;
        if (!c.late.empty()) pty.send(text(c.late));
        const bool ended = exchange.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        EXPECT_TRUE(ended) << c.name << ": the exchange waits on past its time-out\n" << log.str();
        if (!ended) clock.now = start + 60'000'000;
        ResultMessage got = exchange.get();
        ASSERT_FALSE(got.hasError()) << c.name << ": " << got.getError();
        EXPECT_EQ(got.getResult().getData(), Bytes(foreign.begin() + 1, foreign.end() - 2)) << c.name;
    }
}

// Where frames came that do not answer the request and nothing after them, the exchange answers at the
// response time-out as if it had taken the last of them: the error of its CRC, its slave address or its
// length, or the transmit handler's refusal of its PDU (another function code, another object), each with
// its log line; with nothing at all, TimeoutError. Each frame is judged whole, as the line delivered it:
// the same answer whether it comes in one write or a byte at a time at the line's rate (as a real line
// delivers it; halfway the bytes stall while the clock stands still), never an answer made of a slice of
// its bytes, and no bytes reported as truncated ahead of a frame. The framework clock stands still but
// where the test moves it: the refused frames come inside the time-out, the exchange is seen still waiting after it has
// read them (it keeps reading the clock), and only once the clock has passed the time-out does it answer
// (bounded: 20 s of real time for each event).
TEST_F(SerialAdapter, RefusedFramesAnswerAtTheTimeOutAsTheLastOfThemWould) {
    const OdIndex object(0x1018, 1);
    const Message read = MessageBuilder::createReadMessage(object);
    const Bytes answer = objectAnswer(read, {0x78, 0x56, 0x34, 0x12});
    const Bytes otherSub = objectAnswer(MessageBuilder::createReadMessage(OdIndex(0x1018, 2)), {0x01, 0x02});
    Bytes badCrc = rtuFrame(1, answer);
    badCrc.back() ^= 0xFF;
    Bytes vcpBadCrc = olFrame(rtuFrame(5, answer));
    vcpBadCrc.back() ^= 0xFF;
    Bytes longer = answer;  // a byte more than its PDU has: the frame's length disagrees with it
    longer.push_back(0x00);
    const Bytes noise{0x07, 0x01, 0x83, 0x02, 0x00, 0x00};
    const std::string crcError = "Invalid CRC";
    const std::string crcLog = "[error] Invalid CRC of received frame";
    const std::string rangeError = "Slave address 248 must be within range (1-247)";
    const std::string rangeLog = "[debug] Invalid slave address 248";
    const std::string echoError = "Error in the reponse. Expected 1[7], was 2.";
    const std::string echoLog = "[error] " + echoError;
    struct Case {
        const char* name;
        TransportType transport;
        Bytes refused;  // sent within the time-out
        CrvErrorCode code;
        std::string error;
        std::string logLine;  // the level and text of the line that goes with the answer
        Bytes then = {};      // sent once the exchange has read what came first; nothing follows
        bool silence = false;  // before `then` the line falls silent (the clock moves on by 10 ms)
    };
    for (const Case& c : {
             Case{"nothing", TransportType::RTU, {}, CrvErrorCode::TimeoutError, "Timeout waiting for message",
                  "[error] Timeout, waiting for message"},
             Case{"a frame that fails its CRC", TransportType::RTU, badCrc, CrvErrorCode::CommunicationError, crcError,
                  crcLog},
             Case{"an address out of range", TransportType::RTU, rtuFrame(0xF8, answer), CrvErrorCode::ProtocolError,
                  rangeError, rangeLog},
             Case{"address 0", TransportType::RTU, rtuFrame(0, answer), CrvErrorCode::ProtocolError,
                  "Slave address 0 must be within range (1-247)", "[debug] Invalid slave address 0"},
             Case{"another slave's answer", TransportType::RTU, rtuFrame(2, answer), CrvErrorCode::ProtocolError,
                  "Slave address 2 of the answer does not match the request's 1",
                  "[error] Answer from slave address 2 to a request for 1"},
             // The exception of another function code (a frame of a function code without a length rule
             // is no frame on RTU: its bytes are stray ones).
             Case{"another function code", TransportType::RTU, rtuFrame(1, {0x83, 0x02}), CrvErrorCode::ProtocolError,
                  "Unknown function code 131",
                  "[debug] Invalid Function Code 131, only Encapsulated Interface Transport is supported"},
             Case{"function 0x65", TransportType::RTU, rtuFrame(1, {0x65, 0x00, 0x02, 0xAA, 0xBB}),
                  CrvErrorCode::ProtocolError, "Unknown function code 101",
                  "[debug] Invalid Function Code 101, only Encapsulated Interface Transport is supported"},
             Case{"stray bytes", TransportType::RTU, rtuFrame(1, {0x03, 0x02, 0x00, 0x07}), CrvErrorCode::TimeoutError,
                  "Timeout waiting for message", "[error] Timeout, waiting for message"},
             Case{"another object's answer", TransportType::RTU, rtuFrame(1, otherSub), CrvErrorCode::ProtocolError,
                  echoError, echoLog},
             Case{"a bad CRC, then an address out of range", TransportType::RTU,
                  concat({badCrc, rtuFrame(0xF8, answer)}), CrvErrorCode::ProtocolError, rangeError, rangeLog},
             Case{"an address out of range, then on its own a bad CRC", TransportType::RTU, rtuFrame(0xF8, answer),
                  CrvErrorCode::CommunicationError, crcError, crcLog, badCrc},
             // Bytes of no frame (slave 7, a function without a length rule) that hold a slice like an
             // exception answer whose CRC fails: a slice is no frame.
             Case{"noise holding a slice like a frame", TransportType::RTU, noise, CrvErrorCode::TimeoutError,
                  "Timeout waiting for message", "[error] Timeout, waiting for message"},
             Case{"an address out of range, then noise holding a slice like a frame", TransportType::RTU,
                  rtuFrame(0xF8, answer), CrvErrorCode::ProtocolError, rangeError, rangeLog, noise},
             // After the silence that ended the noise a frame begins.
             Case{"noise, a silence, then a frame that fails its CRC", TransportType::RTU, noise,
                  CrvErrorCode::CommunicationError, crcError, crcLog, badCrc, true},
             Case{"VCP: a frame that fails its CRC", TransportType::VCP, vcpBadCrc, CrvErrorCode::CommunicationError,
                  crcError, crcLog},
             Case{"VCP: a header announcing 2 bytes", TransportType::VCP, olFrame({0x05, 0xAB}),
                  CrvErrorCode::ProtocolError, "Unexpected message length 2.",
                  "[error] Frame of 2 bytes is too short for a Modbus message"},
             Case{"VCP: a header that disagrees with its PDU", TransportType::VCP, olFrame(rtuFrame(5, longer)),
                  CrvErrorCode::ProtocolError, fmt::format("Unexpected message length {}.", answer.size()),
                  "[debug] No answer within the response time-out: the last of the frames dropped answers the exchange"},
             Case{"VCP: another object's answer", TransportType::VCP, olFrame(rtuFrame(5, otherSub)),
                  CrvErrorCode::ProtocolError, echoError, echoLog},
         }) {
        const bool rtu = c.transport == TransportType::RTU;
        struct Line {
            const char* baud;  // RTU; a VCP line has none
            bool paced;        // a byte at a time at the line's rate (11 bits a character), else one write
        };
        const std::vector<Line> lines = rtu ? std::vector<Line>{{"115200", false}, {"19200", true}, {"9600", true},
                                                                 {"115200", true}}
                                            : std::vector<Line>{{"", false}, {"", true}};
        for (const Line& line : lines) {
            const std::string name = fmt::format("{} ({} {})", c.name, line.baud, line.paced ? "paced" : "in one write");
            std::shared_ptr<ModbusSerialAdapter> adapter =
                open(c.transport, rtu ? options(line.baud, "even") : BusHardwareOptions());
            adapter->setMinimumTimeout();
            TransmitHandler handler(adapter);
            const unsigned address = rtu ? 1 : 5;
            test_support::LogCapture log(cvlog::CORVANE_MODBUS, "[%l] %v");
            HeldClock clock;
            const uint64_t start = clock.now;
            auto exchange = std::async(std::launch::async, [&] { return handler.readFromOd(object, device(address)); });
            auto waiting = [&] { return exchange.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; };
            // Still waiting after it has read all that came: it reads the clock on (the loop ends at once if
            // the exchange has answered).
            auto readAndWaiting = [&] {
                untilTaken(pty);
                const uint64_t seen = clock.readings;
                for (int i = 0; i < 2000 && clock.readings < seen + 3 && waiting(); ++i) {
                }
                return waiting();
            };
            pty.receive(rtu ? 15 : 19);
            clock.now = start + 50'000;
            const auto byteTime = std::chrono::nanoseconds(line.paced && rtu ? 11'000'000'000LL / std::stoll(line.baud)
                                                                             : 1'000'000'000LL / 10'000);
            for (int which = 0; which < 2; ++which) {
                Bytes const& piece = which == 0 ? c.refused : c.then;
                if (piece.empty()) continue;
                if (which == 1 && c.silence) {
                    const size_t drops = log.count("that do not answer the request");
                    clock.now = clock.now + 10'000;
                    for (int i = 0; i < 2000 && log.count("that do not answer the request") == drops && waiting(); ++i) {
                    }
                }
                if (!line.paced) pty.send(text(piece));
                for (size_t i = 0; line.paced && i < piece.size(); ++i) {
                    pty.send(std::string(1, static_cast<char>(piece[i])));
                    std::this_thread::sleep_for(byteTime);
                    // Halfway the bytes stall while the clock stands still: reads that bring nothing are no
                    // silence of the line.
                    if (i == piece.size() / 2) {
                        EXPECT_TRUE(readAndWaiting()) << name << ": answered before the time-out\n" << log.str();
                    }
                }
                EXPECT_TRUE(readAndWaiting()) << name << ": answered before the time-out\n" << log.str();
            }
            EXPECT_TRUE(readAndWaiting()) << name << ": answered before the time-out\n" << log.str();
            clock.now = start + 200'000;
            const bool ended = exchange.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
            EXPECT_TRUE(ended) << name << ": no answer after the time-out\n" << log.str();
            if (!ended) clock.now = start + 60'000'000;
            const ResultInt got = exchange.get();
            EXPECT_EQ(got.getErrorCode(), c.code) << name << ": " << got.getError();
            EXPECT_EQ(got.getError(), c.error) << name;
            EXPECT_EQ(log.count(c.logLine + "\n"), 1u) << name << "\n" << log.str();
            if (c.code != CrvErrorCode::TimeoutError) {
                EXPECT_FALSE(log.contains("Timeout, waiting for message")) << name << "\n" << log.str();
            }
            EXPECT_FALSE(log.contains("Truncated")) << name << "\n" << log.str();
        }
    }
}

TEST_F(SerialAdapter, APeerThatNeverCompletesAFrameCannotHoldTheReceive) {
    auto adapter = open(TransportType::RTU, options("115200", "even"));
    adapter->setMinimumTimeout();
    std::atomic<bool> done{false};
    // The start of an exception answer that announces 65,535 bytes of data, then a byte every 20 ms
    // (bounded: 10 s).
    std::thread chatter([&] {
        pty.receive(5);
        pty.send("\x01\xAB\xFF\xFF\xFF");
        for (int i = 0; i < 500 && !done; ++i) {
            pty.send("\x00");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    ResultMessage got = adapter->sendMessage(device(1), REQUEST);
    done = true;
    chatter.join();
    EXPECT_EQ(got.getErrorCode(), CrvErrorCode::TimeoutError) << got.getError();
}

TEST_F(SerialAdapter, VcpFramesAreResynchronisedAndTheirLengthChecked) {
    auto adapter = open(TransportType::VCP, BusHardwareOptions());
    const Bytes inner = withCrc({0x05, 0xAB, 0x02});
    struct Case {
        const char* name;
        Bytes answer;
        CrvErrorCode code;
        std::string textPart;
    };
    Bytes behindGarbage{0x11, 0x22, 0x33};
    const Bytes good = olFrame(inner);
    behindGarbage.insert(behindGarbage.end(), good.begin(), good.end());
    Bytes longer = inner;
    longer.insert(longer.end() - 2, 0x00);
    for (const Case& c : {
             Case{"good", good, CrvErrorCode::Success, ""},
             Case{"behind stray bytes", behindGarbage, CrvErrorCode::Success, ""},
             // No answer to the request: dropped, and none follows; at the time-out it answers as its own.
             Case{"length disagrees with the PDU", olFrame(withCrc({0x05, 0xAB, 0x02, 0x00})),
                  CrvErrorCode::ProtocolError, "Unexpected message length 2."},
             Case{"header announces 2 bytes", olFrame({0x05, 0xAB}), CrvErrorCode::ProtocolError,
                  "Unexpected message length 2."},
             Case{"header announces nothing", olFrame({}), CrvErrorCode::ProtocolError, "Unexpected message length 0."},
             Case{"unknown function code", olFrame(withCrc({0x05, 0x10, 0x00})), CrvErrorCode::BusUnavailable,
                  "IO error: function code 0x10 of the answer is unknown"},
         }) {
        test_support::LogCapture log(cvlog::CORVANE_MODBUS, "[%l] %v");
        if (c.code != CrvErrorCode::Success) {
            adapter->setMinimumTimeout();
        } else {
            adapter->setNominalTimeout();
        }
        auto peer = answerWith(9, c.answer);
        ResultMessage got = adapter->sendMessage(device(5), REQUEST);
        EXPECT_EQ(peer.get(), text(olFrame(withCrc({0x05, 0x2B, 0x0D})))) << c.name;
        EXPECT_EQ(got.getErrorCode(), c.code) << c.name << ": " << got.getError();
        EXPECT_NE(got.getError().find(c.textPart), std::string::npos) << c.name << ": " << got.getError();
        if (c.code == CrvErrorCode::Success) { EXPECT_EQ(got.getResult().getData(), ANSWER_PDU) << c.name; }
        // The stray bytes before the OL magic are cut off with an error line that counts them.
        EXPECT_EQ(log.count("[error] Truncated 3 bytes from the beginning of the frame.\n"),
                  c.answer == behindGarbage ? 1u : 0u) << c.name << "\n" << log.str();
    }
}

TEST_F(SerialAdapter, OlFramesCarryExactlyTheirPayload) {
    auto adapter = open(TransportType::VCP, BusHardwareOptions());
    struct Case {
        const char* name;
        Bytes line;
        CrvErrorCode code;
        Bytes payload;
    };
    Bytes withTrailing = olFrame({0xAA, 0xBB});
    withTrailing.insert(withTrailing.end(), {0x01, 0x02});
    Bytes unsupported{0x4F, 0x4C, 0x10, 0x00};
    unsupported.resize(4100, 0x77);
    // The tail of an earlier answer ahead of the frame, with a lone 'O' in it.
    Bytes behindStray{0x13, 0x4F, 0x37};
    const Bytes twoBytes = olFrame({0xAA, 0xBB});
    behindStray.insert(behindStray.end(), twoBytes.begin(), twoBytes.end());
    for (const Case& c : {Case{"two bytes", olFrame({0xAA, 0xBB}), CrvErrorCode::Success, {0xAA, 0xBB}},
                          Case{"behind stray bytes", behindStray, CrvErrorCode::Success, {0xAA, 0xBB}},
                          Case{"trailing bytes", withTrailing, CrvErrorCode::Success, {0xAA, 0xBB}},
                          Case{"empty", olFrame({}), CrvErrorCode::Success, {}},
                          Case{"length field 0x1000", unsupported, CrvErrorCode::ProtocolError, {}}}) {
        pty.send(text(c.line));
        ResultArrayByte got = adapter->receiveOlFrame(device(5));
        EXPECT_EQ(got.getErrorCode(), c.code) << c.name << ": " << got.getError();
        if (c.code == CrvErrorCode::Success) { EXPECT_EQ(got.getResult(), c.payload) << c.name; }
        if (c.code == CrvErrorCode::ProtocolError) { EXPECT_EQ(got.getError(), "Unsupported Ostrel protocol"); }
    }
    adapter->setMinimumTimeout();
    EXPECT_EQ(adapter->receiveOlFrame(device(5)).getError(), "Timeout waiting for OL frame");

    EXPECT_FALSE(adapter->sendOlFrame(device(5), {}).hasError());
    EXPECT_EQ(pty.receive(4), text({0x4F, 0x4C, 0x00, 0x00}));
    EXPECT_FALSE(adapter->sendOlFrame(device(5), Bytes(4095, 0x5A)).hasError());
    const std::string largest = pty.receive(4099);
    EXPECT_EQ(largest.size(), 4099u);
    EXPECT_EQ(largest.substr(0, 4), text({0x4F, 0x4C, 0x0F, 0xFF}));
    ResultVoid tooBig = adapter->sendOlFrame(device(5), Bytes(4096, 0x5A));
    EXPECT_EQ(tooBig.getErrorCode(), CrvErrorCode::ProtocolError);
    EXPECT_EQ(tooBig.getError(), "OL Frame too big");
    EXPECT_EQ(pty.receive(1, 50), "");
}

TEST_F(SerialAdapter, OptionsReachTheLine) {
    struct Case {
        TransportType transport;
        BusHardwareOptions o;
        speed_t speed;
        bool odd, twoStopBits;
    };
    for (const Case& c : {Case{TransportType::VCP, BusHardwareOptions(), B19200, false, false},
                          Case{TransportType::RTU, options("9600", "none"), B9600, false, true},
                          Case{TransportType::RTU, options("38400", "odd"), B38400, true, false}}) {
        auto adapter = open(c.transport, c.o);
        const termios t = pty.settings();
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        // A pseudo-terminal drops PARENB and keeps PARODD.
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    }
    // Refused RTU options leave the port untouched.
    ModbusSerialAdapter refused(id(), TransportType::RTU);
    ResultVoid opened = refused.openBus(options("9601", "even"));
    EXPECT_EQ(opened.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(serial_test::descriptorsOn(pty.path), 1);  // the test's own slave only
}

TEST_F(SerialAdapter, ResponseTimeoutsAndTheGap) {
    auto adapter = open(TransportType::RTU, options("9600", "even"));
    EXPECT_EQ(adapter->getResponseTimeout(), 1000);
    EXPECT_EQ(adapter->interFrameGapNs(), 4'010'300);
    adapter->setAdditionalTimeout(device(1), std::chrono::milliseconds(500));
    EXPECT_EQ(adapter->getResponseTimeout(), 1500);
    adapter->setMinimumTimeout();
    EXPECT_EQ(adapter->getResponseTimeout(), 100);
    adapter->closeBus();
    ASSERT_FALSE(adapter->openBus(options("19200", "even")).hasError());
    EXPECT_EQ(adapter->getResponseTimeout(), 1000);
    EXPECT_EQ(adapter->interFrameGapNs(), 3'000'000);
    EXPECT_FALSE(adapter->setTransportType(TransportType::TCP).hasError());
    EXPECT_EQ(adapter->getTransportType(), TransportType::RTU);
}

// The response time-out is the framework clock's: a silent drive with a minute of extra time is given up
// after a few readings of a clock that leaps a minute each, whatever the real time.
TEST_F(SerialAdapter, TheResponseTimeOutRunsOnTheFrameworkClock) {
    auto adapter = open(TransportType::RTU, options("19200", "even"));
    adapter->setAdditionalTimeout(device(1), std::chrono::milliseconds(60'000));
    test::SteppingClock clock(60'000'000);  // a minute at every reading
    setFrameworkClock(&clock);
    ResultMessage silent = adapter->sendMessage(device(1), REQUEST);
    setFrameworkClock(nullptr);
    EXPECT_EQ(silent.getErrorCode(), CrvErrorCode::TimeoutError) << silent.getError();
    EXPECT_GT(clock.readings(), 0u);
    EXPECT_LT(clock.readings(), 20u);
}

// The silence before the next request counts from the last byte of the answer, not from its first piece.
// Both checks compare moments in an order that no scheduling delay can reverse for a sound adapter: the
// answer's end is taken after its last bytes were handed to the line, and the next request is seen by
// the far end no earlier than it was written.
TEST_F(SerialAdapter, TheGapCountsFromTheLastByteOfTheAnswer) {
    // The adapter's times are the framework clock's microseconds.
    auto now = [] { return frameworkClock().getRelativeTimeAsUsec(); };
    auto adapter = open(TransportType::RTU, options("19200", "even"));
    const Bytes answer = withCrc({0x01, 0xAB, 0x02});
    uint64_t beforeLastBytes = 0;
    auto peer = std::async(std::launch::async, [&] {
        pty.receive(5);
        pty.send(text(Bytes(answer.begin(), answer.begin() + 2)));
        // The port takes the first piece (bounded: 2 s), and the line stays quiet a while before the rest.
        int waiting = 1;
        for (int i = 0; i < 2000 && waiting > 0; ++i) {
            if (::ioctl(pty.slave, FIONREAD, &waiting) != 0) break;
            if (waiting > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        beforeLastBytes = now();
        pty.send(text(Bytes(answer.begin() + 2, answer.end())));
    });
    ResultMessage first = adapter->sendMessage(device(1), REQUEST);
    peer.get();
    ASSERT_FALSE(first.hasError()) << first.getError();
    const uint64_t answerEnd = adapter->lastResponseEnd();
    EXPECT_GE(answerEnd, beforeLastBytes);

    auto next = std::async(std::launch::async, [&] {
        const std::string request = pty.receive(5);
        const uint64_t seen = now();
        pty.send(text(answer));
        return std::make_pair(request.size(), seen);
    });
    ResultMessage second = adapter->sendMessage(device(1), REQUEST);
    const auto [size, seen] = next.get();
    ASSERT_FALSE(second.hasError()) << second.getError();
    ASSERT_EQ(size, 5u);
    EXPECT_GE(static_cast<int64_t>(seen - answerEnd) * 1000, adapter->interFrameGapNs());
}

TEST_F(SerialAdapter, PortFailuresAreResults) {
    ModbusSerialAdapter closed(id(), TransportType::RTU);
    ResultMessage notOpen = closed.sendMessage(device(1), REQUEST);
    EXPECT_EQ(notOpen.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(notOpen.getError().rfind("IO error: ", 0), 0u) << notOpen.getError();

    ModbusSerialAdapter missing(BusHardwareId("Serial Port", "MODBUS RTU", "/nonexistent/ttyX", "x"), TransportType::RTU);
    ResultVoid opened = missing.openBus(options("19200", "even"));
    EXPECT_EQ(opened.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(opened.getError().rfind("Opening serial port returned error: ", 0), 0u) << opened.getError();

    auto adapter = open(TransportType::RTU, options("115200", "even"));
    for (unsigned address : {0u, 248u, 257u}) {
        EXPECT_EQ(adapter->sendMessage(device(address), REQUEST).getErrorCode(), CrvErrorCode::ProtocolError) << address;
    }
    EXPECT_EQ(pty.receive(1, 50), "");
    // The far end hangs up, as a pulled USB adapter.
    pty.closeMaster();
    ResultMessage unplugged = adapter->sendMessage(device(1), REQUEST);
    EXPECT_EQ(unplugged.getErrorCode(), CrvErrorCode::BusUnavailable) << unplugged.getError();
}

// The end of the process reaches an exchange at its next step. A receive that holds part of an answer
// when the end begins abandons the frame and closes the port, answering the end's stop instead of waiting
// out its time-out (a second of the framework clock, ten of real time here); once the end has begun no
// request is sent. The rest of the answer, which the drive sends after the close, is dropped by the port's
// next opening, which warns that it found garbage: the next exchange finds none on the line.
TEST_F(SerialAdapter, TheEndOfTheProcessAbandonsTheFrameAndClosesThePort) {
    struct Case {
        const char* name;
        TransportType transport;
        unsigned address;
        size_t requestSize;  // 0: an OL frame is received, nothing is sent
        Bytes answer;
    };
    const Bytes olAnswer = olFrame({0xAA, 0xBB, 0xCC, 0xDD});
    for (const Case& c : {Case{"RTU answer", TransportType::RTU, 1, 5, withCrc({0x01, 0xAB, 0x02})},
                          Case{"VCP answer", TransportType::VCP, 5, 9, olFrame(withCrc({0x05, 0xAB, 0x02}))},
                          Case{"OL frame", TransportType::VCP, 5, 0, olAnswer}}) {
        const BusHardwareOptions o = c.transport == TransportType::RTU ? options("115200", "even") : BusHardwareOptions();
        auto adapter = open(c.transport, o);
        const size_t half = c.answer.size() / 2;
        {
            test_support::LogCapture log(cvlog::CORVANE_MODBUS);
            test::SlowClock slow;
            setFrameworkClock(&slow);
            test::ProcessEndGuard end;
            // The drive: the request (if any), then the first half of the answer; the end begins once the
            // adapter has read that half (it logs each read; bounded: 20 s).
            std::thread drive([&] {
                if (c.requestSize != 0) pty.receive(c.requestSize);
                pty.send(text(Bytes(c.answer.begin(), c.answer.begin() + static_cast<std::ptrdiff_t>(half))));
                for (int i = 0; i < 2000 && !log.contains("bytes read at serial port"); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                end.begin();
            });
            ResultVoid const got = c.requestSize != 0 ? ResultVoid(adapter->sendMessage(device(c.address), REQUEST))
                                                      : ResultVoid(adapter->receiveOlFrame(device(c.address)));
            drive.join();
            setFrameworkClock(nullptr);
            EXPECT_EQ(got.getErrorCode(), CrvErrorCode::OperationAborted) << c.name << ": " << got.getError();
            EXPECT_EQ(got.getError(), processEnd::STOPPED_TEXT) << c.name;

            // While the end lasts no request leaves.
            ResultMessage refused = adapter->sendMessage(device(c.address), REQUEST);
            EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::OperationAborted) << c.name;
            EXPECT_EQ(pty.receive(1, 50), "") << c.name;
            EXPECT_EQ(adapter->sendOlFrame(device(c.address), {0x01}).getErrorCode(), CrvErrorCode::OperationAborted);
            EXPECT_EQ(pty.receive(1, 50), "") << c.name;
        }
        // The port was closed: a request fails as on a port never opened.
        ResultMessage closed = adapter->sendMessage(device(c.address), REQUEST);
        EXPECT_EQ(closed.getErrorCode(), CrvErrorCode::BusUnavailable) << c.name << ": " << closed.getError();
        EXPECT_EQ(pty.receive(1, 50), "") << c.name;

        // The drive sends the rest of its answer onto the line; the next opening drops it (bounded: 20 s
        // until the line holds it).
        pty.send(text(Bytes(c.answer.begin() + static_cast<std::ptrdiff_t>(half), c.answer.end())));
        int waiting = 0;
        for (int i = 0; i < 2000 && waiting < static_cast<int>(c.answer.size() - half); ++i) {
            ASSERT_EQ(::ioctl(pty.slave, FIONREAD, &waiting), 0);
            if (waiting < static_cast<int>(c.answer.size() - half)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        test_support::LogCapture log(cvlog::CORVANE_MODBUS, "[%l] %v");
        ResultVoid reopened = adapter->openBus(o);
        ASSERT_FALSE(reopened.hasError()) << c.name << ": " << reopened.getError();
        const Bytes good = c.transport == TransportType::RTU ? withCrc({0x01, 0xAB, 0x02}) : olFrame(withCrc({0x05, 0xAB, 0x02}));
        auto peer = answerWith(c.transport == TransportType::RTU ? 5 : 9, good);
        ResultMessage next = adapter->sendMessage(device(c.address), REQUEST);
        peer.get();
        ASSERT_FALSE(next.hasError()) << c.name << ": " << next.getError();
        EXPECT_EQ(next.getResult().getData(), ANSWER_PDU) << c.name;
        EXPECT_EQ(log.count("Found garbage"), 1u) << c.name << ": " << log.str();
        EXPECT_EQ(log.count("[warning] Found garbage (unexpected data) in serial port buffer "), 1u)
            << c.name << ": " << log.str();
        EXPECT_TRUE(log.contains("left on the line before the opening")) << c.name << ": " << log.str();
    }
}

// The end is looked at as the last thing before the bytes leave: however late on the way to the write it
// begins (while the RTU inter-frame gap is kept, while stray bytes are drained, as the frame is logged),
// the request or OL frame does not reach the line and the exchange answers the end's stop. Each case
// begins the end as the adapter logs the line of that step (on the adapter's own thread, so the moment is
// exact); an exchange that completed just before makes the RTU request wait out its gap.
TEST_F(SerialAdapter, TheEndIsLookedAtLastBeforeTheBytesLeave) {
    struct Case {
        const char* name;
        TransportType transport;
        const char* line;  // the end begins as this line is logged
        bool olFrame;      // an OL frame is sent, not a request
    };
    for (const Case& c : {Case{"RTU, while the gap is kept", TransportType::RTU, "Sleep for:", false},
                          Case{"RTU, while stray bytes are drained", TransportType::RTU, "Found garbage", false},
                          Case{"RTU, as the frame is logged", TransportType::RTU, "Bytes send buffer", false},
                          Case{"VCP, as the frame is logged", TransportType::VCP, "Bytes send buffer", false},
                          Case{"OL frame, while stray bytes are drained", TransportType::VCP, "Found garbage", true},
                          Case{"OL frame, as the frame is logged", TransportType::VCP, "sendOlFrame:", true}}) {
        const bool rtu = c.transport == TransportType::RTU;
        auto adapter = open(c.transport, rtu ? options("19200", "even") : BusHardwareOptions());
        const unsigned address = rtu ? 1 : 5;
        HeldClock clock;  // the gap is never over by the clock: it is slept
        auto peer = answerWith(rtu ? 5 : 9, rtu ? withCrc({0x01, 0xAB, 0x02}) : olFrame(withCrc({0x05, 0xAB, 0x02})));
        ASSERT_FALSE(adapter->sendMessage(device(address), REQUEST).hasError()) << c.name;
        peer.get();
        pty.send("\x13\x37");  // stray bytes for the drain
        ASSERT_TRUE(portHolds(2)) << c.name;
        test_support::LogCapture log(cvlog::CORVANE_MODBUS);
        test::ProcessEndGuard end;
        log.atLine(c.line, [&] { end.begin(); });
        const ResultVoid got = c.olFrame ? adapter->sendOlFrame(device(address), {0x01, 0x02})
                                         : ResultVoid(adapter->sendMessage(device(address), REQUEST));
        log.atLine("", nullptr);
        EXPECT_TRUE(log.contains(c.line)) << c.name << ": " << log.str();
        EXPECT_EQ(got.getErrorCode(), CrvErrorCode::OperationAborted) << c.name << ": " << got.getError();
        EXPECT_EQ(got.getError(), processEnd::STOPPED_TEXT) << c.name;
        // A write would be in the line's buffer by now.
        EXPECT_EQ(pty.receive(1, 50), "") << c.name;
    }
}

// A long frame at a low rate takes seconds on the line; a receive reads it in steps of about 11 ms, so that
// the end reaches it at its next step however long the frame, and a garbled header that announces 65,539
// bytes of which no more come answers once the response time-out has passed. The drive sends a first
// piece of the answer and, once the adapter has read it, a second piece while the receive waits for the
// rest. Both bounds are the framework clock's (a tenth of real time here, so that a slow machine does not
// meet them): the time from the end's beginning to the answer, and from the second piece to the time-out.
TEST_F(SerialAdapter, ALongFrameIsReceivedInStepsThatTheEndAndTheTimeOutMeet) {
    struct Case {
        const char* name;
        TransportType transport;
        BusHardwareOptions o;
        unsigned address;
        size_t requestSize;  // 0: an OL frame is received, nothing is sent
        Bytes answer;        // only its first two pieces of PIECE bytes are sent
        bool end;            // the end begins after the second piece; otherwise the line falls silent
    };
    constexpr size_t PIECE = 64;
    // An answer to a request of the device's objects whose header announces 8,000 bytes of data: 12 s on
    // an RTU line at 7,200 baud with a parity bit.
    Bytes eit(1 + 12 + 8000 + 2, 0x00);
    eit[0] = 0x01;
    eit[1] = 0x2B;
    eit[2] = 0x0D;
    eit[11] = 8000 >> 8;
    eit[12] = 8000 & 0xFF;
    // The same answer from the VCP's slave in an OL frame.
    Bytes vcpEit = eit;
    vcpEit[0] = 0x05;
    // A garbled header of a VCP answer: 65,535 bytes announced.
    Bytes garbled = olFrame(Bytes(PIECE * 2, 0x00));
    garbled[2] = garbled[3] = 0xFF;
    garbled[4] = 0x05;
    garbled[5] = 0x2B;
    garbled[6] = 0x0D;
    for (const Case& c : {
             Case{"RTU answer of 8,015 bytes", TransportType::RTU, options("7200", "even"), 1, 5, eit, true},
             // 4.6 s at the port's 19,200 baud.
             Case{"VCP answer of 8,019 bytes", TransportType::VCP, BusHardwareOptions(), 5, 9, olFrame(vcpEit), true},
             // The longest OL frame: 2.3 s at 19,200 baud.
             Case{"OL frame of 4,099 bytes", TransportType::VCP, BusHardwareOptions(), 5, 0, olFrame(Bytes(4095, 0x00)),
                  true},
             Case{"VCP header announcing 65,539 bytes", TransportType::VCP, BusHardwareOptions(), 5, 9, garbled, false},
         }) {
        auto adapter = open(c.transport, c.o);
        if (!c.end) adapter->setMinimumTimeout();
        test_support::LogCapture log(cvlog::CORVANE_MODBUS);
        test::SlowClock slow;
        setFrameworkClock(&slow);
        auto now = [] { return frameworkClock().getRelativeTimeAsUsec(); };
        test::ProcessEndGuard end;
        std::atomic<uint64_t> from{0};
        // The drive (bounded: 20 s until the adapter has read the first piece).
        std::thread drive([&] {
            if (c.requestSize != 0) pty.receive(c.requestSize);
            pty.send(text(Bytes(c.answer.begin(), c.answer.begin() + PIECE)));
            for (int i = 0; i < 2000 && !log.contains("bytes read at serial port"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            from = now();
            pty.send(text(Bytes(c.answer.begin() + PIECE, c.answer.begin() + 2 * PIECE)));
            if (c.end) end.begin();
        });
        ResultVoid const got = c.requestSize != 0 ? ResultVoid(adapter->sendMessage(device(c.address), REQUEST))
                                                  : ResultVoid(adapter->receiveOlFrame(device(c.address)));
        const uint64_t answered = now();
        drive.join();
        setFrameworkClock(nullptr);
        if (c.end) {
            EXPECT_EQ(got.getErrorCode(), CrvErrorCode::OperationAborted) << c.name << ": " << got.getError();
            EXPECT_EQ(got.getError(), processEnd::STOPPED_TEXT) << c.name;
            EXPECT_TRUE(log.contains("The end of the process abandons the exchange")) << c.name;
        } else {
            EXPECT_EQ(got.getErrorCode(), CrvErrorCode::TimeoutError) << c.name << ": " << got.getError();
        }
        // A tenth of the time that the shortest of these frames takes on the line, beyond the time-out.
        const uint64_t boundUs = (c.end ? 0 : ModbusSerialAdapter::MINIMUM_TIMEOUT_MS * 1000) + 100'000;
        const uint64_t took = answered > from ? answered - from : 0;
        EXPECT_LE(took, boundUs) << c.name << ": the answer came " << took / 1000
                                 << " ms of the framework clock after the second piece";
    }
}

// The two warm-ups of an opening are tried whatever happens: each failure is a warning and a pause of
// 10 ms, never the result. The port appears (its node is linked to the terminal) after the n-th pause.
TEST_F(SerialAdapter, WarmUpFailuresAreWarningsAndTheOpeningGoesOn) {
    struct Case {
        const char* name;
        std::optional<size_t> appearsAfterPause;  // 0: there from the start; none: never
        int warnings;
        CrvErrorCode result;
    };
    const std::string first = "First attempt to open the COM port failed! ";
    const std::string second = "Second attempt to open the COM port failed! ";
    for (const Case& c : {Case{"there", 0, 0, CrvErrorCode::Success}, Case{"after the first", 1, 1, CrvErrorCode::Success},
                          Case{"after the second", 2, 2, CrvErrorCode::Success},
                          Case{"never", std::nullopt, 2, CrvErrorCode::BusUnavailable}}) {
        std::string folder = (std::filesystem::temp_directory_path() / "corvane-warmup-XXXXXX").string();
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        const std::string node = folder + "/ttyWARM";
        const auto plugIn = [&] { std::filesystem::create_symlink(pty.path, node); };
        if (c.appearsAfterPause == 0u) plugIn();

        test::SleepRecorder clock;
        clock.atSleep = c.appearsAfterPause;
        clock.step = plugIn;
        test_support::LogCapture log(cvlog::CORVANE_MODBUS);
        ModbusSerialAdapter adapter(BusHardwareId("Ostrel VCP", "MODBUS VCP", node, "x"), TransportType::VCP);
        const ResultVoid opened = adapter.openBus(options("", ""));

        EXPECT_EQ(opened.getErrorCode(), c.result) << c.name << ": " << opened.getError();
        EXPECT_EQ(log.count(first), c.warnings >= 1 ? 1u : 0u) << c.name << "\n" << log.str();
        EXPECT_EQ(log.count(second), c.warnings >= 2 ? 1u : 0u) << c.name << "\n" << log.str();
        EXPECT_EQ(clock.sleptMs, std::vector<uint64_t>(static_cast<size_t>(c.warnings), 10)) << c.name;
        if (c.result == CrvErrorCode::Success) {
            EXPECT_EQ(log.count("Opening serial port returned error: "), 0u) << c.name;
        } else {
            EXPECT_EQ(opened.getError().rfind("Opening serial port returned error: ", 0), 0u) << opened.getError();
            EXPECT_EQ(log.count("Opening serial port returned error: "), 1u) << c.name;
        }
        adapter.closeBus();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

// An open port is left as it is: a second opening answers success at once whatever its options (even
// ones the RTU check would refuse), traces "Bus already open", neither warms the port up nor applies the
// options, and holds no second descriptor.
TEST_F(SerialAdapter, ASecondOpeningLeavesTheOpenPortAsItIs) {
    struct Case {
        const char* name;
        TransportType transport;
        BusHardwareOptions first, second;
        speed_t speed;
        bool twoStopBits;
    };
    for (const Case& c : {Case{"RTU, other options", TransportType::RTU, options("9600", "none"), options("38400", "odd"),
                               B9600, true},
                          Case{"RTU, options the check refuses", TransportType::RTU, options("9600", "none"),
                               options("9601", "mark"), B9600, true},
                          Case{"RTU, no options", TransportType::RTU, options("38400", "odd"), BusHardwareOptions(),
                               B38400, false},
                          Case{"VCP, other options", TransportType::VCP, BusHardwareOptions(), options("9600", "none"),
                               B19200, false}}) {
        auto adapter = open(c.transport, c.first);
        const int descriptor = serial_test::descriptorOn(pty.path, pty.slave);
        ASSERT_GE(descriptor, 0) << c.name;
        test::SleepRecorder clock;  // a warm-up would pause on it
        test_support::LogCapture log(cvlog::CORVANE_MODBUS);

        const ResultVoid again = adapter->openBus(c.second);

        EXPECT_FALSE(again.hasError()) << c.name << ": " << again.getError();
        EXPECT_EQ(log.count("Bus already open"), 1u) << c.name << "\n" << log.str();
        EXPECT_EQ(log.count("attempt to open the COM port"), 0u) << c.name << "\n" << log.str();
        EXPECT_TRUE(clock.sleptMs.empty()) << c.name;
        EXPECT_EQ(serial_test::descriptorsOn(pty.path), 2) << c.name;  // the test's slave and the adapter's port
        EXPECT_EQ(serial_test::descriptorOn(pty.path, pty.slave), descriptor) << c.name;
        const termios t = pty.settings();
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.name;
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits) << c.name;
    }
}

// Without the host's microsecond timers (no class factory published) an opening answers the failure of
// the timer reference, ResourceUnavailable with the host's status, and opens nothing; so does every
// opening after it while the host is missing. Once the host is there, the next opening takes the timers
// and opens the port. A reference once taken is held for the life of the process, so the openings run in
// a process of their own that has never taken one; it prints what did not hold and exits with their count.
TEST_F(SerialAdapter, WithoutTheHostsTimersTheOpeningFailsAndIsTriedAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto openings = [this] {
        int failures = 0;
        auto check = [&failures](bool holds, std::string const& what) {
            if (holds) return;
            std::fprintf(stderr, "not so: %s\n", what.c_str());
            ++failures;
        };
        ::unsetenv("CvGetClassObject");
        test_support::LogCapture log(cvlog::CORVANE_MODBUS);
        ModbusSerialAdapter adapter(id(), TransportType::RTU);
        for (int attempt = 1; attempt <= 2; ++attempt) {
            const ResultVoid opened = adapter.openBus(options("19200", "even"));
            const std::string at = "attempt " + std::to_string(attempt) + ": ";
            check(opened.getErrorCode() == CrvErrorCode::ResourceUnavailable, at + "code " + opened.getError());
            check(opened.getExErrorCode() == static_cast<uint32_t>(CV_E_NOT_DEFINED),
                  at + "extended code " + std::to_string(opened.getExErrorCode()));
            check(opened.getError().rfind("Failed to initialize microsecond timers.", 0) == 0, at + opened.getError());
            check(serial_test::descriptorsOn(pty.path) == 1, at + "the port was opened");
        }
        check(log.count("SerialHardware.openBus with BusHardwareOptions: ") == 2, "two openings traced\n" + log.str());
        check(log.count("attempt to open the COM port") == 0, "no warm-up\n" + log.str());

        platform::publishCvGetClassObject();
        const ResultVoid opened = adapter.openBus(options("19200", "even"));
        check(!opened.hasError(), "with the host: " + opened.getError());
        check(serial_test::descriptorsOn(pty.path) == 2, "with the host the port is open");
        std::fflush(stderr);
        std::_Exit(failures);
    };
    EXPECT_EXIT(openings(), ::testing::ExitedWithCode(0), "");
}

class ScanRecorder : public CrvScanBusCallback {
public:
    ResultVoid callback(BusScanInfo info, const std::vector<DeviceId>&, int32_t data) override {
        EXPECT_EQ(info, BusScanInfo::Progress);
        percents.push_back(data);
        if (failAt >= 0 && static_cast<int>(percents.size()) > failAt) return ResultVoid(refusal, "stop");
        return ResultVoid();
    }
    std::vector<int32_t> percents;
    int failAt = -1;
    CrvErrorCode refusal = CrvErrorCode::OperationAborted;
};

TEST_F(SerialAdapter, ScanWalksTheAddressesAndStopsWhereItMust) {
    ModbusSerialAdapter rtu(id(), TransportType::RTU);
    std::vector<unsigned> probed;
    auto probeFailing = [&](unsigned at, CrvErrorCode code) {
        return [&, at, code](std::vector<DeviceId> const&, std::vector<DeviceId>& found, CrvScanBusCallback*,
                             DeviceDescriptor& candidate) {
            const unsigned address = candidate.id.getDeviceId();
            probed.push_back(address);
            if (address == 7) found.push_back(candidate.id);
            return address == at ? ResultVoid(code, "probe") : ResultVoid();
        };
    };
    struct Case {
        unsigned failAt;
        CrvErrorCode code;
        size_t probes;
        CrvErrorCode result;
    };
    for (const Case& c : {Case{5, CrvErrorCode::TimeoutError, 247, CrvErrorCode::Success},
                          Case{10, CrvErrorCode::BusUnavailable, 10, CrvErrorCode::BusUnavailable},
                          Case{12, CrvErrorCode::OperationAborted, 12, CrvErrorCode::OperationAborted}}) {
        probed.clear();
        ScanRecorder recorder;
        std::vector<DeviceId> found;
        ResultVoid scanned = rtu.scanDevices(probeFailing(c.failAt, c.code), {}, found, &recorder);
        EXPECT_EQ(scanned.getErrorCode(), c.result);
        EXPECT_EQ(probed.size(), c.probes);
        EXPECT_EQ(probed.front(), 1u);
        EXPECT_EQ(probed.back(), static_cast<unsigned>(c.probes));
        EXPECT_EQ(found.size(), 1u);
        EXPECT_EQ(recorder.percents.size(), c.probes);
        if (c.probes == 247) {
            EXPECT_EQ(recorder.percents[0], 0);
            EXPECT_EQ(recorder.percents[123], 50);
            EXPECT_EQ(recorder.percents[246], 100);
        }
    }
    probed.clear();
    ScanRecorder stopAtOnce;
    stopAtOnce.failAt = 0;
    std::vector<DeviceId> found;
    EXPECT_EQ(rtu.scanDevices(probeFailing(0, CrvErrorCode::Success), {}, found, &stopAtOnce).getErrorCode(),
              CrvErrorCode::OperationAborted);
    EXPECT_TRUE(probed.empty());
    // Without a callback nothing is reported and every address is tried.
    EXPECT_FALSE(rtu.scanDevices(probeFailing(0, CrvErrorCode::Success), {}, found, nullptr).hasError());
    EXPECT_EQ(probed.size(), 247u);

    ModbusSerialAdapter vcp(id(), TransportType::VCP);
    probed.clear();
    ScanRecorder once;
    EXPECT_EQ(vcp.scanDevices(probeFailing(5, CrvErrorCode::TimeoutError), {}, found, &once).getErrorCode(),
              CrvErrorCode::TimeoutError);
    EXPECT_EQ(probed, std::vector<unsigned>{5});
    EXPECT_EQ(once.percents, std::vector<int32_t>{100});
}

// However the application words its refusal of a progress report, the scan ends as aborted (so the bus
// hardware keeps and reports what was found) and no further address is tried.
TEST_F(SerialAdapter, ARefusedProgressReportAbortsTheScan) {
    std::vector<unsigned> probed;
    auto probe = [&](std::vector<DeviceId> const&, std::vector<DeviceId>& found, CrvScanBusCallback*,
                     DeviceDescriptor& candidate) {
        probed.push_back(candidate.id.getDeviceId());
        if (candidate.id.getDeviceId() == 7) found.push_back(candidate.id);
        return ResultVoid();
    };
    for (CrvErrorCode refusal : {CrvErrorCode::OperationAborted, CrvErrorCode::GeneralError,
                                 CrvErrorCode::TimeoutError, CrvErrorCode::BusUnavailable}) {
        for (TransportType transport : {TransportType::RTU, TransportType::VCP}) {
            ModbusSerialAdapter adapter(id(), transport);
            const bool rtu = transport == TransportType::RTU;
            ScanRecorder recorder;
            recorder.failAt = rtu ? 8 : 0;  // RTU: the report before address 9
            recorder.refusal = refusal;
            probed.clear();
            std::vector<DeviceId> found;
            ResultVoid scanned = adapter.scanDevices(probe, {}, found, &recorder);
            EXPECT_EQ(scanned.getErrorCode(), CrvErrorCode::OperationAborted) << static_cast<int>(refusal);
            EXPECT_EQ(probed.size(), rtu ? 8u : 0u);
            EXPECT_EQ(found.size(), rtu ? 1u : 0u);
        }
    }
}

}  // namespace
}  // namespace crv
