#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/device_id.hpp"
#include "common/od_index.hpp"
#include "common/result.hpp"
#include "modbus/src/i_modbus_adapter.hpp"
#include "modbus/src/message.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// Turns one object access into request/response exchanges over the adapter: build, send, check for an
// exception, check against the request, decode. Large objects travel in chunks.
class TransmitHandler {
public:
    explicit TransmitHandler(std::shared_ptr<IModbusAdapter> adapter);
    virtual ~TransmitHandler();

    ResultInt readFromOd(OdIndex const& odIndex, DeviceId const& deviceId);
    ResultVoid writeToOd(OdIndex const& odIndex, MessageLength length, int32_t value, DeviceId const& deviceId);
    ResultArrayByte readBytesFromOd(OdIndex const& odIndex, DeviceId const& deviceId);
    ResultString readStringFromOd(OdIndex const& odIndex, DeviceId const& deviceId);
    ResultVoid writeBytesToOd(OdIndex const& odIndex, DeviceId const& deviceId, std::vector<uint8_t> const& data);
    static std::string convertVectorOfBytesToString(std::vector<uint8_t> const& bytes);

    // The largest object the 16-bit start address of a chunk can reach.
    static constexpr size_t MAX_OBJECT_SIZE = 65535;

private:
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<IModbusAdapter> adapter;
};

}  // namespace crv
