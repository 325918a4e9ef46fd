/*
 * Drives a serial port through the terminal interface: it opens the device, puts it into raw mode
 * with the chosen line format and moves bytes against a deadline. The line settings live in
 * members; their setters store the value and, on an open port, run reconfigurePort(), which
 * rebuilds the terminal attributes and derives byteTimeNs, the time of one character. The
 * descriptor does not block, so read() and write() wait through ppoll, measure with a
 * MillisecondTimer and return a short count when time runs out. They do not take the read and
 * write mutexes themselves: callers do that through the lock methods.
 */
#include "plugin-libs/serial/impl/unix.hpp"

#include <fcntl.h>
#if defined(CORVANE_SERIAL_LOW_LATENCY)
#include <linux/serial.h>
#endif
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

#include "plugin-libs/serial/impl/termios2.hpp"

// __FILE__ is <module>/src/serial_lib/serial/<file> (the build maps the source folder to it).
#define THROW_IO(arg) throw ::serial::IOException(__FILE__, __LINE__, (arg))

namespace serial {

namespace {

constexpr int64_t NSEC_PER_SEC = 1000000000;

// The terminal speed constant of a rate, or 0 when the speed table has none.
speed_t standardSpeed(unsigned long baudrate) {
    switch (baudrate) {
        case 0: return B0;
        case 50: return B50;
        case 75: return B75;
        case 110: return B110;
        case 134: return B134;
        case 150: return B150;
        case 200: return B200;
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 1800: return B1800;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 500000: return B500000;
        case 576000: return B576000;
        case 921600: return B921600;
        case 1000000: return B1000000;
        case 1152000: return B1152000;
        case 1500000: return B1500000;
        case 2000000: return B2000000;
        case 2500000: return B2500000;
        case 3000000: return B3000000;
        case 3500000: return B3500000;
        case 4000000: return B4000000;
        // The mark for "not in the table" is all ones and cannot be 0, since B0 is the entry of
        // rate 0. reconfigurePort() compares with this value to choose the termios2 way.
        default: return static_cast<speed_t>(-1);
    }
}

// "<operation> failed on a call to ioctl(<request>): <errno> <strerror>"
std::string requestFailure(const char* operation, const char* request, int errnum) {
    return std::string(operation) + " failed on a call to ioctl(" + request + "): " + std::to_string(errnum) +
           " " + std::strerror(errnum);
}

// Sleeps for that long (a signal may cut the sleep short).
void sleepNs(uint64_t total) {
    // ppoll without descriptors serves as a sleep with nanosecond resolution.
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(total / NSEC_PER_SEC);
    ts.tv_nsec = static_cast<long>(total % NSEC_PER_SEC);
    ::ppoll(nullptr, 0, &ts, nullptr);
}

// Waits for one event on fd; the result of ppoll (negative with errno set on failure).
int waitFor(int fd, short events, uint32_t timeoutMs) {
    // No signal mask is given, so a signal can end the wait early with EINTR; waitReadable() and
    // write() both handle that case. A time-out of 0 only looks at the current state.
    pollfd p{};
    p.fd = fd;
    p.events = events;
    timespec ts = timespec_from_ms(timeoutMs);
    return ::ppoll(&p, 1, &ts, nullptr);
}

}  // namespace

// ---- exceptions --------------------------------------------------------------------------------------

SerialException::SerialException(const char* description)
    : message(std::string("SerialException ") + description + " failed.") {}

PortNotOpenedException::PortNotOpenedException(const char* description)
    : message(std::string("PortNotOpenedException ") + description + " failed.") {}

// THROW_IO picks the constructor by its argument: an error number comes here and is spelled out by
// strerror, a text goes to the other one.
IOException::IOException(std::string file_, int line_, int errnum_)
    : file(std::move(file_)), line(line_), errnum(errnum_) {
    // Built from the member, because the parameter file_ has been moved from by now.
    message = "IO Exception (" + std::to_string(errnum) + "): " + std::strerror(errnum) + ", file " + file +
              ", line " + std::to_string(line) + ".";
}

// For failures told by a text alone; errnum 0 marks that no error number belongs to it.
IOException::IOException(std::string file_, int line_, const char* description)
    : file(std::move(file_)), line(line_), errnum(0) {
    message = std::string("IO Exception: ") + description + ", file " + file + ", line " + std::to_string(line) + ".";
}

// ---- timing ------------------------------------------------------------------------------------------

timespec MillisecondTimer::timespec_now() {
    // The monotonic clock keeps deadlines right when the system's date and time are changed.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

MillisecondTimer::MillisecondTimer(uint32_t millis) {
    const timespec now = timespec_now();
    // Example: 2500 ms started at 10 s and 700000000 ns give 3200000000 ns, which the carry below
    // turns into an expiry at 13 s and 200000000 ns. The sum needs 64 bits.
    int64_t nsec = now.tv_nsec + static_cast<int64_t>(static_cast<double>(millis) * 1e6);
    int64_t sec = now.tv_sec;
    if (nsec >= NSEC_PER_SEC) {
        sec += nsec / NSEC_PER_SEC;
        nsec %= NSEC_PER_SEC;
    }
    expirySec = sec;
    expiryNsec = nsec;
}

int64_t MillisecondTimer::remaining() {
    const timespec now = timespec_now();
    // The nanosecond part may be negative and then reduces the seconds: with expiry at 13 s
    // 200000000 ns and now at 12 s 900000000 ns, 1000 - 700 leaves 300 ms. After expiry the result
    // turns negative, and less than a whole millisecond left counts as 0.
    const double millis = static_cast<double>(static_cast<int64_t>((expirySec - now.tv_sec) * 1000)) +
                          static_cast<double>(expiryNsec - now.tv_nsec) / 1e6;
    return static_cast<int64_t>(millis);
}

timespec timespec_from_ms(uint32_t millis) {
    timespec ts{};
    ts.tv_sec = millis / 1000;
    // Only the part below a full second goes here, as ppoll refuses a nanosecond field of a second
    // or more: 2500 ms become 2 s and 500000000 ns.
    ts.tv_nsec = static_cast<long>(millis - ts.tv_sec * 1000) * 1000000L;
    return ts;
}

// ---- life cycle --------------------------------------------------------------------------------------

Serial::SerialImpl::SerialImpl(const std::string& port_, unsigned long baudrate_, bytesize_t bytesize_,
                               parity_t parity_, stopbits_t stopbits_, flowcontrol_t flowcontrol_)
    : port(port_),
      fd(-1),
      isOpen_(false),
      xonxoff(false),
      rtscts(false),
      timeout(),
      baudrate(baudrate_),
      byteTimeNs(0),
      parity(parity_),
      bytesize(bytesize_),
      stopbits(stopbits_),
      flowcontrol(flowcontrol_) {
    // Default mutexes, one for each direction, so that a reader and a writer need not wait for
    // each other.
    pthread_mutex_init(&readMutex, nullptr);
    pthread_mutex_init(&writeMutex, nullptr);
    // An empty name leaves the object closed, to be opened later through setPort() and open().
    if (!port.empty()) {
        try {
            open();
        } catch (...) {
            // The destructor does not run for an object whose constructor throws, so the mutexes
            // are released here.
            pthread_mutex_destroy(&writeMutex);
            pthread_mutex_destroy(&readMutex);
            throw;
        }
    }
}

Serial::SerialImpl::~SerialImpl() {
    // close() may throw, and an exception leaving a destructor would end the process.
    try {
        close();
    } catch (...) {
        // Destruction always completes.
    }
    pthread_mutex_destroy(&writeMutex);
    pthread_mutex_destroy(&readMutex);
}

void Serial::SerialImpl::open() {
    // Only an open interrupted by a signal goes round again; every other outcome leaves the loop.
    for (;;) {
        if (port.empty()) throw std::invalid_argument("Empty port is invalid.");
        if (isOpen_) throw SerialException("Serial port already open.");

        // O_NOCTTY keeps the device from becoming the controlling terminal of the process.
        // O_NONBLOCK lets the call return without waiting for a carrier and keeps later transfers
        // from blocking.
        fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd != -1) break;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == ENFILE || err == EMFILE) THROW_IO("Too many file handles open.");
        THROW_IO(err);
    }

