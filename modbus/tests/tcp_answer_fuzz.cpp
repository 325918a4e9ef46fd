// A drive's bytes on a Modbus TCP connection through the adapter's receive steps, read as the adapter
// reads them: at most five reads, each asking for the bytes the steps name and getting up to that many
// (in pieces of a chosen size, or all that was asked), then the answer of a whole frame. The first byte
// of the input chooses the piece size, the rest is the stream. A read asks for at least one byte and,
// once the MBAP header is there, never for a byte past the frame it announces; an answer's PDU is the
// frame's bytes after the header, exactly as many as the header announced and the PDU's own rule gives.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "modbus/src/modbus_tcp_adapter.hpp"
#include "modbus/src/protocol_options_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace crv;
    if (size < 1) return 0;
    // 0x00 to 0x7F: pieces of 1 to 16 bytes; 0x80 and above: every read gets all it asks for.
    const size_t piece = data[0] < 0x80 ? 1 + (data[0] & 0x0F) : SIZE_MAX;
    const uint8_t* stream = data + 1;
    const size_t streamSize = size - 1;
    // The frame length that the header announces: its length field plus the six bytes up to the field's
    // end (0 while the stream holds no whole header).
    const size_t announced = streamSize >= 7 ? ((static_cast<size_t>(stream[4]) << 8) | stream[5]) + 6 : 0;

    std::vector<uint8_t> answer;
    size_t at = 0;
    size_t count = ModbusTcpAdapter::tcpBytesToRead(answer);
    for (int budget = ModbusTcpAdapter::READ_BUDGET; budget > 0; --budget) {
        if (count == 0) std::abort();  // a read of nothing would look like the end of the connection
        if (answer.size() >= 7 && answer.size() + count > announced) std::abort();
        const size_t n = std::min({count, piece, streamSize - at});
        if (n == 0) return 0;  // the drive sent no more: the read would wait out its time-out
        answer.insert(answer.end(), stream + at, stream + at + n);
        at += n;
        count = ModbusTcpAdapter::tcpBytesToRead(answer);
        if (count != 0) continue;

        const size_t received = answer.size();
        bool dropped = false;
        ResultMessage result = ModbusTcpAdapter::tcpAnswer(answer, dropped);
        if (announced == 0 || received < announced) std::abort();  // whole before its header said so
        if (dropped != (answer.size() < received)) std::abort();
        if (result.hasError()) {
            if (result.getErrorCode() != CrvErrorCode::ProtocolError) std::abort();
            return 0;
        }
        const std::vector<uint8_t>& pdu = result.getResult().getData();
        if (7 + pdu.size() != announced) std::abort();
        if (!std::equal(pdu.begin(), pdu.end(), stream + 7)) std::abort();
        const std::vector<uint8_t> frame(stream, stream + announced);
        if (ProtocolOptionsUtil::getLengthOfMessage(frame, 7) != pdu.size()) std::abort();
        return 0;
    }
    return 0;
}
