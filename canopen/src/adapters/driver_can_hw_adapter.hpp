#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "canopen/src/adapters/bus_hardware_options_util.hpp"
#include "canopen/src/adapters/driver_adapter_support.hpp"
#include "canopen/src/i_can_hw_adapter.hpp"
#include "common/bus_hardware_id.hpp"

namespace crv {

// What an adapter over a vendor's driver manager does the same whatever the vendor: the manager's
// loadability, the observer, the time-out of the baud rate, sending through the manager, and closing.
// The vendor's adapter opens the device (and sets openFlag), and stops its driver; its destructor calls
// stopQuietly, as a base cannot reach the vendor's stopDriver once the vendor's part is gone.
//
// Manager has probeDriver(), stopThread(), transmitSingleMessage(message, attempts), a stopFlag and an
// observer (a WeakObserver).
template <class Manager>
class DriverCanHwAdapter : public ICanHwAdapter {
public:
    DriverCanHwAdapter(DriverCanHwAdapter const&) = delete;
    DriverCanHwAdapter& operator=(DriverCanHwAdapter const&) = delete;

    // Whether the vendor's library is loaded with all its functions (loaded on first use).
    bool isLoadable() override { return manager->probeDriver(); }

    void setObserver(std::shared_ptr<ICanMessageObserver> observer) override { manager->observer.set(observer); }

    std::chrono::milliseconds getTimeoutInMsFromBaudRate(BusHardwareOptions const& options) override {
        return canTimeoutFromBaudRate(options, *logger);
    }

    // 100 "Receiving thread exited" while the receive thread is not running; otherwise what the manager's
    // write gives.
    ResultVoid sendMessage(CanMessage const& message) override {
        return sendThroughManager(adapterLock, *manager, message, SEND_ATTEMPTS);
    }

    // Always success.
    ResultVoid close() override {
        try {
            stopAll();
        } catch (std::exception const&) {
            // closing always succeeds
        }
        return ResultVoid();
    }

    // Stops the receive thread and the driver when the adapter is open.
    void stopAll() {
        std::lock_guard lock(adapterLock);
        if (!openFlag) {
            return;
        }
        stopDriver();
        openFlag = false;
    }

protected:
    // How often a frame is offered to a driver whose transmit queue is full.
    static constexpr uint32_t SEND_ATTEMPTS = 100;

    DriverCanHwAdapter(BusHardwareId const& busHardwareId, std::shared_ptr<spdlog::logger> logger,
                       std::unique_ptr<Manager> manager)
        : busHardwareId(busHardwareId), logger(std::move(logger)), manager(std::move(manager)) {}
    ~DriverCanHwAdapter() override = default;

    // Stops the receive thread and releases the device, under the adapter lock.
    virtual void stopDriver() = 0;

    // For the vendor's destructor: stopAll, which must not throw there.
    void stopQuietly() noexcept {
        try {
            stopAll();
        } catch (...) {
            // a destructor must not throw
        }
    }

    BusHardwareId busHardwareId;
    std::shared_ptr<spdlog::logger> logger;
    std::mutex adapterLock;
    bool openFlag = false;
    std::unique_ptr<Manager> manager;
};

}  // namespace crv
