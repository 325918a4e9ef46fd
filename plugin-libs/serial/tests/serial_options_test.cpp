// The serial option texts: reading, conversion and the Modbus RTU checks, as tables of cases.

#include <gtest/gtest.h>

#include <optional>

#include "common/bus_hw_options_default.hpp"
#include "plugin-libs/serial/serial_hardware_helper.hpp"

using crv::BusHardwareOptions;
using crv::CrvErrorCode;
using crv::SerialBusOptionsChecker;
using crv::SerialHardwareHelper;
using serial::parity_t;

namespace {

// Starts with a blank because the tables put the offending text in front, as in "Baud rate 9601" +
// kNotSupported.
const std::string kNotSupported =
    " not supported. Allowed baud rates are 7200, 9600, 14400, 19200, 38400, 56000, 57600, 115200, 128000 or 256000.";
// One text covers two causes: input without a leading number, such as "fast", and a number too
// large for the result, such as "99999999999".
const std::string kNotANumber = "The baud rate is either not a number or out of range.";
const std::string kMarkSpace =
    "The given parity (mark or space) is not allowed for MODBUS RTU. Use \"none\", \"even\" or \"odd\".";

// The text is quoted unchanged, so the trailing blank of "even " stays visible in the message.
std::string unknownParity(const std::string& text) {
    return "Parity string \"" + text +
           "\" is not a legit parity string. Use \"none\", \"odd\", \"even\", \"mark\" or \"space\".";
}

// nullopt leaves an option out, while an empty string adds it with an empty value. The two lead to
// different errors: "Parity is not set in the bus hardware options." against "The parity string to
// convert is empty."
BusHardwareOptions options(std::optional<std::string> baud, std::optional<std::string> parity) {
    BusHardwareOptions o;
    if (baud) o.addOption("serial baud rate", *baud);
    if (parity) o.addOption("serial parity", *parity);
    return o;
}

// A template, because the conversions, readers and checks return different result types that share
// only these accessors.
template <typename R>
void expectFailure(const R& result, const std::string& text, const std::string& where) {
    EXPECT_TRUE(result.hasError()) << where;
    // These failures all carry the same error code and an extended code of 0, so the text alone
    // tells the causes apart.
    EXPECT_EQ(result.getErrorCode(), CrvErrorCode::GeneralError) << where;
    EXPECT_EQ(result.getExErrorCode(), 0u) << where;
    EXPECT_EQ(result.getError(), text) << where;
}

}  // namespace

TEST(SerialOptions, OptionNamesAreThoseOfTheDefaults) {
    // The other tests write the option names as literals. Renaming one in the defaults fails here
    // first, which explains the failures that would follow elsewhere.
    EXPECT_EQ(crv::busHwOptionsDefaults.serial.BAUD_RATE_OPTIONS_NAME, "serial baud rate");
    EXPECT_EQ(crv::busHwOptionsDefaults.serial.PARITY_OPTIONS_NAME, "serial parity");
}

TEST(SerialOptions, BaudrateFromString) {
    // Leading white space is skipped and conversion stops at the first character that is not a
    // decimal digit, so "0x1C200" yields 0 and "9600 baud" yields 9600. The limits are those of a
    // 32-bit signed integer: 2147483647 converts, 2147483648 fails. Whether a rate makes sense is
    // not judged here; -9600 and 0 convert and are refused only by checkBaudRate.
    const struct {
        std::string text;
        std::optional<int64_t> rate;  // nullopt: fails with the text below
        std::string error;
    } cases[] = {
        {"19200", 19200, ""},
        {" 19200", 19200, ""},
        {"\t\n19200", 19200, ""},
        {"19200a", 19200, ""},
        {"9600 baud", 9600, ""},
        {"+115200", 115200, ""},
        {"-9600", -9600, ""},
        {"0", 0, ""},
        {"0x1C200", 0, ""},
        {"2147483647", 2147483647, ""},
        {"-2147483648", -2147483648LL, ""},
        {"", std::nullopt, "The baud rate string to convert is empty"},
        {"a19200", std::nullopt, kNotANumber},
        {" ", std::nullopt, kNotANumber},
        {"+", std::nullopt, kNotANumber},
        {"2147483648", std::nullopt, kNotANumber},
        {"19200000000", std::nullopt, kNotANumber},
        {"-99999999999", std::nullopt, kNotANumber},
    };
    for (const auto& c : cases) {
        const auto result = SerialHardwareHelper::baudrateFromString(c.text);
        // Tests whether a rate is expected, not whether it is non-zero: the row "0" holds the
        // value 0 and still belongs to the successes.
        if (c.rate) {
            EXPECT_FALSE(result.hasError()) << '"' << c.text << "\": " << result.getError();
            EXPECT_EQ(result.getResult(), *c.rate) << c.text;
        } else {
            expectFailure(result, c.error, c.text);
            // A failed conversion holds 0, the same value that the text "0" gives, so callers must
            // ask hasError() before they use the result.
            EXPECT_EQ(result.getResult(), 0);
        }
    }
}