    try {
        reconfigurePort();
    } catch (...) {
        // A port that cannot be configured does not count as open: give its descriptor back.
        ::close(fd);
        // waitReadable() tests fd and not isOpen_, so the old number must not stay behind.
        fd = -1;
        throw;
    }
#if defined(CORVANE_SERIAL_LOW_LATENCY)
    // The CANopen plug-in's build asks the driver to hand over received bytes at once; drivers that
    // know no such setting are used as they are.
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    serial_struct settings{};
    if (::ioctl(fd, TIOCGSERIAL, &settings) == 0) {
        // The settings were read first, so that this one flag is added and the others are written
        // back as they were.
        settings.flags |= ASYNC_LOW_LATENCY;
        ::ioctl(fd, TIOCSSERIAL, &settings);
    }
#endif
    // Set last: a failure on the way leaves the port closed, and open() can be tried again.
    isOpen_ = true;
}

void Serial::SerialImpl::close() {
    // Closing a closed port does nothing, so the destructor may call this in any state.
    if (!isOpen_) return;
    const int result = ::close(fd);
    // The descriptor is released even when close reports an error (a second close could hit a descriptor
    // that another part of the process has received since), so the port counts as closed either way.
    fd = -1;
    isOpen_ = false;
    if (result != 0) THROW_IO(errno);
}

