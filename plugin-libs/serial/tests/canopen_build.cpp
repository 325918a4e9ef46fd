// The CANopen plug-in's build of the serial-port library: its exception texts name its own sources, and
// its low-latency open works on a terminal whose driver knows no such setting.

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugin-libs/serial/serial.hpp"
#include "plugin-libs/serial/tests/pty_pair.hpp"

TEST(CanopenSerialBuild, ExceptionsNameTheCanopenSources) {
    try {
        serial::Serial port("/dev/corvane-no-such-tty", 115200);
        FAIL() << "no exception";
    } catch (const serial::IOException& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr(", file canopen/src/serial_lib/serial/impl/unix.cpp, line "));
    }
}

TEST(CanopenSerialBuild, LowLatencyOpenOnAPseudoTerminal) {
    serial_test::PtyPair pty;
    serial::Serial port(pty.path, 115200, serial::Timeout{serial::Timeout::NO_LIMIT, 2000, 0, 1000, 0});
    ASSERT_TRUE(port.isOpen());
    EXPECT_EQ(port.write(std::string("T0\r")), 3u);
    EXPECT_EQ(pty.receive(3), "T0\r");
    pty.send("z\r");
    EXPECT_EQ(port.readline(10, "\r"), "z\r");
    port.close();
    EXPECT_EQ(serial_test::descriptorsOn(pty.path), 1);
}
