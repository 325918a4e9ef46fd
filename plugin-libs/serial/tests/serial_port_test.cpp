// serial::Serial against real pseudo-terminals: opening and closing, line settings, baud rates, the
// texts of its exceptions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "plugin-libs/serial/impl/termios2.hpp"
#include "plugin-libs/serial/impl/unix.hpp"
#include "plugin-libs/serial/serial.hpp"
#include "plugin-libs/serial/tests/pty_pair.hpp"

using serial::bytesize_t;
using serial::flowcontrol_t;
using serial::parity_t;
using serial::Serial;
using serial::stopbits_t;
using serial_test::PtyPair;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Source path expected inside IOException texts. It is not the plugin-libs path of the header
// included above, so moving the sources does not by itself call for changing it.
constexpr const char* kSource = "modbus/src/serial_lib/serial/impl/unix.cpp";

}  // namespace

TEST(SerialPort, EmptyNameOpensNothingAndRefusesEveryLineOperation) {
    // Constructing with an empty name must not throw; it leaves a closed port that can be
    // configured and opened later.
    Serial port("", 9600);
    EXPECT_FALSE(port.isOpen());
    // Unlike the operations below, available() answers 0 on a closed port.
    EXPECT_EQ(port.available(), 0u);

    // Each entry pairs a call with the operation name that its exception must carry. A new line
    // operation belongs here too, so that its behaviour on a closed port is covered.
    const std::vector<std::pair<const char*, std::function<void()>>> refused = {
        {"Serial::read", [&] { port.read(1); }},
        {"Serial::write", [&] { port.write(std::string("x")); }},
        {"Serial::flush", [&] { port.flush(); }},
        {"Serial::flushInput", [&] { port.flushInput(); }},
        {"Serial::flushOutput", [&] { port.flushOutput(); }},
        {"Serial::sendBreak", [&] { port.sendBreak(100); }},
        {"Serial::setBreak", [&] { port.setBreak(true); }},
        {"Serial::setRTS", [&] { port.setRTS(true); }},
        {"Serial::setDTR", [&] { port.setDTR(false); }},
        {"Serial::getCTS", [&] { port.getCTS(); }},
        {"Serial::getDSR", [&] { port.getDSR(); }},
        {"Serial::getRI", [&] { port.getRI(); }},
        {"Serial::getCD", [&] { port.getCD(); }},
    };
    for (const auto& [description, operation] : refused) {
        try {
            operation();
            ADD_FAILURE() << description << " did not throw";
        } catch (const serial::PortNotOpenedException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("PortNotOpenedException ") + description + " failed.");
        }
    }
    // Kept out of the table because only the exception type is checked, not the name in its text.
    EXPECT_THROW(port.waitReadable(), serial::PortNotOpenedException);

    try {
        port.open();
        ADD_FAILURE() << "open of an empty name did not throw";
    } catch (const std::invalid_argument& e) {
        // An empty name is reported as a bad argument and not as one of the serial exceptions, so
        // code catching only those will not see it.
        EXPECT_STREQ(e.what(), "Empty port is invalid.");
    }
    port.close();  // closing a closed port does nothing
    EXPECT_FALSE(port.isOpen());
}

TEST(SerialPort, MissingDeviceThrowsIoExceptionWithErrorNumberAndSource) {
    try {
        Serial port("/dev/corvane-no-such-tty", 9600);
        FAIL() << "constructing on a missing device did not throw";
    } catch (const serial::IOException& e) {
        EXPECT_EQ(e.getErrorNumber(), ENOENT);
        // The line number is left open: only the text before it and the final full stop are
        // compared, so edits that shift lines in the source do not break the test.
        EXPECT_THAT(e.what(), StartsWith(std::string("IO Exception (2): No such file or directory, file ") + kSource +
                                         ", line "));
        EXPECT_THAT(e.what(), testing::EndsWith("."));
    }

    // The second route to the same failure: setPort on a closed port only stores the name, so the
    // error must come from open().
    Serial port;
    port.setPort("/dev/corvane-no-such-tty");
    EXPECT_THROW(port.open(), serial::IOException);
    EXPECT_FALSE(port.isOpen());
}

