// The Modbus bus hardware's own opening and closing of a network drive's UDP bootloader link, on the kernel's
// real neighbour table, in a private network namespace of this test (root; skipped otherwise), over a
// scripted transport: the link it opens is noted for the end of the process, and the link it closes is
// forgotten there, so that the end does not bind the drive's address again after the program has let it go;
// the short question that a connect refused on Modbus TCP asks the drive's bootloader on that link; and the
// connection check of a device on that link whose drive comes back to its firmware while it shakes hands.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/platform_paths.hpp"
#include "common/tests/process_end_guard.hpp"
#include "core/platform/host_services.hpp"
#include "core/platform/tests/private_network.hpp"
#include "modbus/src/hardware/modbus_hardware.hpp"
#include "modbus/src/modbus_tcp_adapter.hpp"
#include "modbus/tests/fake_adapter.hpp"
#include "plugin-framework/bootloader_command_block.hpp"
#include "plugin-framework/protocol_constants.hpp"
#include "plugin-libs/network/bootloader_link_entries.hpp"
#include "plugin-libs/network/tests/neighbour_entries.hpp"

namespace crv::test {
namespace {

// A private network of the test's own: an interface of 10.79.0.1/29 whose veth peer holds no address, and a
// lock folder of the test's own for the neighbour table's lock file.
class ModbusBootloaderLinkInANamespace : public ::testing::Test {
protected:
    void SetUp() override {
        platform::registerHostServices();
        if (!net.entered()) GTEST_SKIP() << net.reason();
        a0 = PrivateNetwork::uniqueName("cvm") + "a";
        const std::string b0 = PrivateNetwork::uniqueName("cvm") + "b";
        ASSERT_TRUE(net.ip("link set lo up"));
        ASSERT_TRUE(net.addVethPair(a0, b0));
        ASSERT_TRUE(net.ip("addr add 10.79.0.1/29 dev " + a0));
        locks = std::filesystem::temp_directory_path() / ("corvane-modbus-link-locks-" + std::to_string(::getpid()));
        std::filesystem::remove_all(locks);
        std::filesystem::create_directories(locks);
        paths::redirect(paths::Location::LockFolder, locks.string());
    }
    void TearDown() override {
        if (!locks.empty()) std::filesystem::remove_all(locks);
    }

