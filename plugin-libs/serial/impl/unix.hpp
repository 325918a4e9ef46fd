#pragma once

// The POSIX terminal behind serial::Serial. Only the library's own sources and its tests include this.

#include <pthread.h>

#include <cstdint>
#include <string>

#include "plugin-libs/serial/serial.hpp"

namespace serial {

// A deadline on the monotonic clock, set a number of milliseconds ahead.
class MillisecondTimer {
public:
    explicit MillisecondTimer(uint32_t millis);
    // Milliseconds left until the deadline; 0 or negative once it has passed.
    int64_t remaining();

    static timespec timespec_now();

private:
    int64_t expirySec;
    int64_t expiryNsec;
};

timespec timespec_from_ms(uint32_t millis);

class Serial::SerialImpl {
public:
    SerialImpl(const std::string& port, unsigned long baudrate, bytesize_t bytesize, parity_t parity,
               stopbits_t stopbits, flowcontrol_t flowcontrol);
    virtual ~SerialImpl();

    SerialImpl(const SerialImpl&) = delete;
    SerialImpl& operator=(const SerialImpl&) = delete;

    void open();
    void close();
    bool isOpen() const;

    size_t available();
    bool waitReadable(uint32_t timeoutMs);
    void waitByteTimes(size_t count);

    size_t read(uint8_t* buffer, size_t size);
    size_t write(const uint8_t* data, size_t length);

    void flush();
    void flushInput();
    void flushOutput();

    void sendBreak(int duration);
    void setBreak(bool level);
    void setRTS(bool level);
    void setDTR(bool level);
    bool waitForChange();
    bool getCTS();
    bool getDSR();
    bool getRI();
    bool getCD();

    void setPort(const std::string& port);
    std::string getPort() const;

    void setTimeout(Timeout& timeout);
    Timeout getTimeout() const;

    void setBaudrate(unsigned long baudrate);
    unsigned long getBaudrate() const;
    void setBytesize(bytesize_t bytesize);
    bytesize_t getBytesize() const;
    void setParity(parity_t parity);
    parity_t getParity() const;
    void setStopbits(stopbits_t stopbits);
    stopbits_t getStopbits() const;
    void setFlowcontrol(flowcontrol_t flowcontrol);
    flowcontrol_t getFlowcontrol() const;

    void readLock();
    void readUnlock();
    void writeLock();
    void writeUnlock();

    // Nanoseconds that one character takes on the line at the current settings (set by each
    // configuration of the open port).
    uint32_t getByteTimeNs() const { return byteTimeNs; }

protected:
    void reconfigurePort();

private:
    bool modemLine(int bit, const char* operation);

    std::string port;
    int fd;
    bool isOpen_;
    bool xonxoff;
    bool rtscts;
    Timeout timeout;
    unsigned long baudrate;
    uint32_t byteTimeNs;
    parity_t parity;
    bytesize_t bytesize;
    stopbits_t stopbits;
    flowcontrol_t flowcontrol;
    pthread_mutex_t readMutex;
    pthread_mutex_t writeMutex;
};

}  // namespace serial
