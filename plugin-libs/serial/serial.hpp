#pragma once

// The serial-port library: one object per serial port (a terminal device such as /dev/ttyUSB0) with its
// line settings and time-outs. Every failure is reported by throwing one of the exceptions below (or
// std::invalid_argument for a setting the port cannot take); a time-out is no failure: reads and writes
// then return fewer bytes than asked for.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace serial {

// Number of data bits per character.
enum class bytesize_t : int { fivebits = 5, sixbits = 6, sevenbits = 7, eightbits = 8 };

enum class parity_t : int { none = 0, odd = 1, even = 2, mark = 3, space = 4 };

// one_point_five is sent as two stop bits.
enum class stopbits_t : int { one = 1, two = 2, one_point_five = 3 };

enum class flowcontrol_t : int { none = 0, software = 1, hardware = 2 };

// The five time-outs of a port, all in milliseconds.
//   interByteMs      longest single wait for the next byte within one read (0xFFFFFFFF: no limit: once
//                    bytes come, the read sleeps through the line time of those it still misses, up to
//                    its total time, and fetches them in one call)
//   readConstantMs   + readPerByteMs x bytes asked for: the total time one read may take, however many
//                    bytes it asks for
//   writeConstantMs  + writePerByteMs x bytes to write: the total time one write may take
struct Timeout {
    static constexpr uint32_t NO_LIMIT = 0xFFFFFFFFu;

    uint32_t interByteMs = 0;
    uint32_t readConstantMs = 0;
    uint32_t readPerByteMs = 0;
    uint32_t writeConstantMs = 0;
    uint32_t writePerByteMs = 0;
};

// A failed operation: "SerialException <description> failed.".
class SerialException : public std::exception {
public:
    explicit SerialException(const char* description);
    const char* what() const noexcept override { return message.c_str(); }

private:
    std::string message;
};

// An operation refused on a closed port: "PortNotOpenedException Serial::read failed." and so on.
class PortNotOpenedException : public std::exception {
public:
    explicit PortNotOpenedException(const char* description);
    const char* what() const noexcept override { return message.c_str(); }

private:
    std::string message;
};

// A failed call of the operating system, with the source file and line that threw.
class IOException : public std::exception {
public:
    // "IO Exception (<errnum>): <strerror>, file <file>, line <line>."
    IOException(std::string file, int line, int errnum);
    // "IO Exception: <description>, file <file>, line <line>."
    IOException(std::string file, int line, const char* description);

    const char* what() const noexcept override { return message.c_str(); }
    int getErrorNumber() const { return errnum; }
    const std::string& getFile() const { return file; }
    int getLine() const { return line; }

private:
    std::string file;
    int line;
    std::string message;
    int errnum;
};

// The operations of a serial port. Serial is its one implementation.
class ISerial {
public:
    virtual ~ISerial() = default;

    virtual void open() = 0;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
    virtual size_t available() = 0;
    virtual bool waitReadable() = 0;
    virtual void waitByteTimes(size_t count) = 0;
    virtual size_t read(uint8_t* buffer, size_t size) = 0;
    virtual size_t read(std::vector<uint8_t>& buffer, size_t size) = 0;
    virtual size_t read(std::string& buffer, size_t size) = 0;
    virtual std::string read(size_t size) = 0;
    virtual size_t readline(std::string& buffer, size_t size, std::string eol) = 0;
    virtual std::string readline(size_t size, std::string eol) = 0;
    virtual std::vector<std::string> readlines(size_t size, std::string eol) = 0;
    virtual size_t write(const uint8_t* data, size_t size) = 0;
    virtual size_t write(const std::vector<uint8_t>& data) = 0;
    virtual size_t write(const std::string& data) = 0;
    virtual void setPort(const std::string& port) = 0;
    virtual std::string getPort() const = 0;
    virtual void setTimeout(Timeout& timeout) = 0;
    virtual void setTimeout(uint32_t interByteMs, uint32_t readConstantMs, uint32_t readPerByteMs,
                            uint32_t writeConstantMs, uint32_t writePerByteMs) = 0;
    virtual Timeout getTimeout() const = 0;
    virtual void setBaudrate(uint32_t baudrate) = 0;
    virtual uint32_t getBaudrate() const = 0;
    virtual void setBytesize(bytesize_t bytesize) = 0;
    virtual bytesize_t getBytesize() const = 0;
    virtual void setParity(parity_t parity) = 0;
    virtual parity_t getParity() const = 0;
    virtual void setStopbits(stopbits_t stopbits) = 0;
    virtual stopbits_t getStopbits() const = 0;
    virtual void setFlowcontrol(flowcontrol_t flowcontrol) = 0;
    virtual flowcontrol_t getFlowcontrol() const = 0;
    virtual void flush() = 0;
    virtual void flushInput() = 0;
    virtual void flushOutput() = 0;
    virtual void sendBreak(int duration) = 0;
    virtual void setBreak(bool level) = 0;
    virtual void setRTS(bool level) = 0;
    virtual void setDTR(bool level) = 0;
    virtual bool waitForChange() = 0;
    virtual bool getCTS() = 0;
    virtual bool getDSR() = 0;
    virtual bool getRI() = 0;
    virtual bool getCD() = 0;
};

