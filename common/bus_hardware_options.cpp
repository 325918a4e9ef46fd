/*
 * Keeps the options for opening a bus hardware in a sorted map, which equality and printing both
 * rely on.
 */
#include "common/bus_hardware_options.hpp"

namespace crv {

BusHardwareOptions::BusHardwareOptions() = default;

BusHardwareOptions::BusHardwareOptions(std::map<std::string, std::string> const& options) : options(options) {}

void BusHardwareOptions::addOption(std::string const& name, std::string const& value) {
    options.emplace(name, value);
}

bool BusHardwareOptions::equals(BusHardwareOptions const& other) const {
    return options == other.options;
}

std::string BusHardwareOptions::toString() const {
    std::string text = "BusHardwareOptions [options: ";
    // The map's order makes equal options print the same text, in whatever order they were added.
    for (const auto& [name, value] : options) text += name + ":" + value + " ";
    text += "]";
    return text;
}

}  // namespace crv
