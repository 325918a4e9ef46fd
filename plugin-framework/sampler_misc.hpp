#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error_code.hpp"
#include "common/result.hpp"
#include "common/sampler_types.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// Helpers that every part of the device sampler uses: the names of its states, and the error path that
// logs a failure at error level before it is answered.
class SamplerMisc {
public:
    // "Unconfigured" ... "Cancelled"; any other value as its decimal number.
    static std::string castStateToString(SamplerState state);

    // Logs "(code) text", or "(code,exCode) text" when the extended code is not 0, and answers a copy.
    static ResultVoid logAndReturnError(ResultVoid const& result, std::shared_ptr<spdlog::logger> const& logger);
    static ResultVoid logAndReturnError(CrvErrorCode code, std::string const& message,
                                        std::shared_ptr<spdlog::logger> const& logger, uint32_t exErrorCode = 0);
    static ResultVoid logAndReturnInvalidArguments(std::string const& message,
                                                   std::shared_ptr<spdlog::logger> const& logger);

    // The "(code) text" / "(code,exCode) text" form of a result, as the sampler's messages show it.
    static std::string formatError(Result const& result);
};

}  // namespace crv
