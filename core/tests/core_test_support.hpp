#pragma once

// Helpers of the core's tests: a folder of fake plug-ins, the scripts of the plug-ins loaded from it, and a
// logging callback that keeps what it receives.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/dll/shared_library.hpp>

#include "common/logger.hpp"
#include "common/platform_paths.hpp"
#include "core/corvane_accessor_core.hpp"
#include "core/tests/fake_plugin/fake_hardware_accessor.hpp"

namespace crv::test {

namespace fs = std::filesystem;

// A folder under /tmp that is removed with the object.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = "/tmp/corvane-core-" + std::to_string(getpid()) + "-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path = buffer.data();
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string file(const std::string& name) const { return (fs::path(path) / name).string(); }

    std::string path;
};

// The test program's own log folder, set before any logger is built; the loggers that the fake plug-ins
// use are built here first, by the test program.
inline const std::string& testLogFolder() {
    static TempFolder folder;
    static bool prepared = [] {
        crv::paths::redirect(crv::paths::Location::LogFolder, folder.path);
        cvlog::Logger::getLogger(cvlog::CORVANE_CORE);
        cvlog::Logger::getLogger(cvlog::CORVANE_TEST);
        return true;
    }();
    (void)prepared;
    return folder.path;
}

// Builds the fake plug-in variant `variant` (fakeplugin, fakeplugin_v1, ...) into `folder` under the
// plug-in file name libcorvanem_<name>.so, or under `fileName` when given.
inline std::string installPlugin(const TempFolder& folder, const std::string& variant, const std::string& name,
                                 const std::string& fileName = {}) {
    fs::path source = fs::path(CorvaneAccessorCore::getModuleDirectory()) / ("lib" + variant + ".so");
    fs::path target = fs::path(folder.path) / (fileName.empty() ? "libcorvanem_" + name + ".so" : fileName);
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    return target.string();
}

// The script of a plug-in file that the accessor has loaded (the same library instance).
class ScriptHandle {
public:
    explicit ScriptHandle(const std::string& pluginFile)
        : library(pluginFile, boost::dll::load_mode::rtld_lazy),
          script(library.get<FakeScriptFunction>(FAKE_SCRIPT_SYMBOL)()) {}
    FakeScript* operator->() const { return script; }
    FakeScript& operator*() const { return *script; }

private:
    boost::dll::shared_library library;
    FakeScript* script;
};

struct LogRecord {
    std::string message;
    std::string line;
    std::string logger;
    unsigned int level;
};

// The records queued for the logging callbacks so far have been handed over (bounded, against a hang).
inline void deliverLogRecords() {
    cvlog::deliverQueuedRecords(std::chrono::seconds(30));
}

// A logging callback that keeps every record. Reading it first waits until what was logged before has been
// handed over.
class LogCapture : public CrvLoggingCallback {
public:
    void callback(const std::string& message, const std::string& line, const std::string& loggerName,
                  unsigned int level, uint64_t, size_t) override {
        std::lock_guard<std::mutex> lock(mutex);
        records.push_back(LogRecord{message, line, loggerName, level});
    }
    std::vector<LogRecord> take() {
        deliverLogRecords();
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<LogRecord> out;
        out.swap(records);
        return out;
    }
    bool contains(const std::string& text) {
        deliverLogRecords();
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& r : records) {
            if (r.message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    std::mutex mutex;
    std::vector<LogRecord> records;
};

inline BusHardwareId fakeBus(const std::string& pluginName) {
    return BusHardwareId("Fake Bus", "FAKE PROTOCOL", "libcorvanem_" + pluginName + ".so", "fake bus");
}

inline OdIndex od(uint16_t index, uint8_t subIndex) {
    return OdIndex(index, subIndex);
}

}  // namespace crv::test
