#pragma once

#include <memory>
#include <mutex>

#include "canopen/src/adapters/peak_linux_manager.hpp"
#include "canopen/src/i_can_hw_adapter.hpp"
#include "common/bus_hardware_id.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// One channel of a PEAK PCAN-USB adapter, through its own PEAK driver manager. The channel comes from
// "peak adapter bus number" (a PCAN-Basic channel handle in decimal, 81 = PCAN_USBBUS1 when absent), the
// bit rate from "can adapter baud rate" (1000k when absent).
class PeakCanHwAdapter : public ICanHwAdapter {
public:
    PeakCanHwAdapter(BusHardwareId const& busHardwareId, std::shared_ptr<spdlog::logger> logger,
                     std::unique_ptr<IPeakManager> manager);
    ~PeakCanHwAdapter() override;
    PeakCanHwAdapter(PeakCanHwAdapter const&) = delete;
    PeakCanHwAdapter& operator=(PeakCanHwAdapter const&) = delete;

    // Whether the PCAN-Basic library is loaded with all its functions.
    bool isLoadable() override;
    // 602 for a driver that refuses the channel or the baud rate, 100 "stoi" for a bus number outside
    // the 32-bit range.
    ResultVoid open(BusHardwareOptions const& options) override;
    // Always success.
    ResultVoid close() override;
    void setObserver(std::shared_ptr<ICanMessageObserver> observer) override;
    std::chrono::milliseconds getTimeoutInMsFromBaudRate(BusHardwareOptions const& options) override;
    // 100 "Receiving thread exited" while the receive thread is not running; 100 for a driver write error.
    ResultVoid sendMessage(CanMessage const& message) override;

    // A new, closed adapter for the id with the module logger and a driver manager of its own.
    static std::shared_ptr<PeakCanHwAdapter> create(BusHardwareId const& busHardwareId);

    // Stops the receive thread and closes the channel when the adapter is open.
    void stopAll();

private:
    BusHardwareId busHardwareId;
    std::shared_ptr<spdlog::logger> logger;
    std::mutex adapterLock;
    bool openFlag = false;
    std::unique_ptr<IPeakManager> manager;
};

}  // namespace crv
