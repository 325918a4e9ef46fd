// The Modbus TCP adapter without a network: netmasks, the links and time-outs of its drives, and the
// answers of exchanges with nothing connected.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "modbus/src/modbus_tcp_adapter.hpp"

namespace crv {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ModbusTcpAdapter, Netmasks) {
    struct Case {
        const char* mask;
        int prefix;  // -1: refused
    };
    for (const Case& c : {Case{"255.255.255.0", 24}, Case{"255.255.255.224", 27}, Case{"0.0.0.0", 0},
                          Case{"255.255.255.255", 32}, Case{"255.254.0.0", 15}, Case{"255.0.255.0", -1},
                          Case{"255.255.253.0", -1}, Case{"254.255.0.0", -1}}) {
        in_addr mask{};
        ASSERT_EQ(inet_pton(AF_INET, c.mask, &mask), 1);
        if (c.prefix < 0) {
            EXPECT_THROW(ModbusTcpAdapter::prefixLengthOfMask(mask.s_addr), std::runtime_error) << c.mask;
        } else {
            EXPECT_EQ(ModbusTcpAdapter::prefixLengthOfMask(mask.s_addr), static_cast<unsigned>(c.prefix)) << c.mask;
        }
    }
}

TEST(ModbusTcpAdapter, SmallOperationsWithoutANetwork) {
    ModbusTcpAdapter adapter(BusHardwareId("Network Adapter", "MODBUS TCP", "eth9", "", "nine"));
    const DeviceId drive(adapter.getBusHardwareId(), 0x0A4D0002, "");
    EXPECT_EQ(adapter.getTransportType(), TransportType::TCP);
    EXPECT_EQ(adapter.getTimeout(drive), 200);
    adapter.setAdditionalTimeout(drive, std::chrono::milliseconds(300));
    EXPECT_EQ(adapter.getTimeout(drive), 500);
    adapter.setTransportType(TransportType::UDP);
    adapter.setAdditionalTimeout(drive, std::chrono::milliseconds(300));
    EXPECT_EQ(adapter.getTimeout(drive), 1300);
    adapter.setAdditionalTimeout(drive, std::chrono::milliseconds(0));
    EXPECT_EQ(adapter.getTimeout(drive), 1000);
    adapter.setMinimumTimeout();
    adapter.setNominalTimeout();
    EXPECT_EQ(adapter.getTimeout(drive), 1000);
    EXPECT_EQ(adapter.receiveOlFrame(drive).getErrorCode(), CrvErrorCode::InvalidOperation);

    // Nothing connected: every exchange answers an error instead of touching a missing record.
    for (TransportType type : {TransportType::TCP, TransportType::UDP}) {
        adapter.setTransportType(type);
        EXPECT_EQ(adapter.sendMessage(drive, Message()).getErrorCode(), CrvErrorCode::CommunicationError);
        EXPECT_EQ(adapter.disconnectDevice(drive).getErrorCode(), CrvErrorCode::InvalidArguments);
    }
    EXPECT_EQ(adapter.sendOlFrame(drive, Bytes{1, 2}).getErrorCode(), CrvErrorCode::CommunicationError);
    adapter.setTransportType(static_cast<TransportType>(9));
    ResultVoid connect = adapter.connectDevice(drive);
    EXPECT_EQ(connect.getErrorCode(), CrvErrorCode::InvalidOperation);
    EXPECT_NE(connect.getError().find(". Invalid or unknown transport protocol used."), std::string::npos);
    EXPECT_EQ(adapter.disconnectDevice(drive).getError(), "Device " + drive.toString() + " is not connected");
    EXPECT_FALSE(adapter.closeBus().hasError());
}

// Each drive has its own link and time-out: a drive whose DeviceId names its UDP bootloader link is reached
// over UDP while the others of the bus stay on Modbus TCP, and the time-out one of them is given is its own.
TEST(ModbusTcpAdapter, EachDriveHasItsOwnLinkAndTimeOut) {
    ModbusTcpAdapter adapter(BusHardwareId("Network Adapter", "MODBUS TCP", "eth9", "", "nine"));
    const BusHardwareId udpBus("Network Adapter", "Ethernet UDP", "eth9", "", "nine");
    const DeviceId onTcp(adapter.getBusHardwareId(), 0x0A4D0002, "");
    const DeviceId onUdp(udpBus, 0x0A4D0009, "");
    EXPECT_EQ(adapter.linkOf(onTcp), TransportType::TCP);
    EXPECT_EQ(adapter.linkOf(onUdp), TransportType::UDP);
    EXPECT_EQ(adapter.getTransportType(), TransportType::TCP);
    adapter.setAdditionalTimeout(onUdp, std::chrono::milliseconds(1000));
    EXPECT_EQ(adapter.getTimeout(onUdp), 2000);
    EXPECT_EQ(adapter.getTimeout(onTcp), 200);
    adapter.setAdditionalTimeout(onTcp, std::chrono::milliseconds(50));
    EXPECT_EQ(adapter.getTimeout(onTcp), 250);
    EXPECT_EQ(adapter.getTimeout(onUdp), 2000);
    adapter.setAdditionalTimeout(onUdp, std::chrono::milliseconds(0));
    EXPECT_EQ(adapter.getTimeout(onUdp), 1000);
    EXPECT_EQ(adapter.getTimeout(onTcp), 250);
    // Nothing connected: each answers as not connected on its own link.
    EXPECT_EQ(adapter.sendMessage(onTcp, Message()).getError(), "Device " + onTcp.toString() + " is not connected via TCP");
    EXPECT_EQ(adapter.sendMessage(onUdp, Message()).getError(), "Device " + onUdp.toString() + " is not connected via UDP");
}

}  // namespace
}  // namespace crv
