/*
 * Drives a CAN adapter that speaks a text protocol over a serial port, one command, answer or
 * frame per line. Opening configures the port, starts a receive thread and then sends the set-up
 * commands, whose answers that thread delivers; closing goes the other way round. Frames and
 * commands leave through one locked write. The receive thread cuts the input into lines and sends
 * each on by its first character: answers wake the waiting caller by sequence number, frames go to
 * the observer. A stop flag, set by closing or by a failure of the receive thread, makes later
 * sends and commands fail at once.
 */
#include "canopen/src/adapters/kw_can_hw_adapter.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "canopen/src/clock_wait.hpp"
#include "common/bus_hw_options_default.hpp"
#include "common/exceptions.hpp"
#include "common/library_thread.hpp"
#include "common/process_end.hpp"

namespace crv {

namespace {

// Wait for the answer to each command of open and close. When a set-up command gets no answer,
// open takes a second such wait, because the close it calls sends a command too.
constexpr std::chrono::milliseconds COMMAND_TIMEOUT{200};
constexpr uint32_t SERIAL_BAUD_RATE = 115200;
// Reads and writes take 10 ms plus 10 ms per byte; an idle one-byte read thus waits 20 ms.
constexpr uint32_t SERIAL_TIMEOUT_CONSTANT_MS = 10;
// A line of 38 characters has 10 + 38 * 10 = 390 ms to go out; after that the write comes back
// short, which the senders check for.
constexpr uint32_t SERIAL_TIMEOUT_PER_BYTE_MS = 10;
// Bound for the length field of received frames, tested before the payload is allocated.
constexpr size_t MAX_DATA_LENGTH = 8;

const char* const HEX_DIGITS = "0123456789ABCDEF";

// One unsigned number of a line in the manner of std::stoul: leading white space, a sign and a "0x"
// prefix (base 16) accepted, the number ends at the first character that is no digit. pos is where it
// starts and becomes the position after the character that follows the number. A position at or past
// the end of the line finds no number.
unsigned long long parseNumber(std::string const& line, size_t& pos, int base) {
    // Must come before the pointer is formed: when the previous number ended the line, pos is
    // size() + 1, already beyond the terminating null.
    if (pos >= line.size()) {
        throw std::invalid_argument("stoul");
    }
    const char* begin = line.c_str() + pos;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
    // pass for an overflow here.
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, base);
    if (end == begin) {
        throw std::invalid_argument("stoul");
    }
    if (errno == ERANGE) {
        throw std::out_of_range("stoul");
    }
    // Steps over one separator. In ":>601 2" the first number starts at 2 and ends at index 5, so
    // pos becomes 6, the start of the next.
    pos = static_cast<size_t>(end - line.c_str()) + 1;
    return value;
}

// The adapter's command that starts the channel at a baud-rate text.
std::string baudRateCommand(std::string const& baudRate) {
    const CanBaudRate& rates = busHwOptionsDefaults.canBus.baudRate;
    // The position in this table is the number sent to the adapter: 1000K gives "init 0", 500K
    // "init 2", 10K "init 8". Reordering the entries would select other bit rates.
    const std::string* const table[] = {&rates.BAUD_RATE_1000K, &rates.BAUD_RATE_800K, &rates.BAUD_RATE_500K,
                                        &rates.BAUD_RATE_250K,  &rates.BAUD_RATE_125K, &rates.BAUD_RATE_100K,
                                        &rates.BAUD_RATE_50K,   &rates.BAUD_RATE_20K,  &rates.BAUD_RATE_10K};
    for (size_t i = 0; i < std::size(table); ++i) {
        if (baudRate == *table[i]) {
            return "init " + std::to_string(i);
        }
    }
    if (baudRate == rates.BAUD_RATE_5K) {
        throw InvalidArgumentException("Not implemented yet");
    }
    throw InvalidArgumentException("Invalid baudrate");
}

// The device files of the ports that adapters of this process hold open; kept at the end of the process
// (common/process_end.hpp), as an adapter that is still open then may close its port.
std::mutex openPortsLock;
// A multiset, because two adapters may register the same device file; each close then takes out
// one entry and the port still counts as open for the other.
processEnd::Kept<std::multiset<std::string>> openPorts;

// The device file a port name leads to (links followed); the name itself when it leads nowhere.
std::string deviceFileOf(std::string const& port) {
    char resolved[PATH_MAX];
    if (::realpath(port.c_str(), resolved) == nullptr) {
        return port;
    }
    return resolved;
}

}  // namespace

