// Reads, writes, lines and the five time-outs of serial::Serial over a pseudo-terminal, with the test
// playing the far end on the master side.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "plugin-libs/serial/serial.hpp"
#include "plugin-libs/serial/tests/pty_pair.hpp"

using serial::Serial;
using serial::Timeout;
using serial_test::PtyPair;
using namespace std::chrono_literals;

namespace {

// The far end sends bytes after a pause, on its own thread.
class LateSender {
public:
    LateSender(const PtyPair& pty, std::vector<std::pair<std::chrono::milliseconds, std::string>> script)
        : thread([&pty, script = std::move(script)] {
              for (const auto& [pause, bytes] : script) {
                  std::this_thread::sleep_for(pause);
                  pty.send(bytes);
              }
          }) {}
    ~LateSender() { thread.join(); }

private:
    std::thread thread;
};

// Until the line discipline has handed n bytes over to the port, however slow the machine (bounded: 20 s);
// a read that does not wait, or waits a short time-out, then finds them.
void awaitAvailable(Serial& port, size_t n) {
    for (int i = 0; i < 2000 && port.available() < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(port.available(), n);
}

// The total time-out of a read or write that is meant to complete (its bytes come, or leave, after pauses
// of tens of milliseconds): far beyond what a slow machine adds to them.
constexpr uint32_t kPatientMs = 30000;

Timeout timeouts(uint32_t interByte, uint32_t readConstant, uint32_t readPerByte = 0, uint32_t writeConstant = 0,
                 uint32_t writePerByte = 0) {
    return Timeout{interByte, readConstant, readPerByte, writeConstant, writePerByte};
}

}  // namespace

TEST(SerialIo, WritesReachTheLineAndReadsAppend) {
    PtyPair pty;
    Serial port(pty.path, 115200, timeouts(Timeout::NO_LIMIT, 1000, 0, 1000, 0));

    EXPECT_EQ(port.write(std::string("hello")), 5u);
    EXPECT_EQ(port.write(std::vector<uint8_t>{0x00, 0xFF, 0x0A, 0x0D}), 4u);
    const uint8_t raw[] = {0x11, 0x13};  // XON and XOFF pass as data without software flow control
    EXPECT_EQ(port.write(raw, sizeof raw), 2u);
    EXPECT_EQ(pty.receive(11), std::string("hello\x00\xFF\n\r\x11\x13", 11));

    pty.send(std::string("\x01\x02\x03\r\n\x00", 6));
    awaitAvailable(port, 6);
    std::vector<uint8_t> bytes{0xAA};
    EXPECT_EQ(port.read(bytes, 4), 4u);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xAA, 0x01, 0x02, 0x03, 0x0D}));  // existing contents stay in front
    std::string text = "x";
    EXPECT_EQ(port.read(text, 2), 2u);
    EXPECT_EQ(text, std::string("x\n\x00", 3));
    EXPECT_EQ(port.available(), 0u);

    // Zero-length transfers return at once.
    EXPECT_EQ(port.read(bytes, 0), 0u);
    EXPECT_EQ(bytes.size(), 5u);
    EXPECT_EQ(port.write(std::string()), 0u);
}

TEST(SerialIo, ZeroTimeoutsReadOnlyWhatIsThereAndWriteWhatFits) {
    PtyPair pty;
    Serial port(pty.path, 9600, Timeout());
    EXPECT_EQ(port.read(10), "");
    pty.send("abc");
    awaitAvailable(port, 3);
    EXPECT_EQ(port.read(10), "abc");

    // Nobody reads the master: the driver's buffer fills and the write returns short without waiting.
    const std::string big(1 << 20, 'x');
    const size_t written = port.write(big);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());
}

