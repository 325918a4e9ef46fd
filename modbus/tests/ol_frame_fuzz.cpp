// Bytes from a serial line or a TCP stream, arriving in pieces, through the receive steps that look only
// at the bytes: VCP resynchronisation on the OL magic, the frame length prediction, the OL header's
// length, and the assembly of the answer's PDU (RTU and VCP) or the MBAP length rule (TCP). Every input
// answers a result; an assembled PDU is exactly as long as its function's rule says.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include <spdlog/logger.h>

#include "modbus/src/modbus_frame_predictor.hpp"
#include "modbus/src/modbus_serial_adapter.hpp"
#include "modbus/src/protocol_options_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace crv;
    if (size < 2) return 0;
    static spdlog::logger quiet("ol_frame_fuzz");  // no sinks: the failures' log lines go nowhere
    const TransportType transports[] = {TransportType::RTU, TransportType::VCP, TransportType::TCP};
    const TransportType transport = transports[data[0] % 3];
    const size_t piece = 1 + (data[0] >> 4);  // bytes per read, 1 to 16
    const uint8_t expectedAddress = data[1];
    const ModbusFramePredictor predictor(transport);
    std::vector<uint8_t> buffer;
    for (size_t at = 2; at < size; at += piece) {
        const size_t end = at + piece < size ? at + piece : size;
        buffer.insert(buffer.end(), data + at, data + end);
        if (transport == TransportType::VCP) {
            const size_t before = buffer.size();
            const size_t dropped = ModbusSerialAdapter::dropBeforeOlMagic(buffer);
            if (buffer.size() + dropped != before) std::abort();
            if (buffer.size() > 1 && !(buffer[0] == 0x4F && buffer[1] == 0x4C)) std::abort();
        }
        if (const std::optional<size_t> ol = ModbusSerialAdapter::olFrameLength(buffer)) {
            if (*ol < ModbusSerialAdapter::OL_HEADER_SIZE) std::abort();
        }
        const std::optional<size_t> predicted = predictor.predictFrameLength(buffer);
        if (!predicted || buffer.size() < *predicted) continue;
        if (transport == TransportType::TCP) {
            (void)ProtocolOptionsUtil::getLengthOfMessage(buffer, 7);
        } else {
            ResultMessage answer = ModbusSerialAdapter::assembleAnswer(transport, buffer, predicted, expectedAddress, quiet);
            if (!answer.hasError()) {
                const size_t header = transport == TransportType::VCP ? 4 : 0;
                const std::optional<size_t> rule = ProtocolOptionsUtil::getLengthOfMessage(buffer, header + 1);
                if (!rule || answer.getResult().getData().size() != *rule) std::abort();
            }
        }
        buffer.clear();
    }
    return 0;
}
