#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace crv {

// One Profinet device as a scan finds it and as the Set operations take it. The three addresses are
// IPv4 addresses in host byte order, the first octet in the most significant byte (192.168.0.1 is
// 0xC0A80001).
struct ProfinetDevice {
    std::string deviceName;    // NameOfStation
    std::string deviceVendor;  // DeviceVendor (type of station)
    std::array<uint8_t, 6> macAddress{};
    uint32_t ipAddress = 0;
    uint32_t netMask = 0;
    uint32_t defaultGateway = 0;
};

// The devices of a Profinet scan, in the order their answers arrived. getResult hands out the list held
// in the result, without a copy. Error forms take the text first.
class ResultProfinetDevices : public Result {
public:
    ResultProfinetDevices(std::vector<ProfinetDevice> const& value) : result(value) {}
    explicit ResultProfinetDevices(std::string const& text, CrvErrorCode const code = CrvErrorCode::GeneralError,
                                   uint32_t const exCode = 0)
        : Result(code, exCode, text) {}
    explicit ResultProfinetDevices(Result const& other) : Result(other) {}
    ~ResultProfinetDevices() override;

    std::vector<ProfinetDevice> const& getResult() const { return result; }

private:
    std::vector<ProfinetDevice> result;
};

}  // namespace crv
