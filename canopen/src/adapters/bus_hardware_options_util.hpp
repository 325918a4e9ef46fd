#pragma once

#include <optional>
#include <string>

#include "common/bus_hardware_options.hpp"

namespace crv {

class BusHardwareOptionsUtil {
public:
    // The option's text when the options hold the key, otherwise nothing.
    static std::optional<std::string> getStringFromKey(BusHardwareOptions const& options, std::string const& key);
};

// The option's text read as a signed 32-bit decimal number in the manner of std::stoi (leading white
// space and a sign allowed, anything after the digits ignored): nothing for an absent option or one that
// does not begin with a number, the fallback then; throws std::out_of_range ("stoi") for a number outside
// the 32-bit range.
int optionAsInt(BusHardwareOptions const& options, std::string const& key, int fallback);

// The option's text, or the fallback when it is absent.
std::string optionOr(BusHardwareOptions const& options, std::string const& key, std::string const& fallback);

}  // namespace crv
