// The Modbus bus hardware over a scripted transport: bus operations, object access, the MAC of a network
// drive, the choice of transport for bootloader commands, the bootloader handshake and the reboot of a
// drive behind a virtual COM port.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/platform_paths.hpp"
#include "common/tests/process_end_guard.hpp"
#include "modbus/src/hardware/modbus_hardware.hpp"
#include "modbus/tests/fake_adapter.hpp"
#include "modbus/tests/test_clock.hpp"
#include "plugin-framework/framework_clock.hpp"
#include "plugin-framework/protocol_constants.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stopped_by_end.hpp"

namespace crv::test {
namespace {

using Bytes = std::vector<uint8_t>;
using Version = BootloaderCommandBlock::ProtocolVersion;

const BusHardwareId NET("Network Adapter", "MODBUS TCP", "eth0", "", "net");

const BusHardwareId VCP_PORT("Ostrel VCP", "MODBUS VCP", "/dev/ttyACM0", "Port_#0002.Hub_#1005", "vcp");

// The id of a network drive on its UDP bootloader link.
BusHardwareId onUdpLink(BusHardwareId const& id) {
    return BusHardwareId(id.getBusHardware(), "Ethernet UDP", id.getHardwareSpecifier(), id.getExtraHardwareSpecifier(),
                         id.getName());
}

// A bus over a scripted transport with one drive; on a network bus in UDP the drive is on its bootloader link.
struct Rig {
    explicit Rig(BusHardwareId id = NET, TransportType type = TransportType::TCP)
        : adapter(std::make_shared<FakeAdapter>(id, type)),
          hardware(id, adapter),
          device(DeviceId(type == TransportType::UDP && id.getBusHardware() == "Network Adapter" ? onUdpLink(id) : id,
                          0x0A4D0002, "d")) {}
    std::shared_ptr<FakeAdapter> adapter;
    ModbusHardware hardware;
    DeviceDescriptor device;
};

TEST(ModbusHardware, BitLengthsToMessageLengths) {
    struct Case {
        uint32_t bits;
        int bytes;  // 0: refused
        const char* text;
    };
    for (const Case& c : {Case{8, 1, ""}, Case{16, 2, ""}, Case{24, 3, ""}, Case{32, 4, ""},
                          Case{12, 0, "Cannot convert following bit length as MessageLength enum: 12"},
                          Case{0, 0, "Invalid message length: 0"}, Case{40, 0, "Invalid message length: 5"},
                          Case{64, 0, "Invalid message length: 8"}}) {
        ResultMessageLength r = ModbusHardware::convertBitLengthToMessageLength(c.bits);
        EXPECT_EQ(static_cast<int>(r.getResult()), c.bytes) << c.bits;
        EXPECT_EQ(r.getError(), c.text) << c.bits;
        if (c.bytes == 0) { EXPECT_EQ(r.getErrorCode(), CrvErrorCode::GeneralError); }
    }
}

TEST(ModbusHardware, WritesTheLowThirtyTwoBitsAndRefusesOddLengths) {
    Rig rig;
    rig.adapter->fallback = &writeEcho;
    ASSERT_FALSE(rig.hardware.writeNumber(rig.device, (int64_t{1} << 32) | 1, OdIndex(0x2500, 4), 32).hasError());
    const Bytes& sent = rig.adapter->requests.back().getData();
    EXPECT_EQ(Bytes(sent.end() - 4, sent.end()), (Bytes{1, 0, 0, 0}));
    const size_t before = rig.adapter->requests.size();
    EXPECT_EQ(rig.hardware.writeNumber(rig.device, 1, OdIndex(0x2500, 4), 12).getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(rig.adapter->requests.size(), before);
}

TEST(ModbusHardware, OpenBusKeepsTheOptionsEvenWhenRefused) {
    Rig rig;
    rig.adapter->openResult = ResultVoid(CrvErrorCode::BusUnavailable, "no");
    BusHardwareOptions options;
    options.addOption("serial baud rate", "19200");
    EXPECT_EQ(rig.hardware.openBus(options).getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(rig.hardware.getBusHardwareId().getHardwareSpecifier(), "eth0");
}

TEST(ModbusHardware, TheMacOfANetworkDriveComesFromItsMacText) {
    auto macText = [](const std::string& text) {
        return [text](Message const& r) { return readAnswer(r, Bytes(text.begin(), text.end())); };
    };
    {
        // 0x200F fails, 0x6503 holds the text.
        Rig rig;
        rig.device.stateInfo.connectionState = DeviceConnectionStateInfo::Connected;
        rig.adapter->answers.push_back([](Message const&) { return serviceException(0x06020000); });
        rig.adapter->answers.push_back(macText("00:11:22:33:44:55"));
        EXPECT_FALSE(rig.hardware.onDeviceConnect(rig.device).hasError());
        EXPECT_EQ(rig.device.id.getExtraId(), (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
        EXPECT_EQ(rig.adapter->requests[1].getData()[5], 0x65);
    }
    {
        // A text that is no MAC leaves the id alone and the connect goes on.
        Rig rig;
        rig.device.stateInfo.connectionState = DeviceConnectionStateInfo::Connected;
        rig.adapter->answers.push_back(macText("00:11:22:33:44:5"));
        EXPECT_FALSE(rig.hardware.onDeviceConnect(rig.device).hasError());
        EXPECT_TRUE(rig.device.id.getExtraId().empty());
    }
    {
        // The end met in the read of 0x200F: no read of 0x6503 follows it, and the connect answers the stop.
        Rig rig;
        rig.device.stateInfo.connectionState = DeviceConnectionStateInfo::Connected;
        rig.adapter->fallback = macText("00:11:22:33:44:55");
        ProcessEndGuard end;
        rig.adapter->inExchange = [&] { end.begin(); };
        const ResultVoid stopped = rig.hardware.onDeviceConnect(rig.device);
        EXPECT_TRUE(processEnd::isStop(stopped)) << stopped.getError();
        EXPECT_EQ(rig.adapter->requests.size(), 1u);
        EXPECT_TRUE(rig.device.id.getExtraId().empty());
    }
    {
        // In the bootloader nothing is read.
        Rig rig;
        rig.device.stateInfo.connectionState = DeviceConnectionStateInfo::ConnectedBootloader;
        EXPECT_FALSE(rig.hardware.onDeviceConnect(rig.device).hasError());
        EXPECT_TRUE(rig.adapter->requests.empty());
    }
}

TEST(ModbusHardware, ConnectionsChooseTheTransport) {
    {
        // The bootloader bit on a serial bus connects plainly; the serial adapter ignores the TCP request.
        Rig rig(BusHardwareId("Serial Port", "MODBUS RTU", "/dev/ttyS9", "", "s"), TransportType::RTU);
        rig.adapter->switchable = false;
        rig.device.stateInfo.stateFlags |= DeviceStateInfo::STATE_FLAG_BOOTLOADER_ACTIVE;
        EXPECT_FALSE(rig.hardware.openDeviceConnection(rig.device).hasError());
        EXPECT_EQ(rig.adapter->calls, (std::vector<std::string>{"setTransportType 2", "connectDevice 172818434"}));
        EXPECT_EQ(rig.adapter->getTransportType(), TransportType::RTU);
    }
    {
        // Without the bit a network bus left in UDP goes back to TCP, the descriptor unchanged.
        Rig rig(NET, TransportType::UDP);
        const DeviceId before = rig.device.id;
        EXPECT_FALSE(rig.hardware.openDeviceConnection(rig.device).hasError());
        EXPECT_EQ(rig.adapter->getTransportType(), TransportType::TCP);
        EXPECT_TRUE(rig.device.id.equals(before));
    }
    {
        // A disconnect on the UDP link that fails leaves the UDP identity.
        Rig rig(NET, TransportType::UDP);
        rig.device.id = DeviceId(BusHardwareId("Network Adapter", "Ethernet UDP", "eth0", "", "net"), 0x0A4D0009, "d");
        rig.adapter->disconnectResult = ResultVoid(CrvErrorCode::InvalidArguments, "not connected");
        rig.hardware.closeDeviceConnection(rig.device);
        EXPECT_EQ(rig.device.id.getBusHardwareId().getProtocol(), "Ethernet UDP");
        EXPECT_EQ(rig.adapter->getTransportType(), TransportType::UDP);
    }
    {
        // Without a MAC the switch to UDP is refused by the ARP helper and nothing changes.
        Rig rig;
        rig.device.stateInfo.stateFlags |= DeviceStateInfo::STATE_FLAG_BOOTLOADER_ACTIVE;
        ResultVoid r = rig.hardware.openDeviceConnection(rig.device);
        EXPECT_EQ(r.getErrorCode(), CrvErrorCode::InvalidArguments);
        EXPECT_EQ(r.getError().rfind("setupUdpArpEntries: ", 0), 0u);
        EXPECT_EQ(rig.adapter->getTransportType(), TransportType::TCP);
        EXPECT_EQ(rig.device.id.getBusHardwareId().getProtocol(), "MODBUS TCP");
    }
}

// One drive of a network bus on its UDP bootloader link leaves the others on Modbus TCP: their exchanges,
// connects and connection checks go as ever, and nothing switches the transport of the bus.
TEST(ModbusHardware, ADriveOnItsBootloaderLinkLeavesTheOthersOnModbusTcp) {
    Rig rig;
    DeviceDescriptor inBootloader(DeviceId(onUdpLink(NET), 0x0A4D0009, "b"));
    inBootloader.stateInfo.connectionState = DeviceConnectionStateInfo::ConnectedBootloader;
    rig.device.stateInfo.connectionState = DeviceConnectionStateInfo::Connected;
    EXPECT_EQ(rig.hardware.transportOf(inBootloader), TransportType::UDP);
    EXPECT_EQ(rig.hardware.transportOf(rig.device), TransportType::TCP);

    const BootloaderCommandBlock query(protocol::BL_CMD_GET_VERSION, Version::V0200);
    const BootloaderCommandBlock okay(protocol::BL_CMD_GET_VERSION ^ protocol::BOOTLOADER_ANSWER_MASK, Version::V0200,
                                      Bytes{'O', 'K', 'A', 'Y'});
    rig.adapter->answers.push_back([&](Message const&) { return ResultMessage(Message(okay.getContent())); });
    EXPECT_FALSE(rig.hardware.sendBootloaderCmd(inBootloader, query, 0).hasError());
    // The other drive: a Modbus read, no bootloader exchange, its connection check reads its firmware.
    EXPECT_EQ(rig.hardware.sendBootloaderCmd(rig.device, query, 0).getError(), "Not supported");
    rig.adapter->fallback = [](Message const& request) { return readAnswer(request, Bytes{0x92, 0x01, 0x02, 0x00}); };
    ResultConnectionState const checked = rig.hardware.checkConnectionState(rig.device);
    ASSERT_FALSE(checked.hasError()) << checked.getError();
    EXPECT_EQ(checked.getResult(), DeviceConnectionStateInfo::Connected);
    const DeviceId before = rig.device.id;
    rig.device.stateInfo.connectionState = DeviceConnectionStateInfo::Disconnected;
    EXPECT_FALSE(rig.hardware.openDeviceConnection(rig.device).hasError());
    rig.hardware.closeDeviceConnection(rig.device);
    EXPECT_TRUE(rig.device.id.equals(before));
    EXPECT_EQ(std::count(rig.adapter->calls.begin(), rig.adapter->calls.end(), "setTransportType 3"), 0);
    EXPECT_EQ(rig.adapter->getTransportType(), TransportType::TCP);
    EXPECT_EQ(rig.hardware.transportOf(inBootloader), TransportType::UDP);
}

// A network drive's UDP bootloader link carries command blocks only. A bootloader that answers the Get
// Version query FAILED is asked again by the check, on the link, with a block (never a read of the device
// type); an object access there is refused before anything is sent.
TEST(ModbusHardware, OnlyCommandBlocksGoOutOnTheBootloaderLink) {
    Rig rig(NET, TransportType::UDP);
    const auto answer = [](uint16_t command, Bytes data) {
        const BootloaderCommandBlock block(command ^ protocol::BOOTLOADER_ANSWER_MASK, Version::V0200, data);
        return [block](Message const&) { return ResultMessage(Message(block.getContent())); };
    };
    const Bytes okay{'O', 'K', 'A', 'Y'};
    const Bytes failed{'F', 'A', 'I', 'L', 'E', 'D'};
    rig.adapter->answers.push_back(answer(protocol::BL_CMD_MAGIC, okay));
    rig.adapter->answers.push_back(answer(protocol::BL_CMD_GET_VERSION, failed));
    rig.adapter->answers.push_back(answer(protocol::BL_CMD_GET_VERSION, failed));
    // A connect's check (the device not connected yet), which does not wait.
    const ResultConnectionState checked = rig.hardware.doCheckConnectionState(rig.device, 0);
    ASSERT_FALSE(checked.hasError()) << checked.getError();
    EXPECT_EQ(checked.getResult(), DeviceConnectionStateInfo::ConnectedBootloader);
    std::vector<uint16_t> commands;
    for (Message const& request : rig.adapter->requests) {
        commands.push_back(BootloaderCommandBlock(request.getData()).getCommand());
    }
    EXPECT_EQ(commands, (std::vector<uint16_t>{protocol::BL_CMD_MAGIC, protocol::BL_CMD_GET_VERSION,
                                               protocol::BL_CMD_GET_VERSION}));

    const size_t sent = rig.adapter->requests.size();
    std::pair<char const*, std::function<ResultVoid()>> const calls[] = {
        {"readNumber", [&] { return ResultVoid(rig.hardware.readNumber(rig.device, OdIndex(0x1000, 0))); }},
        {"readString", [&] { return ResultVoid(rig.hardware.readString(rig.device, OdIndex(0x1008, 0))); }},
        {"readBytes", [&] { return ResultVoid(rig.hardware.readBytes(rig.device, OdIndex(0x4041, 0))); }},
        {"writeNumber", [&] { return rig.hardware.writeNumber(rig.device, 1, OdIndex(0x1F51, 1), 8); }},
        {"writeBytes", [&] { return rig.hardware.writeBytes(rig.device, Bytes{1}, OdIndex(0x1F50, 1)); }},
    };
    for (auto const& [name, call] : calls) {
        EXPECT_EQ(call().getError(), IBusHardware::cszDeviceConnectedToBootloader) << name;
    }
    EXPECT_EQ(rig.adapter->requests.size(), sent);
}

// The connection check of a drive on its Modbus TCP link never asks for a bootloader command there. A read
// that failed on the link (the drive restarted under it) is made once more on a new connection, unless it
// showed already that the drive takes none; what that one gives is the answer: the drive's state, or the
// link's own error. A refusal of a drive whose MAC is not known anywhere is such an error; a time-out is
// answered as it came.
TEST(ModbusHardware, TheCheckOfAModbusTcpLinkAnswersTheDrivesStateOrTheLinksError) {
    const auto failing = [](CrvErrorCode code, std::string const& text) {
        return [code, text](Message const&) { return ResultMessage(code, text); };
    };
    const auto firmware = [](Message const& request) { return readAnswer(request, Bytes{0x92, 0x01, 0x02, 0x00}); };
    const std::string ended = "Unable to receive data from DeviceId: d error is: End of file";
    const std::string refused = "TCP Socket is closed: connect: Connection refused";
    const std::string timedOut = "TCP Socket is closed: Operation canceled";
    struct Case {
        const char* what;
        std::vector<FakeAdapter::Answer> answers;
        std::optional<DeviceConnectionStateInfo> state;  // else the error below
        CrvErrorCode code;
        std::string text;
        size_t requests;
    };
    const std::vector<Case> cases = {
        {"back in its firmware", {failing(CrvErrorCode::CommunicationError, ended), firmware},
         DeviceConnectionStateInfo::Connected, CrvErrorCode::Success, "", 2},
        {"gone", {failing(CrvErrorCode::CommunicationError, ended), failing(CrvErrorCode::CommunicationError, ended)},
         std::nullopt, CrvErrorCode::CommunicationError, ended, 2},
        {"refusing, its MAC unknown",
         {failing(CrvErrorCode::CommunicationError, ended), failing(CrvErrorCode::CommunicationError, refused)},
         std::nullopt, CrvErrorCode::CommunicationError, refused, 2},
        {"refusing at once", {failing(CrvErrorCode::CommunicationError, refused)}, std::nullopt,
         CrvErrorCode::CommunicationError, refused, 1},
        {"taking no new connection at once", {failing(CrvErrorCode::CommunicationError, timedOut)}, std::nullopt,
         CrvErrorCode::CommunicationError, timedOut, 1},
        {"silent", {failing(CrvErrorCode::TimeoutError, "Timeout waiting for message")}, std::nullopt,
         CrvErrorCode::TimeoutError, "Timeout waiting for message", 1},
    };
    // No neighbour table: the drive's MAC is known nowhere.
    paths::redirect(paths::Location::Proc, "/nonexistent-corvane-proc");
    for (Case const& c : cases) {
        Rig rig;
        rig.device.stateInfo.connectionState = DeviceConnectionStateInfo::Connected;
        rig.adapter->answers.assign(c.answers.begin(), c.answers.end());
        ResultConnectionState const checked = rig.hardware.checkConnectionState(rig.device);
        if (c.state) {
            ASSERT_FALSE(checked.hasError()) << c.what << ": " << checked.getError();
            EXPECT_EQ(checked.getResult(), *c.state) << c.what;
        } else {
            EXPECT_EQ(checked.getErrorCode(), c.code) << c.what << ": " << checked.getError();
            EXPECT_EQ(checked.getError(), c.text) << c.what;
        }
        EXPECT_EQ(rig.adapter->requests.size(), c.requests) << c.what;
        EXPECT_EQ(rig.device.id.getBusHardwareId().getProtocol(), "MODBUS TCP") << c.what;
        EXPECT_EQ(rig.adapter->getTransportType(), TransportType::TCP) << c.what;
    }
    paths::redirect(paths::Location::Proc, "");
}

TEST(ModbusHardware, BootloaderCommandsByTransport) {
    const BootloaderCommandBlock query(protocol::BL_CMD_GET_VERSION, Version::V0200);
    {
        Rig rig;
        ResultBootloaderCommandBlock overTcp = rig.hardware.sendBootloaderCmd(rig.device, query, 100);
        EXPECT_EQ(overTcp.getErrorCode(), CrvErrorCode::GeneralError);
        EXPECT_EQ(overTcp.getError(), "Not supported");
        EXPECT_EQ(rig.hardware.sendBootloaderCmdWithoutResponse(rig.device, query, 100, false).getError(), "Not supported");
        EXPECT_EQ(rig.hardware.bootloaderWaitInSeconds(), 3u);
        EXPECT_FALSE(rig.hardware.bootloaderWithObject());
        EXPECT_EQ(rig.hardware.getDeviceState(rig.device).getError(), "Not implemented yet");
        EXPECT_EQ(rig.hardware.setDeviceState(rig.device, "OP").getError(), "Not implemented yet");
    }
    {
        // On the UDP link a block is one datagram each way, inside a raised time-out.
        Rig rig(NET, TransportType::UDP);
        const BootloaderCommandBlock okay(protocol::BL_CMD_GET_VERSION ^ protocol::BOOTLOADER_ANSWER_MASK,
                                          Version::V0200, Bytes{'O', 'K', 'A', 'Y'});
        rig.adapter->answers.push_back([&](Message const& m) {
            EXPECT_EQ(m.getData(), query.getContent());
            return ResultMessage(Message(okay.getContent()));
        });
        ResultBootloaderCommandBlock answer = rig.hardware.sendBootloaderCmd(rig.device, query, 500);
        ASSERT_FALSE(answer.hasError()) << answer.getError();
        EXPECT_EQ(answer.getResult().getContent(), okay.getContent());
        EXPECT_EQ(rig.adapter->calls, (std::vector<std::string>{"setAdditionalTimeout 500", "setAdditionalTimeout 0"}));
        EXPECT_FALSE(rig.hardware.sendBootloaderCmdWithoutResponse(rig.device, query, 0, false).hasError());
        EXPECT_EQ(rig.adapter->calls.back(), "sendOlFrame");
    }
    {
        Rig rig(BusHardwareId("Serial Port", "MODBUS RTU", "/dev/ttyS9", "", "s"), TransportType::RTU);
        EXPECT_TRUE(rig.hardware.bootloaderWithObject());
        EXPECT_EQ(rig.hardware.bootloaderWaitInSeconds(), 7u);
    }
}

TEST(ModbusHardware, BootloaderHandshake) {
    const BootloaderCommandBlock okay(protocol::BL_CMD_MAGIC ^ protocol::BOOTLOADER_ANSWER_MASK, Version::V0200,
                                      Bytes{'O', 'K', 'A', 'Y'});
    const BootloaderCommandBlock failed(protocol::BL_CMD_MAGIC ^ protocol::BOOTLOADER_ANSWER_MASK, Version::V0200,
                                        Bytes{'F', 'A', 'I', 'L', 'E', 'D'});
    {
        // Nine unanswered attempts, each followed by a reconnect, then OKAY.
        Rig rig(NET, TransportType::UDP);
        for (int i = 0; i < 9; ++i) {
            rig.adapter->answers.push_back([](Message const&) { return ResultMessage(CrvErrorCode::CommunicationError, "x"); });
        }
        rig.adapter->answers.push_back([&](Message const&) { return ResultMessage(Message(okay.getContent())); });
        EXPECT_FALSE(rig.hardware.doBootloaderMagic(rig.device).hasError());
        EXPECT_EQ(std::count_if(rig.adapter->calls.begin(), rig.adapter->calls.end(),
                                [](const std::string& c) { return c.rfind("connectDevice", 0) == 0; }),
                  9);
    }
    {
        Rig rig(NET, TransportType::UDP);
        rig.adapter->answers.push_back([&](Message const&) { return ResultMessage(Message(failed.getContent())); });
        ResultVoid r = rig.hardware.doBootloaderMagic(rig.device);
        EXPECT_TRUE(r.hasError());
    }
    {
        // A drive that never answers the handshake: the state check says Disconnected, and a connect fails.
        Rig rig(NET, TransportType::UDP);
        rig.adapter->fallback = [](Message const&) { return ResultMessage(CrvErrorCode::CommunicationError, "x"); };
        EXPECT_EQ(rig.hardware.doCheckConnectionState(rig.device, 0).getResult(), DeviceConnectionStateInfo::Disconnected);
        ResultVoid update = rig.hardware.updateConnectionState(rig.device);
        EXPECT_EQ(update.getErrorCode(), CrvErrorCode::CommunicationError);
    }
}

// The connection check of a device on its UDP bootloader link shakes hands as doBootloaderMagic does: a
// handshake that gets no answer (lost, late, or not sent on a link that a time-out closed) is logged, the
// device's link is renewed, and the next attempt goes out, up to ten; a later answer finds the bootloader.
// The connects of an activation (the device in bootloader communication) open the link anew each and shake
// hands once. The device is never changed.
TEST(ModbusHardware, TheBootloaderLinksCheckRenewsTheLinkAfterEachUnansweredHandshake) {
    const auto answer = [](uint16_t command) {
        const BootloaderCommandBlock block(command ^ protocol::BOOTLOADER_ANSWER_MASK, Version::V0200,
                                           Bytes{'O', 'K', 'A', 'Y'});
        return FakeAdapter::Answer([block](Message const&) { return ResultMessage(Message(block.getContent())); });
    };
    const FakeAdapter::Answer lost = [](Message const&) {
        return ResultMessage(CrvErrorCode::TimeoutError, "Timeout waiting for the answer");
    };
    const FakeAdapter::Answer closed = [](Message const&) {
        return ResultMessage(CrvErrorCode::CommunicationError, "UDP Socket is closed");
    };
    const auto times = [](int n, FakeAdapter::Answer const& a) { return std::vector<FakeAdapter::Answer>(n, a); };
    const auto then = [](std::vector<FakeAdapter::Answer> first, std::vector<FakeAdapter::Answer> const& more) {
        first.insert(first.end(), more.begin(), more.end());
        return first;
    };
    const std::vector<FakeAdapter::Answer> answered = {answer(protocol::BL_CMD_MAGIC),
                                                      answer(protocol::BL_CMD_GET_VERSION)};
    struct Case {
        const char* what;
        std::vector<FakeAdapter::Answer> answers;
        bool activation;
        DeviceConnectionStateInfo state;
        int unanswered;  // handshakes
    };
    const std::vector<Case> cases = {
        {"answered at once", answered, false, DeviceConnectionStateInfo::ConnectedBootloader, 0},
        {"one lost answer", then({lost}, answered), false, DeviceConnectionStateInfo::ConnectedBootloader, 1},
        {"a link that a time-out closed", then({closed}, answered), false,
         DeviceConnectionStateInfo::ConnectedBootloader, 1},
        {"nine lost answers", then(times(9, lost), answered), false, DeviceConnectionStateInfo::ConnectedBootloader, 9},
        {"never answered", times(10, lost), false, DeviceConnectionStateInfo::Disconnected, 10},
        {"an activation's connect, answered", answered, true, DeviceConnectionStateInfo::ConnectedBootloader, 0},
        {"an activation's connect, one lost answer", then({lost}, answered), true,
         DeviceConnectionStateInfo::Disconnected, 1},
    };
    const std::string link = std::to_string(Rig(NET, TransportType::UDP).device.id.getDeviceId());
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(NET, TransportType::UDP);
        rig.device.stateInfo.connectionState = DeviceConnectionStateInfo::ConnectedBootloader;
        if (c.activation) rig.device.stateInfo.stateFlags |= DeviceStateInfo::STATE_FLAG_BOOTLOADER_ACTIVE;
        const DeviceDescriptor before = rig.device;
        rig.adapter->answers.assign(c.answers.begin(), c.answers.end());
        rig.adapter->inExchange = [&rig] { rig.adapter->calls.push_back("exchange"); };
        test_support::LogCapture log(cvlog::CORVANE_MODBUS);
        // The application's check does not wait; an activation's connect checks with its wait.
        ResultConnectionState const checked = c.activation ? rig.hardware.doCheckConnectionState(rig.device, 3)
                                                           : rig.hardware.checkConnectionState(rig.device);
        ASSERT_FALSE(checked.hasError()) << checked.getError();
        EXPECT_EQ(checked.getResult(), c.state);

        std::vector<std::string> expected;
        for (int i = 0; i < c.unanswered; ++i) {
            expected.insert(expected.end(), {"exchange", "disconnectDevice " + link, "connectDevice " + link});
        }
        const bool found = c.state == DeviceConnectionStateInfo::ConnectedBootloader;
        if (found) expected.insert(expected.end(), {"exchange", "exchange"});  // the handshake, the query
        std::vector<std::string> seen;
        std::copy_if(rig.adapter->calls.begin(), rig.adapter->calls.end(), std::back_inserter(seen),
                     [](std::string const& call) { return call.rfind("setAdditionalTimeout", 0) != 0; });
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(log.count("ModbusHardware::doBootloaderMagic: Unable to send MAGIC command: "),
                  static_cast<size_t>(c.unanswered + (found ? 0 : 1)));
        EXPECT_EQ(rig.device.stateInfo.connectionState, before.stateInfo.connectionState);
        EXPECT_EQ(rig.device.stateInfo.stateFlags, before.stateInfo.stateFlags);
        EXPECT_TRUE(rig.device.id.equals(before.id));
    }
}

TEST(ModbusHardware, BootloaderBlocksThatCannotBeSent) {
    const BootloaderCommandBlock query(protocol::BL_CMD_GET_VERSION, Version::V0200);
    {
        // VCP: a frame that does not go out ends the command before the time-out is raised or an answer
        // awaited; the adapter's text and codes come back with an empty block.
        Rig rig(VCP_PORT, TransportType::VCP);
        rig.adapter->sendOlResult = ResultVoid(CrvErrorCode::BusUnavailable, 7, "IO error: port gone");
        ResultBootloaderCommandBlock answer = rig.hardware.sendBootloaderCmd(rig.device, query, 500);
        EXPECT_EQ(answer.getErrorCode(), CrvErrorCode::BusUnavailable);
        EXPECT_EQ(answer.getExErrorCode(), 7u);
        EXPECT_EQ(answer.getError(), "IO error: port gone");
        EXPECT_TRUE(answer.getResult().getContent().empty());
        EXPECT_EQ(rig.adapter->calls, (std::vector<std::string>{"sendOlFrame"}));

        ResultVoid noAnswerWanted = rig.hardware.sendBootloaderCmdWithoutResponse(rig.device, query, 500, true);
        EXPECT_EQ(noAnswerWanted.getErrorCode(), CrvErrorCode::BusUnavailable);
        EXPECT_EQ(noAnswerWanted.getError(), "IO error: port gone");
    }
    {
        // VCP: the frame goes out whole, but no answer comes; the time-out is restored all the same.
        Rig rig(VCP_PORT, TransportType::VCP);
        rig.adapter->receiveOlResult = ResultArrayByte(CrvErrorCode::TimeoutError, "Timeout while waiting for an OL frame");
        ResultBootloaderCommandBlock answer = rig.hardware.sendBootloaderCmd(rig.device, query, 500);
        EXPECT_EQ(answer.getErrorCode(), CrvErrorCode::TimeoutError);
        EXPECT_EQ(answer.getError(), "Timeout while waiting for an OL frame");
        ASSERT_EQ(rig.adapter->olFramesSent.size(), 1u);
        EXPECT_EQ(rig.adapter->olFramesSent[0], query.getContent());
        EXPECT_EQ(rig.adapter->calls, (std::vector<std::string>{"sendOlFrame", "setAdditionalTimeout 500",
                                                                "receiveOlFrame", "setAdditionalTimeout 0"}));
    }
    {
        // UDP: a datagram that cannot be sent keeps the adapter's codes, and the time-out goes back to 0.
        Rig rig(NET, TransportType::UDP);
        rig.adapter->answers.push_back(
            [](Message const&) { return ResultMessage(CrvErrorCode::CommunicationError, 3, "sendto failed"); });
        ResultBootloaderCommandBlock answer = rig.hardware.sendBootloaderCmd(rig.device, query, 500);
        EXPECT_EQ(answer.getErrorCode(), CrvErrorCode::CommunicationError);
        EXPECT_EQ(answer.getExErrorCode(), 3u);
        EXPECT_EQ(answer.getError(), "sendto failed");
        EXPECT_EQ(rig.adapter->calls, (std::vector<std::string>{"setAdditionalTimeout 500", "setAdditionalTimeout 0"}));
    }
}

TEST(ModbusHardware, VcpRebootClosesWaitsAndReopensUpToFiveTimes) {
    // The drive's port disappears while it restarts: close, wait the reboot time + 8.5 s, then up to five
    // openings each after the reboot time + 1 s, with the options of the last openBus.
    struct Case {
        const char* name;
        int refusedOpens;
        CrvErrorCode result;
    };
    const ResultVoid gone(CrvErrorCode::BusUnavailable, "Opening serial port returned error: gone");
    for (const Case& c : {Case{"back at once", 0, CrvErrorCode::Success}, Case{"back at the fifth", 4, CrvErrorCode::Success},
                          Case{"never back", 5, CrvErrorCode::BusUnavailable}}) {
        SleepRecorder clock;
        Rig rig(VCP_PORT, TransportType::VCP);
        BusHardwareOptions options;
        options.addOption("serial baud rate", "115200");
        ASSERT_FALSE(rig.hardware.openBus(options).hasError());
        rig.adapter->calls.clear();
        rig.adapter->openedWith.clear();
        for (int i = 0; i < c.refusedOpens; ++i) rig.adapter->openResults.push_back(gone);

        ResultVoid rebooted = rig.hardware.onReboot(500);
        EXPECT_EQ(rebooted.getErrorCode(), c.result) << c.name;
        if (c.result != CrvErrorCode::Success) {
            EXPECT_EQ(rebooted.getError(), gone.getError()) << c.name;
        }

        const int opens = std::min(c.refusedOpens + 1, 5);
        std::vector<std::string> calls = {"closeBus"};
        std::vector<uint64_t> sleeps = {9000};
        for (int i = 0; i < opens; ++i) {
            calls.push_back("openBus");
            sleeps.push_back(1500);
        }
        EXPECT_EQ(rig.adapter->calls, calls) << c.name;
        EXPECT_EQ(clock.sleptMs, sleeps) << c.name;
        EXPECT_EQ(rig.adapter->openedWith, options.getOptions()) << c.name;
    }
    {
        // Other transports keep the base's wait and do not touch the bus.
        SleepRecorder clock;
        Rig rig;
        EXPECT_FALSE(rig.hardware.onReboot(500).hasError());
        EXPECT_EQ(clock.sleptMs, (std::vector<uint64_t>{2000}));
        EXPECT_TRUE(rig.adapter->calls.empty());
    }
}

// Every exchange of the bus hardware with a drive passes the end's gate, on every transport, however fast
// the drive answers. Each work runs once to count its exchanges (requests, OL frames sent and received);
// then with the end begun before it (nothing reaches the transport: no request, no frame, no connect), in
// its first exchange and in its last one (the drive's answer came, yet the work answers the end's stop and
// nothing follows the exchange in which the end began). A connect has no exchange to begin the end in.
TEST(ModbusHardware, NothingGoesOutOnceTheEndHasBegunAndWhatTheEndMetAnswersItsStop) {
    const BootloaderCommandBlock query(protocol::BL_CMD_GET_VERSION, Version::V0200);
    const BootloaderCommandBlock okay(protocol::BL_CMD_GET_VERSION ^ protocol::BOOTLOADER_ANSWER_MASK, Version::V0200,
                                      Bytes{'O', 'K', 'A', 'Y'});
    const auto drive = [&](Message const& request) {
        const Bytes& r = request.getData();
        if (r == query.getContent()) return ResultMessage(Message(okay.getContent()));
        // A write echoes, a read answers two bytes (a byte object's first chunk is its whole).
        return (r[2] & ProtocolOptions::Write) != 0 ? writeEcho(request) : readAnswer(request, Bytes{7, 0});
    };
    const BusHardwareId rtu("Serial Port", "MODBUS RTU", "/dev/ttyS9", "", "s");
    struct Case {
        const char* name;
        BusHardwareId bus;
        TransportType type;
        std::function<ResultVoid(Rig&)> work;
    };
    const std::vector<Case> cases = {
        {"number read", NET, TransportType::TCP,
         [](Rig& r) { return ResultVoid(r.hardware.readNumber(r.device, OdIndex(0x2500, 2))); }},
        {"number write", rtu, TransportType::RTU,
         [](Rig& r) { return r.hardware.writeNumber(r.device, 7, OdIndex(0x2500, 1), 8); }},
        {"byte read", NET, TransportType::TCP,
         [](Rig& r) { return ResultVoid(r.hardware.readBytes(r.device, OdIndex(0x2510, 0))); }},
        {"byte write in chunks", NET, TransportType::TCP,
         [](Rig& r) { return r.hardware.writeBytes(r.device, Bytes(1000, 1), OdIndex(0x2501, 0)); }},
        {"bootloader command over UDP", NET, TransportType::UDP,
         [&](Rig& r) { return ResultVoid(r.hardware.sendBootloaderCmd(r.device, query, 100)); }},
        {"bootloader command over VCP", VCP_PORT, TransportType::VCP,
         [&](Rig& r) { return ResultVoid(r.hardware.sendBootloaderCmd(r.device, query, 100)); }},
        {"bootloader command without answer", NET, TransportType::UDP,
         [&](Rig& r) { return r.hardware.sendBootloaderCmdWithoutResponse(r.device, query, 0, false); }},
        {"connect", NET, TransportType::TCP, [](Rig& r) { return r.hardware.openDeviceConnection(r.device); }},
    };
    enum class Moment { Before, FirstExchange, LastExchange };
    for (const Case& c : cases) {
        size_t whole = 0;
        for (std::optional<Moment> moment :
             {std::optional<Moment>(), std::optional<Moment>(Moment::Before), std::optional<Moment>(Moment::FirstExchange),
              std::optional<Moment>(Moment::LastExchange)}) {
            const std::string name =
                std::string(c.name) + (!moment ? " (whole)" : *moment == Moment::Before ? " (before)"
                                                          : *moment == Moment::FirstExchange ? " (first exchange)"
                                                                                             : " (last exchange)");
            if (moment && *moment != Moment::Before && whole == 0) continue;
            Rig rig(c.bus, c.type);
            rig.adapter->fallback = drive;
            rig.adapter->receiveOlResult = ResultArrayByte(okay.getContent());
            ProcessEndGuard end;
            size_t exchanges = 0;
            const size_t endAt = !moment || *moment == Moment::Before ? 0
                                 : *moment == Moment::FirstExchange ? 1
                                                                    : whole;
            rig.adapter->inExchange = [&] {
                if (++exchanges == endAt) end.begin();
            };
            if (moment && *moment == Moment::Before) end.begin();
            const ResultVoid got = c.work(rig);
            if (!moment) {
                ASSERT_FALSE(got.hasError()) << name << ": " << got.getError();
                whole = exchanges;
                continue;
            }
            EXPECT_EQ(got.getErrorCode(), CrvErrorCode::OperationAborted) << name << ": " << got.getError();
            EXPECT_EQ(got.getError(), processEnd::STOPPED_TEXT) << name;
            EXPECT_EQ(exchanges, endAt) << name;
            if (*moment == Moment::Before) {
                EXPECT_EQ(std::count_if(rig.adapter->calls.begin(), rig.adapter->calls.end(),
                                        [](std::string const& call) { return call.rfind("connectDevice", 0) == 0; }),
                          0)
                    << name;
            }
        }
    }
}

// A firmware upload first checks the drive's mode. The end of the process met in the check's first exchange
// (the device-type read over TCP, the bootloader's handshake over the UDP link) is the upload's answer:
// no query of the bootloader after the read, no further handshake, nothing more reaches the transport.
TEST(ModbusHardware, AnUploadThatTheEndMeetsInItsConnectionCheckAnswersTheStop) {
    Bytes image = BootloaderCommandBlock(protocol::BL_CMD_IMAGE_PRODUCT_CODE, Version::V0200, Bytes{0x00, 0xC0, 0xA5, 0xE1})
                      .getContent();
    const Bytes erase = BootloaderCommandBlock(protocol::BL_CMD_ERASE_SECTOR, Version::V0200, Bytes(16, 0)).getContent();
    image.insert(image.end(), erase.begin(), erase.end());
    const BusHardwareId udp("Network Adapter", "Ethernet UDP", "eth0", "", "net");
    struct Case {
        const char* name;
        BusHardwareId bus;
        TransportType type;
        DeviceConnectionStateInfo state;
    };
    for (const Case& c : {Case{"TCP, the device-type read", NET, TransportType::TCP, DeviceConnectionStateInfo::Connected},
                          Case{"UDP, the bootloader's handshake", udp, TransportType::UDP,
                               DeviceConnectionStateInfo::ConnectedBootloader}}) {
        Rig rig(c.bus, c.type);
        rig.device.stateInfo.connectionState = c.state;
        rig.adapter->fallback = [](Message const& request) { return readAnswer(request, Bytes{0x92, 0x01, 0x02, 0x00}); };
        ProcessEndGuard end;
        size_t exchanges = 0;
        rig.adapter->inExchange = [&] {
            if (++exchanges == 1) end.begin();
        };
        rig.adapter->calls.clear();
        ResultVoid uploaded;
        try {
            uploaded = rig.hardware.firmwareUpload(rig.device, image, nullptr);
        } catch (OstrelException const& e) {
            uploaded = ResultVoid(e.getErrorCode(), e.what());
        }
        EXPECT_EQ(uploaded.getErrorCode(), CrvErrorCode::OperationAborted) << c.name << ": " << uploaded.getError();
        EXPECT_EQ(uploaded.getError(), processEnd::STOPPED_TEXT) << c.name;
        EXPECT_EQ(exchanges, 1u) << c.name;
        const std::vector<std::string>& calls = rig.adapter->calls;
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](std::string const& call) {
                                    return call.rfind("connectDevice", 0) == 0 || call.rfind("disconnectDevice", 0) == 0;
                                }),
                  0)
            << c.name;
    }
}

// The end of the process stops a reboot over the virtual COM port at the wait it began in: the port stays
// closed, no further opening follows, and the reboot is stopped (the plug-in's boundary answers
// OperationAborted) instead of waiting the drive's whole return out and answering Success. The same when
// the whole reboot runs, from the reboot word to the wait.
TEST(ModbusHardware, TheEndOfTheProcessStopsAVcpRebootAtItsNextWait) {
    struct Case {
        const char* name;
        size_t endAtSleep;
        int refusedOpens;
        std::vector<std::string> calls;  // after the close
        std::vector<uint64_t> sleeps;
    };
    const ResultVoid gone(CrvErrorCode::BusUnavailable, "Opening serial port returned error: gone");
    const std::vector<Case> cases = {
        {"the drive's first wait", 1, 0, {}, {9000}},
        {"the wait before the first opening", 2, 0, {}, {9000, 1500}},
        {"the wait after a refused opening", 3, 1, {"openBus"}, {9000, 1500, 1500}},
    };
    for (bool wholeReboot : {false, true}) {
        for (const Case& c : cases) {
            SleepRecorder clock;
            Rig rig(VCP_PORT, TransportType::VCP);
            rig.adapter->fallback = &writeEcho;
            ASSERT_FALSE(rig.hardware.openBus(BusHardwareOptions()).hasError());
            for (int i = 0; i < c.refusedOpens; ++i) rig.adapter->openResults.push_back(gone);
            ProcessEndGuard end;
            clock.atSleep = c.endAtSleep;
            clock.step = [&] { end.begin(); };
            rig.adapter->calls.clear();
            if (wholeReboot) {
                EXPECT_TRUE(test_support::stoppedByTheEnd([&] { return rig.hardware.rebootDevice(rig.device); })) << c.name;
            } else {
                EXPECT_TRUE(test_support::stoppedByTheEnd([&] { return rig.hardware.onReboot(500); })) << c.name;
            }
            std::vector<std::string> calls = rig.adapter->calls;
            const auto closed = std::find(calls.begin(), calls.end(), "closeBus");
            ASSERT_NE(closed, calls.end()) << c.name;
            EXPECT_EQ(std::vector<std::string>(closed + 1, calls.end()), c.calls) << c.name << (wholeReboot ? " (reboot)" : "");
            EXPECT_EQ(clock.sleptMs, c.sleeps) << c.name << (wholeReboot ? " (reboot)" : "");
        }
    }
}

}  // namespace
}  // namespace crv::test
