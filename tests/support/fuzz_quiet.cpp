// Linked into every fuzz target (corvane_add_fuzzer): the run logs nothing. Each input that a layer
// refuses would otherwise write a line to the console and to the module's log file, which slows the
// run down and fills the log folder.

#include <spdlog/common.h>

#include "common/logger.hpp"

namespace {

bool quietModuleLoggers() {
    for (const char* module : {cvlog::CORVANE_CORE, cvlog::CORVANE_MODBUS, cvlog::CORVANE_CANOPEN, cvlog::CORVANE_REST,
                               cvlog::CORVANE_USB, cvlog::CORVANE_ETHERCAT, cvlog::CORVANE_TEST, cvlog::CORVANE_UNKNOWN}) {
        cvlog::Logger::getLogger(module)->set_level(spdlog::level::off);
    }
    return true;
}

// Before the driver hands over the first input.
[[maybe_unused]] const bool loggersQuiet = quietModuleLoggers();

}  // namespace
