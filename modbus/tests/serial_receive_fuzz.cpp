// A drive's bytes on a serial port through the serial adapter's receive steps, read as the adapter reads
// them: a Modbus answer on an RTU line, a Modbus answer in OL frames of a virtual COM port, or an OL frame
// of the bootloader. The first byte chooses the receive (its value modulo 3) and the line: bytes arrive in
// pieces of 1 to 16 (bits 4 to 7), and a read takes what it asked for and, on a lively line (bit 3), also
// all else that has arrived. The second byte is the slave address the request went to; the rest is the
// line. Every receive ends in a frame, the overflow of its cap or the line's silence; a read asks for at
// least one byte and never for a byte past the frame it knows of; a frame's answer is exactly its bytes.
// The Modbus answers' line is also received as the answer to a read request: what a step drops leaves the
// front of the buffer, and a frame it keeps holds its CRC, the request's slave (RTU) and a PDU that may
// answer the request.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include <spdlog/logger.h>

#include "modbus/src/message_validator.hpp"
#include "modbus/src/modbus_serial_adapter.hpp"
#include "modbus/src/protocol_options_util.hpp"
#include "modbus/src/serial_message_disassembler.hpp"

namespace {

using crv::ModbusSerialAdapter;

// The line: pieces of the stream arrive one per read; what a read leaves waits for the next one.
struct Line {
    const uint8_t* stream;
    size_t size;
    size_t piece;
    bool lively;
    size_t at = 0;       // the bytes that have arrived
    size_t taken = 0;    // the bytes the adapter has read

