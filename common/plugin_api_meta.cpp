#include "common/plugin_api_meta.hpp"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "common/detail/logging_callback_sink.hpp"
#include "common/log_level.hpp"
#include "common/logger.hpp"
#include "common/process_end.hpp"

// The meta object and the specific-class results. The bodies of pluginApi and pluginOd forward to the
// plug-in's hardware accessor, a framework type, and are compiled in the framework
// (plugin-framework/plugin_api_hal.cpp), so that this library needs nothing of the framework.

namespace crv {

namespace {

constexpr uint32_t MAJOR_VERSION = 1;
constexpr uint32_t MINOR_VERSION = 3;
constexpr uint32_t BUGFIX_VERSION = 1;

inline bool logs(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level) {
    return logger && logger->should_log(level);
}

#define CRV_DEBUG(...)                                         \
    do {                                                       \
        if (logs(logger, spdlog::level::debug)) {              \
            logger->debug(__VA_ARGS__);                        \
        }                                                      \
    } while (false)

}  // namespace

// --- specific-class results ---

InterfaceResultBusHardwareFunctions::InterfaceResultBusHardwareFunctions(IBusHardwareFunctions* fn)
    : Result(), functions(fn) {}
InterfaceResultBusHardwareFunctions::InterfaceResultBusHardwareFunctions(const CrvErrorCode& code, uint32_t exCode,
                                                                         const std::string& text)
    : Result(code, exCode, text) {}
InterfaceResultBusHardwareFunctions::InterfaceResultBusHardwareFunctions(const Result& other) : Result(other) {}
InterfaceResultBusHardwareFunctions::~InterfaceResultBusHardwareFunctions() = default;

InterfaceResultBusProtocolFunctions::InterfaceResultBusProtocolFunctions(IBusProtocolFunctions* fn)
    : Result(), functions(fn) {}
InterfaceResultBusProtocolFunctions::InterfaceResultBusProtocolFunctions(const CrvErrorCode& code, uint32_t exCode,
                                                                         const std::string& text)
    : Result(code, exCode, text) {}
InterfaceResultBusProtocolFunctions::InterfaceResultBusProtocolFunctions(const Result& other) : Result(other) {}
InterfaceResultBusProtocolFunctions::~InterfaceResultBusProtocolFunctions() = default;

// --- PluginApiMeta ---

PluginApiMeta::PluginApiMeta(PluginDescription desc)
    : IPluginMeta(desc.headerVersion),
      logger(cvlog::Logger::getLogger(desc.moduleName)),
      description(std::move(desc)) {}

PluginApiMeta::~PluginApiMeta() {
    try {
        if (callbackSink) {
            callbackSink->detach();
            detail::LoggingCallbackSink::uninstall(logger, callbackSink);
        }
    } catch (...) {
    }
}

bool PluginApiMeta::installSink() {
    try {
        std::call_once(sinkInstalled, [this] { callbackSink = detail::LoggingCallbackSink::install(logger); });
    } catch (...) {
        // Without memory for the sink the plug-in logs without a callback; a later call tries again.
    }
    return callbackSink != nullptr;
}

ResultString PluginApiMeta::getProtocol() const {
    return ResultString(description.protocols, false);
}

ResultString PluginApiMeta::getBusHardware() const {
    return ResultString(description.busHardware, false);
}

uint32_t PluginApiMeta::getMajorVersion() const {
    return MAJOR_VERSION;
}

uint32_t PluginApiMeta::getMinorVersion() const {
    return MINOR_VERSION;
}

uint32_t PluginApiMeta::getBugfixVersion() const {
    return BUGFIX_VERSION;
}

void PluginApiMeta::setLoggingLevel(LogLevel level) {
    installSink();
    if (logger) {
        logger->set_level(static_cast<spdlog::level::level_enum>(level));
    }
}

void PluginApiMeta::setLoggingCallback(CrvLoggingCallback* callback, const LogModule& module) {
    try {
        if (!installSink()) return;
        if (callbackSink->attached()) {
            unsetLoggingCallback();
        }
        // A null callback is taken as "no callback": the sink would call through it.
        if (module != description.ownModule || callback == nullptr || !logger) {
            return;
        }
        auto level = logger->level();
        callbackSink->attach(callback, level);
        CRV_DEBUG("Sink with log level \"{}\" has been attached to module logger \"{}\"",
                  LogLevelConverter::toString(static_cast<LogLevel>(level)), description.moduleName);
    } catch (...) {
        // Nothing may leave the plug-in; a failed attachment leaves no callback.
    }
}

void PluginApiMeta::unsetLoggingCallback() {
    try {
        if (!installSink() || !callbackSink->attached()) {
            return;
        }
        CRV_DEBUG("Callback sink removed from module logger \"{}\"", description.moduleName);
        // The host waits for the call in progress once it holds none of its locks (awaitReleased).
        callbackSink->release();
    } catch (...) {
    }
}

InterfaceResultBusHardwareFunctions PluginApiMeta::getBusHardwareSpecificClass() {
    return InterfaceResultBusHardwareFunctions(CrvErrorCode::GeneralError, 0, description.specificClassText);
}

InterfaceResultBusProtocolFunctions PluginApiMeta::getBusProtocolSpecificClass() {
    return InterfaceResultBusProtocolFunctions(CrvErrorCode::GeneralError, 0, description.specificClassText);
}

// --- PluginEnd ---

void PluginEnd::endOfProcess() { processEnd::begin(); }

}  // namespace crv