// Compares resolved device files, as open registers them, so a link and the device it points to
// count as the same port.
bool KwCanHwAdapter::isPortOpenInProcess(std::string const& port) {
    const std::string device = deviceFileOf(port);
    std::lock_guard lock(openPortsLock);
    return openPorts->count(device) != 0;
}

KwCanHwAdapter::KwCanHwAdapter(BusHardwareId const& busHardwareId, std::shared_ptr<spdlog::logger> logger)
    : busHardwareId(busHardwareId), logger(std::move(logger)) {}

// Closing joins the receive thread, which works on this object's members, before those members are
// destroyed.
KwCanHwAdapter::~KwCanHwAdapter() {
    try {
        close();
    } catch (...) {
        // a destructor must not throw; close itself reports what went wrong
    }
}

bool KwCanHwAdapter::isLoadable() { return true; }

// May be set at any time relative to the frames: decodeMessage fetches the observer anew for each
// one and drops the frame when there is none.
void KwCanHwAdapter::setObserver(std::shared_ptr<ICanMessageObserver> observer) { frameObserver.set(observer); }

std::chrono::milliseconds KwCanHwAdapter::getTimeoutInMsFromBaudRate(BusHardwareOptions const& options) {
    return canTimeoutFromBaudRate(options, *logger);
}

// --- sending --------------------------------------------------------------------------------------

void KwCanHwAdapter::addHexByte(std::string& line, uint8_t byte, bool skipLeadingZero) {
    // With skipLeadingZero 0x05 becomes "5", otherwise "05". The low digit is written in either
    // case, so zero still gives "0".
    const uint8_t high = byte >> 4;
    if (high != 0 || !skipLeadingZero) {
        line.push_back(HEX_DIGITS[high]);
    }
    line.push_back(HEX_DIGITS[byte & 0x0F]);
}

// Builds ":<id length bytes", all in hexadecimal. Id 0x601 with the data 40 00 10 gives ":<601 3
// 40 0 10 " and a line feed.
std::string KwCanHwAdapter::buildFrameLine(CanMessage const& message) {
    std::string line;
    // A frame with eight data bytes needs at most 38 characters, so its line is built without
    // reallocation.
    line.reserve(64);
    line += ":<";
    int highest = 3;
    // Finds the highest byte of the id that is not zero. Stopping at 0 leaves one byte to print
    // for id 0.
    while (highest > 0 && ((message.cobId >> (8 * highest)) & 0xFF) == 0) {
        --highest;
    }
    for (int i = highest; i >= 0; --i) {
        // Only the leading byte may lose its zero; without the inner one 0x601 would be sent as
        // "61".
        addHexByte(line, static_cast<uint8_t>(message.cobId >> (8 * i)), i == highest);
    }
    line.push_back(' ');
    addHexByte(line, static_cast<uint8_t>(message.data.size()), true);
    line.push_back(' ');
    for (const uint8_t byte : message.data) {
        addHexByte(line, byte, true);
        line.push_back(' ');
    }
    line.push_back('\n');
    return line;
}

