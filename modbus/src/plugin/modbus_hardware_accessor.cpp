/*
 * Turns what the host offers into bus hardware ids, and such an id back into a bus hardware
 * object. Each factory does both for one kind of hardware: getHardwareIds lists the candidates,
 * and createBusHardware later receives an id and builds the object for it. The two serial
 * factories share the port probing and the creation helper, and divide the listed ports between
 * them by the same virtual COM port test. The USB and network factories do not touch the port list
 * here. A refused creation shows itself differently: the serial path throws, while the USB factory
 * returns an empty pointer.
 */
#include "modbus/src/plugin/modbus_hardware_accessor.hpp"

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "common/logger.hpp"
#include "modbus/src/hardware/modbus_hardware.hpp"
#include "modbus/src/modbus_serial_adapter.hpp"
#include "modbus/src/modbus_tcp_adapter.hpp"
#include "modbus/src/plugin/modbus_usb_hardware.hpp"
#include "plugin-libs/serial/list_ports.hpp"
#include "plugin-libs/serial/serial.hpp"
#include "plugin-libs/serial/serial_hardware_util.hpp"

namespace crv {

namespace {

// Opens and closes the port once: a port that cannot be opened is not offered.
void probePort(std::string const& name) {
    // The port is configured first and named afterwards, so that opening is a separate step.
    // Whatever open throws goes to the caller, whose catch block leaves this port out and goes on
    // with the next.
    serial::Serial port("", 9600, serial::Timeout(), serial::bytesize_t::eightbits, serial::parity_t::none,
                        serial::stopbits_t::one, serial::flowcontrol_t::none);
    port.setPort(name);
    port.open();
    port.close();
}

// Reads the port list afresh on each call, so a port unplugged since its id was listed is noticed.
// Only the port name is compared; the filters of getHardwareIds are not applied again.
bool isBusHardwareIdAvailable(BusHardwareId const& id) {
    for (serial::PortInfo const& port : serial::list_ports())
        if (port.port == id.getHardwareSpecifier()) return true;
    return false;
}

// Shared by the RTU and VCP factories, which differ only in the transport they pass. Presence in
// the list is all that is checked here; the port is not opened. A missing port throws
// std::runtime_error, so the result is never empty.
std::shared_ptr<IBusHardware> createSerialBusHardware(BusHardwareId const& id, TransportType transport) {
    if (!isBusHardwareIdAvailable(id))
        throw std::runtime_error("The port " + id.toString() +
                                 " cannot be opened (is not in the list of accessible ports).");
    // The hardware and its adapter get the same id, so both refer to the same port.
    return std::make_shared<ModbusHardware>(id, std::make_shared<ModbusSerialAdapter>(id, transport));
}

}  // namespace

ModbusHardwareAccessor::ModbusHardwareAccessor() {
    // The order of these calls is the order of the factories in the list.
    hardwareFactories.push_back(std::make_unique<ModbusRtuHardwareFactory>());
    hardwareFactories.push_back(std::make_unique<ModbusVcpHardwareFactory>());
    hardwareFactories.push_back(std::make_unique<ModbusUsbHardwareFactory>());
    hardwareFactories.push_back(std::make_unique<ModbusTcpHardwareFactory>());
    // Assigned in the body because the logger is an inherited member, which this constructor's
    // initialiser list cannot name.
    logger = cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS);
}

ModbusHardwareAccessor::~ModbusHardwareAccessor() = default;

// --- serial ports ----------------------------------------------------------------------------------------

ModbusRtuHardwareFactory::ModbusRtuHardwareFactory() : logger(cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS)) {}
ModbusRtuHardwareFactory::~ModbusRtuHardwareFactory() = default;
std::string ModbusRtuHardwareFactory::getBusHardware() const { return BUS_HARDWARE_ID_SERIAL_PORT; }
std::vector<BusHardwareId> ModbusRtuHardwareFactory::getHardwareIds() const {
    std::vector<BusHardwareId> ids;
    for (serial::PortInfo const& port : serial::list_ports()) {
        // Ports without a hardware id are skipped, and so are those with a use of their own:
        // virtual COM ports are listed by ModbusVcpHardwareFactory, and a port in both lists would
        // be offered under two ids.
        if (port.hardwareId == "n/a" || SerialHardwareUtil::isOstrelVirtualComPort(port) ||
            SerialHardwareUtil::isOstrelKwUsbCanPort(port))
            continue;
        logger->debug("Serial Port found - Port: {}, HW-Id: {}, Description: {}", port.port, port.hardwareId,
                      port.description);
        try {
            // The probe comes before the id is added, so a port that throws leaves no entry
            // behind.
            probePort(port.port);
            // The port name becomes the hardware specifier, which isBusHardwareIdAvailable later
            // looks up; the extra specifier stays empty, unlike for a virtual COM port.
            ids.emplace_back(BUS_HARDWARE_ID_SERIAL_PORT, BUS_HARDWARE_ID_PROTOCOL_MODBUS_RTU, port.port, "",
                             std::string(BUS_HARDWARE_ID_SERIAL_PORT) + " (" + port.port + ")");
        } catch (std::exception const& e) {
            logger->warn("Unable to access Serial Port {}. Error is: {}.", port.port, e.what());
        }
    }
    return ids;
}
std::shared_ptr<IBusHardware> ModbusRtuHardwareFactory::createBusHardware(BusHardwareId const& id) const {
    return createSerialBusHardware(id, TransportType::RTU);
}

