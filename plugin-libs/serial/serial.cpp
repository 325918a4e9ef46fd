/*
 * Carries out the public serial-port calls by forwarding them to the SerialImpl object owned by
 * each Serial. Data transfers and flushes first take the port's read lock, write lock or both
 * through scope guards, while state queries, settings and modem-line calls go straight through.
 * The line readers are built here from one-byte reads, and the container overloads add buffering
 * around the raw read. Code that needs both locks takes the read lock first.
 */
#include "plugin-libs/serial/serial.hpp"

#include <vector>

#include "plugin-libs/serial/impl/unix.hpp"

namespace serial {

namespace {

// Holds the port's read lock for one scope.
class ScopedReadLock {
public:
    explicit ScopedReadLock(Serial::SerialImpl& impl) : impl(impl) { impl.readLock(); }
    // Destructors are noexcept by default, so without noexcept(false) a throwing unlock would end
    // the program.
    ~ScopedReadLock() noexcept(false) {
        // An unlock failure is reported unless an exception is already on its way.
        if (std::uncaught_exceptions() > entered) {
            try {
                impl.readUnlock();
            } catch (...) {
            }
        } else {
            impl.readUnlock();
        }
    }
    ScopedReadLock(const ScopedReadLock&) = delete;
    ScopedReadLock& operator=(const ScopedReadLock&) = delete;

private:
    Serial::SerialImpl& impl;
    // Count of exceptions in flight when the guard was made. Comparing with it, rather than with
    // zero, keeps the guard right inside cleanup code: made and left normally while one exception
    // unwinds, it sees 1 > 1, which is false, and still reports an unlock failure.
    int entered = std::uncaught_exceptions();
};

// Holds the port's write lock for one scope.
class ScopedWriteLock {
public:
    explicit ScopedWriteLock(Serial::SerialImpl& impl) : impl(impl) { impl.writeLock(); }
    ~ScopedWriteLock() noexcept(false) {
        if (std::uncaught_exceptions() > entered) {
            try {
                impl.writeUnlock();
            } catch (...) {
            }
        } else {
            impl.writeUnlock();
        }
    }
    ScopedWriteLock(const ScopedWriteLock&) = delete;
    ScopedWriteLock& operator=(const ScopedWriteLock&) = delete;

private:
    Serial::SerialImpl& impl;
    int entered = std::uncaught_exceptions();
};

}  // namespace

Serial::Serial(const std::string& port, uint32_t baudrate, Timeout timeout, bytesize_t bytesize, parity_t parity,
               stopbits_t stopbits, flowcontrol_t flowcontrol)
    : pimpl(std::make_unique<SerialImpl>(port, baudrate, bytesize, parity, stopbits, flowcontrol)) {
    // The SerialImpl constructor takes no time-outs, so they are stored only once it has finished.
    pimpl->setTimeout(timeout);
}

// Defined here because the unique_ptr needs the complete SerialImpl type to delete it, and
// serial.hpp only declares that type.
Serial::~Serial() = default;

// These forwards take no lock, which lets setPort call open and close while it holds both.
void Serial::open() { pimpl->open(); }
bool Serial::isOpen() const { return pimpl->isOpen(); }
void Serial::close() { pimpl->close(); }
size_t Serial::available() { return pimpl->available(); }
bool Serial::waitReadable() { return pimpl->waitReadable(pimpl->getTimeout().readConstantMs); }
void Serial::waitByteTimes(size_t count) { pimpl->waitByteTimes(count); }

size_t Serial::read(uint8_t* buffer, size_t size) {
    ScopedReadLock lock(*pimpl);
    return pimpl->read(buffer, size);
}

size_t Serial::read(std::vector<uint8_t>& buffer, size_t size) {
    ScopedReadLock lock(*pimpl);
    // Reading into a temporary leaves the caller's buffer unchanged if the read throws, and only
    // the bytes received are appended, not the full size.
    std::vector<uint8_t> temporary(size);
    const size_t count = pimpl->read(temporary.data(), size);
    buffer.insert(buffer.end(), temporary.begin(), temporary.begin() + static_cast<std::ptrdiff_t>(count));
    return count;
}

size_t Serial::read(std::string& buffer, size_t size) {
    ScopedReadLock lock(*pimpl);
    std::vector<uint8_t> temporary(size);
    const size_t count = pimpl->read(temporary.data(), size);
    buffer.append(reinterpret_cast<const char*>(temporary.data()), count);
    return count;
}

std::string Serial::read(size_t size) {
    std::string buffer;
    read(buffer, size);
    return buffer;
}

size_t Serial::readline(std::string& buffer, size_t size, std::string eol) {
    ScopedReadLock lock(*pimpl);
    // With size 0 the vector below is empty, and the first one-byte read would have no room to
    // store into.
    if (size == 0) return 0;
    const size_t eolLength = eol.length();
    std::vector<uint8_t> line(size);
    size_t count = 0;
    for (;;) {
        // Fetching one byte at a time leaves everything after eol in the port for the next call.
        // The read time-out therefore applies to each byte, not to the whole line.
        const size_t got = pimpl->read(line.data() + count, 1);
        count += got;
        if (got == 0) break;  // time-out
        // Compares the last eolLength bytes with eol. For "OK\r\n" and eol "\r\n", the check first
        // matches at count 4, on bytes 2 and 3.
        if (count >= eolLength &&
            std::string(reinterpret_cast<const char*>(line.data()) + count - eolLength, eolLength) == eol) {
            break;
        }
        if (count == size) break;
    }
    buffer.append(reinterpret_cast<const char*>(line.data()), count);
    return count;
}

std::string Serial::readline(size_t size, std::string eol) {
    std::string buffer;
    readline(buffer, size, eol);
    return buffer;
}

std::vector<std::string> Serial::readlines(size_t size, std::string eol) {
    ScopedReadLock lock(*pimpl);
    std::vector<std::string> lines;
    const size_t eolLength = eol.length();
    std::vector<uint8_t> buffer(size);
    // Stays valid throughout because buffer is never resized.
    const char* text = reinterpret_cast<const char*>(buffer.data());
    size_t count = 0;
    // Index of the first byte not yet placed in a line.
    size_t start = 0;
    while (count < size) {
        const size_t got = pimpl->read(buffer.data() + count, 1);
        count += got;
        if (got == 0) {
            // A time-out hands over the unfinished line, if there is one.
            if (start != count) lines.emplace_back(text + start, count - start);
            break;
        }
        if (count >= eolLength && std::string(text + count - eolLength, eolLength) == eol) {
            lines.emplace_back(text + start, count - start);
            start = count;
        }
        // Runs after the eol check, so a line ending exactly at the limit adds no empty entry.
        // With size 4, "a\nbc" gives "a\n" and "bc", while "a\nb\n" gives just its two lines.
        if (count == size) {
            if (start != count) lines.emplace_back(text + start, count - start);
            break;
        }
    }
    return lines;
}

size_t Serial::write(const uint8_t* data, size_t size) {
    ScopedWriteLock lock(*pimpl);
    // The count can be below size after a time-out; the remainder is not retried here.
    return pimpl->write(data, size);
}

size_t Serial::write(const std::vector<uint8_t>& data) {
    ScopedWriteLock lock(*pimpl);
    return pimpl->write(data.data(), data.size());
}

size_t Serial::write(const std::string& data) {
    ScopedWriteLock lock(*pimpl);
    return pimpl->write(reinterpret_cast<const uint8_t*>(data.data()), data.length());
}

void Serial::setPort(const std::string& port) {
    // Holding both locks keeps reads and writes out while the device is swapped. If reopening
    // throws, the new name is already stored and the guards still release.
    ScopedReadLock readLock(*pimpl);
    ScopedWriteLock writeLock(*pimpl);
    const bool wasOpen = pimpl->isOpen();
    if (wasOpen) close();
    pimpl->setPort(port);
    if (wasOpen) open();
}

std::string Serial::getPort() const { return pimpl->getPort(); }

void Serial::setTimeout(Timeout& timeout) { pimpl->setTimeout(timeout); }

void Serial::setTimeout(uint32_t interByteMs, uint32_t readConstantMs, uint32_t readPerByteMs,
                        uint32_t writeConstantMs, uint32_t writePerByteMs) {
    Timeout timeout{interByteMs, readConstantMs, readPerByteMs, writeConstantMs, writePerByteMs};
    // The overload takes a non-const reference, hence the named local. The call is virtual, so it
    // still reaches the override above.
    static_cast<ISerial*>(this)->setTimeout(timeout);
}

Timeout Serial::getTimeout() const { return pimpl->getTimeout(); }

void Serial::setBaudrate(uint32_t baudrate) { pimpl->setBaudrate(baudrate); }
uint32_t Serial::getBaudrate() const { return static_cast<uint32_t>(pimpl->getBaudrate()); }
void Serial::setBytesize(bytesize_t bytesize) { pimpl->setBytesize(bytesize); }
bytesize_t Serial::getBytesize() const { return pimpl->getBytesize(); }
void Serial::setParity(parity_t parity) { pimpl->setParity(parity); }
parity_t Serial::getParity() const { return pimpl->getParity(); }
void Serial::setStopbits(stopbits_t stopbits) { pimpl->setStopbits(stopbits); }
stopbits_t Serial::getStopbits() const { return pimpl->getStopbits(); }
void Serial::setFlowcontrol(flowcontrol_t flowcontrol) { pimpl->setFlowcontrol(flowcontrol); }
flowcontrol_t Serial::getFlowcontrol() const { return pimpl->getFlowcontrol(); }

void Serial::flush() {
    // Same lock order as setPort; with opposite orders, two threads could each hold one lock and
    // wait forever for the other. A read in progress delays the flush until it ends.
    ScopedReadLock readLock(*pimpl);
    ScopedWriteLock writeLock(*pimpl);
    pimpl->flush();
}

void Serial::flushInput() {
    // Keeps the discard from falling between the one-byte reads of a readline on another thread.
    ScopedReadLock lock(*pimpl);
    pimpl->flushInput();
}

void Serial::flushOutput() {
    ScopedWriteLock lock(*pimpl);
    pimpl->flushOutput();
}

void Serial::sendBreak(int duration) { pimpl->sendBreak(duration); }
void Serial::setBreak(bool level) { pimpl->setBreak(level); }
void Serial::setRTS(bool level) { pimpl->setRTS(level); }
void Serial::setDTR(bool level) { pimpl->setDTR(level); }
// Blocks without holding either lock, so other threads can go on reading and writing meanwhile.
bool Serial::waitForChange() { return pimpl->waitForChange(); }
bool Serial::getCTS() { return pimpl->getCTS(); }
bool Serial::getDSR() { return pimpl->getDSR(); }
bool Serial::getRI() { return pimpl->getRI(); }
bool Serial::getCD() { return pimpl->getCD(); }

}  // namespace serial