ResultVoid KwCanHwAdapter::sendMessage(CanMessage const& message) {
    if (logger->should_log(spdlog::level::trace)) {
        logger->trace("Sending message: {}", message.toString());
    }
    // Also set when the receive thread ended on a serial error, not just by close.
    if (stopFlag) {
        return ResultVoid(CrvErrorCode::BusUnavailable, "Receiving thread exited");
    }
    const std::string line = buildFrameLine(message);
    try {
        const std::optional<size_t> written = writeLine(line, message.leavesAtTheEnd);
        if (!written) {
            return processEnd::stopped();
        }
        if (*written < line.size()) {
            // The frame did not leave: say so now rather than let the caller wait for an answer.
            const std::string text = fmt::format("Unable to send message. Bytes to send {}. Remaining bytes {}.",
                                                 line.size(), line.size() - *written);
            logger->error(text);
            return ResultVoid(CrvErrorCode::BusUnavailable, text);
        }
    } catch (std::exception const& e) {
        return ResultVoid(CrvErrorCode::BusUnavailable, e.what());
    }
    // Success means that the serial port took the whole line, not that the frame was seen on the
    // bus.
    return ResultVoid();
}

std::optional<size_t> KwCanHwAdapter::writeLine(std::string const& line, bool leavesAtTheEnd) {
    // Held for the whole write so that lines of different threads do not mix. The process end is
    // tested under the lock, so a sender that had to wait for its turn sees an end that began
    // meanwhile.
    std::lock_guard sending(sendLock);
    if (!leavesAtTheEnd && processEnd::begun()) {
        return std::nullopt;
    }
    return serialPort.write(line);
}

// --- commands -------------------------------------------------------------------------------------

ResultString KwCanHwAdapter::executeCommand(std::string const& command, std::chrono::milliseconds timeout) {
    // Guards the pending list and the sequence number. processCommandResponse takes the same lock
    // to store an answer, so the wait below has to release it.
    std::unique_lock lock(commandLock);
    if (stopFlag) {
        throw OstrelException("Receiving thread exited.", CrvErrorCode::BusUnavailable, 0);
    }
    const int32_t number = nextSequenceNumber++;
    const std::string line = fmt::format("[{0}] {1}\n", number, command);
    auto record = std::make_shared<PendingCommand>();
    record->sequenceNumber = number;
    // Registered before the line is written, so even an immediate answer finds its record.
    pendingList.push_back(record);
    logger->trace("Sending command: {}", line);
    std::optional<size_t> written;
    try {
        written = writeLine(line, false);
    } catch (std::exception const& e) {
        // Each failure path takes its record out again; a leftover would keep the list from ever
        // becoming empty and the numbering from restarting.
        pendingList.remove(record);
        throw OstrelException(e.what(), CrvErrorCode::BusUnavailable, 0);
    }
    if (!written) {
        pendingList.remove(record);
        throw OstrelException(processEnd::STOPPED_TEXT, CrvErrorCode::OperationAborted, 0);
    }
    if (*written != line.size()) {
        pendingList.remove(record);
        logger->error("Unable to send command.");
        throw OstrelException("Unable to send command.", CrvErrorCode::BusUnavailable, 0);
    }

    // Milliseconds to microseconds, 200 becoming 200000. A negative timeout is raised to 0 before
    // the cast, which would otherwise make it a huge wait.
    const uint64_t waitUsec = static_cast<uint64_t>(std::max<int64_t>(timeout.count(), 0)) * 1000;
    if (!waitOnFrameworkClock(lock, record->wakeUp, waitUsec, [&] { return record->answered.load(); })) {
        // The number does not restart here: if command 3 times out, the next one is 4, and a late
        // "[3]" answer finds no record and is dropped.
        pendingList.remove(record);
        processEnd::throwIfBegun();
        const std::string message = fmt::format("Timeout while waiting for a command {} respose", line);
        logger->error(message);
        throw TimeoutException(message);
    }
    if (logger->should_log(spdlog::level::trace)) {
        logger->trace("Received response: {}", record->answer);
    }
    std::string answer = record->answer;
    pendingList.remove(record);
    // Restarting while another command waits could give two records the same number, and the
    // answer would go to the first of them.
    if (pendingList.empty()) {
        nextSequenceNumber = 0;
    }
    return ResultString(answer, false);
}