// --- the maker's virtual COM ports ----------------------------------------------------------------------------

ModbusVcpHardwareFactory::ModbusVcpHardwareFactory() : logger(cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS)) {}
ModbusVcpHardwareFactory::~ModbusVcpHardwareFactory() = default;
std::string ModbusVcpHardwareFactory::getBusHardware() const { return BUS_HARDWARE_ID_OSTREL_VCP; }
std::vector<BusHardwareId> ModbusVcpHardwareFactory::getHardwareIds() const {
    std::vector<BusHardwareId> ids;
    for (serial::PortInfo const& port : serial::list_ports()) {
        // The counterpart of the RTU filter: the same test, negated, keeps exactly the ports that
        // the other factory leaves out for being virtual COM ports.
        if (port.hardwareId == "n/a" || !SerialHardwareUtil::isOstrelVirtualComPort(port)) continue;
        logger->debug("Ostrel VCP found - Port: {}, HW-Id: {}, Description: {}", port.port, port.hardwareId,
                      port.description);
        try {
            probePort(port.port);
            // Here the port's location goes in as the extra hardware specifier, so the id carries
            // more than the port name. The later availability check still uses the name alone.
            BusHardwareId id(BUS_HARDWARE_ID_OSTREL_VCP, BUS_HARDWARE_ID_PROTOCOL_MODBUS_VCP, port.port, port.location,
                             std::string(BUS_HARDWARE_ID_OSTREL_VCP) + " (" + port.port + ")");
            ids.push_back(id);
            logger->debug("Added HW ID: {}", id.toString());
        } catch (std::exception const& e) {
            logger->warn("Unable to access Ostrel VCP {}. Error is: {}.", port.port, e.what());
        } catch (...) {
            // Catches what is not derived from std::exception, so that one port cannot end the
            // listing of the others.
            logger->warn("Unable to access Ostrel VCP {}.", port.port);
        }
    }
    return ids;
}
std::shared_ptr<IBusHardware> ModbusVcpHardwareFactory::createBusHardware(BusHardwareId const& id) const {
    return createSerialBusHardware(id, TransportType::VCP);
}

// --- the USB bus --------------------------------------------------------------------------------------------

ModbusUsbHardwareFactory::ModbusUsbHardwareFactory() : logger(cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS)) {}
ModbusUsbHardwareFactory::~ModbusUsbHardwareFactory() = default;
std::string ModbusUsbHardwareFactory::getBusHardware() const { return BUS_HARDWARE_ID_USB_BUS; }
std::vector<BusHardwareId> ModbusUsbHardwareFactory::getHardwareIds() const {
    // A constant id, offered without looking for drives or ports: its presence does not mean that
    // a drive is plugged in.
    return {BusHardwareId(BUS_HARDWARE_ID_USB_BUS, BUS_HARDWARE_ID_PROTOCOL_MODBUS_VCP, USB_BUS_HARDWARE_SPECIFIER,
                          USB_BUS_EXTRA_HARDWARE_SPECIFIER, USB_BUS_NAME)};
}
std::shared_ptr<IBusHardware> ModbusUsbHardwareFactory::createBusHardware(BusHardwareId const& id) const {
    // One USB bus per id in the process: the ports and their locks belong to it alone.
    if (ModbusUsbHardware::isHardwareWithIdConstructed(id)) {
        logger->error("The USB bus {} is already in use.", id.toString());
        // Callers have to test for this empty pointer, since no exception reports the refusal.
        return nullptr;
    }
    return std::make_shared<ModbusUsbHardware>(id);
}

// --- network adapters --------------------------------------------------------------------------------------

ModbusTcpHardwareFactory::ModbusTcpHardwareFactory() = default;
ModbusTcpHardwareFactory::~ModbusTcpHardwareFactory() = default;
std::string ModbusTcpHardwareFactory::getBusHardware() const { return BUS_HARDWARE_ID_NETWORK; }
std::vector<BusHardwareId> ModbusTcpHardwareFactory::getHardwareIds() const {
    // No exception is caught here, so a netmask error thrown during the enumeration reaches the
    // caller and no ids are returned, unlike the serial listings, which skip a failing port.
    return ModbusTcpAdapter::getAvailableBusHardwareIds();
}
std::shared_ptr<IBusHardware> ModbusTcpHardwareFactory::createBusHardware(BusHardwareId const& id) const {
    // The id is not checked against the current adapters at this point, whereas the serial
    // factories look their port up before building anything.
    return std::make_shared<ModbusHardware>(id, std::make_shared<ModbusTcpAdapter>(id));
}

}  // namespace crv
