#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "canopen/src/adapters/driver_adapter_support.hpp"
#include "canopen/src/i_can_hw_adapter.hpp"
#include "common/bus_hardware_id.hpp"
#include "plugin-libs/serial/serial.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// The maker's KW USB-CAN adapter "VA-DIZ-IZU-1" on its USB virtual serial port (the hardware specifier
// of the bus hardware id). The adapter speaks lines of ASCII text ended by a line feed:
//   to the adapter   "[<n>] <command>"                 a numbered command, answered by "[<n>]<answer>"
//                    ":<<cob> <len> <b0> ... <bk> "     a frame to send, upper-case hex, no leading zeros
//   from it          ":><cob> <len> <b0> ... <ts>"      a received frame with the adapter's time stamp
//                    "E..."                            a notice, only logged
// open configures the adapter ("init -1", "set notification 1", "set msg_format 0", "set timestamp 1")
// and starts the channel at the baud rate ("init 0" for 1000k .. "init 8" for 10k); close deactivates it
// ("init -1"; once the end of the process has begun no line goes out, not even this one). One receive
// thread per open adapter splits the input into lines, hands answers to the waiting command by number and
// delivers frames to the observer.
class KwCanHwAdapter : public ICanHwAdapter {
public:
    KwCanHwAdapter(BusHardwareId const& busHardwareId, std::shared_ptr<spdlog::logger> logger);
    ~KwCanHwAdapter() override;
    KwCanHwAdapter(KwCanHwAdapter const&) = delete;
    KwCanHwAdapter& operator=(KwCanHwAdapter const&) = delete;

    // Always true: the adapter needs no driver library.
    bool isLoadable() override;
    // Opens and configures the port, starts the receive thread and configures the adapter. Fails with
    // 100 (port or adapter trouble), 607 (a command unanswered within 200 ms) or 602 (baud rate: "Not
    // implemented yet" for 5k, "Invalid baudrate" for a text not offered); a failure after the port was
    // opened leaves the adapter closed again.
    ResultVoid open(BusHardwareOptions const& options) override;
    // Deactivates the adapter, stops the receive thread and closes the port. Always success.
    ResultVoid close() override;
    void setObserver(std::shared_ptr<ICanMessageObserver> observer) override;
    std::chrono::milliseconds getTimeoutInMsFromBaudRate(BusHardwareOptions const& options) override;
    // Writes one frame line; 100 "Receiving thread exited" once the receive thread has ended.
    ResultVoid sendMessage(CanMessage const& message) override;

    // The frame line of a frame: ":<", the COB-ID from its highest non-zero byte down, the data length
    // and every data byte each followed by a blank, a line feed; upper-case hex without leading zeros.
    static std::string buildFrameLine(CanMessage const& message);
    // The frame of a line from the adapter that begins with ":>": COB-ID, data length, the data bytes and
    // the time stamp, hexadecimal numbers each followed by one separating character. Throws
    // std::invalid_argument ("stoul") for a missing number, std::out_of_range ("stoul") for a number too
    // large, and std::out_of_range for a data length above 8. Never reads beyond the line.
    static CanMessage parseFrameLine(std::string const& line);

    // The command number and the answer text of an answer line "[<n>]<answer>": the number read in the
    // manner of std::stoul and cut to 32 bits, the answer from the character after the one that follows
    // the number. Nothing when the line carries no number after "[".
    struct CommandAnswer {
        int32_t sequenceNumber;
        std::string answer;
        bool closed;  // "]" follows the number
    };
    static std::optional<CommandAnswer> parseCommandAnswer(std::string const& line);

    // The longest input kept while no line feed has come; a longer run without one is dropped.
    static constexpr size_t MAX_PENDING_INPUT = 4096;

    // Whether an adapter of this process has the serial port open now (the same device file, whatever
    // name leads to it). The factory lists such a port without touching it.
    static bool isPortOpenInProcess(std::string const& port);

private:
    struct PendingCommand {
        std::condition_variable wakeUp;
        std::atomic<bool> answered{false};
        std::string answer;
        int32_t sequenceNumber = 0;
    };

    // The one way out to the adapter, for frame and command lines alike: one line at a time, and the end of the
    // process looked at as the last thing before the line leaves. The bytes written, or nothing (and nothing
    // written) once the end has begun, unless the line leaves at the end. Throws what the port throws.
    std::optional<size_t> writeLine(std::string const& line, bool leavesAtTheEnd);
    ResultString executeCommand(std::string const& command, std::chrono::milliseconds timeout);
    void executeCmdExpectOk(std::string const& command, std::chrono::milliseconds timeout);
    void receiveThread();
    void dispatchLine(std::string const& line);
    void processCommandResponse(std::string const& line);
    void decodeMessage(std::string const& line);
    static void addHexByte(std::string& line, uint8_t byte, bool skipLeadingZero);

    WeakObserver frameObserver;
    BusHardwareId busHardwareId;
    std::shared_ptr<spdlog::logger> logger;
    std::mutex lifecycleLock;
    bool openFlag = false;
    std::atomic<bool> stopFlag{false};
    std::atomic<bool> configuredFlag{false};
    serial::Serial serialPort;
    std::thread receiver;
    int32_t nextSequenceNumber = 0;
    std::mutex commandLock;
    // Held by writeLine around its look at the end and the write; taken under commandLock, never the other
    // way round.
    std::mutex sendLock;
    std::list<std::shared_ptr<PendingCommand>> pendingList;
    // The device file this adapter registered as open, empty while closed.
    std::string registeredPort;
};

}  // namespace crv
