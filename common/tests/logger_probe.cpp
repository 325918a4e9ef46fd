// A stand-in for a plug-in: a shared library with its own copy of the common library that asks for a
// module logger.
#include "common/logger.hpp"

extern "C" __attribute__((visibility("default"))) void* corvaneLoggerProbe(const char* module) {
    auto logger = cvlog::Logger::getLogger(module);
    logger->info("probe {}", CORVANE_PROBE_NAME);
    return logger.get();
}
