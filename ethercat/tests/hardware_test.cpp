// The EtherCAT bus hardware's own logic: state names, option parsing with its texts, the status mapping,
// device id checks and the plug-in's accessor, all without a network on the wire.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/bus_hardware_options.hpp"
#include "ethercat/src/hardware/ethercat_hardware.hpp"
#include "ethercat/src/network/ethercat_network.hpp"
#include "ethercat/src/plugin/ethercat_hardware_accessor.hpp"

namespace crv {
namespace {

// Each call builds an equal but separate id, which is what lets the factory test compare a created
// bus with a fresh one through equals. The last argument is the wording that turns up in error
// texts: "test bus" gives "The test bus bus is not open."
BusHardwareId busId() { return BusHardwareId("Network Adapter", "EtherCAT", "ecat-none0", "", "test bus"); }

// Names match whole and case-sensitively, so "operational" and the short "OP" are refused. One
// suffix may follow a plus sign, and it needs a name in front of it: "+ACK" alone fails.
TEST(EtherCATHardwareStates, NamesAndSuffixesConvertExactly) {
    struct Case {
        std::string text;
        bool valid;
        uint32_t state;
    };
    // Both suffixes set the same bit, 0x10, on top of the state. SAFE-OPERATIONAL+ACK is 4 + 0x10
    // = 0x14 and OPERATIONAL+ERROR is 8 + 0x10 = 0x18.
    Case const cases[] = {
        {"NONE", true, 0},
        {"INIT", true, 1},
        {"PRE-OPERATIONAL", true, 2},
        {"BOOT", true, 3},
        {"SAFE-OPERATIONAL", true, 4},
        {"OPERATIONAL", true, 8},
        {"SAFE-OPERATIONAL+ACK", true, 0x14},
        {"OPERATIONAL+ERROR", true, 0x18},
        {"INIT+", true, 1},  // nothing after the plus changes nothing
        {"operational", false, 0},
        {"OP", false, 0},
        {"INIT+ack", false, 0},
        {"INIT+FOO", false, 0},
        {"", false, 0},
        {"+ACK", false, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        ec_state state = EC_STATE_NONE;
        ResultVoid result = EtherCATHardware::convertStringToState(state, c.text);
        if (c.valid) {
            EXPECT_FALSE(result.hasError());
            EXPECT_EQ(static_cast<uint32_t>(state), c.state);
        } else {
            EXPECT_EQ(result.getErrorCode(), CrvErrorCode::InvalidArguments);
            // The refused text is repeated at the front unquoted, so for the empty text the
            // message starts with the blank.
            EXPECT_EQ(result.getError(), c.text + " is not valid EtherCAT state.");
            EXPECT_EQ(result.getExErrorCode(), 0u);
        }
    }
}

// Bit 0x10 has two readings. In a state that was read (true) it means ERROR, in a state being
// requested (false) it means ACK, so 0x14 yields two different texts.
TEST(EtherCATHardwareStates, TextsInReadAndRequestForm) {
    EXPECT_EQ(EtherCATHardware::stateToText(0x14, true), "SAFE-OPERATIONAL+ERROR");
    EXPECT_EQ(EtherCATHardware::stateToText(0x14, false), "SAFE-OPERATIONAL+ACK");
    EXPECT_EQ(EtherCATHardware::stateToText(8, false), "OPERATIONAL");
    // A value without a name is still printed, as a decimal number in brackets, instead of
    // failing.
    EXPECT_EQ(EtherCATHardware::stateToText(7, false), "UNKNOWN(7)");
    // Every name goes through the conversion and back unchanged.
    for (std::string name : {"NONE", "INIT", "PRE-OPERATIONAL", "BOOT", "SAFE-OPERATIONAL", "OPERATIONAL"}) {
        ec_state state = EC_STATE_NONE;
        // This has to be fatal: after a failed conversion the text comparison below would only
        // report a second, misleading failure.
        ASSERT_FALSE(EtherCATHardware::convertStringToState(state, name + "+ACK").hasError());
        EXPECT_EQ(EtherCATHardware::stateToText(state, false), name + "+ACK");
    }
}

// Numbers follow the rules of stoul: leading blanks are skipped and reading stops at the first
// character that is not a digit, so "12ms" is 12. An absent key gives the default passed as the
// third argument.
TEST(EtherCATHardwareOptions, UnsignedOptionValues) {
    // "max" is the largest 32-bit value and the last one accepted; "over" is a number that parses
    // but does not fit 32 bits.
    std::map<std::string, std::string> const options = {
        {"plain", "42"}, {"blank", "  7"}, {"tail", "12ms"}, {"max", "4294967295"}, {"over", "5000000000"},
        {"negative", "-1"}, {"letters", "abc"}, {"huge", "99999999999999999999999"},
    };
    EXPECT_EQ(EtherCATHardware::getUnsignedOption(options, "absent", 9), 9u);
    EXPECT_EQ(EtherCATHardware::getUnsignedOption(options, "plain", 9), 42u);
    EXPECT_EQ(EtherCATHardware::getUnsignedOption(options, "blank", 9), 7u);
    EXPECT_EQ(EtherCATHardware::getUnsignedOption(options, "tail", 9), 12u);
    EXPECT_EQ(EtherCATHardware::getUnsignedOption(options, "max", 9), 4294967295u);
    struct Refused {
        char const* key;
        char const* text;
    };
    // There are two kinds of refusal. "over" and "negative" carry the option's own message with
    // the text as it was given. "letters" has no digits and "huge" has too many, so there the
    // error comes from stoul itself. Only part of that text is compared, because its exact wording
    // belongs to the standard library.
    for (Refused const r : {Refused{"over", "5000000000 is not valud unsigned integer."},
                            Refused{"negative", "-1 is not valud unsigned integer."}, Refused{"letters", "stoul"},
                            Refused{"huge", "stoul"}}) {
        SCOPED_TRACE(r.key);
        try {
            EtherCATHardware::getUnsignedOption(options, r.key, 9);
            // Reached only when nothing was thrown. The failure is not fatal, so the remaining
            // rows still run.
            ADD_FAILURE() << "accepted";
        } catch (std::exception const& error) {
            EXPECT_NE(std::string(error.what()).find(r.text), std::string::npos) << error.what();
        }
    }
}

// Option texts that are refused before the network is touched: the bus stays closed.
TEST(EtherCATHardwareOptions, RefusedValuesKeepTheBusClosed) {
    struct Case {
        std::string option;
        std::string value;
        std::string message;
    };
    // BOOT and INIT are valid state names for convertStringToState but not values of this option.
    // The boolean option takes neither "yes" nor "1", and a trailing blank is enough to refuse
    // "true ". As for the last row, 4294968 ms is 4294968000 microseconds, just above the 32-bit
    // limit of 4294967295, whereas 4294967 ms would still fit.
    Case const cases[] = {
        {"Network Firmware State", "BOOT", "\"BOOT\" is not valid value for option \"Network Firmware State\"."},
        {"Network Firmware State", "INIT", "\"INIT\" is not valid value for option \"Network Firmware State\"."},
        {"Network Firmware State", "OP", "\"OP\" is not valid value for option \"Network Firmware State\"."},
        {"PDO IO Enabled", "yes", "\"yes\" is not valid value for option \"PDO IO Enabled\"."},
        {"PDO IO Enabled", "1", "\"1\" is not valid value for option \"PDO IO Enabled\"."},
        {"PDO IO Enabled", "true ", "\"true \" is not valid value for option \"PDO IO Enabled\"."},
        {"Read Timeout", "fast", "stoul"},
        {"Write Timeout", "5000000000", "5000000000 is not valud unsigned integer."},
        {"Read/Write Attempts", "0", "0 is not valid number of attempts."},
        {"Change Network State Attempts", "0", "0 is not valid number of attempts."},
        {"Read Timeout", "4294968", "4294968 is not valid timeout in milliseconds."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.option + "=" + c.value);
        // A new object for each row keeps a refused value from influencing the next one.
        EtherCATHardware hardware(busId());
        BusHardwareOptions options;
        options.addOption(c.option, c.value);
        ResultVoid result = hardware.openBus(options);
        EXPECT_EQ(result.getErrorCode(), CrvErrorCode::InvalidArguments);
        EXPECT_NE(result.getError().find(c.message), std::string::npos) << result.getError();
        EXPECT_FALSE(hardware.isOpen());
        // A refused open leaves the firmware state at PRE-OPERATIONAL, also in the rows that tried
        // to change that very option.
        EXPECT_EQ(hardware.getFirmwareModeState(), EC_STATE_PRE_OP);
    }
}

TEST(EtherCATHardwareStatus, StatusCodesMapOneToOne) {
    // The position in this table is the numeric value of rt::StatusCode, so the order matters. A
    // new status code needs its entry here and a higher bound in the loop below.
    CrvErrorCode const expected[] = {
        CrvErrorCode::Success,           CrvErrorCode::GeneralError,          CrvErrorCode::BusUnavailable,
        CrvErrorCode::CommunicationError, CrvErrorCode::ProtocolError,        CrvErrorCode::ODDoesNotExist,
        CrvErrorCode::ODInvalidAccess,   CrvErrorCode::ODTypeMismatch,        CrvErrorCode::OperationAborted,
        CrvErrorCode::OperationNotSupported, CrvErrorCode::InvalidOperation,  CrvErrorCode::InvalidArguments,
        CrvErrorCode::AccessDenied,      CrvErrorCode::ResourceNotFound,      CrvErrorCode::ResourceUnavailable,
        CrvErrorCode::OutOfMemory,       CrvErrorCode::TimeoutError,
    };
    for (int32_t code = 0; code < 17; ++code)
        EXPECT_EQ(EtherCATHardware::castStatusCodeToErrorCode(static_cast<rt::StatusCode>(code)), expected[code]);
    // 17 is the first value past the table. An unknown code becomes a general error instead of
    // being passed on as a number.
    EXPECT_EQ(EtherCATHardware::castStatusCodeToErrorCode(static_cast<rt::StatusCode>(17)), CrvErrorCode::GeneralError);

    rt::Status failure;
    failure.code = rt::StatusCode::ODDoesNotExist;
    failure.message = "SDO read failed.";
    // The extended code must arrive unchanged beside the mapped one, as it holds the detail the
    // general code loses.
    failure.exErrorCode = 0x06020000;
    ResultVoid result = EtherCATHardware::castStatusToResult(failure);
    EXPECT_EQ(result.getErrorCode(), CrvErrorCode::ODDoesNotExist);
    EXPECT_EQ(result.getExErrorCode(), 0x06020000u);
    EXPECT_EQ(result.getError(), "SDO read failed.");

    // The code is left at its default, which counts as success. Message and extended code are
    // filled in to show that a success drops both.
    rt::Status success;
    success.message = "ignored";
    success.exErrorCode = 5;
    result = EtherCATHardware::castStatusToResult(success);
    EXPECT_FALSE(result.hasError());
    EXPECT_EQ(result.getError(), "");
    EXPECT_EQ(result.getExErrorCode(), 0u);
}

// Everything that needs the bus says so while it is closed, and device ids are checked first.
TEST(EtherCATHardwareClosed, OperationsNeedTheOpenBus) {
    EtherCATHardware hardware(busId());
    DeviceDescriptor device(DeviceId(busId(), 1, ""));
    std::string const notOpen = "The test bus bus is not open.";
    // All the calls run while the list is built, before the first check. Results with a value are
    // converted to ResultVoid so that one loop can compare code and text. The arguments are
    // otherwise acceptable, which leaves the closed bus as the reason for each refusal; even
    // closeBus reports it.
    for (ResultVoid const& result :
         {hardware.closeBus(), hardware.writeNumber(device, 1, OdIndex(0x6040, 0), 16), hardware.setBusState("INIT"),
          hardware.activateBootloader(device), ResultVoid(hardware.readNumber(device, OdIndex(0x1000, 0))),
          ResultVoid(hardware.readString(device, OdIndex(0x1008, 0))),
          ResultVoid(hardware.scanDevices({}, nullptr)), ResultVoid(hardware.getDeviceState(device)),
          hardware.openDeviceConnection(device)}) {
        EXPECT_EQ(result.getErrorCode(), CrvErrorCode::InvalidOperation);
        EXPECT_EQ(result.getError(), notOpen);
    }
    // This call answers with a plain bool, so the counter is checked as well: a refused start must
    // not be left behind as an open request.
    EXPECT_FALSE(hardware.beginBootloaderCommunication(device));
    EXPECT_EQ(hardware.getBootloaderCommunicationRequests(), 0u);
    // Refused before anything else is looked at.
    EXPECT_EQ(hardware.setBusState("OP").getError(), "OP is not valid EtherCAT state.");
    EXPECT_EQ(hardware.uploadFwData(device, "x", {}, nullptr).getError(), "No firmware data submitted.");
    EXPECT_EQ(hardware.strixUpload(device, {}, nullptr).getError(),
              "No data for the Strix program to be uploaded has been provided.");
}

// Device ids are used directly as slave positions, and 1 to 199 are accepted.
TEST(EtherCATHardwareDevices, DeviceIdsAreSlavePositions) {
    EtherCATHardware hardware(busId());
    // 0 and 200 lie just outside the range. 65536 would turn into 0 when narrowed to uint16_t, so
    // the expected message shows that the full number is reported.
    for (unsigned int number : {0u, 200u, 65536u}) {
        // Starting at 7 makes the reset visible: a refused id has to leave 0 behind, not the
        // caller's old value.
        uint16_t slave = 7;
        ResultVoid result = hardware.convertDeviceIdToSlave(slave, DeviceId(busId(), number, ""), false);
        EXPECT_EQ(result.getErrorCode(), CrvErrorCode::InvalidArguments);
        EXPECT_EQ(result.getError(), std::to_string(number) + " is not valid device Id.");
        EXPECT_EQ(slave, 0);
    }
    uint16_t slave = 0;
    // With false as the last argument only the range is checked, so the highest id passes although
    // no bus is open.
    EXPECT_FALSE(hardware.convertDeviceIdToSlave(slave, DeviceId(busId(), 199, ""), false).hasError());
    EXPECT_EQ(slave, 199);
    // With true the slave must also be on the network. Id 3 is in range but nothing is connected,
    // and the 199 from the call before is reset to 0.
    ResultVoid notConnected = hardware.convertDeviceIdToSlave(slave, DeviceId(busId(), 3, ""), true);
    EXPECT_EQ(notConnected.getError(), "Device 3 is not connected to the network.");
    EXPECT_EQ(slave, 0);
}

// A name that was never set, the word "Unknown" and an empty name all fall back to "(unnamed)";
// the id in brackets is there in each case.
TEST(EtherCATHardwareDevices, ShortDeviceText) {
    DeviceDescriptor device(DeviceId(busId(), 3, ""));
    EXPECT_EQ(EtherCATHardware::castDeviceDescriptorToShortDeviceDesc(device), "(3) (unnamed)");
    device.stateInfo.name = "Unknown";
    EXPECT_EQ(EtherCATHardware::castDeviceDescriptorToShortDeviceDesc(device), "(3) (unnamed)");
    device.stateInfo.name = "";
    EXPECT_EQ(EtherCATHardware::castDeviceDescriptorToShortDeviceDesc(device), "(3) (unnamed)");
    device.stateInfo.name = "C5-E-2-09";
    EXPECT_EQ(EtherCATHardware::castDeviceDescriptorToShortDeviceDesc(device), "(3) C5-E-2-09");
}

TEST(EtherCATHardwareHandlers, RefusalsCarryTheirCodes) {
    EtherCATHardware hardware(busId());
    ResultVoid invalid = hardware.handleInvalidOperation("x");
    EXPECT_EQ(invalid.getErrorCode(), CrvErrorCode::InvalidOperation);
    EXPECT_EQ(invalid.getError(), "The requested operation is not valid on this hardware bus.");
    ResultVoid unsupported = hardware.handleOperationNotSupported("x");
    EXPECT_EQ(unsupported.getErrorCode(), CrvErrorCode::OperationNotSupported);
    EXPECT_EQ(unsupported.getError(), IBusHardware::cszOperationNotSupported);
    // The cause is deliberately rich, with a timeout code, an extended code of 9 and a text. None
    // of it reaches the result, which has the abort code, 0 and the fixed text.
    ResultVoid aborted = hardware.handleOperationAborted("x", ResultVoid(CrvErrorCode::TimeoutError, 9, "why"));
    EXPECT_EQ(aborted.getErrorCode(), CrvErrorCode::OperationAborted);
    EXPECT_EQ(aborted.getExErrorCode(), 0u);
    EXPECT_EQ(aborted.getError(), IBusHardware::cszOperationAborted);
}

TEST(EtherCATHardwareAccessor, DeviceIdsOutsideTheSlavePositionsAreRefused) {
    EtherCATHardwareAccessor accessor;
    // Both ids fail with the same code and text as convertDeviceIdToSlave gives.
    for (unsigned int number : {0u, 200u}) {
        ResultDeviceHandle handle = accessor.addDevice(DeviceId(busId(), number, ""));
        EXPECT_EQ(handle.getErrorCode(), CrvErrorCode::InvalidArguments);
        EXPECT_EQ(handle.getError(), std::to_string(number) + " is not valid device Id.");
    }
    EtherCATHardwareFactory factory(nullptr);
    EXPECT_EQ(factory.getBusHardware(), "Network Adapter");
    std::shared_ptr<IBusHardware> created = factory.createBusHardware(busId());
    // Must be fatal, since the lines below dereference the pointer.
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->getBusHardwareId().equals(busId()));
    // The cast has no run-time check and relies on the factory building an EtherCATHardware.
    // Creating the object must not open the bus.
    EXPECT_FALSE(static_cast<EtherCATHardware&>(*created).isOpen());
}

}  // namespace
}  // namespace crv
