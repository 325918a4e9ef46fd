#pragma once

#include <memory>
#include <mutex>

#include "canopen/src/adapters/ixxat_linux_manager.hpp"
#include "canopen/src/i_can_hw_adapter.hpp"
#include "common/bus_hardware_id.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// One Ixxat USB-to-CAN device (its serial-number text is the hardware specifier) through its own Ixxat
// driver manager. The CAN controller comes from "ixxat adapter bus number" (0 when absent), the bit rate
// from "can adapter baud rate" (1000k when absent).
class IxxatCanHwAdapter : public ICanHwAdapter {
public:
    IxxatCanHwAdapter(BusHardwareId const& busHardwareId, std::shared_ptr<spdlog::logger> logger,
                      std::unique_ptr<IIxxatManager> manager);
    ~IxxatCanHwAdapter() override;
    IxxatCanHwAdapter(IxxatCanHwAdapter const&) = delete;
    IxxatCanHwAdapter& operator=(IxxatCanHwAdapter const&) = delete;

    bool isLoadable() override;
    // 602 for a device, controller or baud rate the driver refuses; 100 "stoi" for a bus number outside
    // the 32-bit range.
    ResultVoid open(BusHardwareOptions const& options) override;
    // Always success.
    ResultVoid close() override;
    void setObserver(std::shared_ptr<ICanMessageObserver> observer) override;
    std::chrono::milliseconds getTimeoutInMsFromBaudRate(BusHardwareOptions const& options) override;
    // 100 "Receiving thread exited" while the receive thread is not running; otherwise success (the
    // manager only logs transmission failures).
    ResultVoid sendMessage(CanMessage const& message) override;

    // A new, closed adapter for the id with the module logger and a driver manager of its own.
    static std::shared_ptr<IxxatCanHwAdapter> create(BusHardwareId const& busHardwareId);

    // Stops the receive thread, the controller and the driver when the adapter is open.
    void stopAll();

private:
    BusHardwareId busHardwareId;
    std::shared_ptr<spdlog::logger> logger;
    std::mutex adapterLock;
    bool openFlag = false;
    std::unique_ptr<IIxxatManager> manager;
};

}  // namespace crv
