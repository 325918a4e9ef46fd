/*
 * Takes and drops the reference on the timer functions and turns a negative status into a result
 * whose text goes to both log and caller.
 */
#include "common/usec_timers.hpp"

#include <spdlog/spdlog.h>

#include "common/usec_timers_api_cli.hpp"

namespace crv {

ResultVoid initializeUsecTimers() {
    const int32_t status = referenceUsecTimers();
    return status < 0 ? errorReferencingUsecTimers(status, "initialize") : ResultVoid();
}

ResultVoid finalizeUsecTimers() {
    const int32_t status = dereferenceUsecTimers();
    return status < 0 ? errorReferencingUsecTimers(status, "finalize") : ResultVoid();
}

ResultVoid errorReferencingUsecTimers(int32_t status, const std::string& verb) {
    std::string text = "Failed to " + verb + " microsecond timers.";
    char statusText[256];
    // Without a status text the message simply ends after "timers."
    if (PlatformGetErrorText(status, statusText, sizeof statusText) >= 0 && statusText[0] != '\0') {
        text += ' ';
        text += statusText;
    }
    if (auto logger = com::coreLogger()) {
        // An exception from logging is dropped so that the caller still gets the result.
        try {
            logger->error("{}", text);
        } catch (...) {
        }
    }
    return ResultVoid(CrvErrorCode::ResourceUnavailable, static_cast<uint32_t>(status), text);
}

}  // namespace crv