TEST(SerialIo, TotalReadTimeoutEndsASilentReadWithAShortCount) {
    PtyPair pty;
    for (const Timeout& t : {timeouts(Timeout::NO_LIMIT, 60), timeouts(10, 60), timeouts(0, 30, 10)}) {
        Serial port(pty.path, 19200, t);
        EXPECT_EQ(port.read(3), "");
        pty.send("a");
        awaitAvailable(port, 1);
        EXPECT_EQ(port.read(3), "a");  // a read that times out after some bytes returns those
        EXPECT_FALSE(port.waitReadable());
    }
}

TEST(SerialIo, DataArrivingWithinTheTotalTimeIsRead) {
    PtyPair pty;
    // Constant part, per-byte part, and an inter-byte limit far below the pauses: only the total deadline
    // ends a read, never one inter-byte wait.
    const Timeout cases[] = {timeouts(Timeout::NO_LIMIT, kPatientMs), timeouts(Timeout::NO_LIMIT, 0, kPatientMs / 4),
                             timeouts(10, kPatientMs), timeouts(0, kPatientMs)};
    for (const Timeout& t : cases) {
        Serial port(pty.path, 115200, t);
        LateSender sender(pty, {{50ms, "ab"}, {100ms, "cd"}});
        EXPECT_EQ(port.read(4), "abcd") << t.interByteMs << " " << t.readConstantMs << " " << t.readPerByteMs;
    }
}

TEST(SerialIo, ReadOfAFrameInTransitAtALowRate) {
    PtyPair pty;
    // At 9600 baud the read sleeps for the byte times of the missing rest before fetching it.
    Serial port(pty.path, 9600, timeouts(Timeout::NO_LIMIT, kPatientMs));
    LateSender sender(pty, {{0ms, "0123"}, {5ms, "45"}, {5ms, "6789"}});
    EXPECT_EQ(port.read(10), "0123456789");
}

TEST(SerialIo, WaitReadableAnswersWithinReadConstant) {
    PtyPair pty;
    Serial port(pty.path, 9600, timeouts(Timeout::NO_LIMIT, 20));
    EXPECT_FALSE(port.waitReadable());
    port.setTimeout(Timeout::NO_LIMIT, kPatientMs, 0, 0, 0);
    LateSender sender(pty, {{30ms, "z"}});
    EXPECT_TRUE(port.waitReadable());
    EXPECT_EQ(port.read(1), "z");
}

TEST(SerialIo, WriteTimeoutsBoundAWriteIntoAFullDriver) {
    const std::string big(1 << 20, 'w');
    for (const Timeout& t : {timeouts(0, 0, 0, kPatientMs, 0), timeouts(0, 0, 0, 0, 1)}) {
        PtyPair pty;
        Serial port(pty.path, 115200, t);
        std::atomic<size_t> drained{0};
        std::thread reader([&] {
            // The far end starts reading late and drains everything.
            std::this_thread::sleep_for(50ms);
            drained = pty.receive(big.size(), 20000).size();
        });
        EXPECT_EQ(port.write(big), big.size());
        reader.join();
        EXPECT_EQ(drained.load(), big.size());
    }

    // A short write time-out with nobody reading returns the count written, no exception.
    PtyPair pty;
    Serial port(pty.path, 115200, timeouts(0, 0, 0, 50, 0));
    const size_t written = port.write(big);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());
}

TEST(SerialIo, ReadlineStopsAtEolSizeOrTimeout) {
    PtyPair pty;
    Serial port(pty.path, 115200, timeouts(Timeout::NO_LIMIT, kPatientMs));

    {
        LateSender sender(pty, {{0ms, "ok\r"}, {30ms, "\nrest"}});  // a two-byte eol split over two reads
        EXPECT_EQ(port.readline(100, "\r\n"), "ok\r\n");
    }
    EXPECT_EQ(port.readline(100, ""), "r");  // empty eol: one byte
    EXPECT_EQ(port.readline(1, "\n"), "e");  // size 1: one byte whatever the eol
    port.setTimeout(Timeout::NO_LIMIT, 300, 0, 0, 0);
    std::string line = "[";
    EXPECT_EQ(port.readline(line, 100, "\n"), 2u);  // time-out: what came so far
    EXPECT_EQ(line, "[st");

    // Size 0 reads nothing and consumes nothing.
    pty.send("q\n");
    awaitAvailable(port, 2);
    EXPECT_EQ(port.readline(line, 0, "\n"), 0u);
    EXPECT_EQ(line, "[st");
    EXPECT_EQ(port.readline(10, "\n"), "q\n");
    EXPECT_EQ(port.readline(10, "\n"), "");
}