void KwCanHwAdapter::executeCmdExpectOk(std::string const& command, std::chrono::milliseconds timeout) {
    const ResultString answer = executeCommand(command, timeout);
    // "OK" may stand anywhere in the answer, which usually still has the space that follows the
    // bracket.
    if (answer.hasError() || answer.getResult().find("OK") == std::string::npos) {
        throw OstrelException("Unspected response from the adapter", CrvErrorCode::BusUnavailable, 0);
    }
}

// --- open and close -------------------------------------------------------------------------------

ResultVoid KwCanHwAdapter::open(BusHardwareOptions const& options) {
    logger->trace("KwCanHwAdapter.open with BusHardwareOptions: {} ", options.toString());
    if (openFlag) {
        // a second open starts afresh instead of losing the running receive thread
        close();
    }
    const CanBus& can = busHwOptionsDefaults.canBus;
    const auto all = options.getOptions();
    const auto found = all.find(can.BAUD_RATE_OPTIONS_NAME);
    // Without a baud-rate option the channel runs at 1000K.
    const std::string baudRate = found == all.end() ? can.baudRate.BAUD_RATE_1000K : found->second;

    try {
        serialPort.setBaudrate(SERIAL_BAUD_RATE);
        serialPort.setBytesize(serial::bytesize_t::eightbits);
        serialPort.setFlowcontrol(serial::flowcontrol_t::none);
        serialPort.setParity(serial::parity_t::none);
        serialPort.setPort(busHardwareId.getHardwareSpecifier());
        serialPort.setStopbits(serial::stopbits_t::one);
        serial::Timeout timeout{serial::Timeout::NO_LIMIT, SERIAL_TIMEOUT_CONSTANT_MS, SERIAL_TIMEOUT_PER_BYTE_MS,
                                SERIAL_TIMEOUT_CONSTANT_MS, SERIAL_TIMEOUT_PER_BYTE_MS};
        serialPort.setTimeout(timeout);
        serialPort.open();
        // What the adapter sent before this opening is stale: discard it (flush only drains output).
        serialPort.flushInput();
        serialPort.flushOutput();
    } catch (std::exception const& e) {
        try {
            // The first error is the one to report, so a failure of this clean-up is swallowed.
            serialPort.close();
        } catch (...) {
        }
        return ResultVoid(CrvErrorCode::BusUnavailable, e.what());
    }
    logger->trace("Serial port {} opened.", serialPort.getPort());
    // Kept in resolved form so that close removes the very entry made here, even if the link has
    // changed or vanished by then.
    registeredPort = deviceFileOf(busHardwareId.getHardwareSpecifier());
    {
        std::lock_guard lock(openPortsLock);
        openPorts->insert(registeredPort);
    }

    // Both flags are reset before the thread starts: a previous close leaves stopFlag set, and the
    // thread would end at once.
    stopFlag = false;
    configuredFlag = false;
    receiver = startLibraryThread(&KwCanHwAdapter::receiveThread, this);
    // Set before the commands, because close does nothing without it and a failed set-up would
    // leave the thread running.
    openFlag = true;

    try {
        executeCmdExpectOk("init -1", COMMAND_TIMEOUT);
        executeCmdExpectOk("set notification 1", COMMAND_TIMEOUT);
        executeCmdExpectOk("set msg_format 0", COMMAND_TIMEOUT);
        executeCmdExpectOk("set timestamp 1", COMMAND_TIMEOUT);
        // From here on dispatchLine passes frames on. It precedes the baud-rate command because
        // frames can arrive as soon as the channel starts, even before its "OK".
        configuredFlag = true;
        executeCmdExpectOk(baudRateCommand(baudRate), COMMAND_TIMEOUT);
    } catch (OstrelException const& e) {
        close();
        return resultFromException(e);
    } catch (std::exception const& e) {
        logger->error("Expection on adapter connection:{}", e.what());
        close();
        return ResultVoid(CrvErrorCode::BusUnavailable, e.what());
    }
    return ResultVoid();
}

