#pragma once

#include <map>
#include <string>

namespace crv {

// The options with which a bus hardware is opened: option name to option text, ordered by name. The
// names and their allowed texts are those of BusHwOptionsDefault.
class BusHardwareOptions {
public:
    BusHardwareOptions();
    BusHardwareOptions(std::map<std::string, std::string> const& options);

    // Inserts the option unless one of that name exists; an existing value is kept.
    void addOption(std::string const& name, std::string const& value);

    std::map<std::string, std::string> getOptions() const { return options; }

    // True when both hold exactly the same name and value pairs.
    bool equals(BusHardwareOptions const& other) const;

    // "BusHardwareOptions [options: name:value name:value ]"; without options
    // "BusHardwareOptions [options: ]".
    std::string toString() const;

private:
    std::map<std::string, std::string> options;
};

}  // namespace crv
