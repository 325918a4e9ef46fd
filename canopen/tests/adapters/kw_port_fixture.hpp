#pragma once

// KW USB-CAN adapters in a fixture tree of device nodes and sysfs: USB modem-class ports below one root
// hub, as the kernel lays them out.

#include <string>

#include "plugin-libs/serial/tests/port_fixture.hpp"

namespace can_test {

// The root hub's folder; call fixture.hub(kUsb, "1", "1") before adding ports.
inline const std::string kUsb = "sys/devices/pci0000:00/0000:00:14.0/usb1";

// A USB modem-class port ttyACM<n> of a device with the given ids, its node linked to a terminal (or a
// plain file when terminal is empty).
inline void acmPort(serial_test::PortFixture& fixture, int n, std::string const& vendor, std::string const& product,
                    std::string const& terminal) {
    const std::string dir = kUsb + "/1-" + std::to_string(n + 1);
    fixture.usbDevice(dir, vendor, product, "Maker", "USB-CAN", "KW0000" + std::to_string(n), std::to_string(n + 1),
                      "1", std::to_string(n + 2));
    fixture.directory(dir + "/" + "1-" + std::to_string(n + 1) + ":1.0/tty/ttyACM" + std::to_string(n));
    fixture.ttyDevice("ttyACM" + std::to_string(n), dir + "/1-" + std::to_string(n + 1) + ":1.0");
    fixture.device("ttyACM" + std::to_string(n), terminal);
}

}  // namespace can_test
