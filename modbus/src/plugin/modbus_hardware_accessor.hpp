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

// The serial transports come with their adapter; until then the serial, virtual COM port and USB
// factories offer no bus hardware.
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

class ModbusUsbHardwareFactory : public IHardwareFactory {
public:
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
