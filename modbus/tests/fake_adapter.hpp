#pragma once

// An in-process stand-in for a Modbus transport: answers each request with a scripted function of it
// and records what it was asked.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "modbus/src/i_modbus_adapter.hpp"

namespace crv::test {

class FakeAdapter : public IModbusAdapter {
public:
    using Answer = std::function<ResultMessage(Message const& request)>;

    explicit FakeAdapter(BusHardwareId id = BusHardwareId("Network Adapter", "MODBUS TCP", "eth0", "", "net"),
                         TransportType type = TransportType::TCP)
        : id(std::move(id)), type(type) {}

    BusHardwareId getBusHardwareId() const override { return id; }
    ResultVoid openBus(BusHardwareOptions const& options) override {
        calls.push_back("openBus");
        openedWith = options.getOptions();
        if (openResults.empty()) return openResult;
        ResultVoid next = openResults.front();
        openResults.pop_front();
        return next;
    }
    ResultVoid closeBus() override {
        calls.push_back("closeBus");
        return ResultVoid();
    }
    ResultVoid scanDevices(Probe const& probe, std::vector<DeviceId> const& known, std::vector<DeviceId>& found,
                           CrvScanBusCallback* callback) override {
        calls.push_back("scanDevices");
        return ResultVoid();
    }
    ResultVoid connectDevice(DeviceId const& device) override {
        calls.push_back("connectDevice " + std::to_string(device.getDeviceId()));
        return connectAnswer ? connectAnswer(device) : ResultVoid();
    }
    ResultVoid disconnectDevice(DeviceId const& device) override {
        calls.push_back("disconnectDevice " + std::to_string(device.getDeviceId()));
        return disconnectResult;
    }
    ResultMessage sendMessage(DeviceId const& device, Message const& request) override {
        requests.push_back(request);
        if (inExchange) inExchange();
        if (!answers.empty()) {
            Answer next = answers.front();
            answers.pop_front();
            return next(request);
        }
        return fallback ? fallback(request) : ResultMessage(CrvErrorCode::CommunicationError, "no answer scripted");
    }
    ResultVoid sendOlFrame(DeviceId const& device, std::vector<uint8_t> const& payload) override {
        calls.push_back("sendOlFrame");
        olFramesSent.push_back(payload);
        if (inExchange) inExchange();
        return sendOlResult;
    }
    ResultArrayByte receiveOlFrame(DeviceId const& device) override {
        calls.push_back("receiveOlFrame");
        if (inExchange) inExchange();
        return receiveOlResult;
    }
    TransportType getTransportType() override { return type; }
    ResultVoid setTransportType(TransportType t) override {
        calls.push_back("setTransportType " + std::to_string(static_cast<int>(t)));
        if (switchable) type = t;
        return ResultVoid();
    }
    void setMinimumTimeout() override { calls.push_back("setMinimumTimeout"); }
    void setNominalTimeout() override { calls.push_back("setNominalTimeout"); }
    void setAdditionalTimeout(DeviceId const& device, std::chrono::milliseconds extra) override {
        calls.push_back("setAdditionalTimeout " + std::to_string(extra.count()));
        additionalTimeouts[device.getDeviceId()] = extra;
    }

    BusHardwareId id;
    TransportType type;
    bool switchable = true;
    ResultVoid openResult;
    std::deque<ResultVoid> openResults;  // answered in turn before openResult
    std::map<std::string, std::string> openedWith;
    ResultVoid sendOlResult;
    ResultArrayByte receiveOlResult{CrvErrorCode::InvalidOperation, "receiveOlFrame not implemented."};
    std::vector<std::vector<uint8_t>> olFramesSent;
    ResultVoid disconnectResult;
    // The answer to each connect; a success when not scripted.
    std::function<ResultVoid(DeviceId const&)> connectAnswer;
    // The additional time-out last set for each device number.
    std::map<uint32_t, std::chrono::milliseconds> additionalTimeouts;
    std::deque<Answer> answers;
    Answer fallback;
    std::vector<Message> requests;
    std::vector<std::string> calls;
    // Run inside each exchange (a request, an OL frame sent or received), before it answers.
    std::function<void()> inExchange;
};

// The answer a drive gives to a read request with these data bytes.
inline ResultMessage readAnswer(Message const& request, std::vector<uint8_t> const& data) {
    const auto& r = request.getData();
    // A request too short to be a read (a bootloader's command block, say) gets no answer.
    if (r.size() < 3 || r.size() < 10u + ((r[2] & 0x20) ? 1 : 0)) {
        return ResultMessage(CrvErrorCode::CommunicationError, "The fake drive answers object reads only");
    }
    const size_t header = 10 + ((r[2] & 0x20) ? 1 : 0);
    std::vector<uint8_t> answer(r.begin(), r.begin() + static_cast<long>(header));
    answer.push_back(static_cast<uint8_t>(data.size() >> 8));
    answer.push_back(static_cast<uint8_t>(data.size() & 0xFF));
    answer.insert(answer.end(), data.begin(), data.end());
    return ResultMessage(Message(answer));
}

// The echo a drive gives to a write request.
inline ResultMessage writeEcho(Message const& request) {
    const auto& r = request.getData();
    const size_t header = 10 + ((r[2] & 0x20) ? 1 : 0);
    std::vector<uint8_t> answer(r.begin(), r.begin() + static_cast<long>(header));
    answer.push_back(0);
    answer.push_back(0);
    return ResultMessage(Message(answer));
}

// The service exception with an abort code and, when given, the object's length.
inline ResultMessage serviceException(uint32_t abort, std::optional<uint32_t> length = std::nullopt) {
    std::vector<uint8_t> data = {static_cast<uint8_t>(abort), static_cast<uint8_t>(abort >> 8),
                                 static_cast<uint8_t>(abort >> 16), static_cast<uint8_t>(abort >> 24)};
    if (length) {
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(*length >> (8 * i)));
    }
    const size_t l = data.size() + 2;
    std::vector<uint8_t> answer = {0xAB, 0xFF, static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l), 0x0D, 0xCE};
    answer.insert(answer.end(), data.begin(), data.end());
    return ResultMessage(Message(answer));
}

}  // namespace crv::test
