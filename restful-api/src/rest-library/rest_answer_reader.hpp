#pragma once

// The steps of reading one answer of the drive's HTTP interface, over its bytes and the time only: how
// many bytes the next read may take and how long it may wait, when the status line, the header and the
// whole answer are there, and what the answer says. RESTService's receive loop does the reads and calls
// these steps; so does the fuzz target of the answer.
//
// An answer is a status line, a header that ends with an empty line, and a body that ends with the
// stream. The status line and the header each have one response time-out; the body has `bodyFactor` of
// them. The answer may have at most `maxSize` bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "restful-api/src/rest-library/rest_response.hpp"

namespace crv {

class RESTAnswerReader {
public:
    // The most bytes one read takes.
    static constexpr size_t READ_PIECE = 8192;

    enum class Stage {
        StatusLine,  // waiting for the status line
        Header,      // waiting for the empty line that ends the header
        Body,        // waiting for the end of the stream
        Refused,     // the status line is unreadable: the response holds the error
        Whole,       // the stream ended after the header: the response holds the answer
    };

    RESTAnswerReader(uint32_t responseTimeoutMs, uint32_t bodyFactor, size_t maxSize, uint64_t nowUsec);

    Stage stage() const { return current; }
    // How many bytes the next read may take: 0 once the answer has filled its size cap (or is done).
    size_t bytesToRead() const;
    // How long the next read may wait, in milliseconds (at most one response time-out): 0 once the
    // deadline of the stage has passed.
    uint32_t waitMs(uint64_t nowUsec) const;
    // The bytes of one read (at most bytesToRead()), taken at `nowUsec`. A status line that cannot be read
    // sets the response's error and ends the answer as Refused.
    void received(const char* data, size_t size, uint64_t nowUsec, RESTResponse& response);
    // The peer ended the stream. After the header the answer is whole: the response then holds what it
    // says (RESTResponse::processResponse). A status line that waited for more bytes is read as it is and
    // may be refused. True when the answer is decided (Whole or Refused); false when it ended too early.
    bool ended(bool requestHasBody, RESTResponse& response);

    // The bytes received so far.
    std::string_view bytes() const { return buffer; }

private:
    void startStage(Stage stage, uint64_t nowUsec, uint64_t timeouts);
    void advance(uint64_t nowUsec, RESTResponse& response, bool streamEnded);

    uint32_t responseTimeoutMs;
    uint32_t bodyFactor;
    size_t maxSize;
    Stage current = Stage::StatusLine;
    uint64_t deadlineUsec = 0;
    std::string buffer;
    // Where the search for the end of the current stage goes on; the body starts after the status code.
    size_t searchFrom = 0;
    size_t afterStatus = 0;
    unsigned status = 0;
};

}  // namespace crv
