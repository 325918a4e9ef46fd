#pragma once

#include <memory>

#include "canopen/src/adapters/driver_can_hw_adapter.hpp"
#include "canopen/src/adapters/peak_linux_manager.hpp"
#include "common/bus_hardware_id.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// One channel of a PEAK PCAN-USB adapter, through its own PEAK driver manager. The channel comes from
// "peak adapter bus number" (a PCAN-Basic channel handle in decimal, 81 = PCAN_USBBUS1 when absent), the
// bit rate from "can adapter baud rate" (1000k when absent). A send fails with 100 on a driver write error.
class PeakCanHwAdapter : public DriverCanHwAdapter<IPeakManager> {
public:
    PeakCanHwAdapter(BusHardwareId const& busHardwareId, std::shared_ptr<spdlog::logger> logger,
                     std::unique_ptr<IPeakManager> manager);
    ~PeakCanHwAdapter() override;

    // 602 for a driver that refuses the channel or the baud rate, 100 "stoi" for a bus number outside
    // the 32-bit range.
    ResultVoid open(BusHardwareOptions const& options) override;

    // A new, closed adapter for the id with the module logger and a driver manager of its own.
    static std::shared_ptr<PeakCanHwAdapter> create(BusHardwareId const& busHardwareId);

private:
    // Stops the receive thread and closes the channel.
    void stopDriver() override;
};

}  // namespace crv
