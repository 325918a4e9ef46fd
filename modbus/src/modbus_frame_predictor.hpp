#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "modbus/src/transport_type.hpp"

namespace crv {

// The total length of the frame a transport is receiving, once the bytes so far determine it.
class ModbusFramePredictor {
public:
    // InvalidArgumentException "Unsupported protocol" for a value outside the four transports.
    explicit ModbusFramePredictor(TransportType transportType);
    virtual ~ModbusFramePredictor();

    std::optional<size_t> predictFrameLength(std::vector<uint8_t> const& bytes) const;
    std::optional<size_t> calculateRtuFrameLength(std::vector<uint8_t> const& bytes) const;
    std::optional<size_t> calculateVcpFrameLength(std::vector<uint8_t> const& bytes) const;
    std::optional<size_t> calculateTcpFrameLength(std::vector<uint8_t> const& bytes) const;
    std::optional<size_t> calculateUdpFrameLength(std::vector<uint8_t> const& bytes) const;

private:
    TransportType transportType;
};

}  // namespace crv