bool Serial::SerialImpl::isOpen() const { return isOpen_; }

// Brings the terminal in line with the members. It starts from the current attributes and changes
// a local copy, so an invalid byte size, stop bit or parity value throws before the terminal is
// touched. open() calls it before isOpen_ is set, which is why it relies on fd alone.
void Serial::SerialImpl::reconfigurePort() {
    termios options{};
    if (::tcgetattr(fd, &options) == -1) THROW_IO("::tcgetattr");

    // Raw mode.
    options.c_cflag |= (CLOCAL | CREAD);
    // Without ICANON bytes are handed over as they come instead of line by line, and without ISIG
    // a byte such as 0x03 is data and raises no signal.
    options.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
    options.c_oflag &= ~(OPOST);
    // Left on, the translations would alter binary data: ICRNL, for one, turns a received 0x0D
    // into 0x0A.
    options.c_iflag &= ~(INLCR | IGNCR | ICRNL | IGNBRK | IUCLC | PARMRK);

    // Baud rate: from the speed table, or set through termios2 once the other attributes are in place.
    const speed_t speed = standardSpeed(baudrate);
    // A rate such as 250000 is not in the table and waits until tcsetattr() is done, which would
    // otherwise write the old speed over it.
    const bool arbitrary = speed == static_cast<speed_t>(-1);
    if (!arbitrary) {
        ::cfsetispeed(&options, speed);
        ::cfsetospeed(&options, speed);
    }

    // The character size is a field of several bits, so the old value must go before the new one
    // is merged in.
    options.c_cflag &= ~CSIZE;
    switch (bytesize) {
        case bytesize_t::eightbits: options.c_cflag |= CS8; break;
        case bytesize_t::sevenbits: options.c_cflag |= CS7; break;
        case bytesize_t::sixbits: options.c_cflag |= CS6; break;
        case bytesize_t::fivebits: options.c_cflag |= CS5; break;
        default: throw std::invalid_argument("invalid char len");
    }

    switch (stopbits) {
        case stopbits_t::one: options.c_cflag &= ~CSTOPB; break;
        case stopbits_t::one_point_five:  // sent as two
        case stopbits_t::two: options.c_cflag |= CSTOPB; break;
        default: throw std::invalid_argument("invalid stop bit");
    }

    // Received characters are not tested for parity.
    options.c_iflag &= ~(INPCK | ISTRIP);
    // CMSPAR makes the parity bit a constant: 1 with PARODD (mark), 0 without it (space). Odd and
    // even clear it because the attributes read above may still carry it from an earlier setting.
    switch (parity) {
        case parity_t::none: options.c_cflag &= ~(PARENB | PARODD); break;
        case parity_t::odd:
            options.c_cflag |= (PARENB | PARODD);
            options.c_cflag &= ~CMSPAR;
            break;
        case parity_t::even:
            options.c_cflag |= PARENB;
            options.c_cflag &= ~(PARODD | CMSPAR);
            break;
        case parity_t::mark: options.c_cflag |= (PARENB | PARODD | CMSPAR); break;
        case parity_t::space:
            options.c_cflag |= (PARENB | CMSPAR);
            options.c_cflag &= ~PARODD;
            break;
        default: throw std::invalid_argument("invalid parity");
    }

    switch (flowcontrol) {
        case flowcontrol_t::none: xonxoff = false; rtscts = false; break;
        case flowcontrol_t::software: xonxoff = true; rtscts = false; break;
        case flowcontrol_t::hardware: xonxoff = false; rtscts = true; break;
        // An unknown value keeps the flow control chosen last.
        default: break;
    }
    if (xonxoff) {
        options.c_iflag |= (IXON | IXOFF);
    } else {
        // IXANY goes as well, so that with software flow control off the start and stop characters
        // pass as plain data.
        options.c_iflag &= ~(IXON | IXOFF | IXANY);
    }
    if (rtscts) {
        options.c_cflag |= CRTSCTS;
    } else {
        options.c_cflag &= ~CRTSCTS;
    }

    // Reads return at once with what is there; all waiting is done by ppoll.
    options.c_cc[VMIN] = 0;
    options.c_cc[VTIME] = 0;

    ::tcsetattr(fd, TCSANOW, &options);

    if (arbitrary) {
        if (const int err = detail::setArbitraryBaudrate(fd, static_cast<uint32_t>(baudrate)); err != 0) {
            THROW_IO(err);
        }
    }

    // Line time of one character: start bit, data bits, parity bit, stop bits.
    if (baudrate == 0) {
        byteTimeNs = 0;
    } else {
        // At 9600 baud a bit takes 104166 ns; with 8 data bits, no parity and one stop bit a
        // character has 10 bits, which makes 1041660 ns. The sum relies on the values of the byte
        // size and stop bit enumerations being the bit counts themselves, with one and a half as
        // the exception.
        const uint32_t bitTimeNs = static_cast<uint32_t>(1000000000UL / baudrate);
        const double bits = 1.0 + static_cast<int>(bytesize) + (parity == parity_t::none ? 0.0 : 1.0) +
                            (stopbits == stopbits_t::one_point_five ? 1.5 : static_cast<double>(static_cast<int>(stopbits)));
        byteTimeNs = static_cast<uint32_t>(bitTimeNs * bits);
    }
}