    PrivateNetwork net;
    std::string a0;
    std::filesystem::path locks;
};

// A device whose upload has the drive's bootloader in hand opens the UDP link (its own address bound to a
// borrowed one); its disconnect closes it and binds the drive's own address again. The end of the process
// that begins afterwards leaves the table as the program left it: here without the drive's entry, which
// the program deleted once it was done with the drive.
TEST_F(ModbusBootloaderLinkInANamespace, TheEndForgetsALinkThatTheBusClosed) {
    const std::string mac = "02:43:56:00:09:11";
    const std::vector<uint8_t> macBytes{0x02, 0x43, 0x56, 0x00, 0x09, 0x11};
    const BusHardwareId bus(BUS_HARDWARE_ID_NETWORK, BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP, a0, "", "net");
    const auto adapter = std::make_shared<FakeAdapter>(bus, TransportType::TCP);
    ModbusHardware hardware(bus, adapter);
    DeviceDescriptor device(DeviceId(bus, hostOrder("10.79.0.5"), "d", macBytes, ""));
    device.stateInfo.stateFlags |= DeviceStateInfo::STATE_FLAG_BOOTLOADER_ACTIVE;
    const size_t before = BootloaderLinkEntries::count();

    const ResultVoid opened = hardware.openDeviceConnection(device);
    ASSERT_FALSE(opened.hasError()) << opened.getError();
    ASSERT_EQ(hardware.transportOf(device), TransportType::UDP);
    const std::vector<std::string> linked = entriesOf(mac);
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_NE(linked[0].rfind("10.79.0.5 ", 0), 0u) << "the link's entry is the drive's own address";
    EXPECT_EQ(BootloaderLinkEntries::count(), before + 1);

    hardware.closeDeviceConnection(device);
    EXPECT_EQ(hardware.transportOf(device), TransportType::TCP);
    EXPECT_EQ(entriesOf(mac), (std::vector<std::string>{"10.79.0.5 " + a0 + " 0x6"}));
    EXPECT_EQ(BootloaderLinkEntries::count(), before);

    ASSERT_TRUE(net.ip("neigh del 10.79.0.5 dev " + a0));
    {
        ProcessEndGuard end;
        end.begin();
        EXPECT_TRUE(entriesOf(mac).empty()) << "the end bound the drive's address again";
    }
}

// A connect whose Modbus TCP connect is refused asks the drive's bootloader once on its UDP link, at an
// address borrowed beside the MAC's entries, and waits for its answer no longer than the probe's short wait:
// the link's own wait shortened for that one exchange and set back after it. A bootloader that answers
// nothing leaves the connect with the refusal and the neighbour table as it was; one that answers OKAY has
// the device on its UDP link.
TEST_F(ModbusBootloaderLinkInANamespace, TheProbeOfARefusingDriveAsksItsBootloaderOnceWithAShortWait) {
    const std::string mac = "02:43:56:00:09:12";
    const std::vector<uint8_t> macBytes{0x02, 0x43, 0x56, 0x00, 0x09, 0x12};
    const uint32_t driveAddress = hostOrder("10.79.0.5");
    // The drive's own address bound to its MAC already (a link that an earlier program ended): the probe
    // leaves that entry alone unless the bootloader answers.
    ASSERT_TRUE(net.ip("neigh replace 10.79.0.5 lladdr " + mac + " dev " + a0 + " nud permanent"));
    const std::vector<std::string> found = entriesOf(mac);
    ASSERT_EQ(found, (std::vector<std::string>{"10.79.0.5 " + a0 + " 0x6"}));
    const std::string refusal = "Unable to connect to DeviceId: 10.79.0.5 error is: connect: Connection refused";
    const BootloaderCommandBlock okay(protocol::BL_CMD_MAGIC ^ protocol::BOOTLOADER_ANSWER_MASK,
                                      BootloaderCommandBlock::ProtocolVersion::V0200,
                                      std::vector<uint8_t>{'O', 'K', 'A', 'Y'});
    const BusHardwareId bus(BUS_HARDWARE_ID_NETWORK, BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP, a0, "", "net");

    struct Case {
        const char* name;
        bool answers;
    };
    for (Case const& c :
         {Case{"a bootloader that answers nothing", false}, Case{"a bootloader that answers OKAY", true}}) {
        SCOPED_TRACE(c.name);
        const auto adapter = std::make_shared<FakeAdapter>(bus, TransportType::TCP);
        adapter->connectAnswer = [&](DeviceId const& id) {
            return id.getDeviceId() == driveAddress ? ResultVoid(CrvErrorCode::CommunicationError, refusal)
                                                    : ResultVoid();
        };
        // The additional time-outs in force while the handshake is on its way.
        std::map<uint32_t, std::chrono::milliseconds> during;
        adapter->inExchange = [&] { during = adapter->additionalTimeouts; };
        adapter->fallback = [&](Message const&) {
            return c.answers ? ResultMessage(Message(okay.getContent()))
                             : ResultMessage(CrvErrorCode::CommunicationError, "Receive timeout");
        };
        ModbusHardware hardware(bus, adapter);
        DeviceDescriptor device(DeviceId(bus, driveAddress, "d", macBytes, ""));
        const size_t before = BootloaderLinkEntries::count();

        const ResultVoid connected = hardware.openDeviceConnection(device);

        ASSERT_EQ(adapter->requests.size(), 1u) << "one question of the bootloader";
        EXPECT_EQ(BootloaderCommandBlock(adapter->requests[0].getData()).getCommand(), protocol::BL_CMD_MAGIC);
        // Asked on the UDP link at the borrowed address, with the link's wait shortened to the probe's.
        ASSERT_EQ(during.size(), 1u);
        const uint32_t borrowed = during.begin()->first;
        EXPECT_NE(borrowed, driveAddress);
        EXPECT_EQ(ModbusTcpAdapter::UDP_BASE_TIMEOUT_MS + during.begin()->second.count(),
                  ModbusHardware::PROBE_ANSWER_MS);
        EXPECT_EQ(adapter->additionalTimeouts.at(borrowed).count(), 0) << "the link's own wait is set back";
        if (!c.answers) {
            EXPECT_EQ(connected.getErrorCode(), CrvErrorCode::CommunicationError);
            EXPECT_EQ(connected.getError(), refusal);
            EXPECT_EQ(hardware.transportOf(device), TransportType::TCP);
            EXPECT_EQ(device.id.getDeviceId(), driveAddress);
            EXPECT_EQ(entriesOf(mac), found) << "the borrowed address is left bound";
            EXPECT_EQ(BootloaderLinkEntries::count(), before);
            continue;
        }
        ASSERT_FALSE(connected.hasError()) << connected.getError();
        EXPECT_EQ(hardware.transportOf(device), TransportType::UDP);
        EXPECT_EQ(device.id.getDeviceId(), borrowed);
        // The link's setup: the borrowed address alone bound to the MAC.
        char text[INET_ADDRSTRLEN] = {};
        const in_addr address{htonl(borrowed)};
        inet_ntop(AF_INET, &address, text, sizeof(text));
        EXPECT_EQ(entriesOf(mac), (std::vector<std::string>{std::string(text) + " " + a0 + " 0x6"}));
        EXPECT_EQ(BootloaderLinkEntries::count(), before + 1);
        hardware.closeDeviceConnection(device);
        EXPECT_EQ(entriesOf(mac), found);
        EXPECT_EQ(BootloaderLinkEntries::count(), before);
    }
}

// A device on its UDP link whose bootloader does not answer the check's handshake: after each unanswered
// one the drive's firmware is read on its Modbus TCP link, so that a drive that came back to its firmware
// while the check was shaking hands is found at the next read (Connected, no further handshake); one that
// never comes back leaves the check Disconnected after its ten handshakes.
TEST_F(ModbusBootloaderLinkInANamespace, ADriveBackInItsFirmwareDuringTheChecksHandshakeIsFoundAtTheNextRead) {
    const std::vector<uint8_t> macBytes{0x02, 0x43, 0x56, 0x00, 0x09, 0x13};
    const uint32_t driveAddress = hostOrder("10.79.0.5");
    const BusHardwareId bus(BUS_HARDWARE_ID_NETWORK, BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP, a0, "", "net");
    const std::vector<uint8_t> magic =
        BootloaderCommandBlock(protocol::BL_CMD_MAGIC, BootloaderCommandBlock::ProtocolVersion::V0200).getContent();
    struct Case {
        const char* name;
        int backAfter;  // unanswered handshakes before the firmware answers on Modbus TCP; 0: never
        DeviceConnectionStateInfo state;
        int handshakes;
    };
    const DeviceConnectionStateInfo found = DeviceConnectionStateInfo::Connected;
    const DeviceConnectionStateInfo lost = DeviceConnectionStateInfo::Disconnected;
    for (Case const& c : {Case{"back after the first handshake", 1, found, 1},
                          Case{"back after the second handshake", 2, found, 2},
                          Case{"back after the ninth handshake", 9, found, 9},
                          Case{"never back", 0, lost, ModbusHardware::MAGIC_ATTEMPTS}}) {
        SCOPED_TRACE(c.name);
        const auto adapter = std::make_shared<FakeAdapter>(bus, TransportType::TCP);
        ModbusHardware hardware(bus, adapter);
        DeviceDescriptor device(DeviceId(bus, driveAddress, "d", macBytes, ""));
        device.stateInfo.stateFlags |= DeviceStateInfo::STATE_FLAG_BOOTLOADER_ACTIVE;
        ASSERT_FALSE(hardware.openDeviceConnection(device).hasError());
        ASSERT_EQ(hardware.transportOf(device), TransportType::UDP);
        device.stateInfo.stateFlags &= ~DeviceStateInfo::STATE_FLAG_BOOTLOADER_ACTIVE;
        device.stateInfo.connectionState = DeviceConnectionStateInfo::ConnectedBootloader;

        int handshakes = 0;
        int firmwareConnects = 0;
        const auto back = [&] { return c.backAfter != 0 && handshakes >= c.backAfter; };
        const std::string refusal = "Unable to connect to DeviceId: 10.79.0.5 error is: connect: Connection refused";
        adapter->connectAnswer = [&](DeviceId const& id) {
            if (id.getDeviceId() != driveAddress) return ResultVoid();
            ++firmwareConnects;
            return back() ? ResultVoid() : ResultVoid(CrvErrorCode::CommunicationError, refusal);
        };
        adapter->fallback = [&](Message const& request) {
            if (request.getData() != magic) return readAnswer(request, {0x92, 0x01, 0x02, 0x00});
            ++handshakes;
            return ResultMessage(CrvErrorCode::TimeoutError, "Timeout waiting for the answer");
        };

        const ResultConnectionState checked = hardware.checkConnectionState(device);
        ASSERT_FALSE(checked.hasError()) << checked.getError();
        EXPECT_EQ(checked.getResult(), c.state);
        EXPECT_EQ(handshakes, c.handshakes);
        EXPECT_EQ(firmwareConnects, c.handshakes) << "one firmware read after each unanswered handshake";
        hardware.closeDeviceConnection(device);
        EXPECT_EQ(hardware.transportOf(device), TransportType::TCP);
    }
}

}  // namespace
}  // namespace crv::test
