#pragma once

#include <string>

namespace crv {

// The texts with which the plug-ins fill the bus hardware and protocol of the ids they report.
inline constexpr char BUS_HARDWARE_ID_PROTOCOL_CANOPEN[] = "CANopen";
inline constexpr char BUS_HARDWARE_ID_IXXAT[] = "IXXAT";
inline constexpr char BUS_HARDWARE_ID_KW_USB_CAN[] = "VA-DIZ-IZU-1";
inline constexpr char BUS_HARDWARE_ID_PEAK[] = "PEAK";
inline constexpr char BUS_HARDWARE_ID_PROTOCOL_MODBUS_RTU[] = "MODBUS RTU";
inline constexpr char BUS_HARDWARE_ID_SERIAL_PORT[] = "Serial Port";
inline constexpr char BUS_HARDWARE_ID_PROTOCOL_MODBUS_VCP[] = "MODBUS VCP";
inline constexpr char BUS_HARDWARE_ID_PROTOCOL_MSC[] = "MSC";
inline constexpr char BUS_HARDWARE_ID_OSTREL_VCP[] = "Ostrel VCP";
inline constexpr char BUS_HARDWARE_ID_USB_BUS[] = "USB BUS";
inline constexpr char BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP[] = "MODBUS TCP";
inline constexpr char BUS_HARDWARE_ID_NETWORK[] = "Network Adapter";
inline constexpr char BUS_HARDWARE_ID_PROTOCOL_RESTFULL_API[] = "RESTful API";
inline constexpr char BUS_HARDWARE_ID_PROTOCOL_ETHERCAT[] = "EtherCAT";

// One bus hardware: a serial port, a network adapter, a CAN adapter channel, a USB bus. The identity is
// the four texts busHardware, protocol, hardwareSpecifier and extraHardwareSpecifier; the name is only
// shown to the user.
class BusHardwareId {
public:
    // Declared in the order in which the Python binding lists them.
    BusHardwareId(std::string const& busHardware, std::string const& protocol,
                  std::string const& hardwareSpecifier, std::string const& name);
    BusHardwareId(std::string const& busHardware, std::string const& protocol,
                  std::string const& hardwareSpecifier, std::string const& extraHardwareSpecifier,
                  std::string const& name);
    BusHardwareId(BusHardwareId const& other);
    BusHardwareId();
    virtual ~BusHardwareId();

#if !defined(SWIG)
    BusHardwareId& operator=(BusHardwareId const& other);
#endif

    std::string getBusHardware() const { return busHardware; }
    std::string getProtocol() const { return protocol; }
    std::string getHardwareSpecifier() const { return hardwareSpecifier; }
    std::string getExtraHardwareSpecifier() const { return extraHardwareSpecifier; }
    std::string getName() const { return name; }

    // Byte-wise equality of the four identity texts; the name is ignored.
    bool equals(BusHardwareId const& other) const;

    // "BusHardwareId(<name>) [bus hardware: <bus hardware>, protocol: <protocol>, hardware specifier:
    // <specifier>[, extra hardware specifier: <extra>]]"
    std::string toString() const;

private:
    std::string busHardware;
    std::string protocol;
    std::string hardwareSpecifier;
    std::string extraHardwareSpecifier;
    std::string name;
};

}  // namespace crv