// ---- waiting -----------------------------------------------------------------------------------------

size_t Serial::SerialImpl::available() {
    // A closed port has nothing to offer: the answer is 0 here, where read() throws.
    if (!isOpen_) return 0;
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) == -1) THROW_IO(errno);
    return static_cast<size_t>(count);
}

bool Serial::SerialImpl::waitReadable(uint32_t timeoutMs) {
    if (fd < 0) throw PortNotOpenedException("Serial::waitReadable");
    const int r = waitFor(fd, POLLIN, timeoutMs);
    if (r < 0) {
        // A signal looks like a time-out to the caller. read() copes with both in the same way: it
        // goes round its loop and checks the deadline.
        if (errno == EINTR) return false;
        THROW_IO(errno);
    }
    return r != 0;
}

// The product is formed in 64 bits: 5000 characters of 1041660 ns each make 5208300000 ns, more
// than 32 bits hold.
void Serial::SerialImpl::waitByteTimes(size_t count) { sleepNs(static_cast<uint64_t>(count) * byteTimeNs); }

// ---- reading and writing -----------------------------------------------------------------------------

size_t Serial::SerialImpl::read(uint8_t* buffer, size_t size) {
    if (!isOpen_) throw PortNotOpenedException("Serial::read");
    size_t bytesRead = 0;

    // The time covers the whole call: a constant of 50 ms and 10 ms per byte give 20 bytes 250 ms.
    // When it runs out, the bytes read so far are returned without an exception.
    const uint32_t totalMs = timeout.readConstantMs + timeout.readPerByteMs * static_cast<uint32_t>(size);
    MillisecondTimer deadline(totalMs);

    // Take what the driver already holds without waiting.
    {
        const ssize_t n = ::read(fd, buffer, size);
        // Neither an empty driver buffer nor an error counts here; the loop below waits and tries
        // again while there is time. With a total time of 0 this first read is the only one.
        if (n > 0) bytesRead = static_cast<size_t>(n);
    }

    while (bytesRead < size) {
        const int64_t remaining = deadline.remaining();
        if (remaining <= 0) break;
        // An inter-byte limit of 0 would make every wait a poll that returns at once; waiting for the rest
        // of the total time ends at the same moment (data or deadline) without spinning.
        const uint32_t left = static_cast<uint32_t>(std::min<int64_t>(remaining, 0xFFFFFFFF));
        // With 100 ms left and an inter-byte limit of 20 ms, the wait lasts 20 ms at most.
        const uint32_t waitMs = timeout.interByteMs == 0 ? left : std::min(left, timeout.interByteMs);
        // A wait that runs out only ends this slice: the total deadline ends the read.
        if (!waitReadable(waitMs)) continue;

        // With no limit between bytes, sleep through the rest of a frame in transit so that one further
        // call fetches it, but never past the read's total time: a long frame at a low rate (thousands of
        // bytes take seconds) comes in pieces, one per read, and the caller is back between them.
        if (size > 1 && timeout.interByteMs == Timeout::NO_LIMIT) {
            // ready counts bytes still in the driver, bytesRead those already in the buffer. Of
            // 100 wanted bytes with 10 read and 20 ready, 70 are outstanding: at 1041660 ns each
            // that is about 73 ms, cut to 30 ms if the deadline is that near.
            const size_t ready = available();
            if (ready + bytesRead < size) {
                const uint64_t rest = static_cast<uint64_t>(size - (ready + bytesRead)) * byteTimeNs;
                const uint64_t untilDeadline = static_cast<uint64_t>(std::max<int64_t>(deadline.remaining(), 0)) * 1000000u;
                sleepNs(std::min(rest, untilDeadline));
            }
        }

        const ssize_t n = ::read(fd, buffer + bytesRead, size - bytesRead);
        // The wait has just reported the port readable, so an empty answer is no ordinary lack of
        // data. Going on would spin, as a device that has hung up is reported as readable at once
        // each time.
        if (n < 1) {
            throw SerialException("device reports readiness to read but returned no data (device disconnected?)");
        }
        bytesRead += static_cast<size_t>(n);
    }
    return bytesRead;
}

