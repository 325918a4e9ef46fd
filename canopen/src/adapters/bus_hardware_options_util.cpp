/*
 * Looks up one bus option by its key and hands it out as text or as a number; both fallback
 * readers go through getStringFromKey, so an absent key is treated the same in either.
 */
#include "canopen/src/adapters/bus_hardware_options_util.hpp"

#include <stdexcept>

namespace crv {

std::optional<std::string> BusHardwareOptionsUtil::getStringFromKey(BusHardwareOptions const& options,
                                                                    std::string const& key) {
    const auto all = options.getOptions();
    const auto found = all.find(key);
    if (found == all.end()) {
        return std::nullopt;
    }
    return found->second;
}

int optionAsInt(BusHardwareOptions const& options, std::string const& key, int fallback) {
    const auto text = BusHardwareOptionsUtil::getStringFromKey(options, key);
    if (!text) {
        return fallback;
    }
    try {
        return std::stoi(*text);
    } catch (std::invalid_argument const&) {
        return fallback;
    }
}

std::string optionOr(BusHardwareOptions const& options, std::string const& key, std::string const& fallback) {
    // A key that is present with empty text yields that empty text, not the fallback.
    return BusHardwareOptionsUtil::getStringFromKey(options, key).value_or(fallback);
}

}  // namespace crv
