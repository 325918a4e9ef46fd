/*
 * Turns the baud rate option into a per-frame time allowance by comparing its text with a fixed
 * table. The adapter's default method just adds the module logger, which receives the warning when
 * no row matches.
 */
#include "canopen/src/i_can_hw_adapter.hpp"

#include <string>
#include <utility>

#include <spdlog/logger.h>

#include "common/bus_hw_options_default.hpp"
#include "common/logger.hpp"

namespace crv {

std::chrono::milliseconds ICanHwAdapter::getTimeoutInMsFromBaudRate(BusHardwareOptions const& options) {
    return canTimeoutFromBaudRate(options, *cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN));
}

std::chrono::milliseconds canTimeoutFromBaudRate(BusHardwareOptions const& options, spdlog::logger& logger) {
    const CanBus& can = busHwOptionsDefaults.canBus;
    // Held in a local because the iterator found points into it and is still read below.
    const auto all = options.getOptions();
    const auto found = all.find(can.BAUD_RATE_OPTIONS_NAME);
    const std::string rate = found == all.end() ? can.baudRate.BAUD_RATE_1000K : found->second;

    // The rows refer to the option texts in the shared defaults instead of copying them.
    const std::pair<const std::string&, int> table[] = {
        {can.baudRate.BAUD_RATE_1000K, 2}, {can.baudRate.BAUD_RATE_800K, 2}, {can.baudRate.BAUD_RATE_500K, 2},
        {can.baudRate.BAUD_RATE_250K, 2},  {can.baudRate.BAUD_RATE_125K, 3}, {can.baudRate.BAUD_RATE_100K, 5},
        {can.baudRate.BAUD_RATE_50K, 10},  {can.baudRate.BAUD_RATE_20K, 23}, {can.baudRate.BAUD_RATE_10K, 46},
    };
    for (const auto& [text, ms] : table) {
        if (rate == text) {
            return std::chrono::milliseconds(ms);
        }
    }
    logger.warn("Unknown baudrate, use 50ms for default");
    return std::chrono::milliseconds(50);
}

}  // namespace crv