size_t Serial::SerialImpl::write(const uint8_t* data, size_t length) {
    if (!isOpen_) throw PortNotOpenedException("Serial::write");

    const uint32_t totalMs = timeout.writeConstantMs + timeout.writePerByteMs * static_cast<uint32_t>(length);
    MillisecondTimer deadline(totalMs);
    // Nothing to send succeeds without a wait, though a closed port has already been refused
    // above.
    if (length == 0) return 0;

    size_t written = 0;
    // The first wait is made even with no time left, so that a time-out of 0 still writes what fits.
    int64_t remaining = std::max<int64_t>(deadline.remaining(), 0);
    for (;;) {
        const int r = waitFor(fd, POLLOUT, static_cast<uint32_t>(std::min<int64_t>(remaining, 0xFFFFFFFF)));
        if (r < 0) {
            // A signal is no failure: the loop goes on with whatever time is left.
            if (errno != EINTR) THROW_IO(errno);
        } else if (r == 0) {
            // The time ran out before the driver had room. The caller learns from the count how
            // much was taken and has to compare it with length.
            return written;
        } else {
            // The driver may take only a part: if it accepts 60 of 100 bytes, the next round
            // offers the remaining 40.
            const ssize_t n = ::write(fd, data + written, length - written);
            if (n < 1) {
                throw SerialException(
                    "device reports readiness to write but returned no data (device disconnected?)");
            }
            written += static_cast<size_t>(n);
            if (written == length) return length;
        }
        // Measured anew from the same deadline, so a driver that takes the data in small pieces
        // cannot stretch the call beyond its total time by much.
        remaining = deadline.remaining();
        if (remaining <= 0) return written;
    }
}

