// A drive's answer on the HTTP connection through the client's receive steps (RESTAnswerReader), read as
// RESTService::readResponse reads it: each read asks for the bytes the steps name and gets up to a chosen
// piece of them, while a clock moves a chosen step per read; a read with nothing left waits its whole
// time (a silent peer) or sees the end of the stream (a peer that closed).
// Input: byte 0 the piece size (bits 0-3: 1 to 16 bytes; bit 4: all that is asked), whether the request
// had a body (bit 5) and whether the peer stays silent at the end (bit 6); byte 1 the size cap (16 plus
// 8 per unit); byte 2 the milliseconds per read; the rest is the stream.
// Checked: no read asks for nothing before the answer is decided or for more than the cap leaves; no
// wait is longer than a response time-out, and all of them end within the three stages' time-outs; an
// answer that was not cut short by its time-outs does not depend on the pieces; and a decided answer is
// what the status line and the rest of the stream say when read whole.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "restful-api/src/rest-library/rest_answer_reader.hpp"
#include "restful-api/src/rest-library/rest_response.hpp"
#include "restful-api/src/rest-library/rest_service.hpp"

namespace {

using crv::CrvErrorCode;
using crv::RESTAnswerReader;
using crv::RESTResponse;
using Stage = RESTAnswerReader::Stage;

constexpr uint32_t kResponseTimeoutMs = 200;
constexpr uint32_t kBodyFactor = crv::RESTService::BODY_TIMEOUT_FACTOR;

enum class End { Refused, Whole, TimedOut, Full, EndedEarly };

struct Outcome {
    End end;
    Stage stage;  // the stage at the end
    CrvErrorCode code;
    uint32_t exCode;
    std::string text;
    size_t received;
};

struct Stream {
    std::string_view bytes;
    size_t piece;
    bool silentAtEnd;
    uint64_t stepUsec;
};

Outcome readAnswer(Stream const& in, size_t cap, bool requestHasBody) {
    uint64_t now = 1'000'000;
    const uint64_t start = now;
    RESTAnswerReader reader(kResponseTimeoutMs, kBodyFactor, cap, now);
    RESTResponse response(CrvErrorCode::CommunicationError, "");
    size_t at = 0;
    for (;;) {
        const Stage stage = reader.stage();
        if (stage == Stage::Refused || stage == Stage::Whole) {
            if (reader.bytesToRead() != 0) std::abort();
            return {stage == Stage::Refused ? End::Refused : End::Whole, stage, response.getErrorCode(),
                    response.getExErrorCode(), response.getText(), reader.bytes().size()};
        }
        const size_t count = reader.bytesToRead();
        if (count > RESTAnswerReader::READ_PIECE || reader.bytes().size() + count > cap) std::abort();
        if (count == 0) {
            if (reader.bytes().size() != cap) std::abort();  // nothing asked before the cap is full
            return {End::Full, stage, CrvErrorCode::CommunicationError, 0, "", cap};
        }
        const uint32_t wait = reader.waitMs(now);
        if (wait > kResponseTimeoutMs) std::abort();
        // The status line and the header have one time-out each, the body its own factor of them; a read
        // that ended with data at the very edge adds at most one step.
        if (now - start > (uint64_t{2} + kBodyFactor) * kResponseTimeoutMs * 1000 + 3 * in.stepUsec + 3000) std::abort();
        if (wait == 0) return {End::TimedOut, stage, CrvErrorCode::TimeoutError, 0, "", reader.bytes().size()};
        const size_t left = in.bytes.size() - at;
        if (left == 0) {
            if (in.silentAtEnd) {
                now += uint64_t{wait} * 1000;  // the read waits its whole time for nothing
                continue;
            }
            if (reader.ended(requestHasBody, response)) continue;
            return {End::EndedEarly, stage, CrvErrorCode::CommunicationError, 0, "", reader.bytes().size()};
        }
        const size_t n = std::min({count, in.piece, left});
        now += in.stepUsec;
        reader.received(in.bytes.data() + at, n, now, response);
        at += n;
        if (reader.bytes().size() != at) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const size_t piece = (data[0] & 0x10) != 0 ? SIZE_MAX : 1 + (data[0] & 0x0F);
    const bool requestHasBody = (data[0] & 0x20) != 0;
    const bool silentAtEnd = (data[0] & 0x40) != 0;
    const size_t cap = 16 + size_t{data[1]} * 8;
    const uint64_t stepUsec = uint64_t{data[2]} * 1000;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 3), size - 3);

    const Outcome got = readAnswer({bytes, piece, silentAtEnd, stepUsec}, cap, requestHasBody);
    // The same bytes in reads as large as asked, on a clock that stands still.
    const Outcome whole = readAnswer({bytes, SIZE_MAX, silentAtEnd, 0}, cap, requestHasBody);
    if (whole.end == End::TimedOut && !silentAtEnd) std::abort();
    // A refused status line is refused as soon as it is there, after however many bytes came with it.
    if (got.end != End::TimedOut) {
        if (got.end != whole.end || got.stage != whole.stage || got.code != whole.code || got.exCode != whole.exCode ||
            got.text != whole.text || (got.end != End::Refused && got.received != whole.received)) {
            std::abort();
        }
    }
    if (whole.end != End::Refused && whole.end != End::Whole) return 0;

    // A decided answer is what the status line says, and the rest of the stream after the status code.
    const std::string received(bytes.substr(0, whole.received));
    std::istringstream stream(received);
    RESTResponse direct(CrvErrorCode::CommunicationError, "");
    unsigned status = 0;
    const bool readable = crv::RESTService::parseStatusLine(stream, status, direct);
    if (readable != (whole.end == End::Whole)) std::abort();
    if (whole.end == End::Whole) {
        // The header's end follows the status code; the answer is decided by the end of the stream only.
        if (received.find("\r\n\r\n", static_cast<size_t>(stream.tellg())) == std::string::npos) std::abort();
        if (whole.received != bytes.size()) std::abort();
        direct.processResponse(requestHasBody, status, stream);
    }
    if (direct.getErrorCode() != whole.code || direct.getExErrorCode() != whole.exCode || direct.getText() != whole.text) {
        std::abort();
    }
    return 0;
}