// One serial port. Constructed with a port name it opens and configures the port at once (and throws
// when that fails); constructed with an empty name it stays closed until open().
//
// Reads (every form of read, readline, readlines) hold the port's read lock and writes its write lock,
// so one thread may read while another writes; two readers or two writers take turns. Changing settings
// while another thread reads or writes is the caller's business to order.
class Serial : public ISerial {
public:
    class SerialImpl;

    explicit Serial(const std::string& port = "", uint32_t baudrate = 9600, Timeout timeout = Timeout(),
                    bytesize_t bytesize = bytesize_t::eightbits, parity_t parity = parity_t::none,
                    stopbits_t stopbits = stopbits_t::one, flowcontrol_t flowcontrol = flowcontrol_t::none);
    ~Serial() override;

    Serial(const Serial&) = delete;
    Serial& operator=(const Serial&) = delete;

    void open() override;
    bool isOpen() const override;
    void close() override;
    // Bytes received and not yet read; 0 when closed.
    size_t available() override;
    // Waits at most readConstantMs for data; true when data can be read.
    bool waitReadable() override;
    // Sleeps for the line time of count characters at the current settings.
    void waitByteTimes(size_t count) override;

    // Reads up to size bytes within the read time-out; returns the count read.
    size_t read(uint8_t* buffer, size_t size) override;
    // The same, appending what was read to buffer.
    size_t read(std::vector<uint8_t>& buffer, size_t size) override;
    size_t read(std::string& buffer, size_t size) override;
    std::string read(size_t size = 1) override;
    // Reads one line: up to and including eol, at most size bytes, or what came before a time-out.
    // Appends it to buffer and returns its length.
    size_t readline(std::string& buffer, size_t size = 65536, std::string eol = "\n") override;
    std::string readline(size_t size = 65536, std::string eol = "\n") override;
    // Reads lines until size bytes in all or a time-out; each line ended by eol keeps it.
    std::vector<std::string> readlines(size_t size = 65536, std::string eol = "\n") override;

    // Writes within the write time-out; returns the count written.
    size_t write(const uint8_t* data, size_t size) override;
    size_t write(const std::vector<uint8_t>& data) override;
    size_t write(const std::string& data) override;

    // Changes the device path; an open port is closed and opened again under the new name.
    void setPort(const std::string& port) override;
    std::string getPort() const override;

    // Time-outs apply from the next read or write.
    void setTimeout(Timeout& timeout) override;
    void setTimeout(uint32_t interByteMs, uint32_t readConstantMs, uint32_t readPerByteMs,
                    uint32_t writeConstantMs, uint32_t writePerByteMs) override;
    Timeout getTimeout() const override;

    // Line settings are stored, and applied at once when the port is open.
    void setBaudrate(uint32_t baudrate) override;
    uint32_t getBaudrate() const override;
    void setBytesize(bytesize_t bytesize) override;
    bytesize_t getBytesize() const override;
    void setParity(parity_t parity) override;
    parity_t getParity() const override;
    void setStopbits(stopbits_t stopbits) override;
    stopbits_t getStopbits() const override;
    void setFlowcontrol(flowcontrol_t flowcontrol) override;
    flowcontrol_t getFlowcontrol() const override;

    // Waits until everything written so far has been transmitted; discards nothing.
    void flush() override;
    // Discards input received and not yet read.
    void flushInput() override;
    // Discards output written and not yet transmitted.
    void flushOutput() override;

    void sendBreak(int duration) override;
    void setBreak(bool level = true) override;
    void setRTS(bool level = true) override;
    void setDTR(bool level = true) override;
    // Blocks until CTS, DSR, RI or DCD changes.
    bool waitForChange() override;
    bool getCTS() override;
    bool getDSR() override;
    bool getRI() override;
    bool getCD() override;

private:
    std::unique_ptr<SerialImpl> pimpl;
};

}  // namespace serial