// ---- buffers and lines -------------------------------------------------------------------------------

void Serial::SerialImpl::flush() {
    // The tcdrain below waits until the written data has gone out, whereas flushInput() and
    // flushOutput() throw queued bytes away.
    if (!isOpen_) throw PortNotOpenedException("Serial::flush");
    ::tcdrain(fd);
}

void Serial::SerialImpl::flushInput() {
    if (!isOpen_) throw PortNotOpenedException("Serial::flushInput");
    ::tcflush(fd, TCIFLUSH);
}

void Serial::SerialImpl::flushOutput() {
    if (!isOpen_) throw PortNotOpenedException("Serial::flushOutput");
    ::tcflush(fd, TCOFLUSH);
}

void Serial::SerialImpl::sendBreak(int duration) {
    if (!isOpen_) throw PortNotOpenedException("Serial::sendBreak");
    ::tcsendbreak(fd, duration / 4);
}

void Serial::SerialImpl::setBreak(bool level) {
    if (!isOpen_) throw PortNotOpenedException("Serial::setBreak");
    // The break lasts until a call with false ends it.
    if (::ioctl(fd, level ? TIOCSBRK : TIOCCBRK) == -1) {
        // Saved first, because building the message may change errno.
        const int err = errno;
        throw SerialException(requestFailure("setBreak", level ? "TIOCSBRK" : "TIOCCBRK", err).c_str());
    }
}

void Serial::SerialImpl::setRTS(bool level) {
    if (!isOpen_) throw PortNotOpenedException("Serial::setRTS");
    int bits = TIOCM_RTS;
    // These requests set or clear only the lines named in bits, so DTR keeps its level here, as
    // RTS does in setDTR().
    if (::ioctl(fd, level ? TIOCMBIS : TIOCMBIC, &bits) == -1) {
        const int err = errno;
        throw SerialException(requestFailure("setRTS", level ? "TIOCMBIS" : "TIOCMBIC", err).c_str());
    }
}

void Serial::SerialImpl::setDTR(bool level) {
    if (!isOpen_) throw PortNotOpenedException("Serial::setDTR");
    int bits = TIOCM_DTR;
    if (::ioctl(fd, level ? TIOCMBIS : TIOCMBIC, &bits) == -1) {
        const int err = errno;
        throw SerialException(requestFailure("setDTR", level ? "TIOCMBIS" : "TIOCMBIC", err).c_str());
    }
}

// Blocks with no time limit until CTS, carrier, ring or DSR changes, and does not tell which. A
// signal that interrupts the wait also ends in the exception.
bool Serial::SerialImpl::waitForChange() {
    const unsigned long mask = TIOCM_CTS | TIOCM_CAR | TIOCM_RNG | TIOCM_DSR;
    // This request takes the mask itself and not a pointer to it.
    if (::ioctl(fd, TIOCMIWAIT, mask) == -1) {
        const int err = errno;
        throw SerialException(requestFailure("waitForChange", "TIOCMIWAIT", err).c_str());
    }
    return true;
}

