#pragma once

// The machine's serial ports, as the device folder and sysfs describe them. Listing opens no port.

#include <cstdint>
#include <string>
#include <vector>

namespace serial {

// One listed serial port.
struct PortInfo {
    // Device path as found, for example /dev/ttyACM0.
    std::string port;
    // USB ports: manufacturer, product and serial number; otherwise the device name (ttyS0).
    std::string description;
    // USB ports: "USB VID:PID=vvvv:pppp SNR=..."; others: the sysfs "id" text; "n/a" when nothing is known.
    std::string hardwareId;
    // USB ports: "Port_#pppp.Hub_#<bus><ddd>", the port of the hub and the hub; empty otherwise.
    std::string location;
    // USB ports: the resolved sysfs path of the tty's device; others: the sysfs "id" file if any.
    std::string devicePath;
};

// Lists /dev/ttyACM*, /dev/ttyS*, /dev/ttyUSB*, /dev/tty.* and /dev/cu.*, in that order, each pattern's
// matches sorted. Missing or unreadable sysfs files only leave fields empty.
std::vector<PortInfo> list_ports();

// USB location of a USB device folder in sysfs; the number readers answer 0 when the file is missing or
// holds no number.
uint32_t usb_sysfs_get_usb_hub_port_number(const std::string& usbDeviceDir);
uint32_t usb_sysfs_get_bus_number(const std::string& usbDeviceDir);
uint32_t usb_sysfs_get_dev_number(const std::string& usbDeviceDir);
// "Port_#%04u.Hub_#%u%03u": the folder's port number, then its parent hub's bus and device numbers.
std::string usb_sysfs_get_location_info(const std::string& usbDeviceDir);

}  // namespace serial
