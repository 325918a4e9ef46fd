#pragma once

// The transport under a Modbus bus hardware. The bus hardware and its transmit handler share one adapter;
// the protocol above never asks which transport it runs on, except where the drive's bootloader is
// reached outside Modbus (OL frames, datagrams).

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/bus_hardware_id.hpp"
#include "common/bus_hardware_options.hpp"
#include "common/callbacks.hpp"
#include "common/device_descriptor.hpp"
#include "common/device_id.hpp"
#include "common/process_end.hpp"
#include "common/result.hpp"
#include "modbus/src/message.hpp"
#include "modbus/src/transport_type.hpp"

namespace crv {

class IModbusAdapter {
public:
    // Tests one candidate of a scan: known ids, found ids (to extend), the application's callback (may be
    // null) and the candidate's descriptor.
    using Probe = std::function<ResultVoid(std::vector<DeviceId> const&, std::vector<DeviceId>&, CrvScanBusCallback*,
                                           DeviceDescriptor&)>;

    virtual BusHardwareId getBusHardwareId() const = 0;
    virtual ResultVoid openBus(BusHardwareOptions const& options) = 0;
    virtual ResultVoid closeBus() = 0;
    virtual ResultVoid scanDevices(Probe const& probe, std::vector<DeviceId> const& known, std::vector<DeviceId>& found,
                                   CrvScanBusCallback* callback) = 0;
    virtual ResultVoid connectDevice(DeviceId const& device) = 0;
    virtual ResultVoid disconnectDevice(DeviceId const& device) = 0;
    // One request and its response PDU (function code first, without address, header or checksum); no
    // retry inside the adapter.
    virtual ResultMessage sendMessage(DeviceId const& device, Message const& request) = 0;
    // One bootloader frame out, nothing awaited.
    virtual ResultVoid sendOlFrame(DeviceId const& device, std::vector<uint8_t> const& payload) = 0;
    virtual ResultArrayByte receiveOlFrame(DeviceId const& device) = 0;
    virtual TransportType getTransportType() = 0;
    virtual ResultVoid setTransportType(TransportType type) = 0;
    virtual void setMinimumTimeout() = 0;
    virtual void setNominalTimeout() = 0;
    virtual void setAdditionalTimeout(DeviceId const& device, std::chrono::milliseconds extra) = 0;
    // What an exchange that the end of the process stops answers (processEnd::stopped); a transport may
    // let go of what it holds there (a serial port is closed, the bytes still on its line dropped).
    virtual ResultVoid stopForTheEnd();
    virtual ~IModbusAdapter() = default;
};

inline ResultVoid IModbusAdapter::stopForTheEnd() { return processEnd::stopped(); }

}  // namespace crv
