#include "modbus/src/end_gated_adapter.hpp"

#include "common/process_end.hpp"

namespace crv {

EndGatedAdapter::EndGatedAdapter(std::shared_ptr<IModbusAdapter> transport) : transport(std::move(transport)) {}

BusHardwareId EndGatedAdapter::getBusHardwareId() const { return transport->getBusHardwareId(); }

ResultVoid EndGatedAdapter::openBus(BusHardwareOptions const& options) { return transport->openBus(options); }

ResultVoid EndGatedAdapter::closeBus() { return transport->closeBus(); }

// A scan looks at the end itself, between its candidates; each candidate's exchanges pass here.
ResultVoid EndGatedAdapter::scanDevices(Probe const& probe, std::vector<DeviceId> const& known,
                                        std::vector<DeviceId>& found, CrvScanBusCallback* callback) {
    return transport->scanDevices(probe, known, found, callback);
}

ResultVoid EndGatedAdapter::connectDevice(DeviceId const& device) {
    if (processEnd::begun()) return transport->stopForTheEnd();
    return transport->connectDevice(device);
}

ResultVoid EndGatedAdapter::disconnectDevice(DeviceId const& device) { return transport->disconnectDevice(device); }

ResultMessage EndGatedAdapter::sendMessage(DeviceId const& device, Message const& request) {
    if (processEnd::begun()) return ResultMessage(transport->stopForTheEnd());
    ResultMessage answer = transport->sendMessage(device, request);
    if (processEnd::begun()) return ResultMessage(transport->stopForTheEnd());
    return answer;
}

ResultVoid EndGatedAdapter::sendOlFrame(DeviceId const& device, std::vector<uint8_t> const& payload) {
    if (processEnd::begun()) return transport->stopForTheEnd();
    ResultVoid sent = transport->sendOlFrame(device, payload);
    if (processEnd::begun()) return transport->stopForTheEnd();
    return sent;
}

// Nothing goes out: the transport's own receive looks at the end while it waits (and drops what the
// line still holds), so it is left to run; only what it took after the end began is not taken.
ResultArrayByte EndGatedAdapter::receiveOlFrame(DeviceId const& device) {
    ResultArrayByte answer = transport->receiveOlFrame(device);
    if (processEnd::begun()) return ResultArrayByte(transport->stopForTheEnd());
    return answer;
}

TransportType EndGatedAdapter::getTransportType() { return transport->getTransportType(); }

ResultVoid EndGatedAdapter::setTransportType(TransportType type) { return transport->setTransportType(type); }

ResultVoid EndGatedAdapter::stopForTheEnd() { return transport->stopForTheEnd(); }

void EndGatedAdapter::setMinimumTimeout() { transport->setMinimumTimeout(); }

void EndGatedAdapter::setNominalTimeout() { transport->setNominalTimeout(); }

void EndGatedAdapter::setAdditionalTimeout(DeviceId const& device, std::chrono::milliseconds extra) {
    transport->setAdditionalTimeout(device, extra);
}

}  // namespace crv
