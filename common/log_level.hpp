#pragma once

#include <cstdint>
#include <string>

namespace crv {

// Logging levels, numbered as the logging library numbers its own.
enum class LogLevel : int32_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
    Critical = 5,
    Off = 6,
    n_levels = 7,
};

// The modules that own a logger; the text of each is its logger's name.
enum class LogModule : int32_t {
    CorvaneCore = 0,
    CorvaneCANopen = 1,
    CorvaneModbus = 2,
    CorvaneEtherCAT = 3,
    CorvaneRest = 4,
    CorvaneUSB = 5,
};

class LogLevelConverter {
public:
    // "Trace" ... "Off"; any value outside Trace..Off gives "Unkown log level".
    static std::string toString(LogLevel level);
};

class LogModuleConverter {
public:
    // The module's logger name; any value without a module gives "corvane_unknown".
    static std::string toString(LogModule module);
};

}  // namespace crv
