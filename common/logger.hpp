#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace cvlog {

// Module names: the name of each module's logger and of its log file. Constant-initialised, so that
// static initialisers of any translation unit may look a logger up by them.
constexpr char CORVANE_CORE[] = "corvane_core";
constexpr char CORVANE_MODBUS[] = "corvane_modbus";
constexpr char CORVANE_CANOPEN[] = "corvane_canopen";
constexpr char CORVANE_REST[] = "corvane_restful_api";
constexpr char CORVANE_USB[] = "corvane_usbmsc";
constexpr char CORVANE_ETHERCAT[] = "corvane_ethercat";
constexpr char CORVANE_TEST[] = "corvane_test";
constexpr char CORVANE_UNKNOWN[] = "corvane_unknown";

// Size of a module's log file before it is rotated, and the number of rotated files kept beside it.
constexpr std::size_t LOG_FILE_MAX_SIZE = 512000;
constexpr std::size_t LOG_FILE_MAX_FILES = 3;
// Line pattern of every module logger: local time with microseconds, one-letter level, message.
constexpr char LOG_PATTERN[] = "[%H:%M:%S.%f] [%L] %v";

// Waits until the records queued at this moment for the application's logging callbacks (of every module
// of the process) have been handed over, for `bound` at most; returns whether they were. Does not wait on a
// callback's delivery thread for that callback's own records (see common/detail/logging_callback_sink.hpp).
bool deliverQueuedRecords(std::chrono::milliseconds bound);

// Waits until no call runs of the logging callbacks that this thread removed without waiting, in any image
// of the process (a plug-in's meta object removes its callback so; see LoggingCallbackSink::awaitReleased).
// Reads every module logger's sink list: call it where no thread installs a callback sink meanwhile.
void awaitReleasedCallbacks();

// Builds a module's logger once, or adopts the one already registered under the module's name.
//
// A module logger writes to standard output and to the rotating file <log folder>/<module name>.log.
// The logging library's registry is one per process (it lives in the shared spdlog library), so every
// image of the process that asks for a module gets the same logger with one file sink: the first one
// builds and registers it, every later one adopts it.
//
// When the log file cannot be opened (folder missing or not writable, a symbolic link planted at the
// file's path) the logger writes to the console only and says so once, on itself.
class Logger {
public:
    explicit Logger(std::string name);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // The module logger for name; a name that is no module gets the "corvane_unknown" logger. Every call
    // for one module returns the same logger. The pointer returned is never destroyed: a plug-in's thread
    // that still runs while the process's static objects are destroyed (nothing stopped it) can log, and a
    // class's static logger is best a reference to it.
    static const std::shared_ptr<spdlog::logger>& getLogger(std::string name);

    const std::shared_ptr<spdlog::logger>& get() const { return logger_; }

private:
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace cvlog
