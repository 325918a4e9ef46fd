/*
 * Reads and sets terminal speeds as plain numbers through the kernel's termios2 requests, leaving
 * the other attributes as they stand.
 */
#include "plugin-libs/serial/impl/termios2.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace serial::detail {

int setArbitraryBaudrate(int fd, uint32_t baudrate) {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) == -1) return errno;
    // BOTHER in both speed fields makes the kernel take the rates from c_ispeed and c_ospeed.
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = baudrate;
    tio.c_ospeed = baudrate;
    if (::ioctl(fd, TCSETS2, &tio) == -1) return errno;
    return 0;
}

uint32_t getOutputBaudrate(int fd) {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) == -1) return 0;
    return tio.c_ospeed;
}

}  // namespace serial::detail