TEST(SerialOptions, ParityFromString) {
    const std::pair<std::string, parity_t> known[] = {
        {"none", parity_t::none}, {"odd", parity_t::odd}, {"even", parity_t::even},
        {"mark", parity_t::mark}, {"space", parity_t::space}};
    for (const auto& [text, parity] : known) {
        const auto result = SerialHardwareHelper::parityFromString(text);
        EXPECT_FALSE(result.hasError()) << text;
        EXPECT_EQ(result.getResult(), parity) << text;
    }
    // Empty input has a message of its own and does not go through the "not a legit parity string"
    // text.
    expectFailure(SerialHardwareHelper::parityFromString(""), "The parity string to convert is empty.", "empty");
    // Only the exact lower-case words are accepted: other case, surrounding blanks, abbreviations,
    // longer words and numbers all fail. This is stricter than the baud rate, which tolerates
    // leading blanks and trailing text.
    for (const std::string text : {"None", "even ", " odd", "EVEN", "n", "spaces", "1"}) {
        expectFailure(SerialHardwareHelper::parityFromString(text), unknownParity(text), text);
    }
}

TEST(SerialOptions, StopBitsGoWithTheParity) {
    // Without parity a second stop bit takes the place of the parity bit, so a Modbus RTU
    // character keeps its 11 bits: 1 start + 8 data + 1 parity + 1 stop, or 1 + 8 + 0 + 2.
    const std::pair<parity_t, serial::stopbits_t> rule[] = {
        {parity_t::none, serial::stopbits_t::two}, {parity_t::odd, serial::stopbits_t::one},
        {parity_t::even, serial::stopbits_t::one}, {parity_t::mark, serial::stopbits_t::one},
        {parity_t::space, serial::stopbits_t::one}};
    for (const auto& [parity, stopbits] : rule) {
        const auto result = SerialHardwareHelper::stopBitsForParity(parity);
        EXPECT_FALSE(result.hasError());
        EXPECT_EQ(result.getResult(), stopbits);
    }
    // A value outside the enumeration must give an error and not fall back to some stop bit
    // setting.
    EXPECT_TRUE(SerialHardwareHelper::stopBitsForParity(static_cast<parity_t>(9)).hasError());
}

TEST(SerialOptions, OptionReadersReturnTheTextUnchanged) {
    // Both texts are ones that a reader could be tempted to trim or normalise; they must come back
    // with their blanks, case and trailing letter.
    const auto o = options(" 115200x", "EVEN ");
    EXPECT_EQ(SerialHardwareHelper::baudRateAsStringFromBusHardwareOptions(o).getResult(), " 115200x");
    EXPECT_EQ(SerialHardwareHelper::parityAsStringFromBusHardwareOptions(o).getResult(), "EVEN ");
    EXPECT_FALSE(SerialHardwareHelper::parityAsStringFromBusHardwareOptions(o).hasError());

    const auto none = options(std::nullopt, std::nullopt);
    // No options at all is reported differently from options that merely lack the wanted one.
    expectFailure(SerialHardwareHelper::baudRateAsStringFromBusHardwareOptions(none), "No bus hardware options set.",
                  "baud, no options");
    expectFailure(SerialHardwareHelper::parityAsStringFromBusHardwareOptions(none), "No bus hardware options set.",
                  "parity, no options");
    BusHardwareOptions other;
    // One unrelated option is enough to make the set non-empty, which moves the error from "No bus
    // hardware options set." to the text naming the missing option.
    other.addOption("Read Timeout", "700");
    expectFailure(SerialHardwareHelper::baudRateAsStringFromBusHardwareOptions(other),
                  "Baud rate is not set in the bus hardware options.", "baud missing");
    expectFailure(SerialHardwareHelper::parityAsStringFromBusHardwareOptions(other),
                  "Parity is not set in the bus hardware options.", "parity missing");
    // Option names match exactly.
    BusHardwareOptions wrongCase;
    wrongCase.addOption("Serial Baud Rate", "9600");
    expectFailure(SerialHardwareHelper::baudRateAsStringFromBusHardwareOptions(wrongCase),
                  "Baud rate is not set in the bus hardware options.", "name case");
}

