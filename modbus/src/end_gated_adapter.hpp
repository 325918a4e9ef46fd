#pragma once

// The transport as the Modbus bus hardware and its transmit handler see it: every exchange with a drive,
// on every transport (RTU, VCP, TCP and the bootloader's UDP link), passes here, and here it meets the end
// of the process (common/process_end.hpp). Once the end has begun nothing more goes out: a request, an OL
// frame or a connect answers the end's stop without reaching the wire. An exchange that the end began
// during answers the end's stop too, whatever the transport gave (an answer, a failure), so that work that
// the end met never answers Success, however quickly the drive answers and whether or not a wait of the
// transport happened to look at the end. The stop is the transport's stopForTheEnd (OperationAborted,
// processEnd::STOPPED_TEXT; a serial transport closes its port there). The look is one read of an atomic
// flag before and one after each exchange. A receive alone sends nothing and still runs (the transport's
// wait looks at the end itself); only what it took after the end began is not taken. What only ends or
// describes (disconnect, close, the transport's settings) passes as it is.

#include <memory>

#include "modbus/src/i_modbus_adapter.hpp"

namespace crv {

class EndGatedAdapter final : public IModbusAdapter {
public:
    explicit EndGatedAdapter(std::shared_ptr<IModbusAdapter> transport);

    BusHardwareId getBusHardwareId() const override;
    ResultVoid openBus(BusHardwareOptions const& options) override;
    ResultVoid closeBus() override;
    ResultVoid scanDevices(Probe const& probe, std::vector<DeviceId> const& known, std::vector<DeviceId>& found,
                           CrvScanBusCallback* callback) override;
    ResultVoid connectDevice(DeviceId const& device) override;
    ResultVoid disconnectDevice(DeviceId const& device) override;
    ResultMessage sendMessage(DeviceId const& device, Message const& request) override;
    ResultVoid sendOlFrame(DeviceId const& device, std::vector<uint8_t> const& payload) override;
    ResultArrayByte receiveOlFrame(DeviceId const& device) override;
    TransportType getTransportType() override;
    ResultVoid setTransportType(TransportType type) override;
    ResultVoid stopForTheEnd() override;
    void setMinimumTimeout() override;
    void setNominalTimeout() override;
    void setAdditionalTimeout(DeviceId const& device, std::chrono::milliseconds extra) override;

private:
    std::shared_ptr<IModbusAdapter> transport;
};

}  // namespace crv
