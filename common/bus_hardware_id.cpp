/*
 * Builds, compares and prints the value that identifies a bus hardware; the instance holds its own
 * copies of the texts, and no method here changes them except assignment.
 */
#include "common/bus_hardware_id.hpp"

namespace crv {

BusHardwareId::BusHardwareId() = default;

// Leaves extraHardwareSpecifier empty, so the result equals an id built by the five-text
// constructor with an empty extra text.
BusHardwareId::BusHardwareId(std::string const& busHardware, std::string const& protocol,
                             std::string const& hardwareSpecifier, std::string const& name)
    : busHardware(busHardware), protocol(protocol), hardwareSpecifier(hardwareSpecifier), name(name) {}

BusHardwareId::BusHardwareId(std::string const& busHardware, std::string const& protocol,
                             std::string const& hardwareSpecifier, std::string const& extraHardwareSpecifier,
                             std::string const& name)
    : busHardware(busHardware),
      protocol(protocol),
      hardwareSpecifier(hardwareSpecifier),
      extraHardwareSpecifier(extraHardwareSpecifier),
      name(name) {}

BusHardwareId::BusHardwareId(BusHardwareId const& other) = default;

BusHardwareId::~BusHardwareId() = default;

BusHardwareId& BusHardwareId::operator=(BusHardwareId const& other) = default;

// Upper and lower case count as different: "PEAK" does not equal "Peak".
bool BusHardwareId::equals(BusHardwareId const& other) const {
    return busHardware == other.busHardware && protocol == other.protocol &&
           hardwareSpecifier == other.hardwareSpecifier && extraHardwareSpecifier == other.extraHardwareSpecifier;
}

// The name is printed although equals ignores it, so two equal ids can give different texts; do
// not compare ids by this text.
std::string BusHardwareId::toString() const {
    std::string text = "BusHardwareId(" + name + ") [bus hardware: " + busHardware + ", protocol: " + protocol +
                       ", hardware specifier: " + hardwareSpecifier;
    if (!extraHardwareSpecifier.empty()) text += ", extra hardware specifier: " + extraHardwareSpecifier;
    text += "]";
    return text;
}

}  // namespace crv