ResultVoid KwCanHwAdapter::close() {
    // Lets one caller close at a time; the next one finds openFlag cleared and returns.
    std::lock_guard lifecycle(lifecycleLock);
    if (!openFlag) {
        return ResultVoid();
    }
    try {
        // Sent while the receive thread still runs, since that thread delivers the answer. If it
        // has already stopped, the command throws at once; either way closing goes on.
        const ResultString answer = executeCommand("init -1", COMMAND_TIMEOUT);
        if (answer.hasError() || answer.getResult().find("OK") == std::string::npos) {
            logger->error("Adapter deactivation error");
        }
    } catch (std::exception const& e) {
        logger->error("Adapter deactivation exception: {}", e.what());
    }
    logger->trace("Stopping KW thread...");
    // The thread sees the flag after its current read, about 20 ms when idle. It is joined before
    // the port closes, as it reads from that port.
    stopFlag = true;
    if (receiver.joinable()) {
        receiver.join();
    }
    logger->debug("KW thread stopped");
    try {
        serialPort.close();
    } catch (std::exception const& e) {
        logger->error("Exception on closing serialPort: {}", e.what());
    }
    if (!registeredPort.empty()) {
        std::lock_guard lock(openPortsLock);
        if (const auto found = openPorts->find(registeredPort); found != openPorts->end()) {
            // Erases by iterator: erasing by name would also drop the entries of other adapters on
            // the same device.
            openPorts->erase(found);
        }
        registeredPort.clear();
    }
    openFlag = false;
    return ResultVoid();
}

// --- receiving ------------------------------------------------------------------------------------

void KwCanHwAdapter::receiveThread() {
    logger->debug("Receiver thread started");
    std::string buffer;
    try {
        while (!stopFlag) {
            // Waits for a single byte so that an idle line still lets the loop test stopFlag. The
            // read appends, so a partial line left in the buffer is continued.
            if (serialPort.read(buffer, 1) == 0) {
                continue;
            }
            while (true) {
                const size_t waiting = serialPort.available();
                if (waiting > 0) {
                    serialPort.read(buffer, waiting);
                }
                const size_t end = buffer.find('\n');
                if (end == std::string::npos) {
                    // Bounds the memory used when the input contains no line feed, for instance
                    // noise on the line.
                    if (buffer.size() > MAX_PENDING_INPUT) {
                        logger->error("No line end in {} bytes from the adapter, dropped", buffer.size());
                        buffer.clear();
                    }
                    break;
                }
                const std::string line = buffer.substr(0, end);
                if (!line.empty()) {
                    dispatchLine(line);
                }
                buffer.erase(0, end + 1);
                // Tested after each line too, so a steady stream of input cannot hold up close.
                if (stopFlag) {
                    break;
                }
            }
        }
    } catch (serial::IOException const& e) {
        logger->error("Recever IO Exception: {}", e.getErrorNumber());
        // Makes later sends and commands fail. The port stays open and the thread unjoined until
        // close; a command already waiting runs into its timeout.
        stopFlag = true;
    } catch (std::exception const& e) {
        // A device that reports data and returns none, or a port closed under the thread: the line is
        // as good as gone.
        logger->error("Recever Exception: {}", e.what());
        stopFlag = true;
    }
    logger->debug("Receiver thread stopped");
}

void KwCanHwAdapter::dispatchLine(std::string const& line) {
    // The line must not be empty, which receiveThread ensures. Lines that start with another
    // character are dropped silently.
    if (line[0] == ':') {
        if (configuredFlag && line.size() >= 2 && line[1] == '>') {
            decodeMessage(line);
        }
    } else if (line[0] == '[') {
        processCommandResponse(line);
    } else if (line[0] == 'E') {
        if (logger->should_log(spdlog::level::trace)) {
            logger->trace("Async: {}", line);
        }
    }
}

