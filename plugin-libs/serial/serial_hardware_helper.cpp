/*
 * Turns the serial options of a bus into port settings and judges them for Modbus RTU. An option
 * passes through two stages: its text is fetched from the options, then converted to a number or
 * an enum value. The checkers run both stages through the static helper methods and return the
 * first failing result as their own, so the caller sees the text of the stage that failed. No
 * state is kept between calls. Option names and parity texts come from busHwOptionsDefaults.
 */
#include "plugin-libs/serial/serial_hardware_helper.hpp"

#include <fmt/format.h>

#include <array>
#include <stdexcept>

#include "common/bus_hw_options_default.hpp"

namespace crv {

// Defined out of line, so a program that uses these two result classes must link this source file.
ResultParity::~ResultParity() = default;
ResultStopBits::~ResultStopBits() = default;

namespace {

// Tells two failures apart: with no options at all the general text is returned, and missingText
// only when other options exist but this name does not.
ResultString optionText(BusHardwareOptions const& options, std::string const& name, const char* missingText) {
    // Held in a local so that find, end and the iterator refer to one and the same container.
    const auto all = options.getOptions();
    if (all.empty()) return ResultString(CrvErrorCode::GeneralError, "No bus hardware options set.");
    const auto it = all.find(name);
    if (it == all.end()) return ResultString(CrvErrorCode::GeneralError, missingText);
    return ResultString(it->second, false);
}

}  // namespace

ResultString SerialHardwareHelper::baudRateAsStringFromBusHardwareOptions(BusHardwareOptions const& options) {
    return optionText(options, busHwOptionsDefaults.serial.BAUD_RATE_OPTIONS_NAME,
                      "Baud rate is not set in the bus hardware options.");
}

ResultString SerialHardwareHelper::parityAsStringFromBusHardwareOptions(BusHardwareOptions const& options) {
    return optionText(options, busHwOptionsDefaults.serial.PARITY_OPTIONS_NAME,
                      "Parity is not set in the bus hardware options.");
}

ResultInt SerialHardwareHelper::baudrateFromString(std::string const& text) {
    if (text.empty()) return ResultInt("The baud rate string to convert is empty");
    try {
        // The text must fit an int although the result is 64 bits wide: "3000000000" ends in the
        // catch block. "-5" converts without error; only checkBaudRate refuses it.
        return ResultInt(static_cast<int64_t>(std::stoi(text)));
    } catch (const std::exception&) {  // std::invalid_argument or std::out_of_range
        return ResultInt("The baud rate is either not a number or out of range.");
    }
}

ResultParity SerialHardwareHelper::parityFromString(std::string const& text) {
    if (text.empty()) return ResultParity("The parity string to convert is empty.");
    const auto& names = busHwOptionsDefaults.serial.parity;
    if (text == names.NONE) return ResultParity(serial::parity_t::none);
    if (text == names.ODD) return ResultParity(serial::parity_t::odd);
    if (text == names.EVEN) return ResultParity(serial::parity_t::even);
    if (text == names.MARK) return ResultParity(serial::parity_t::mark);
    if (text == names.SPACE) return ResultParity(serial::parity_t::space);
    return ResultParity(fmt::format(
        "Parity string \"{}\" is not a legit parity string. Use \"none\", \"odd\", \"even\", \"mark\" or \"space\".",
        text));
}

// With 8 data bits either choice gives an 11-bit character: 1 start + 8 data + 2 stop, or 1 start
// + 8 data + 1 parity + 1 stop.
ResultStopBits SerialHardwareHelper::stopBitsForParity(serial::parity_t const& parity) {
    switch (parity) {
        case serial::parity_t::none: return ResultStopBits(serial::stopbits_t::two);
        case serial::parity_t::odd:
        case serial::parity_t::even:
        case serial::parity_t::mark:
        case serial::parity_t::space: return ResultStopBits(serial::stopbits_t::one);
    }
    // Reached when the value matches no case, such as an integer cast to the enum.
    return ResultStopBits(fmt::format("Parity {} is not a parity.", static_cast<int>(parity)));
}

ResultVoid SerialBusOptionsChecker::checkBaudRate(BusHardwareOptions const& options) {
    const ResultString text = SerialHardwareHelper::baudRateAsStringFromBusHardwareOptions(options);
    if (text.hasError()) return ResultVoid(text);
    const ResultInt rate = SerialHardwareHelper::baudrateFromString(text.getResult());
    if (rate.hasError()) return ResultVoid(rate);

    // A further rate must be added to this list and to the message below, not just to the
    // defaults.
    const auto& allowed = busHwOptionsDefaults.serial.baudRate;
    for (const std::string* value :
         {&allowed.BAUD_RATE_7200, &allowed.BAUD_RATE_9600, &allowed.BAUD_RATE_14400, &allowed.BAUD_RATE_19200,
          &allowed.BAUD_RATE_38400, &allowed.BAUD_RATE_56000, &allowed.BAUD_RATE_57600, &allowed.BAUD_RATE_115200,
          &allowed.BAUD_RATE_128000, &allowed.BAUD_RATE_256000}) {
        // Compares the number written out again, not the option text, so " 9600" and "09600" both
        // become "9600" and match. The error message quotes the option text as it was given.
        if (std::to_string(rate.getResult()) == *value) return ResultVoid();
    }
    return ResultVoid(fmt::format("Baud rate {} not supported. Allowed baud rates are 7200, 9600, 14400, 19200, "
                                  "38400, 56000, 57600, 115200, 128000 or 256000.",
                                  text.getResult()));
}

// Reads only the parity, because the stop bits follow from it (see stopBitsForParity).
ResultVoid SerialBusOptionsChecker::checkStopBits(BusHardwareOptions const& options) {
    const ResultString text = SerialHardwareHelper::parityAsStringFromBusHardwareOptions(options);
    if (text.hasError()) return ResultVoid(text);
    const ResultParity parity = SerialHardwareHelper::parityFromString(text.getResult());
    if (parity.hasError()) return ResultVoid(parity);
    // parityFromString accepts mark and space as valid parities, so the Modbus RTU limit has to be
    // applied here.
    if (parity.getResult() == serial::parity_t::mark || parity.getResult() == serial::parity_t::space) {
        return ResultVoid(
            "The given parity (mark or space) is not allowed for MODBUS RTU. Use \"none\", \"even\" or \"odd\".");
    }
    return ResultVoid();
}

}  // namespace crv
