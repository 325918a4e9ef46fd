// Any two texts as the serial bus options "serial baud rate" and "serial parity": the conversions and the
// Modbus RTU checks answer a result for every text; a baud rate the check accepts converts, and a parity
// the check accepts has its stop bits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/bus_hardware_options.hpp"
#include "plugin-libs/serial/serial_hardware_helper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace crv;
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The first line is the baud rate, the rest the parity.
    const size_t split = input.find('\n');
    const std::string baud = input.substr(0, split);
    const std::string parity = split == std::string::npos ? std::string() : input.substr(split + 1);
    BusHardwareOptions options;
    options.addOption("serial baud rate", baud);
    options.addOption("serial parity", parity);

    ResultInt rate = SerialHardwareHelper::baudrateFromString(baud);
    ResultVoid rateChecked = SerialBusOptionsChecker::checkBaudRate(options);
    if (!rateChecked.hasError() && rate.hasError()) std::abort();

    ResultParity bits = SerialHardwareHelper::parityFromString(parity);
    if (!bits.hasError()) (void)SerialHardwareHelper::stopBitsForParity(bits.getResult());
    ResultVoid parityChecked = SerialBusOptionsChecker::checkStopBits(options);
    if (!parityChecked.hasError() && bits.hasError()) std::abort();
    (void)SerialHardwareHelper::baudRateAsStringFromBusHardwareOptions(options);
    (void)SerialHardwareHelper::parityAsStringFromBusHardwareOptions(options);
    return 0;
}
