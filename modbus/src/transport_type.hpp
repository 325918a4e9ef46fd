#pragma once

#include <string>

#include "common/device_id.hpp"

namespace crv {

// The Modbus transports. The serial adapter runs RTU or VCP (fixed when it is made), the TCP adapter TCP,
// and UDP for each network drive on its bootloader link.
enum class TransportType : int {
    RTU = 0,  // Modbus RTU on a serial port
    VCP = 1,  // RTU frames inside OL frames on the maker's USB virtual COM ports
    TCP = 2,  // Modbus TCP with its MBAP header
    UDP = 3,  // datagrams to a network drive's bootloader
};

// The protocol of a network drive's DeviceId while the drive is on its UDP bootloader link. The link is the
// drive's own: the DeviceId says which transport carries its exchanges, so that the other drives of the bus
// keep their Modbus TCP links meanwhile.
inline constexpr char ETHERNET_UDP_PROTOCOL[] = "Ethernet UDP";

inline bool onBootloaderUdpLink(DeviceId const& id) {
    return id.getBusHardwareId().getProtocol() == ETHERNET_UDP_PROTOCOL;
}

}  // namespace crv
