// Field checks, responses against their requests, exception responses and the abort-code mapping.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "modbus/src/message_builder.hpp"
#include "modbus/src/message_validator.hpp"

namespace crv {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(MessageValidator, FieldRanges) {
    struct Case {
        ResultVoid (*check)(uint8_t);
        uint8_t value;
        bool ok;
    };
    // Each range is tried at both ends and one step outside them. Function code 0xAB passes as
    // well as 0x2B, since it is 0x2B with the exception bit 0x80 set.
    for (const Case& c : {Case{&MessageValidator::validateSlaveAddress, 1, true},
                          Case{&MessageValidator::validateSlaveAddress, 247, true},
                          Case{&MessageValidator::validateSlaveAddress, 0, false},
                          Case{&MessageValidator::validateSlaveAddress, 248, false},
                          Case{&MessageValidator::validateNodeId, 1, true},
                          Case{&MessageValidator::validateNodeId, 127, true},
                          Case{&MessageValidator::validateNodeId, 0, false},
                          Case{&MessageValidator::validateNodeId, 128, false},
                          Case{&MessageValidator::validateFunctionCode, 0x2B, true},
                          Case{&MessageValidator::validateFunctionCode, 0xAB, true},
                          Case{&MessageValidator::validateFunctionCode, 0x65, false},
                          Case{&MessageValidator::validateMeiType, 0x0D, true},
                          Case{&MessageValidator::validateMeiType, 0x0E, false}}) {
        ResultVoid r = c.check(c.value);
        // Cast to int, because a uint8_t would be printed as a character.
        EXPECT_EQ(!r.hasError(), c.ok) << int(c.value);
        if (!c.ok) {
            EXPECT_EQ(r.getErrorCode(), CrvErrorCode::ProtocolError);
        }
    }
    EXPECT_EQ(MessageValidator::validateFunctionCode(0x65).getError(), "Unknown function code 101");
    EXPECT_EQ(MessageValidator::validateSlaveAddress(248).getError(), "Slave address 248 must be within range (1-247)");
}

// Builds the response a read should get: the request's fields up to the start address, then n as
// the number of data, high byte first, and n bytes 0, 1, 2 and so on. The request must hold at
// least those ten bytes, or eleven with a counter.
Bytes readAnswer(Bytes const& request, size_t n) {
    Bytes answer(request.begin(), request.begin() + 10 + ((request[2] & 0x20) ? 1 : 0));
    answer.push_back(static_cast<uint8_t>(n >> 8));
    answer.push_back(static_cast<uint8_t>(n & 0xFF));
    for (size_t i = 0; i < n; ++i) answer.push_back(static_cast<uint8_t>(i));
    return answer;
}

TEST(MessageValidator, ResponsesAgainstTheirRequests) {
    const Message read = MessageBuilder::createReadMessage(OdIndex(0x2500, 4));
    // Counter 2 and start 480 fit together: two chunks of 240 bytes come before this one.
    const Message chunk = MessageBuilder::createReadMessageExtended(OdIndex(0x2510, 0), 2, 480, true);
    const Message write = MessageBuilder::createWriteMessage(OdIndex(0x2500, 4), MessageLength::TwoBytes, 5);
    // The answer to a write repeats its first ten bytes and then has a count of 0; the written
    // value is not sent back.
    Bytes writeEcho(write.getData().begin(), write.getData().begin() + 10);
    writeEcho.insert(writeEcho.end(), {0, 0});

    Bytes wrongSub = readAnswer(read.getData(), 2);
    // Without a counter, byte 7 is the sub-index; the request has 4 there.
    wrongSub[7] = 9;
    Bytes wrongCounter = readAnswer(chunk.getData(), 240);
    // The chunk request has a counter, so byte 4 is that counter and not the node id.
    wrongCounter[4] = 3;
    Bytes oneLonger = readAnswer(read.getData(), 4);
    // The count still says 4, so just the total size is wrong.
    oneLonger.push_back(0);
    Bytes writeWithData = writeEcho;
    // The count is raised to match the added byte, so the size is right and the case can fail only
    // for a write being answered with data.
    writeWithData[11] = 1;
    writeWithData.push_back(0);

    struct Case {
        const char* name;
        Message request;
        Bytes response;
        CrvErrorCode code;
        const char* text;
    };
    // A response may have up to 253 bytes: 12 + 241 for a plain read, 13 + 240 with a counter. In
    // the texts, the number in brackets is the position of the byte that differs. The two-byte
    // response with 0x2C shows that the function code is compared before the length, as it is
    // reported as unexpected and not as too short.
    const std::vector<Case> cases = {
        {"read of 4", read, readAnswer(read.getData(), 4), CrvErrorCode::Success, ""},
        {"read of 241", read, readAnswer(read.getData(), 241), CrvErrorCode::Success, ""},
        {"chunk of 240", chunk, readAnswer(chunk.getData(), 240), CrvErrorCode::Success, ""},
        {"write echo", write, writeEcho, CrvErrorCode::Success, ""},
        {"read of 242 is 254 bytes", read, readAnswer(read.getData(), 242), CrvErrorCode::ProtocolError,
         "Unexpected message size"},
        {"one byte too many", read, oneLonger, CrvErrorCode::ProtocolError, "Unexpected message size"},
        {"write answered with data", write, writeWithData, CrvErrorCode::ProtocolError, "Error in the read reponse"},
        {"sub-index differs", read, wrongSub, CrvErrorCode::ProtocolError, "Error in the reponse. Expected 4[7], was 9."},
        {"counter differs", chunk, wrongCounter, CrvErrorCode::ProtocolError,
         "Error in the reponse. Expected 2[4], was 3."},
        {"too short", read, Bytes{0x2B, 0x0D, 0, 0, 1}, CrvErrorCode::ProtocolError, "The message is too short"},
        {"other function", read, Bytes{0x2C, 0x0D}, CrvErrorCode::ProtocolError, "Unexpected response"},
        {"not 0x2B", Message(Bytes{0x03, 0, 0}), Bytes{0x03, 0, 0}, CrvErrorCode::InvalidOperation, "Can not validate"},
    };
    for (const Case& c : cases) {
        ResultVoid r = MessageValidator::validateResponse(c.request, Message(c.response));
        EXPECT_EQ(r.getErrorCode(), c.code) << c.name << ": " << r.getError();
        EXPECT_EQ(r.getError(), c.text) << c.name;
    }
}

// Whether the bytes of a response that have come so far may answer a request: its function code or that
// code's exception, and of an object access the fields up to the number of data as the request has them.
// Each response is tried byte by byte: every prefix up to the first byte that differs may answer, and no
// prefix that holds it.
TEST(MessageValidator, WhatMayAnswerARequestAsItsBytesCome) {
    const Bytes read = MessageBuilder::createReadMessage(OdIndex(0x2500, 4)).getData();
    const Bytes chunk = MessageBuilder::createReadMessageExtended(OdIndex(0x2510, 0), 2, 480, true).getData();
    const Bytes write = MessageBuilder::createWriteMessage(OdIndex(0x2500, 4), MessageLength::TwoBytes, 5).getData();
    // Takes the bytes by value, so the answers shared by several cases stay as they are. The
    // position must lie inside the vector, since the assignment does not grow it.
    auto changed = [](Bytes bytes, size_t at, uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    const Bytes answer = readAnswer(read, 4);
    const Bytes chunkAnswer = readAnswer(chunk, 240);
    struct Case {
        const char* name;
        Bytes request;
        Bytes response;
        std::optional<size_t> differsAt;  // none: every prefix may answer
    };
    // The number of data and the data are not compared: an answer with 6 bytes and a changed byte
    // 12 still fits. The start address 480 is 0x01E0 in bytes 9 and 10 of a chunk, so a change of
    // its low byte is noticed at 10. For an exception, the bytes after 0xAB have no counterpart in
    // the request, and these cases accept them.
    const std::vector<Case> cases = {
        {"the answer", read, answer, std::nullopt},
        {"the answer with other data", read, changed(readAnswer(read, 6), 12, 0x77), std::nullopt},
        {"an exception", read, Bytes{0xAB, 0x02}, std::nullopt},
        {"an extended exception", read, Bytes{0xAB, 0xFF, 0x00, 0x04, 0xCE}, std::nullopt},
        {"another function", read, Bytes{0x03, 0x02, 0x00, 0x07}, 0},
        {"another exception", read, Bytes{0x83, 0x02}, 0},
        {"another MEI type", read, changed(answer, 1, 0x0E), 1},
        {"the answer to a write", read, changed(answer, 2, 0x01), 2},
        {"another node", read, changed(answer, 4, 0x02), 4},
        {"another index", read, changed(answer, 5, 0x10), 5},
        {"another sub-index", read, changed(answer, 7, 0x05), 7},
        {"a chunk", chunk, chunkAnswer, std::nullopt},
        {"another counter", chunk, changed(chunkAnswer, 4, 0x03), 4},
        {"another start address", chunk, changed(chunkAnswer, 10, 0xF0), 10},
        {"a write's echo", write, readAnswer(write, 0), std::nullopt},
        {"a read's answer to a write", write, readAnswer(read, 0), 2},
        {"a request of two bytes, its answer", Bytes{0x2B, 0x0D}, changed(changed(Bytes(14, 0), 0, 0x2B), 1, 0x0D),
         std::nullopt},
        {"a request of two bytes: its other fields count as zeros", Bytes{0x2B, 0x0D},
         changed(changed(changed(Bytes(14, 0), 0, 0x2B), 1, 0x0D), 5, 0x10), 5},
        {"a request of two bytes, options in the answer", Bytes{0x2B, 0x0D}, Bytes{0x2B, 0x0D, 0x01}, 2},
        {"another protocol: its function code only", Bytes{0x03, 0x00, 0x10, 0x00, 0x01}, Bytes{0x03, 0x02, 0x00, 0x07},
         std::nullopt},
        {"no request", Bytes{}, answer, 0},
    };
    for (const Case& c : cases) {
        // Starts at 0, where no byte has come yet: even an empty request is not ruled out then.
        for (size_t size = 0; size <= c.response.size(); ++size) {
            // A prefix of size n holds the bytes 0 to n - 1. With a difference at 2, sizes 0, 1
            // and 2 may still answer and size 3 is the first that may not.
            const bool may = !c.differsAt || size <= *c.differsAt;
            EXPECT_EQ(MessageValidator::mayAnswer(c.request, c.response.data(), size), may)
                << c.name << ", " << size << " bytes";
        }
    }
}

TEST(MessageValidator, ExceptionResponses) {
    struct Case {
        const char* name;
        Bytes response;
        CrvErrorCode code;
        // The abort code or the standard exception code, and 0 where the response yields neither.
        uint32_t exCode;
        const char* text;
        // Has a value only where four more bytes follow the abort code 0xFFFF001E.
        std::optional<uint32_t> length;
    };
    // Abort codes come low byte first: 0x00, 0x00, 0x02, 0x06 is 0x06020000, and 0xF4, 0x01, 0, 0
    // is the length 500. The length field counts the MEI type and the code byte too, so 0x0A means
    // 2 + 4 + 4. Two abort codes here map to an error code of their own; an unknown one stays a
    // ProtocolError with its number kept. A length field of 0x10 asks for 14 data bytes, and with
    // one there, data byte 1 fails.
    const std::vector<Case> cases = {
        {"normal", {0x2B, 0x0D}, CrvErrorCode::Success, 0, "", std::nullopt},
        {"one byte", {0x2B}, CrvErrorCode::ProtocolError, 0, "The message is too short", std::nullopt},
        {"unknown code", {0x03, 0x02}, CrvErrorCode::ProtocolError, 0, "Unknown function code 3", std::nullopt},
        {"standard", {0xAB, 0x02}, CrvErrorCode::ProtocolError, 2, "Received exception", std::nullopt},
        {"no object", {0xAB, 0xFF, 0x00, 0x06, 0x0D, 0xCE, 0x00, 0x00, 0x02, 0x06}, CrvErrorCode::ODDoesNotExist,
         0x06020000, "Service Exception, error code: 0x06020000", std::nullopt},
        {"read only", {0xAB, 0xFF, 0x00, 0x06, 0x0D, 0xCE, 0x02, 0x00, 0x01, 0x06}, CrvErrorCode::ODInvalidAccess,
         0x06010002, "Service Exception, error code: 0x06010002", std::nullopt},
        {"unknown abort", {0xAB, 0xFF, 0x00, 0x06, 0x0D, 0xCE, 0x44, 0x33, 0x22, 0x11}, CrvErrorCode::ProtocolError,
         0x11223344, "Service Exception, error code: 0x11223344", std::nullopt},
        {"too large with length", {0xAB, 0xFF, 0x00, 0x0A, 0x0D, 0xCE, 0x1E, 0x00, 0xFF, 0xFF, 0xF4, 0x01, 0, 0},
         CrvErrorCode::ProtocolError, 0xFFFF001E, "Service Exception, error code: 0xFFFF001E", 500u},
        {"too large without length", {0xAB, 0xFF, 0x00, 0x06, 0x0D, 0xCE, 0x1E, 0x00, 0xFF, 0xFF},
         CrvErrorCode::ProtocolError, 0xFFFF001E, "Service Exception, error code: 0xFFFF001E", std::nullopt},
        {"protocol version", {0xAB, 0xFF, 0x00, 0x04, 0x0D, 0xAE, 0x01, 0x21}, CrvErrorCode::ProtocolError, 0,
         "Protocol version error, supported protocol control byte(s): 0x01, 0x21", std::nullopt},
        {"six bytes", {0xAB, 0xFF, 0x00, 0x02, 0x0D, 0xCE}, CrvErrorCode::ProtocolError, 0, "The message is too short",
         std::nullopt},
        {"length past the end", {0xAB, 0xFF, 0x00, 0x10, 0x0D, 0xCE, 0x00}, CrvErrorCode::GeneralError, 0,
         "Not enough exception data bytes in modbus message. Read data byte 1 failed", std::nullopt},
        {"other code", {0xAB, 0xFF, 0x00, 0x06, 0x0D, 0xCF, 0, 0, 0, 0}, CrvErrorCode::ProtocolError, 0,
         "Invalid extended exception code", std::nullopt},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so a length from an earlier response can't pass for this one's.
        std::optional<uint32_t> length;
        ResultVoid r = MessageValidator::checkForExceptionMessageRespond(Message(c.response), length);
        EXPECT_EQ(r.getErrorCode(), c.code) << c.name << ": " << r.getError();
        EXPECT_EQ(r.getExErrorCode(), c.exCode) << c.name;
        EXPECT_EQ(r.getError(), c.text) << c.name;
        EXPECT_EQ(length, c.length) << c.name;
    }
    // With no version bytes the text ends after its fixed part.
    EXPECT_EQ(MessageValidator::handleProtocolException(Bytes{}),
              "Protocol version error, supported protocol control byte(s): ");
}

}  // namespace
}  // namespace crv
