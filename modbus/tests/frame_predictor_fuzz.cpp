// The frame predictor and the length rules on any bytes, at every prefix as a receiver calls them: a
// length is answered only when the bytes determine it, and a prefix never makes a known length change.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "modbus/src/modbus_frame_predictor.hpp"
#include "modbus/src/protocol_options_util.hpp"
#include "modbus/src/serial_message_disassembler.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace crv;
    if (size == 0) return 0;
    const auto transport = static_cast<TransportType>(data[0] % 4);
    const ModbusFramePredictor predictor(transport);
    std::vector<uint8_t> bytes;
    bytes.reserve(size);
    std::optional<size_t> known;
    for (size_t i = 1; i < size; ++i) {
        bytes.push_back(data[i]);
        const std::optional<size_t> length = predictor.predictFrameLength(bytes);
        // Once known, a length stays the same as more bytes arrive (UDP: a datagram is whole as it comes).
        if (known && length != known && transport != TransportType::UDP) std::abort();
        if (length) known = length;
        (void)ProtocolOptionsUtil::getLengthOfMessage(bytes, i % 8);
        if (length && *length <= bytes.size() && *length >= 2 &&
            (transport == TransportType::RTU || transport == TransportType::VCP)) {
            const size_t offset = transport == TransportType::VCP ? 4 : 0;
            if (*length >= offset + 2) (void)SerialMessageDisassembler::verifyCrcOfFrame(bytes, offset, *length);
        }
    }
    return 0;
}