TEST(SerialOptions, CheckBaudRate) {
    // The rows follow the stages of the check: the option must be present, its text must convert,
    // and the converted number must be on the allowed list. "115200abc" passes because it converts
    // to 115200.
    const struct {
        std::optional<std::string> baud;
        std::optional<std::string> parity;
        std::string error;  // empty: passes
    } cases[] = {
        {"7200", "none", ""},       {"9600", "none", ""},     {"14400", "none", ""},  {"19200", "even", ""},
        {"38400", "odd", ""},       {"56000", "none", ""},    {"57600", "none", ""},  {"115200", "none", ""},
        {"128000", "none", ""},     {"256000", "none", ""},   {"115200abc", "none", ""},
        {" 19200", std::nullopt, ""},  // the parity is not looked at
        {"9601", "even", "Baud rate 9601" + kNotSupported},
        {"-9600", "even", "Baud rate -9600" + kNotSupported},
        {"230400", "even", "Baud rate 230400" + kNotSupported},
        {"0", "even", "Baud rate 0" + kNotSupported},
        {"9601 baud", "even", "Baud rate 9601 baud" + kNotSupported},  // the option's own text
        {"fast", "even", kNotANumber},
        {"", "even", "The baud rate string to convert is empty"},
        {"99999999999", "even", kNotANumber},
        {std::nullopt, "even", "Baud rate is not set in the bus hardware options."},
        {std::nullopt, std::nullopt, "No bus hardware options set."},
    };
    for (const auto& c : cases) {
        const auto result = SerialBusOptionsChecker::checkBaudRate(options(c.baud, c.parity));
        const std::string where = c.baud.value_or("<none>");
        if (c.error.empty()) {
            EXPECT_FALSE(result.hasError()) << where << ": " << result.getError();
        } else {
            expectFailure(result, c.error, where);
        }
    }
}

TEST(SerialOptions, CheckStopBits) {
    // Mark and space are legitimate parities that parityFromString converts; it is this check that
    // refuses them. The other errors are passed on from reading or converting the option.
    const struct {
        std::optional<std::string> parity;
        std::optional<std::string> baud;
        std::string error;
    } cases[] = {
        {"none", "19200", ""},
        {"odd", "19200", ""},
        {"even", "fast", ""},  // the baud rate is not looked at
        {"even", std::nullopt, ""},
        {"mark", "19200", kMarkSpace},
        {"space", "19200", kMarkSpace},
        {"Even", "19200", unknownParity("Even")},
        {"", "19200", "The parity string to convert is empty."},
        {std::nullopt, "19200", "Parity is not set in the bus hardware options."},
        {std::nullopt, std::nullopt, "No bus hardware options set."},
    };
    for (const auto& c : cases) {
        // The struct lists parity first, but options() takes the baud rate first, hence the
        // swapped order.
        const auto result = SerialBusOptionsChecker::checkStopBits(options(c.baud, c.parity));
        const std::string where = c.parity.value_or("<none>");
        if (c.error.empty()) {
            EXPECT_FALSE(result.hasError()) << where << ": " << result.getError();
        } else {
            expectFailure(result, c.error, where);
        }
    }
}

TEST(SerialOptions, ResultsFollowTheResultPattern) {
    // A result built from a text alone is a failure with the general error code.
    const crv::ResultParity failed("text");
    EXPECT_EQ(failed.getErrorCode(), CrvErrorCode::GeneralError);
    // The value of a failed result is also the legitimate "none", so it cannot serve as a sign of
    // failure.
    EXPECT_EQ(failed.getResult(), parity_t::none);
    // Building one result type from another hands on the error code, extended code and text, so a
    // function can return the failure of a step with a different value type.
    const crv::ResultStopBits passed(crv::ResultParity(CrvErrorCode::BusUnavailable, 7, "gone"));
    EXPECT_EQ(passed.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(passed.getExErrorCode(), 7u);
    EXPECT_EQ(passed.getError(), "gone");
    EXPECT_EQ(crv::ResultStopBits(serial::stopbits_t::two).getResult(), serial::stopbits_t::two);
}
