#include "restful-api/src/rest-library/rest_answer_reader.hpp"

#include <algorithm>
#include <sstream>

#include "restful-api/src/rest-library/rest_service.hpp"

namespace crv {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

}  // namespace

RESTAnswerReader::RESTAnswerReader(uint32_t responseTimeoutMs, uint32_t bodyFactor, size_t maxSize, uint64_t nowUsec)
    : responseTimeoutMs(responseTimeoutMs), bodyFactor(bodyFactor), maxSize(maxSize) {
    startStage(Stage::StatusLine, nowUsec, 1);
}

void RESTAnswerReader::startStage(Stage stage, uint64_t nowUsec, uint64_t timeouts) {
    current = stage;
    deadlineUsec = nowUsec + uint64_t{responseTimeoutMs} * timeouts * 1000;
}

size_t RESTAnswerReader::bytesToRead() const {
    if (current != Stage::StatusLine && current != Stage::Header && current != Stage::Body) return 0;
    return std::min(READ_PIECE, maxSize - buffer.size());
}

uint32_t RESTAnswerReader::waitMs(uint64_t nowUsec) const {
    if (nowUsec >= deadlineUsec) return 0;
    const uint64_t leftMs = (deadlineUsec - nowUsec + 999) / 1000;
    return static_cast<uint32_t>(std::min<uint64_t>(leftMs, responseTimeoutMs));
}

void RESTAnswerReader::received(const char* data, size_t size, uint64_t nowUsec, RESTResponse& response) {
    buffer.append(data, std::min(size, bytesToRead()));
    advance(nowUsec, response, false);
}

void RESTAnswerReader::advance(uint64_t nowUsec, RESTResponse& response, bool streamEnded) {
    if (current == Stage::StatusLine) {
        if (buffer.find(kLineEnd) == std::string::npos) return;
        // The version word and the status code, read as a stream reads them (blanks and line ends before
        // each are skipped). A reading that ran into the end of the bytes received is not final: the next
        // bytes may go on with the word or the number.
        std::istringstream stream(buffer);
        RESTResponse refusal(CrvErrorCode::CommunicationError, "");
        unsigned code = 0;
        const bool readable = RESTService::parseStatusLine(stream, code, refusal);
        if (stream.eof() && !streamEnded) return;
        if (!readable) {
            response.setup(refusal.getErrorCode(), refusal.getExErrorCode(), refusal.getText());
            current = Stage::Refused;
            return;
        }
        status = code;
        afterStatus = static_cast<size_t>(stream.tellg());
        searchFrom = afterStatus;
        startStage(Stage::Header, nowUsec, 1);
    }
    if (current == Stage::Header) {
        const size_t end = buffer.find(kHeaderEnd, searchFrom);
        if (end == std::string::npos) {
            // The end may begin in the last bytes received and be completed by the next read.
            searchFrom = std::max(searchFrom, buffer.size() - std::min(buffer.size(), kHeaderEnd.size() - 1));
            return;
        }
        startStage(Stage::Body, nowUsec, bodyFactor);
    }
}

bool RESTAnswerReader::ended(bool requestHasBody, RESTResponse& response) {
    // A status line that waited for more bytes is read with those there are.
    if (current == Stage::StatusLine) advance(deadlineUsec, response, true);
    if (current == Stage::Refused) return true;
    if (current != Stage::Body) return false;
    std::istringstream rest(buffer.substr(afterStatus));
    response.processResponse(requestHasBody, status, rest);
    current = Stage::Whole;
    return true;
}

}  // namespace crv