TEST(SerialPort, ExceptionTexts) {
    // The class adds its name in front and " failed." behind, even after a text that already ends
    // in a full stop.
    EXPECT_STREQ(serial::SerialException("Serial port already open.").what(),
                 "SerialException Serial port already open. failed.");
    // There are two forms: a given text stands directly after "IO Exception", while an error
    // number appears in parentheses, followed by the system's description of it.
    EXPECT_STREQ(serial::IOException("a/b.cpp", 12, "Too many file handles open.").what(),
                 "IO Exception: Too many file handles open., file a/b.cpp, line 12.");
    const serial::IOException withNumber("a/b.cpp", 7, EIO);
    EXPECT_STREQ(withNumber.what(), "IO Exception (5): Input/output error, file a/b.cpp, line 7.");
    EXPECT_EQ(withNumber.getErrorNumber(), EIO);
    const serial::IOException copy = withNumber;  // thrown by value, so copyable
    // The copy must deliver the full text itself, as a handler may see a copy of the object that
    // was thrown.
    EXPECT_STREQ(copy.what(), withNumber.what());
}

TEST(SerialPort, OpenTwiceKeepsThePortOpenAndCloseReleasesTheDescriptor) {
    PtyPair pty;
    {
        Serial port(pty.path, 19200);
        ASSERT_TRUE(port.isOpen());
        // Counting descriptors on the path shows leaks that isOpen() cannot. The baseline is 1,
        // the slave that the fixture holds.
        EXPECT_EQ(serial_test::descriptorsOn(pty.path), 2);  // the test's slave and the port's
        try {
            port.open();
            ADD_FAILURE() << "second open did not throw";
        } catch (const serial::SerialException& e) {
            EXPECT_STREQ(e.what(), "SerialException Serial port already open. failed.");
        }
        // The refused second open must leave the first descriptor in use.
        EXPECT_TRUE(port.isOpen());
        port.close();
        EXPECT_FALSE(port.isOpen());
        EXPECT_EQ(serial_test::descriptorsOn(pty.path), 1);
        port.open();  // and again
        EXPECT_TRUE(port.isOpen());
    }
    EXPECT_EQ(serial_test::descriptorsOn(pty.path), 1);  // the destructor closed it
}

TEST(SerialPort, FailedConfigurationInsideOpenReleasesTheDescriptor) {
    PtyPair pty;
    // The empty name keeps the constructor from opening, so the invalid 4 data bits are stored and
    // fail only once open() configures the line.
    Serial port("", 9600, serial::Timeout(), static_cast<bytesize_t>(4));
    port.setPort(pty.path);
    // Repeating the attempt shows that a failed open can be retried and that no descriptor is left
    // behind each time.
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            port.open();
            FAIL() << "open with 4 data bits did not throw";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid char len");
        }
        EXPECT_FALSE(port.isOpen());
        EXPECT_EQ(serial_test::descriptorsOn(pty.path), 1) << "the port's descriptor leaked";
    }
    port.setBytesize(bytesize_t::eightbits);  // closed: only stored
    // Succeeds on the same object, so the failed attempts left nothing behind that blocks a later
    // open.
    port.open();
    EXPECT_TRUE(port.isOpen());
}

