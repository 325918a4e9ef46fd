// The CAN options' texts on arbitrary input, as a caller may give them: the option lookup, the bus
// numbers read as numbers, the time allowance of a baud-rate text, the Ixxat bit timing and the PEAK
// channel of a listed device text. Every text gets an answer or one of the documented exceptions.
// Input: the option value, then after a zero byte a device text.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "canopen/src/adapters/bus_hardware_options_util.hpp"
#include "canopen/src/adapters/ixxat_linux_manager.hpp"
#include "canopen/src/adapters/peak_linux_manager.hpp"
#include "canopen/src/i_can_hw_adapter.hpp"
#include "common/exceptions.hpp"
#include "common/logger.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string value = input.substr(0, split);
    const std::string device = split == std::string::npos ? std::string() : input.substr(split + 1);

    crv::BusHardwareOptions options;
    options.addOption("can adapter baud rate", value);
    options.addOption("peak adapter bus number", value);

    const auto found = crv::BusHardwareOptionsUtil::getStringFromKey(options, "can adapter baud rate");
    if (!found || *found != value) __builtin_trap();
    if (crv::optionOr(options, "no such option", "x") != "x") __builtin_trap();
    try {
        const int number = crv::optionAsInt(options, "peak adapter bus number", -7);
        (void)number;
    } catch (std::out_of_range const&) {
    }

    static auto& logger = *cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN);
    const auto allowance = crv::canTimeoutFromBaudRate(options, logger).count();
    if (allowance < 2 || allowance > 50) __builtin_trap();

    try {
        const auto config = crv::IxxatLinuxManager::createControllerConfiguration(value);
        if (config.ctrlClass != crv::eci::ECI_CTRL_CLASS_CAN) __builtin_trap();
    } catch (crv::InvalidArgumentException const&) {
    }

    if (const auto channel = crv::PeakLinuxManager::channelWordOfDevice(device)) {
        static crv::PeakLinuxManager manager(cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN));
        const std::string name = manager.convertChannelWordToUSBString(*channel);
        if (name == "UNKNOWN" || device.compare(device.size() - name.size(), std::string::npos, name) != 0) {
            __builtin_trap();
        }
    }
    return 0;
}