    // One read asking for `count` bytes (then, on a lively line, the rest of what has arrived); how many
    // came.
    size_t read(std::vector<uint8_t>& buffer, size_t count) {
        at = std::min(size, at + piece);
        size_t n = std::min(count, at - taken);
        if (lively) n = at - taken;
        buffer.insert(buffer.end(), stream + taken, stream + taken + n);
        taken += n;
        return n;
    }
    bool silent() const { return taken == size; }
};

void checkStep(ModbusSerialAdapter::ReceiveStep const& step, std::vector<uint8_t> const& buffer) {
    if (step.frame) {
        if (step.overflow || step.read != 0 || *step.frame > buffer.size()) std::abort();
    } else if (step.overflow) {
        if (step.read != 0 || buffer.size() <= ModbusSerialAdapter::RECEIVE_BUFFER_CAP) std::abort();
    } else if (step.read == 0) {
        std::abort();  // a read of nothing would wait out the time-out with the frame unfinished
    }
}

void receiveMessage(crv::TransportType transport, uint8_t expectedAddress, Line& line) {
    using namespace crv;
    static spdlog::logger quiet("serial_receive_fuzz");  // no sinks: the failures' log lines go nowhere
    std::vector<uint8_t> buffer;
    size_t request = 4;
    while (!line.silent()) {
        if (line.read(buffer, request) == 0) continue;
        const size_t before = buffer.size();
        const ModbusSerialAdapter::ReceiveStep step = ModbusSerialAdapter::messageReceiveStep(transport, buffer);
        checkStep(step, buffer);
        if (buffer.size() + step.dropped != before) std::abort();
        if (transport == TransportType::VCP && buffer.size() > 1 && !(buffer[0] == 0x4F && buffer[1] == 0x4C))
            std::abort();
        if (transport == TransportType::RTU && step.dropped != 0) std::abort();
        if (step.overflow) return;
        if (!step.frame) {
            request = step.read;
            continue;
        }
        ResultMessage answer = ModbusSerialAdapter::assembleAnswer(transport, buffer, step.frame, expectedAddress, quiet);
        if (answer.hasError()) return;
        const size_t header = transport == TransportType::VCP ? 4 : 0;
        const std::vector<uint8_t>& pdu = answer.getResult().getData();
        const std::optional<size_t> rule = ProtocolOptionsUtil::getLengthOfMessage(buffer, header + 1);
        if (!rule || pdu.size() != *rule || header + 1 + pdu.size() + 2 != *step.frame) std::abort();
        if (!std::equal(pdu.begin(), pdu.end(), buffer.begin() + static_cast<std::ptrdiff_t>(header + 1))) std::abort();
        if (transport == TransportType::RTU && buffer[0] != expectedAddress) std::abort();
        return;
    }
}

void receiveAnswer(crv::TransportType transport, uint8_t address, Line line) {
    using namespace crv;
    // A read of 0x1018:1.
    static const std::vector<uint8_t> request = {0x2B, 0x0D, 0x00, 0x00, 0x01, 0x10, 0x18, 0x01, 0x00, 0x00, 0x00, 0x00};
    const size_t header = transport == TransportType::VCP ? 4 : 0;
    std::vector<uint8_t> buffer;
    size_t toRead = 4;
    bool frameStart = true;
    // One step over the bytes so far; whether the receive goes on.
    auto judge = [&](bool silent) {
        const size_t before = buffer.size();
        const std::vector<uint8_t> arrived = buffer;
        const ModbusSerialAdapter::ReceiveStep step =
            ModbusSerialAdapter::answerReceiveStep(transport, buffer, address, request, silent, frameStart);
        checkStep(step, buffer);
        if (buffer.size() + step.dropped != before) std::abort();
        if (!std::equal(buffer.begin(), buffer.end(), arrived.begin() + static_cast<std::ptrdiff_t>(step.dropped)))
            std::abort();
        if (step.truncated > step.dropped) std::abort();
        if (!step.refused.empty()) {
            // A refused frame is bytes that arrived, beginning among those dropped; the answer that the
            // exchange gives for it at the time-out is a result, whatever its bytes.
            const auto at = std::search(arrived.begin(), arrived.end(), step.refused.begin(), step.refused.end());
            if (at == arrived.end() || at - arrived.begin() >= static_cast<std::ptrdiff_t>(step.dropped)) std::abort();
            static spdlog::logger quiet("serial_receive_fuzz_refused");
            (void)ModbusSerialAdapter::assembleAnswer(transport, step.refused, step.refused.size(), address, quiet);
        }
        if (step.overflow) return false;
        if (!step.frame) {
            // Before the silence bytes wait; after it only the start of a possible answer is left.
            if (silent && !buffer.empty() && transport == TransportType::RTU && buffer[0] != address) std::abort();
            toRead = step.read;
            return true;
        }
        const size_t end = *step.frame;
        if (end < header + 4 || !SerialMessageDisassembler::verifyCrcOfFrame(buffer, header, end)) std::abort();
        if (transport == TransportType::RTU && buffer[0] != address) std::abort();
        if (!MessageValidator::mayAnswer(request, buffer.data() + header + 1, end - header - 3)) std::abort();
        return false;
    };
    while (!line.silent()) {
        if (line.read(buffer, toRead) == 0) continue;
        if (!judge(false)) return;
    }
    if (!buffer.empty()) (void)judge(true);
}

void receiveOlFrame(Line& line) {
    using namespace crv;
    std::vector<uint8_t> buffer;
    size_t request = ModbusSerialAdapter::OL_HEADER_SIZE;
    while (!line.silent()) {
        if (line.read(buffer, request) == 0) continue;
        const size_t before = buffer.size();
        const ModbusSerialAdapter::ReceiveStep step = ModbusSerialAdapter::olReceiveStep(buffer);
        checkStep(step, buffer);
        if (buffer.size() + step.dropped != before) std::abort();
        if (buffer.size() > 1 && !(buffer[0] == 0x4F && buffer[1] == 0x4C)) std::abort();
        const std::optional<size_t> announced = ModbusSerialAdapter::olFrameLength(buffer);
        if (step.overflow) return;
        if (!step.frame) {
            if (announced && buffer.size() + step.read != *announced) std::abort();
            request = step.read;
            continue;
        }
        if (!announced || *announced != *step.frame) std::abort();
        ResultArrayByte payload = ModbusSerialAdapter::olPayload(buffer, *step.frame);
        if (payload.hasError() != ((buffer[2] & 0xF0) != 0)) std::abort();
        if (payload.hasError()) {
            if (payload.getErrorCode() != CrvErrorCode::ProtocolError) std::abort();
            return;
        }
        const std::vector<uint8_t>& bytes = payload.getResult();
        if (bytes.size() + ModbusSerialAdapter::OL_HEADER_SIZE != *step.frame) std::abort();
        if (!std::equal(bytes.begin(), bytes.end(), buffer.begin() + ModbusSerialAdapter::OL_HEADER_SIZE)) std::abort();
        return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Line line{data + 2, size - 2, 1 + static_cast<size_t>(data[0] >> 4), (data[0] & 0x08) != 0};
    const Line again = line;
    switch (data[0] % 3) {
        case 0:
            receiveMessage(crv::TransportType::RTU, data[1], line);
            receiveAnswer(crv::TransportType::RTU, data[1], again);
            break;
        case 1:
            receiveMessage(crv::TransportType::VCP, data[1], line);
            receiveAnswer(crv::TransportType::VCP, data[1], again);
            break;
        default: receiveOlFrame(line); break;
    }
    return 0;
}