TEST(SerialPort, InvalidSettingOnAnOpenPortThrowsAndStaysStored) {
    PtyPair pty;
    Serial port(pty.path, 9600);
    // change applies an invalid value, text is the expected message, and repair restores a valid
    // value before the next case.
    struct Case {
        std::function<void()> change;
        const char* text;
        std::function<void()> repair;
    };
    const Case cases[] = {
        {[&] { port.setBytesize(static_cast<bytesize_t>(9)); }, "invalid char len",
         [&] { port.setBytesize(bytesize_t::eightbits); }},
        {[&] { port.setStopbits(static_cast<stopbits_t>(0)); }, "invalid stop bit",
         [&] { port.setStopbits(stopbits_t::one); }},
        {[&] { port.setParity(static_cast<parity_t>(5)); }, "invalid parity", [&] { port.setParity(parity_t::none); }},
    };
    for (const auto& c : cases) {
        try {
            c.change();
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        EXPECT_TRUE(port.isOpen());
        // The refused value stays stored: the next configuration fails the same way until it is changed.
        EXPECT_THROW(port.setBaudrate(19200), std::invalid_argument);
        // Without the repair the refused value would remain, and the next case could fail for the
        // previous setting instead of its own. The repairing setter reconfigures the open port
        // itself, so it must not throw.
        EXPECT_NO_THROW(c.repair());
    }
}

TEST(SerialPort, RawModeAndLineSettingsReachTheTerminal) {
    PtyPair pty;
    Serial port(pty.path, 9600);
    // Read through the fixture and not through the port's getters, so the checks see what the
    // terminal driver really holds.
    termios t = pty.settings();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (INLCR | IGNCR | ICRNL | IGNBRK | INPCK | ISTRIP | IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // With VMIN and VTIME both 0 a read returns at once with whatever is there. All waiting is
    // then up to the port's own time-outs and not the driver's.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    // A pseudo-terminal forces 8 data bits and drops PARENB; the other parity bits, the stop bits and the
    // flow control stay as set.
    struct Case {
        // Expected bits for each parity: odd is PARODD, mark is PARODD with CMSPAR, space is
        // CMSPAR alone, and even is neither.
        parity_t parity;
        tcflag_t parodd, cmspar;
    };
    // The order matters, as each row starts from the flags of the row before. Going from space or
    // mark to even fails if CMSPAR is only ever set and never cleared.
    const Case parities[] = {
        {parity_t::odd, PARODD, 0}, {parity_t::even, 0, 0}, {parity_t::mark, PARODD, CMSPAR},
        {parity_t::space, 0, CMSPAR}, {parity_t::even, 0, 0},  // from space back to even, not space
        {parity_t::mark, PARODD, CMSPAR}, {parity_t::even, 0, 0}, {parity_t::none, 0, 0},
    };
    for (const auto& c : parities) {
        port.setParity(c.parity);
        t = pty.settings();
        EXPECT_EQ(t.c_cflag & PARODD, c.parodd) << static_cast<int>(c.parity);
        // For "none" the CMSPAR bit is left unchecked; PARODD must still be clear.
        if (c.parity != parity_t::none) {
            EXPECT_EQ(t.c_cflag & CMSPAR, c.cmspar) << static_cast<int>(c.parity);
        }
        EXPECT_EQ(port.getParity(), c.parity);
    }

    // termios has a single flag for stop bits, so 1.5 and 2 both set CSTOPB. Only getStopbits()
    // can tell them apart, since it returns the stored setting.
    const std::pair<stopbits_t, tcflag_t> stops[] = {
        {stopbits_t::two, CSTOPB}, {stopbits_t::one, 0}, {stopbits_t::one_point_five, CSTOPB}};
    for (const auto& [stopbits, cstopb] : stops) {
        port.setStopbits(stopbits);
        EXPECT_EQ(pty.settings().c_cflag & CSTOPB, cstopb);
        EXPECT_EQ(port.getStopbits(), stopbits);
    }

    // Each step also checks that the previous mode is gone: hardware flow control must clear IXON
    // and IXOFF, and "none" must clear everything.
    port.setFlowcontrol(flowcontrol_t::software);
    t = pty.settings();
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    port.setFlowcontrol(flowcontrol_t::hardware);
    t = pty.settings();
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_cflag & CRTSCTS, static_cast<tcflag_t>(CRTSCTS));
    port.setFlowcontrol(flowcontrol_t::none);
    t = pty.settings();
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(port.getFlowcontrol(), flowcontrol_t::none);
}

TEST(SerialPort, SettingsOfAClosedPortTakeEffectAtOpen) {
    PtyPair pty;
    Serial port;
    port.setPort(pty.path);
    port.setBaudrate(115200);
    port.setStopbits(stopbits_t::two);
    port.setParity(parity_t::space);
    // Read before open(), this shows that the setters above touched only the object. It also
    // proves that CSTOPB, found set after open(), comes from the port.
    EXPECT_EQ(pty.settings().c_cflag & CSTOPB, 0u);  // nothing applied yet
    port.open();
    const termios t = pty.settings();
    // 115200 has a speed constant, so the standard cfgetospeed can be used for the comparison
    // here.
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_cflag & CSTOPB, static_cast<tcflag_t>(CSTOPB));
    EXPECT_EQ(t.c_cflag & CMSPAR, static_cast<tcflag_t>(CMSPAR));
    EXPECT_EQ(port.getPort(), pty.path);
}

TEST(SerialPort, StandardAndNonStandardBaudRates) {
    PtyPair pty;
    Serial port(pty.path, 9600);
    // Standard and custom rates are mixed so that the port has to switch in both directions, for
    // example 7200 to 9600 and on to 14400. Sorting the two kinds apart would lose that.
    const struct {
        uint32_t rate;
        speed_t constant;  // 0: no entry in the speed table
    } rates[] = {
        {7200, 0},         {9600, B9600},     {14400, 0},    {19200, B19200}, {56000, 0},
        {38400, B38400},   {128000, 0},       {57600, B57600}, {256000, 0},   {115200, B115200},
        {230400, B230400}, {4000000, B4000000}, {250000, 0},  {300, B300},
    };
    for (const auto& r : rates) {
        port.setBaudrate(r.rate);
        EXPECT_EQ(port.getBaudrate(), r.rate);
        // Asks the driver through the fixture's descriptor, which works for custom rates too;
        // getBaudrate() alone would only repeat the stored number.
        EXPECT_EQ(serial::detail::getOutputBaudrate(pty.slave), r.rate) << r.rate;
        if (r.constant != 0) {
            // A table rate after a custom one leaves the custom-speed mode.
            const termios t = pty.settings();
            EXPECT_EQ(cfgetospeed(&t), r.constant) << r.rate;
        }
    }
}

