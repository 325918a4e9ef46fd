#include "modbus/src/plugin/modbus_hardware_accessor.hpp"

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "common/logger.hpp"
#include "modbus/src/hardware/modbus_hardware.hpp"
#include "modbus/src/modbus_tcp_adapter.hpp"

namespace crv {

ModbusHardwareAccessor::ModbusHardwareAccessor() {
    hardwareFactories.push_back(std::make_unique<ModbusRtuHardwareFactory>());
    hardwareFactories.push_back(std::make_unique<ModbusVcpHardwareFactory>());
    hardwareFactories.push_back(std::make_unique<ModbusUsbHardwareFactory>());
    hardwareFactories.push_back(std::make_unique<ModbusTcpHardwareFactory>());
    logger = cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS);
}

ModbusHardwareAccessor::~ModbusHardwareAccessor() = default;

// --- serial ports ----------------------------------------------------------------------------------------

ModbusRtuHardwareFactory::ModbusRtuHardwareFactory() : logger(cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS)) {}
ModbusRtuHardwareFactory::~ModbusRtuHardwareFactory() = default;
std::string ModbusRtuHardwareFactory::getBusHardware() const { return BUS_HARDWARE_ID_SERIAL_PORT; }
std::vector<BusHardwareId> ModbusRtuHardwareFactory::getHardwareIds() const { return {}; }
std::shared_ptr<IBusHardware> ModbusRtuHardwareFactory::createBusHardware(BusHardwareId const& id) const {
    throw std::runtime_error("The port " + id.toString() + " cannot be opened (is not in the list of accessible ports).");
}

// --- the maker's virtual COM ports ----------------------------------------------------------------------------

ModbusVcpHardwareFactory::ModbusVcpHardwareFactory() : logger(cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS)) {}
ModbusVcpHardwareFactory::~ModbusVcpHardwareFactory() = default;
std::string ModbusVcpHardwareFactory::getBusHardware() const { return BUS_HARDWARE_ID_OSTREL_VCP; }
std::vector<BusHardwareId> ModbusVcpHardwareFactory::getHardwareIds() const { return {}; }
std::shared_ptr<IBusHardware> ModbusVcpHardwareFactory::createBusHardware(BusHardwareId const& id) const {
    throw std::runtime_error("The port " + id.toString() + " cannot be opened (is not in the list of accessible ports).");
}

// --- the USB bus --------------------------------------------------------------------------------------------

ModbusUsbHardwareFactory::ModbusUsbHardwareFactory() : logger(cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS)) {}
ModbusUsbHardwareFactory::~ModbusUsbHardwareFactory() = default;
std::string ModbusUsbHardwareFactory::getBusHardware() const { return BUS_HARDWARE_ID_USB_BUS; }
std::vector<BusHardwareId> ModbusUsbHardwareFactory::getHardwareIds() const { return {}; }
std::shared_ptr<IBusHardware> ModbusUsbHardwareFactory::createBusHardware(BusHardwareId const& id) const {
    logger->error("The USB bus " + id.toString() + " is not available.");
    return nullptr;
}

// --- network adapters --------------------------------------------------------------------------------------

ModbusTcpHardwareFactory::ModbusTcpHardwareFactory() = default;
ModbusTcpHardwareFactory::~ModbusTcpHardwareFactory() = default;
std::string ModbusTcpHardwareFactory::getBusHardware() const { return BUS_HARDWARE_ID_NETWORK; }
std::vector<BusHardwareId> ModbusTcpHardwareFactory::getHardwareIds() const {
    return ModbusTcpAdapter::getAvailableBusHardwareIds();
}
std::shared_ptr<IBusHardware> ModbusTcpHardwareFactory::createBusHardware(BusHardwareId const& id) const {
    return std::make_shared<ModbusHardware>(id, std::make_shared<ModbusTcpAdapter>(id));
}

}  // namespace crv
