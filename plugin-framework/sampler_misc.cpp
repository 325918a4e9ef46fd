/*
 * Turns sampler states and results into log text, and gives failure paths one exit that logs a
 * result and hands it back; the shorter overloads build the result from their arguments and pass
 * it on to the one that logs.
 */
#include "plugin-framework/sampler_misc.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

namespace crv {

std::string SamplerMisc::castStateToString(SamplerState state) {
    switch (state) {
        case SamplerState::Unconfigured: return "Unconfigured";
        case SamplerState::Configured: return "Configured";
        case SamplerState::Ready: return "Ready";
        case SamplerState::Running: return "Running";
        case SamplerState::Completed: return "Completed";
        case SamplerState::Failed: return "Failed";
        case SamplerState::Cancelled: return "Cancelled";
    }
    // The switch has no default label, so a compiler that checks enum switches can report a state
    // added without a name.
    return std::to_string(static_cast<int32_t>(state));
}

std::string SamplerMisc::formatError(Result const& result) {
    auto const code = static_cast<uint32_t>(result.getErrorCode());
    if (result.getExErrorCode() != 0) {
        return fmt::format("({},{}) {}", code, result.getExErrorCode(), result.getError());
    }
    return fmt::format("({}) {}", code, result.getError());
}

ResultVoid SamplerMisc::logAndReturnError(ResultVoid const& result, std::shared_ptr<spdlog::logger> const& logger) {
    // The text is an argument, not the format string, so braces in an error message print as they
    // are. Without a logger the result is still returned.
    if (logger) logger->error("{}", formatError(result));
    return result;
}

ResultVoid SamplerMisc::logAndReturnError(CrvErrorCode code, std::string const& message,
                                          std::shared_ptr<spdlog::logger> const& logger, uint32_t exErrorCode) {
    return logAndReturnError(ResultVoid(code, exErrorCode, message), logger);
}

ResultVoid SamplerMisc::logAndReturnInvalidArguments(std::string const& message,
                                                     std::shared_ptr<spdlog::logger> const& logger) {
    return logAndReturnError(CrvErrorCode::InvalidArguments, message, logger, 0);
}

}  // namespace crv
