#include "common/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/platform_paths.hpp"

namespace cvlog {
namespace {

std::string errnoText(int error) {
    char buffer[256];
    // GNU strerror_r: returns the message, which may or may not live in buffer.
    return ::strerror_r(error, buffer, sizeof(buffer));
}

// Keeps the log file from being opened through a symbolic link.
//
// The file sink opens its file by name (at construction and again after each rotation). Before every
// open this opens the path itself with O_NOFOLLOW, so a symbolic link planted there makes the open fail.
// After the sink's open it compares the two descriptors: if the path was swapped in between, the sink's
// stream is pointed at the file opened here, so nothing is written through the link.
class NoFollowOpen {
public:
    ~NoFollowOpen() { closeOwn(); }

    void beforeOpen(const spdlog::filename_t& filename) {
        closeOwn();
        const int fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int error = errno;
            if (error == ELOOP) {
                throw spdlog::spdlog_ex("Refusing to open the log file " + filename + ": it is a symbolic link");
            }
            throw spdlog::spdlog_ex("Failed opening the log file " + filename + ": " + errnoText(error));
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            throw spdlog::spdlog_ex("Refusing to open the log file " + filename + ": it is not a regular file");
        }
        fd_ = fd;
    }

    void afterOpen(const spdlog::filename_t&, std::FILE* stream) {
        if (fd_ < 0 || stream == nullptr) return;
        struct stat own {}, theirs {};
        const int streamFd = ::fileno(stream);
        if (::fstat(fd_, &own) == 0 &&
            (::fstat(streamFd, &theirs) != 0 || own.st_dev != theirs.st_dev || own.st_ino != theirs.st_ino)) {
            ::dup2(fd_, streamFd);
        }
        closeOwn();
    }

private:
    void closeOwn() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
};

spdlog::file_event_handlers noFollowHandlers() {
    auto guard = std::make_shared<NoFollowOpen>();
    spdlog::file_event_handlers handlers;
    handlers.before_open = [guard](const spdlog::filename_t& filename) { guard->beforeOpen(filename); };
    handlers.after_open = [guard](const spdlog::filename_t& filename, std::FILE* stream) {
        guard->afterOpen(filename, stream);
    };
    return handlers;
}

spdlog::level::level_enum defaultLoggerLevel() {
    const auto fallback = spdlog::default_logger();
    return fallback ? fallback->level() : spdlog::level::info;
}

// Registers logger under its name, or returns the logger that another image registered first.
std::shared_ptr<spdlog::logger> registerOrAdopt(const std::shared_ptr<spdlog::logger>& logger) {
    try {
        spdlog::register_logger(logger);
        return logger;
    } catch (const spdlog::spdlog_ex&) {
        if (auto registered = spdlog::get(logger->name())) return registered;
        throw;
    }
}

std::shared_ptr<spdlog::logger> buildModuleLogger(const std::string& name) {
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());

    const std::string folder = crv::paths::folder(crv::paths::Location::LogFolder);
    const std::string file = folder + name + ".log";
    // The process's file-creation mask decides who else may write here; an existing folder is fine.
    ::mkdir(folder.c_str(), 07777);
    std::string fileError;
    try {
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            file, LOG_FILE_MAX_SIZE, LOG_FILE_MAX_FILES, false, noFollowHandlers()));
    } catch (const std::exception& e) {
        fileError = e.what();
    }

    auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    logger->flush_on(spdlog::level::err);
    logger->set_pattern(LOG_PATTERN, spdlog::pattern_time_type::local);

    std::shared_ptr<spdlog::logger> result;
    if (name == CORVANE_CORE) {
        logger->set_level(spdlog::level::info);
        result = registerOrAdopt(logger);
        if (result == logger) spdlog::set_default_logger(logger);
    } else {
        logger->set_level(defaultLoggerLevel());
        result = registerOrAdopt(logger);
    }
    if (result == logger && !fileError.empty()) {
        logger->warn("{}; logging to the console only", fileError);
    }
    return result;
}

}  // namespace

Logger::Logger(std::string name) {
    if (auto registered = spdlog::get(name)) {
        logger_ = std::move(registered);
        return;
    }
    logger_ = buildModuleLogger(name);
}

Logger::~Logger() {
    if (!logger_) return;
    try {
        logger_->flush();
    } catch (...) {
    }
    logger_.reset();
}

const std::shared_ptr<spdlog::logger>& Logger::getLogger(std::string name) {
    // One Logger a module and image, built on first use in static storage and never destroyed: nothing
    // runs at exit, and no allocation is left behind for the leak checker to report.
    struct Kept {
        explicit Kept(const char* module) { new (storage) Logger(module); }
        const std::shared_ptr<spdlog::logger>& get() const {
            return std::launder(reinterpret_cast<const Logger*>(storage))->get();
        }
        alignas(Logger) unsigned char storage[sizeof(Logger)];
    };
    if (name == CORVANE_CORE) {
        static const Kept core(CORVANE_CORE);
        return core.get();
    }
    if (name == CORVANE_CANOPEN) {
        static const Kept canopen(CORVANE_CANOPEN);
        return canopen.get();
    }
    if (name == CORVANE_MODBUS) {
        static const Kept modbus(CORVANE_MODBUS);
        return modbus.get();
    }
    if (name == CORVANE_ETHERCAT) {
        static const Kept ethercat(CORVANE_ETHERCAT);
        return ethercat.get();
    }
    if (name == CORVANE_REST) {
        static const Kept rest(CORVANE_REST);
        return rest.get();
    }
    if (name == CORVANE_USB) {
        static const Kept usb(CORVANE_USB);
        return usb.get();
    }
    if (name == CORVANE_TEST) {
        static const Kept test(CORVANE_TEST);
        return test.get();
    }
    static const Kept unknown(CORVANE_UNKNOWN);
    return unknown.get();
}

}  // namespace cvlog