std::optional<KwCanHwAdapter::CommandAnswer> KwCanHwAdapter::parseCommandAnswer(std::string const& line) {
    // For "[12] OK" the number ends at index 3, so pos becomes 4, the bracket is found at 3 and
    // the answer is " OK" with its leading space.
    size_t pos = 1;
    unsigned long long value = 0;
    try {
        value = parseNumber(line, pos, 10);
    } catch (std::exception const&) {
        return std::nullopt;
    }
    const size_t after = pos - 1;  // the character that follows the number
    CommandAnswer parsed;
    parsed.sequenceNumber = static_cast<int32_t>(static_cast<uint32_t>(value));
    parsed.closed = after < line.size() && line[after] == ']';
    // substr throws when pos is beyond the end, as for "[12" where pos is 4 and the size 3; such a
    // line gives an empty answer.
    parsed.answer = pos <= line.size() ? line.substr(pos) : std::string();
    return parsed;
}

void KwCanHwAdapter::processCommandResponse(std::string const& line) {
    std::optional<CommandAnswer> parsed = parseCommandAnswer(line);
    if (!parsed) {
        // The text the number conversion has always given in this log line.
        logger->error("Invalid sequence identifier stoul");
        return;
    }
    if (!parsed->closed) {
        // Only logged: the number was readable, so the answer is still delivered.
        logger->error("Invalid sequence identifier closing");
    }
    const int32_t number = parsed->sequenceNumber;
    std::string answer = std::move(parsed->answer);

    std::shared_ptr<PendingCommand> record;
    {
        std::lock_guard lock(commandLock);
        const auto found = std::find_if(pendingList.begin(), pendingList.end(),
                                        [number](auto const& r) { return r->sequenceNumber == number; });
        if (found == pendingList.end()) {
            // Nobody waits for this number, for instance because the command timed out.
            return;
        }
        record = *found;
        record->answer = std::move(answer);
        record->answered = true;
    }
    // Notifies after the lock is released, so the woken caller need not wait for it. The shared
    // record stays alive here even if that caller has already removed it from the list.
    record->wakeUp.notify_all();
}

CanMessage KwCanHwAdapter::parseFrameLine(std::string const& line) {
    // Reads id, length, data bytes and timestamp, all hexadecimal: ":>601 2 40 0 1F4" gives id
    // 0x601, data 40 00 and timestamp 500. A missing field makes parseNumber throw, which
    // decodeMessage turns into a dropped frame.
    size_t pos = 2;  // after ":>"
    CanMessage message;
    message.cobId = static_cast<uint32_t>(parseNumber(line, pos, 16));
    const auto length = static_cast<uint32_t>(parseNumber(line, pos, 16));
    // Tested before the allocation, as a garbled length could ask for gigabytes.
    if (length > MAX_DATA_LENGTH) {
        throw std::out_of_range(fmt::format("data length {} above {}", length, MAX_DATA_LENGTH));
    }
    message.data.assign(length, 0);
    for (uint32_t i = 0; i < length; ++i) {
        message.data[i] = static_cast<uint8_t>(parseNumber(line, pos, 16));
    }
    message.timestamp = static_cast<uint64_t>(parseNumber(line, pos, 16));
    return message;
}

void KwCanHwAdapter::decodeMessage(std::string const& line) {
    CanMessage message;
    try {
        message = parseFrameLine(line);
    } catch (std::exception const& e) {
        logger->error("Invalid CAN message: {}", e.what());
        return;
    }
    // The locked pointer keeps the observer alive during the call.
    if (auto observer = frameObserver.lock()) {
        try {
            // Runs on the receive thread: an observer that calls executeCommand would wait for an
            // answer only this thread can deliver. Its exceptions are caught here, since in
            // receiveThread they would end reception.
            observer->update(message);
        } catch (std::exception const& e) {
            logger->warn("Frame observer failed: {}", e.what());
        }
    }
}

}  // namespace crv
