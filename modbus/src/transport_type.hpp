#pragma once

namespace crv {

// The Modbus transports. The serial adapter runs RTU or VCP (fixed when it is made), the TCP adapter TCP
// or UDP (switched around a network drive's bootloader link).
enum class TransportType : int {
    RTU = 0,  // Modbus RTU on a serial port
    VCP = 1,  // RTU frames inside OL frames on the maker's USB virtual COM ports
    TCP = 2,  // Modbus TCP with its MBAP header
    UDP = 3,  // datagrams to a network drive's bootloader
};

}  // namespace crv
