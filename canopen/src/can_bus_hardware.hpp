#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "canopen/src/i_can_hw_adapter.hpp"
#include "canopen/src/nmt_handler.hpp"
#include "common/bus_hardware_id.hpp"
#include "common/bus_hardware_options.hpp"
#include "common/device_descriptor.hpp"
#include "common/device_id.hpp"
#include "plugin-framework/i_bus_hardware.hpp"

namespace crv {

class CanMessageDistributor;
class CanServiceContainer;

// The bus hardware of one CAN adapter channel. Every device is a CANopen node, addressed by its device
// id number (1..127; 0 stands for all nodes in the NMT broadcast). A connected node has an SDO client
// and an NMT handler in the service container. All time-outs derive from the adapter's per-frame time t
// for the bus's baud rate: SDO t + 300 ms (t + 100 ms while scanning), NMT settle time t + 300 ms.
//
// The adapter factories make it over the adapter that serves the channel; opening the bus makes the
// distributor the adapter's observer and opens the adapter.
class CanBusHardware : public IBusHardware {
public:
    CanBusHardware(BusHardwareId const& id, std::shared_ptr<ICanHwAdapter> adapter);
    ~CanBusHardware() override;

    // --- object access ---
    ResultInt readNumber(DeviceDescriptor const& device, OdIndex odIndex) override;
    ResultString readString(DeviceDescriptor const& device, OdIndex odIndex) override;
    ResultArrayByte readBytes(DeviceDescriptor const& device, OdIndex odIndex) override;
    // Throws InvalidArgumentException (602) for a bit length that is no whole number of bytes.
    ResultVoid writeNumber(DeviceDescriptor const& device, int64_t value, OdIndex odIndex, uint32_t bitLength) override;
    ResultVoid writeBytes(DeviceDescriptor const& device, std::vector<uint8_t> const& data, OdIndex odIndex) override;

    // --- the bus ---
    BusHardwareId getBusHardwareId() const override;
    ResultVoid openBus(BusHardwareOptions const& options) override;
    ResultVoid closeBus() override;
    // Broadcast of an NMT command ("START", "STOP", "PRE_OPERATIONAL", "RESET", "RESET_COMMUNICATION").
    ResultVoid setBusState(std::string const& state) override;

    // --- devices ---
    ResultString getDeviceState(DeviceDescriptor& device) override;
    ResultVoid setDeviceState(DeviceDescriptor& device, std::string const& state) override;
    void setAdditionalTimeout(DeviceDescriptor const& device, uint32_t milliseconds) override;
    // Registers the node's NMT handler and SDO client; throws InvalidArgumentException (602) for a device
    // id number outside 1..127. Sends nothing.
    ResultVoid openDeviceConnection(DeviceDescriptor& device) override;
    void closeDeviceConnection(DeviceDescriptor& device) override;
    ResultVoid onBeforeDeviceConnection(DeviceDescriptor& device) override;
    ResultVoid scanDevicesInternal(std::vector<DeviceId> const& known, std::vector<DeviceId>& found,
                                   CrvScanBusCallback* callback) override;
    void prepareForScanBus() override;
    void finishScanBus() override;
    bool bootloaderWithObject() const override;

    // Sends the command through the node's NMT handler, waits the settle time and compares the node's
    // last reported state with the one the command leads to.
    ResultVoid switchToMode(std::shared_ptr<NmtHandler> handler, NmtCommand command);
    // 128 -> PreOperational, 1 -> Operational, every other command Unknown.
    NmtState getExpectedState(NmtCommand command) const;
    // Throws ProtocolException (300) for a node that is not connected.
    std::shared_ptr<NmtHandler> getNmtHandlerbyDeviceId(DeviceId const& id);
    // Pre-operational, then operational; a node that fails loses its handlers.
    bool bootDevice(DeviceId const& id);
    void createSdoAndNmtHandlerAndAddToCanServiceContainer(DeviceId const& id);

    int64_t getBaudRateTimeout() const { return baudRateTimeout; }
    int64_t getSdoAdditionalTimeout() const { return sdoAdditionalTimeout; }
    int64_t getNmtSettleTime() const { return nmtSettleTime; }

private:
    std::shared_ptr<CanServiceContainer> canServiceContainer;
    int64_t baudRateTimeout = 1;
    int64_t sdoAdditionalTimeout = 300;
    int64_t nmtSettleTime = 10;
    std::shared_ptr<ICanHwAdapter> canHwAdapter;
    std::shared_ptr<CanMessageDistributor> canMessageDistributor;
};

}  // namespace crv