// One request fetches the state of all modem lines, and bit picks the wanted one; operation only
// names the caller in the error text. The getters check that the port is open before they come
// here.
bool Serial::SerialImpl::modemLine(int bit, const char* operation) {
    int status = 0;
    if (::ioctl(fd, TIOCMGET, &status) == -1) {
        const int err = errno;
        throw SerialException(requestFailure(operation, "TIOCMGET", err).c_str());
    }
    return (status & bit) != 0;
}

bool Serial::SerialImpl::getCTS() {
    if (!isOpen_) throw PortNotOpenedException("Serial::getCTS");
    return modemLine(TIOCM_CTS, "getCTS");
}

bool Serial::SerialImpl::getDSR() {
    if (!isOpen_) throw PortNotOpenedException("Serial::getDSR");
    return modemLine(TIOCM_DSR, "getDSR");
}

bool Serial::SerialImpl::getRI() {
    if (!isOpen_) throw PortNotOpenedException("Serial::getRI");
    return modemLine(TIOCM_RNG, "getRI");
}

bool Serial::SerialImpl::getCD() {
    if (!isOpen_) throw PortNotOpenedException("Serial::getCD");
    return modemLine(TIOCM_CAR, "getCD");
}

// ---- settings ----------------------------------------------------------------------------------------

void Serial::SerialImpl::setPort(const std::string& port_) { port = port_; }
std::string Serial::SerialImpl::getPort() const { return port; }

// Needs no reconfiguration: the times are kept outside the terminal's attributes, and read() and
// write() compute their deadline from them at the start of each call.
void Serial::SerialImpl::setTimeout(Timeout& timeout_) { timeout = timeout_; }
Timeout Serial::SerialImpl::getTimeout() const { return timeout; }

void Serial::SerialImpl::setBaudrate(unsigned long baudrate_) {
    // Stored first, since reconfigurePort() reads the member. On a closed port the value takes
    // effect at the next open(); the other line setters below work the same way.
    baudrate = baudrate_;
    if (isOpen_) reconfigurePort();
}
unsigned long Serial::SerialImpl::getBaudrate() const { return baudrate; }

void Serial::SerialImpl::setBytesize(bytesize_t bytesize_) {
    bytesize = bytesize_;
    if (isOpen_) reconfigurePort();
}
bytesize_t Serial::SerialImpl::getBytesize() const { return bytesize; }

void Serial::SerialImpl::setParity(parity_t parity_) {
    parity = parity_;
    if (isOpen_) reconfigurePort();
}
parity_t Serial::SerialImpl::getParity() const { return parity; }

void Serial::SerialImpl::setStopbits(stopbits_t stopbits_) {
    stopbits = stopbits_;
    if (isOpen_) reconfigurePort();
}
stopbits_t Serial::SerialImpl::getStopbits() const { return stopbits; }

void Serial::SerialImpl::setFlowcontrol(flowcontrol_t flowcontrol_) {
    flowcontrol = flowcontrol_;
    if (isOpen_) reconfigurePort();
}
flowcontrol_t Serial::SerialImpl::getFlowcontrol() const { return flowcontrol; }

// ---- locks -------------------------------------------------------------------------------------------

void Serial::SerialImpl::readLock() {
    // The pthread calls return their error number and do not set errno, so r is what gets thrown.
    // The mutex is not recursive: a thread must not lock it again before readUnlock().
    if (const int r = pthread_mutex_lock(&readMutex); r != 0) THROW_IO(r);
}
void Serial::SerialImpl::readUnlock() {
    if (const int r = pthread_mutex_unlock(&readMutex); r != 0) THROW_IO(r);
}
void Serial::SerialImpl::writeLock() {
    if (const int r = pthread_mutex_lock(&writeMutex); r != 0) THROW_IO(r);
}
void Serial::SerialImpl::writeUnlock() {
    if (const int r = pthread_mutex_unlock(&writeMutex); r != 0) THROW_IO(r);
}

}  // namespace serial
