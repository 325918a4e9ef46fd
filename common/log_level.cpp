/*
 * Turns log levels and modules into text by a switch over the enumerators, with a default for
 * other numbers. The two converters share no state.
 */
#include "common/log_level.hpp"

#include "common/logger.hpp"

namespace crv {

std::string LogLevelConverter::toString(LogLevel level) {
    switch (level) {
        case LogLevel::Trace: return "Trace";
        case LogLevel::Debug: return "Debug";
        case LogLevel::Info: return "Info";
        case LogLevel::Warning: return "Warning";
        case LogLevel::Error: return "Error";
        case LogLevel::Critical: return "Critical";
        case LogLevel::Off: return "Off";
        default: return "Unkown log level";
    }
}

// Returns the same constants that Logger::getLogger compares names with, so LogModule::CorvaneRest
// gives "corvane_restful_api", which selects that module's logger and log file.
std::string LogModuleConverter::toString(LogModule module) {
    switch (module) {
        case LogModule::CorvaneCore: return cvlog::CORVANE_CORE;
        case LogModule::CorvaneCANopen: return cvlog::CORVANE_CANOPEN;
        case LogModule::CorvaneModbus: return cvlog::CORVANE_MODBUS;
        case LogModule::CorvaneEtherCAT: return cvlog::CORVANE_ETHERCAT;
        case LogModule::CorvaneRest: return cvlog::CORVANE_REST;
        case LogModule::CorvaneUSB: return cvlog::CORVANE_USB;
        default: return cvlog::CORVANE_UNKNOWN;
    }
}

}  // namespace crv
