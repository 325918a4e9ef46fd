#pragma once

// The Modbus plug-in's hardware accessor and its four bus-hardware factories, registered in this order:
// serial ports (Modbus RTU), the maker's virtual COM ports, the USB bus of the maker's drives, and the
// host's network adapters (Modbus TCP).

#include <memory>
#include <string>
#include <vector>

#include "plugin-framework/i_hardware_accessor.hpp"
#include "plugin-framework/i_hardware_factory.hpp"

namespace spdlog {
class logger;
}

namespace crv {

class ModbusHardwareAccessor : public IHardwareAccessor {
public:
    ModbusHardwareAccessor();
    ~ModbusHardwareAccessor() override;
};

class ModbusRtuHardwareFactory : public IHardwareFactory {
public:
    ModbusRtuHardwareFactory();
    ~ModbusRtuHardwareFactory() override;
    std::string getBusHardware() const override;
    std::vector<BusHardwareId> getHardwareIds() const override;
    std::shared_ptr<IBusHardware> createBusHardware(BusHardwareId const& id) const override;

private:
    std::shared_ptr<spdlog::logger> logger;
};

class ModbusVcpHardwareFactory : public IHardwareFactory {
public:
    ModbusVcpHardwareFactory();
    ~ModbusVcpHardwareFactory() override;
    std::string getBusHardware() const override;
    std::vector<BusHardwareId> getHardwareIds() const override;
    std::shared_ptr<IBusHardware> createBusHardware(BusHardwareId const& id) const override;

private:
    std::shared_ptr<spdlog::logger> logger;
};

// The one USB bus of the maker's drives ("USB BUS", "MODBUS VCP", "UsbRoot0", "UsbBusVcp", "USB Bus"); a
// second bus with an equal id is refused (an empty answer) while the first exists.
class ModbusUsbHardwareFactory : public IHardwareFactory {
public:
    static constexpr char USB_BUS_HARDWARE_SPECIFIER[] = "UsbRoot0";
    static constexpr char USB_BUS_EXTRA_HARDWARE_SPECIFIER[] = "UsbBusVcp";
    static constexpr char USB_BUS_NAME[] = "USB Bus";

    ModbusUsbHardwareFactory();
    ~ModbusUsbHardwareFactory() override;
    std::string getBusHardware() const override;
    std::vector<BusHardwareId> getHardwareIds() const override;
    std::shared_ptr<IBusHardware> createBusHardware(BusHardwareId const& id) const override;

private:
    std::shared_ptr<spdlog::logger> logger;
};

class ModbusTcpHardwareFactory : public IHardwareFactory {
public:
    ModbusTcpHardwareFactory();
    ~ModbusTcpHardwareFactory() override;
    std::string getBusHardware() const override;
    std::vector<BusHardwareId> getHardwareIds() const override;
    std::shared_ptr<IBusHardware> createBusHardware(BusHardwareId const& id) const override;
};

}  // namespace crv