TEST(SerialPort, NonStandardRateAtOpen) {
    PtyPair pty;
    // Here the custom rate is applied while the port opens and not by a later setBaudrate.
    Serial port(pty.path, 56000);
    EXPECT_EQ(serial::detail::getOutputBaudrate(pty.slave), 56000u);
}

TEST(SerialPort, ByteTimeFollowsTheLineSettings) {
    PtyPair pty;
    struct Case {
        unsigned long baud;
        bytesize_t bytesize;
        parity_t parity;
        stopbits_t stopbits;
        uint32_t byteTimeNs;
    };
    // The time of one bit is cut to whole nanoseconds before it is multiplied: at 9600 baud
    // 1000000000 / 9600 gives 104166, times 10 bits (start, 8 data, stop) is 1041660, not 1041666.
    // Parity or a second stop bit makes it 11 bits, 1145826; 1.5 stop bits make it 10.5, 1093743.
    // A baud rate of 0 must give 0 and not divide by zero.
    const Case cases[] = {
        {9600, bytesize_t::eightbits, parity_t::none, stopbits_t::one, 1041660},
        {9600, bytesize_t::eightbits, parity_t::even, stopbits_t::one, 1145826},
        {9600, bytesize_t::eightbits, parity_t::none, stopbits_t::one_point_five, 1093743},
        {9600, bytesize_t::eightbits, parity_t::none, stopbits_t::two, 1145826},
        {19200, bytesize_t::sevenbits, parity_t::odd, stopbits_t::one, 52083 * 10},
        {115200, bytesize_t::eightbits, parity_t::mark, stopbits_t::one, 8680 * 11},
        {7200, bytesize_t::eightbits, parity_t::none, stopbits_t::two, 138888 * 11},
        {0, bytesize_t::eightbits, parity_t::none, stopbits_t::one, 0},
    };
    for (const auto& c : cases) {
        // The implementation class is built directly because the byte time is read from it; a new
        // object for each case keeps the settings independent.
        Serial::SerialImpl impl(pty.path, c.baud, c.bytesize, c.parity, c.stopbits, flowcontrol_t::none);
        EXPECT_EQ(impl.getByteTimeNs(), c.byteTimeNs) << c.baud;
    }
}

TEST(SerialPort, ModemLineRequestsThatTheDriverRefusesThrowTheirTexts) {
    PtyPair pty;
    Serial port(pty.path, 9600);
    // A pseudo-terminal has no modem lines.
    const std::vector<std::pair<const char*, std::function<void()>>> refused = {
        {"setRTS failed on a call to ioctl(TIOCMBIS): ", [&] { port.setRTS(true); }},
        {"setRTS failed on a call to ioctl(TIOCMBIC): ", [&] { port.setRTS(false); }},
        {"setDTR failed on a call to ioctl(TIOCMBIS): ", [&] { port.setDTR(true); }},
        {"setDTR failed on a call to ioctl(TIOCMBIC): ", [&] { port.setDTR(false); }},
        {"getCTS failed on a call to ioctl(TIOCMGET): ", [&] { port.getCTS(); }},
        {"getDSR failed on a call to ioctl(TIOCMGET): ", [&] { port.getDSR(); }},
        {"getRI failed on a call to ioctl(TIOCMGET): ", [&] { port.getRI(); }},
        {"getCD failed on a call to ioctl(TIOCMGET): ", [&] { port.getCD(); }},
        {"waitForChange failed on a call to ioctl(TIOCMIWAIT): ", [&] { port.waitForChange(); }},
    };
    // Setting and clearing a line use different requests, TIOCMBIS and TIOCMBIC, so RTS and DTR
    // appear in the table once for each.
    for (const auto& [text, operation] : refused) {
        try {
            operation();
            ADD_FAILURE() << text << "did not throw";
        } catch (const serial::SerialException& e) {
            // The error number and its description are inserted from ENOTTY at run time, so the
            // expected text does not depend on the platform's number or wording.
            EXPECT_EQ(std::string(e.what()),
                      std::string("SerialException ") + text + std::to_string(ENOTTY) + " " + std::strerror(ENOTTY) +
                          " failed.");
        }
    }
    // Break does not go through the modem line requests, so the pseudo-terminal accepts it.
    EXPECT_NO_THROW(port.setBreak(true));
    EXPECT_NO_THROW(port.setBreak(false));
    EXPECT_NO_THROW(port.sendBreak(0));
}