TEST(SerialIo, ReadlinesSplitsAtEveryEol) {
    PtyPair pty;
    Serial port(pty.path, 115200, timeouts(Timeout::NO_LIMIT, 100));
    pty.send("a\nb");
    awaitAvailable(port, 3);
    EXPECT_EQ(port.readlines(100, "\n"), (std::vector<std::string>{"a\n", "b"}));

    pty.send("one;;two;;three;;");
    awaitAvailable(port, 17);
    EXPECT_EQ(port.readlines(12, ";;"), (std::vector<std::string>{"one;;", "two;;", "th"}));  // cut by size
    EXPECT_EQ(port.readlines(100, ";;"), (std::vector<std::string>{"ree;;"}));
    EXPECT_TRUE(port.readlines(0, "\n").empty());
    EXPECT_TRUE(port.readlines(10, "\n").empty());
}

TEST(SerialIo, FlushWaitsAndKeepsInputFlushInputDropsIt) {
    PtyPair pty;
    Serial port(pty.path, 115200, timeouts(Timeout::NO_LIMIT, 200, 0, 1000, 0));
    pty.send("in");
    awaitAvailable(port, 2);
    port.write(std::string("out"));
    port.flush();
    EXPECT_EQ(port.available(), 2u);  // flush discards nothing
    EXPECT_EQ(pty.receive(3), "out");
    port.flushInput();
    EXPECT_EQ(port.available(), 0u);
    EXPECT_EQ(port.read(2), "");
    port.flushOutput();
}

TEST(SerialIo, OneThreadReadsWhileAnotherWrites) {
    PtyPair pty;
    Serial port(pty.path, 115200, timeouts(Timeout::NO_LIMIT, kPatientMs, 0, 1000, 0));
    std::string answer;
    std::thread reader([&] { answer = port.read(4); });  // holds the read lock while it waits
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(port.write(std::string("ping")), 4u);  // the write lock is a different one
    EXPECT_EQ(pty.receive(4), "ping");
    pty.send("pong");
    reader.join();
    EXPECT_EQ(answer, "pong");
}

TEST(SerialIo, FarEndHangingUpDuringAReadOrWriteThrows) {
    {
        PtyPair pty;
        Serial port(pty.path, 115200, timeouts(10, kPatientMs));
        std::thread hangUp([&] {
            std::this_thread::sleep_for(30ms);
            pty.closeMaster();
        });
        try {
            port.read(10);
            ADD_FAILURE() << "read on a hung-up line did not throw";
        } catch (const serial::SerialException& e) {
            EXPECT_STREQ(e.what(),
                         "SerialException device reports readiness to read but returned no data (device "
                         "disconnected?) failed.");
        }
        hangUp.join();
        try {
            port.write(std::string("x"));
            ADD_FAILURE() << "write on a hung-up line did not throw";
        } catch (const serial::SerialException& e) {
            EXPECT_STREQ(e.what(),
                         "SerialException device reports readiness to write but returned no data (device "
                         "disconnected?) failed.");
        }
    }
    {
        // Without an inter-byte limit the read asks for the bytes available first, which the hung-up
        // driver refuses.
        PtyPair pty;
        Serial port(pty.path, 115200, timeouts(Timeout::NO_LIMIT, 5000));
        pty.closeMaster();
        EXPECT_THROW(port.read(10), serial::IOException);
        EXPECT_TRUE(port.isOpen());
    }
}
