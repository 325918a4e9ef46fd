#pragma once

// A fuzz target logs nothing: every input that a layer refuses would otherwise write a line to the
// console and the module's log file, which slows the run and fills the log folder. A target includes
// this header once (in its own source file); the module loggers are switched off before the first input.

#include <spdlog/common.h>

#include "common/logger.hpp"

namespace test_support {

inline bool quietModuleLoggers() {
    for (const char* module : {cvlog::CORVANE_CORE, cvlog::CORVANE_MODBUS, cvlog::CORVANE_CANOPEN, cvlog::CORVANE_REST,
                               cvlog::CORVANE_USB, cvlog::CORVANE_ETHERCAT, cvlog::CORVANE_TEST, cvlog::CORVANE_UNKNOWN}) {
        cvlog::Logger::getLogger(module)->set_level(spdlog::level::off);
    }
    return true;
}

// Runs at start-up, before the driver hands over the first input.
[[maybe_unused]] static const bool fuzzLoggersQuiet = quietModuleLoggers();

}  // namespace test_support
