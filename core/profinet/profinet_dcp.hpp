#pragma once

#include <cstdint>

#include "common/bus_hardware_id.hpp"
#include "common/result.hpp"
#include "core/profinet/profinet_device.hpp"

namespace crv {

// The Profinet service: finds Profinet devices on the network adapter that a bus hardware id names (its
// hardware specifier), gives them a station name and IP parameters, makes them flash, resets them, and
// checks IP parameters against the adapter's network. Every operation answers a result and never throws;
// operations of several threads may run at once.
class ProfinetDCP {
public:
    virtual ~ProfinetDCP();

    // How long a scan collects answers, in milliseconds.
    virtual uint32_t getScanTimeout() const = 0;
    virtual void setScanTimeout(uint32_t timeout) = 0;
    // How long a Set request waits for its answer, in milliseconds.
    virtual uint32_t getResponseTimeout() const = 0;
    virtual void setResponseTimeout(uint32_t timeout) = 0;

    // Success when the adapter exists and raw Ethernet frames can be used on this machine.
    virtual ResultVoid isServiceAvailable(BusHardwareId const& busHardwareId) = 0;
    // Identify All; TimeoutError when no device answered within the scan time-out.
    virtual ResultProfinetDevices scanProfinetDevices(BusHardwareId const& busHardwareId) = 0;
    // Sets the device's station name and IP parameters, permanently or until its next power cycle.
    virtual ResultVoid setupProfinetDevice(BusHardwareId const& busHardwareId, ProfinetDevice const& profinetDevice,
                                           bool savePermanent) = 0;
    // Resets the device to its factory settings.
    virtual ResultVoid resetProfinetDevice(BusHardwareId const& busHardwareId, ProfinetDevice const& profinetDevice) = 0;
    // Makes the device flash its signal.
    virtual ResultVoid blinkProfinetDevice(BusHardwareId const& busHardwareId, ProfinetDevice const& profinetDevice) = 0;
    // Checks the device's IP address and mask against the adapter's IPv4 network; sends nothing.
    virtual ResultVoid validateProfinetDeviceIp(BusHardwareId const& busHardwareId,
                                                ProfinetDevice const& profinetDevice) = 0;
};

}  // namespace crv
