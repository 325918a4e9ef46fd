#pragma once

// Line speeds outside the terminal speed table, set through the kernel's termios2 interface (BOTHER).
// Kept apart from unix.cpp because the kernel's termios headers clash with the C library's <termios.h>.

#include <cstdint>

namespace serial::detail {

// Sets the input and output speed of the terminal on fd to baudrate bits per second, whatever the rate.
// Returns 0, or the errno of the failed request.
int setArbitraryBaudrate(int fd, uint32_t baudrate);

// The output speed that the terminal on fd reports in bits per second, or 0 with errno set on failure.
uint32_t getOutputBaudrate(int fd);

}  // namespace serial::detail