TEST(SerialPort, FailedCloseStillCountsAsClosed) {
    PtyPair pty;
    Serial port(pty.path, 9600);
    // Two descriptors of this process are on the path, the fixture's slave and the port's own; it
    // is the port's that has to vanish.
    const int fd = serial_test::descriptorOn(pty.path, pty.slave);
    ASSERT_GE(fd, 0);
    ::close(fd);  // the descriptor vanishes behind the port's back
    try {
        port.close();
        FAIL() << "close of a vanished descriptor did not throw";
    } catch (const serial::IOException& e) {
        // EBADF shows that close() did try the stored number and reported the failure instead of
        // hiding it.
        EXPECT_EQ(e.getErrorNumber(), EBADF);
    }
    // The descriptor number is never closed a second time: it may belong to someone else by now.
    EXPECT_FALSE(port.isOpen());
    // Throws nothing because the port already counts as closed; another attempt on the same number
    // would fail with EBADF again.
    EXPECT_NO_THROW(port.close());
}

TEST(SerialPort, SetPortReopensAnOpenPortUnderTheNewName) {
    PtyPair first;
    PtyPair second;
    // The second terminal is driven with the settings given here for the first, so the write below
    // and the rate check show that time-outs and baud rate survive the change of name.
    Serial port(first.path, 19200, serial::Timeout{0, 1000, 0, 1000, 0});
    port.setPort(second.path);
    EXPECT_TRUE(port.isOpen());
    EXPECT_EQ(port.getPort(), second.path);
    // Only the fixture's slave is left on the old terminal, while the new one has the port's
    // descriptor as well.
    EXPECT_EQ(serial_test::descriptorsOn(first.path), 1);
    EXPECT_EQ(serial_test::descriptorsOn(second.path), 2);
    EXPECT_EQ(port.write(std::string("hi")), 2u);
    EXPECT_EQ(second.receive(2), "hi");
    EXPECT_EQ(serial::detail::getOutputBaudrate(second.slave), 19200u);

    // A reopen that fails leaves the port closed.
    EXPECT_THROW(port.setPort("/dev/corvane-no-such-tty"), serial::IOException);
    EXPECT_FALSE(port.isOpen());
    // The old descriptor is released even though the new name cannot be opened. There is no
    // falling back to the previous port, so a caller must open again after such a failure.
    EXPECT_EQ(serial_test::descriptorsOn(second.path), 1);

    // On a closed port the name is only stored.
    port.setPort(first.path);
    EXPECT_FALSE(port.isOpen());
    port.open();
    EXPECT_TRUE(port.isOpen());
}

TEST(SerialPort, MillisecondConversionsAndDeadlines) {
    // The nanosecond part must stay below one second, so whole seconds are split off: 1500 ms
    // becomes 1 s and 500000000 ns. The largest input, 4294967295 ms, becomes 4294967 s and
    // 295000000 ns.
    const struct {
        uint32_t ms;
        time_t sec;
        long nsec;
    } cases[] = {{0, 0, 0}, {1, 0, 1000000}, {999, 0, 999000000}, {1000, 1, 0}, {1500, 1, 500000000},
                 {4294967295u, 4294967, 295000000}};
    for (const auto& c : cases) {
        const timespec ts = serial::timespec_from_ms(c.ms);
        EXPECT_EQ(ts.tv_sec, c.sec) << c.ms;
        EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ms;
    }
    // A timer of 0 ms has expired from the start, and remaining() may already be negative.
    EXPECT_LE(serial::MillisecondTimer(0).remaining(), 0);
    serial::MillisecondTimer second(1000);
    // Only the upper bound is checked, since an unknown amount of time may pass between the two
    // lines.
    EXPECT_LE(second.remaining(), 1000);
    serial::MillisecondTimer far(4294967295u);  // nanoseconds carried into whole seconds
    // Allows 60 s of delay on a slow machine. The bound lies above 2147483647, so this also fails
    // if the remaining time is cut to a signed 32-bit value.
    EXPECT_GT(far.remaining(), 4294967295LL - 60000);
    EXPECT_LE(far.remaining(), 4294967295LL);
}
