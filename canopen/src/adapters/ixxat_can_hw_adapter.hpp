#pragma once

#include <memory>

#include "canopen/src/adapters/driver_can_hw_adapter.hpp"
#include "canopen/src/adapters/ixxat_linux_manager.hpp"
#include "common/bus_hardware_id.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// One Ixxat USB-to-CAN device (its serial-number text is the hardware specifier) through its own Ixxat
// driver manager. The CAN controller comes from "ixxat adapter bus number" (0 when absent), the bit rate
// from "can adapter baud rate" (1000k when absent). A send succeeds while the receive thread runs: the
// manager only logs transmission failures.
class IxxatCanHwAdapter : public DriverCanHwAdapter<IIxxatManager> {
public:
    IxxatCanHwAdapter(BusHardwareId const& busHardwareId, std::shared_ptr<spdlog::logger> logger,
                      std::unique_ptr<IIxxatManager> manager);
    ~IxxatCanHwAdapter() override;

    // 602 for a device, controller or baud rate the driver refuses; 100 "stoi" for a bus number outside
    // the 32-bit range.
    ResultVoid open(BusHardwareOptions const& options) override;

    // A new, closed adapter for the id with the module logger and a driver manager of its own.
    static std::shared_ptr<IxxatCanHwAdapter> create(BusHardwareId const& busHardwareId);

private:
    // Stops the receive thread, the controller and the driver.
    void stopDriver() override;
};

}  // namespace crv
