/*
 * Pins the option names, selectable values and defaults held by the global busHwOptionsDefaults.
 * Most tests write the expected texts and numbers out as literals, so a changed spelling, letter
 * case or value fails here. The PEAK test also compares its texts with the PCAN channel constants,
 * and the last test compares the global with freshly built objects and a copy. The tests only read
 * the constants, so they may run in any order.
 */
#include "common/bus_hw_options_default.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace crv {
namespace {

// Reads one copy of the constants through a function of another translation unit.
const BusHwOptionsDefault& defaultsOfThisUnit() { return busHwOptionsDefaults; }

TEST(BusHwOptionsDefault, OptionNamesAreExact) {
    const BusHwOptionsDefault& d = busHwOptionsDefaults;
    // Each row points at the member itself, so the strings are not copied and the member's name
    // stands next to the text it must hold.
    const std::pair<const std::string*, const char*> names[] = {
        {&d.canBus.BAUD_RATE_OPTIONS_NAME, "can adapter baud rate"},
        {&d.canBus.ixxat.ADAPTER_BUS_NUMBER_OPTIONS_NAME, "ixxat adapter bus number"},
        {&d.canBus.peak.ADAPTER_BUS_NUMBER_OPTIONS_NAME, "peak adapter bus number"},
        {&d.serial.BAUD_RATE_OPTIONS_NAME, "serial baud rate"},
        {&d.serial.PARITY_OPTIONS_NAME, "serial parity"},
        {&d.restfulBus.CONNECT_TIMEOUT_OPTION_NAME, "RESTful Connect Timeout"},
        {&d.restfulBus.REQUEST_TIMEOUT_OPTION_NAME, "RESTful Request Timeout"},
        {&d.restfulBus.RESPONSE_TIMEOUT_OPTION_NAME, "RESTful Response Timeout"},
        {&d.ethercatBus.NETWORK_FIRMWARE_STATE_OPTION_NAME, "Network Firmware State"},
        {&d.ethercatBus.EXCLUSIVE_LOCK_TIMEOUT_OPTION_NAME, "Exclusive Lock Timeout"},
        {&d.ethercatBus.SHARED_LOCK_TIMEOUT_OPTION_NAME, "Shared Lock Timeout"},
        {&d.ethercatBus.READ_TIMEOUT_OPTION_NAME, "Read Timeout"},
        {&d.ethercatBus.WRITE_TIMEOUT_OPTION_NAME, "Write Timeout"},
        {&d.ethercatBus.READ_WRITE_ATTEMPTS_OPTION_NAME, "Read/Write Attempts"},
        {&d.ethercatBus.CHANGE_NETWORK_STATE_ATTEMPTS_OPTION_NAME, "Change Network State Attempts"},
        {&d.ethercatBus.PDO_IO_ENABLED_OPTION_NAME, "PDO IO Enabled"},
    };
    // The comparison is by content and case-sensitive: "RESTful Connect Timeout" must keep its
    // capitals and "can adapter baud rate" its small letters. A mismatch prints both texts, which
    // identify the row, and the loop goes on to the next one.
    for (const auto& [member, text] : names) EXPECT_EQ(*member, text);
}

TEST(BusHwOptionsDefault, ValueListsInOrder) {
    const CanBaudRate& can = busHwOptionsDefaults.canBus.baudRate;
    // The list is put together member by member, so two swapped texts, such as those of
    // BAUD_RATE_500K and BAUD_RATE_50K, show up at their positions.
    const std::vector<std::string> canRates{can.BAUD_RATE_1000K, can.BAUD_RATE_800K, can.BAUD_RATE_500K,
                                            can.BAUD_RATE_250K,  can.BAUD_RATE_125K, can.BAUD_RATE_100K,
                                            can.BAUD_RATE_50K,   can.BAUD_RATE_20K,  can.BAUD_RATE_10K,
                                            can.BAUD_RATE_5K};
    // The parentheses around the vector are needed: the preprocessor would otherwise take the
    // commas inside the braces as separators of macro arguments.
    EXPECT_EQ(canRates, (std::vector<std::string>{"1000k", "800k", "500k", "250k", "125k", "100k", "50k", "20k",
                                                  "10k", "5k"}));
    // These numbers start at 0, which is also the default, whereas the PEAK members checked below
    // start at 1.
    const IxxatAdapterBusNumber& ixxat = busHwOptionsDefaults.canBus.ixxat.adapterBusNumber;
    EXPECT_EQ((std::vector<std::string>{ixxat.BUS_NUMBER_0_DEFAULT, ixxat.BUS_NUMBER_1, ixxat.BUS_NUMBER_2,
                                        ixxat.BUS_NUMBER_3}),
              (std::vector<std::string>{"0", "1", "2", "3"}));
    const SerialBaudRate& serial = busHwOptionsDefaults.serial.baudRate;
    EXPECT_EQ((std::vector<std::string>{serial.BAUD_RATE_7200, serial.BAUD_RATE_9600, serial.BAUD_RATE_14400,
                                        serial.BAUD_RATE_19200, serial.BAUD_RATE_38400, serial.BAUD_RATE_56000,
                                        serial.BAUD_RATE_57600, serial.BAUD_RATE_115200, serial.BAUD_RATE_128000,
                                        serial.BAUD_RATE_256000}),
              (std::vector<std::string>{"7200", "9600", "14400", "19200", "38400", "56000", "57600", "115200",
                                        "128000", "256000"}));
    // The parity values are words in small letters, and the comparison would reject "None".
    const SerialParity& parity = busHwOptionsDefaults.serial.parity;
    EXPECT_EQ((std::vector<std::string>{parity.NONE, parity.ODD, parity.EVEN, parity.MARK, parity.SPACE}),
              (std::vector<std::string>{"none", "odd", "even", "mark", "space"}));
}

// A PEAK bus number option holds the channel handle in decimal, not the ordinal in the member's
// name. Bus 1 is handle 0x51 and so "81"; bus 8 is 0x58, "88". From bus 9 the handles continue at
// 0x509, which gives "1289", so the texts cannot be computed by counting on from the first.
TEST(BusHwOptionsDefault, PeakBusNumbersAreTheChannelHandleTexts) {
    const PeakAdapterBusNumber& p = busHwOptionsDefaults.canBus.peak.adapterBusNumber;
    const std::tuple<const std::string*, uint16_t, const char*> table[] = {
        {&p.BUS_NUMBER_1_DEFAULT, PCAN_USBBUS1, "81"}, {&p.BUS_NUMBER_2, PCAN_USBBUS2, "82"},
        {&p.BUS_NUMBER_3, PCAN_USBBUS3, "83"},         {&p.BUS_NUMBER_4, PCAN_USBBUS4, "84"},
        {&p.BUS_NUMBER_5, PCAN_USBBUS5, "85"},         {&p.BUS_NUMBER_6, PCAN_USBBUS6, "86"},
        {&p.BUS_NUMBER_7, PCAN_USBBUS7, "87"},         {&p.BUS_NUMBER_8, PCAN_USBBUS8, "88"},
        {&p.BUS_NUMBER_9, PCAN_USBBUS9, "1289"},       {&p.BUS_NUMBER_10, PCAN_USBBUS10, "1290"},
        {&p.BUS_NUMBER_11, PCAN_USBBUS11, "1291"},     {&p.BUS_NUMBER_12, PCAN_USBBUS12, "1292"},
        {&p.BUS_NUMBER_13, PCAN_USBBUS13, "1293"},     {&p.BUS_NUMBER_14, PCAN_USBBUS14, "1294"},
        {&p.BUS_NUMBER_15, PCAN_USBBUS15, "1295"},     {&p.BUS_NUMBER_16, PCAN_USBBUS16, "1296"},
    };
    for (const auto& [member, handle, text] : table) {
        EXPECT_EQ(*member, text);
        // The second comparison ties the literal to the driver's constant. Together with the first
        // it shows that the member is the decimal text of the handle, the form std::to_string
        // gives for a uint16_t.
        EXPECT_EQ(std::to_string(handle), text);
    }
}

TEST(BusHwOptionsDefault, NumericAndTextDefaults) {
    const RESTfulBus& rest = busHwOptionsDefaults.restfulBus;
    // The declared type, const included, is part of what is pinned: changing it stops the build
    // instead of failing at run time. The RESTful time-out is an unsigned long, the EtherCAT one
    // below an unsigned int.
    static_assert(std::is_same_v<decltype(RESTfulBus::DEFAULT_CONNECT_TIMEOUT), const unsigned long>);
    EXPECT_EQ(rest.DEFAULT_CONNECT_TIMEOUT, 200ul);
    EXPECT_EQ(rest.DEFAULT_REQUEST_TIMEOUT, 200ul);
    EXPECT_EQ(rest.DEFAULT_RESPONSE_TIMEOUT, 750ul);
    const EtherCATBus& ecat = busHwOptionsDefaults.ethercatBus;
    static_assert(std::is_same_v<decltype(EtherCATBus::DEFAULT_READ_TIMEOUT), const unsigned int>);
    // Written with a hyphen, the same text that the bus state tests expect of
    // EtherCATStates.PRE_OPERATIONAL.
    EXPECT_EQ(ecat.DEFAULT_NETWORK_FIRMWARE_STATE, "PRE-OPERATIONAL");
    EXPECT_EQ(ecat.DEFAULT_EXCLUSIVE_LOCK_TIMEOUT, 500u);
    EXPECT_EQ(ecat.DEFAULT_SHARED_LOCK_TIMEOUT, 250u);
    EXPECT_EQ(ecat.DEFAULT_READ_TIMEOUT, 700u);
    EXPECT_EQ(ecat.DEFAULT_WRITE_TIMEOUT, 200u);
    EXPECT_EQ(ecat.DEFAULT_READ_WRITE_ATTEMPTS, 5u);
    EXPECT_EQ(ecat.DEFAULT_CHANGE_NETWORK_STATE_ATTEMPTS, 10u);
    // This default is the text "True" with a capital T, not a bool, unlike the numeric defaults
    // above it.
    EXPECT_EQ(ecat.DEFAULT_PDO_IO_ENABLED, "True");
}

TEST(BusHwOptionsDefault, EveryInstanceHoldsTheSameValues) {
    // Built without arguments, so its values come from the type's own definition and not from the
    // global.
    const BusHwOptionsDefault fresh;
    EXPECT_TRUE(fresh == busHwOptionsDefaults);
    EXPECT_TRUE(defaultsOfThisUnit() == BusHwOptionsDefault());
    // A part built on its own must equal the same part inside the global, so CanBus does not
    // depend on the enclosing object for its values.
    EXPECT_TRUE(CanBus() == busHwOptionsDefaults.canBus);
    // A copy is equal and independent of the global.
    const BusHwOptionsDefault copy(busHwOptionsDefaults);
    // Since fresh equals the global, as checked above, this also shows the copy equal to its
    // source.
    EXPECT_TRUE(copy == fresh);
}

}  // namespace
}  // namespace crv
