// Requests and answers of the drive's HTTP interface: the request texts of object and file commands, the
// decoding of status and body into error codes, abort codes and values.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "restful-api/src/rest-library/rest_answer_reader.hpp"
#include "restful-api/src/rest-library/rest_command.hpp"
#include "restful-api/src/rest-library/rest_response.hpp"
#include "restful-api/src/rest-library/rest_service.hpp"

namespace crv {
namespace {

class RecordingCallback : public CrvDataTransferCallback {
public:
    ResultVoid callback(DataTransferInfo info, int32_t data) override {
        reports.emplace_back(info, data);
        return answer;
    }
    std::vector<std::pair<DataTransferInfo, int32_t>> reports;
    ResultVoid answer;
};

TEST(RestCommand, ObjectReadIsABareGet) {
    RESTCommand command(OdIndex(0x1000, 0), nullptr);
    EXPECT_EQ(command.makeCommandText(), "GET /od/1000/00 HTTP/1.0\r\n\r\n");
    RESTCommand empty(OdIndex(0x2ABC, 0x1F), "");
    EXPECT_EQ(empty.makeCommandText(), "GET /od/2ABC/1F HTTP/1.0\r\n\r\n");
}

TEST(RestCommand, ObjectWritePostsTheQuotedValue) {
    RESTCommand command(OdIndex(0x6040, 0), "000F");
    EXPECT_EQ(command.makeCommandText(),
              "POST /od/6040/00 HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              "Content-Length: 6\r\n\r\n\"000F\"");
}

TEST(RestCommand, FileGoesOutInPortionsOf512Bytes) {
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    RecordingCallback progress;
    RESTCommand command("vmmcode.usr", data, &progress);
    const std::string first = command.makeNextFilePortionCommandText();
    EXPECT_EQ(first.rfind("POST /fs/vmmcode.usr HTTP/1.0\r\n", 0), 0u);
    EXPECT_NE(first.find("Content-Length: 725\r\n\r\noffset:00000000,length:0200,data:;base64,"), std::string::npos);
    EXPECT_TRUE(command.callUploadCallback().getErrorCode() == CrvErrorCode::Success);
    const std::string second = command.makeNextFilePortionCommandText();
    EXPECT_NE(second.find("Content-Length: 693\r\n\r\noffset:00000200,length:01E8,data:;base64,"), std::string::npos);
    command.callUploadCallback();
    EXPECT_EQ(command.makeNextFilePortionCommandText(), "");
    ASSERT_EQ(progress.reports.size(), 2u);
    EXPECT_EQ(progress.reports[0].second, 51);
    EXPECT_EQ(progress.reports[1].second, 100);
    EXPECT_EQ(progress.reports[1].first, DataTransferInfo::Progress);
}

TEST(RestCommand, PortionBoundaries) {
    std::vector<uint8_t> exact(512, 1);
    RESTCommand one("f", exact, nullptr);
    EXPECT_NE(one.makeNextFilePortionCommandText().find("length:0200"), std::string::npos);
    EXPECT_EQ(one.makeNextFilePortionCommandText(), "");
    std::vector<uint8_t> over(513, 1);
    RESTCommand two("f", over, nullptr);
    two.makeNextFilePortionCommandText();
    EXPECT_NE(two.makeNextFilePortionCommandText().find("offset:00000200,length:0001"), std::string::npos);
}

TEST(RestCommand, InvalidCommandsAreRefused) {
    std::vector<uint8_t> data(3, 1);
    std::vector<uint8_t> none;
    // No name, no bytes, and names that would change the request line or leave the file area.
    for (std::string name : {std::string(""), std::string("a b"), std::string("x\r\nHost: y"),
                             std::string("../etc/passwd"), std::string("a/../../b"), std::string("f?x=1"),
                             std::string("f#x"), std::string("caf\xC3\xA9")}) {
        RESTCommand command(name, data, nullptr);
        EXPECT_THROW(command.makeNextFilePortionCommandText(), std::invalid_argument) << name;
    }
    RESTCommand empty("file", none, nullptr);
    EXPECT_THROW(empty.makeNextFilePortionCommandText(), std::invalid_argument);
    RESTCommand file("updates/firmware.fw", data, nullptr);
    EXPECT_THROW(file.makeCommandText(), std::invalid_argument);
    RESTCommand object(OdIndex(0x1000, 0), nullptr);
    EXPECT_THROW(object.makeNextFilePortionCommandText(), std::invalid_argument);
    EXPECT_EQ(object.callUploadCallback().getErrorCode(), CrvErrorCode::InvalidOperation);
    EXPECT_EQ(object.callUploadCallback().getError(), "Invalid function.");
}

struct AnswerCase {
    bool hasBody;
    unsigned status;
    std::string rest;  // what follows the status code
    CrvErrorCode code;
    uint32_t exCode;
    std::string text;
};

TEST(RestResponse, StatusAndBodyDecideTheOutcome) {
    const std::string head = " OK\r\nServer: drive\r\n\r\n";
    const std::string timeoutText = RESTResponse::TIMEOUT_TEXT;
    const std::vector<AnswerCase> cases = {
        {true, 200, head, CrvErrorCode::Success, 0, ""},
        {true, 200, head + "  \r\n", CrvErrorCode::Success, 0, ""},
        {true, 200, head + "busy", CrvErrorCode::ProtocolError, 0, "busy"},
        {false, 200, head, CrvErrorCode::ProtocolError, 0, "Unexpected response."},
        {false, 200, head + "\"0A\"\n", CrvErrorCode::ProtocolError, 0, "Unexpected response."},
        {false, 200, head + "x", CrvErrorCode::TimeoutError, 0, timeoutText},
        {false, 200, head + "oops", CrvErrorCode::GeneralError, 0, "oops"},
        {false, 200, head + "\"0A", CrvErrorCode::TimeoutError, 0, timeoutText},
        {false, 200, head + "\"\"", CrvErrorCode::Success, 0, ""},
        {false, 200, head + "\"00FF\"", CrvErrorCode::Success, 0, "00FF"},
        {false, 200, head + "\"a \"", CrvErrorCode::Success, 0, "a "},
        {false, 400, head + "Read-only entry", CrvErrorCode::ODInvalidAccess, 0x06010002, "Read-only entry"},
        {true, 400, head + "Write-only entry", CrvErrorCode::ODInvalidAccess, 0x06010001, "Write-only entry"},
        {false, 400, head + "No data available", CrvErrorCode::GeneralError, 0x08000024, "No data available"},
        {true, 400, head + "Too less data", CrvErrorCode::ODTypeMismatch, 0x06070013, "Too less data"},
        {true, 400, head + "Invalid index; Too much data", CrvErrorCode::ODTypeMismatch, 0x06070012,
         "Invalid index; Too much data"},
        {false, 400, head + "Invalid index", CrvErrorCode::ODDoesNotExist, 0x06020000, "Invalid index"},
        {false, 400, head + "Invalid subindex", CrvErrorCode::ODDoesNotExist, 0x06090011, "Invalid subindex"},
        {true, 400, head + "Error writing entry", CrvErrorCode::InvalidArguments, 0x06040043, "Error writing entry"},
        {false, 400, head + "Error reading entry", CrvErrorCode::InvalidArguments, 0x06040043, "Error reading entry"},
        {false, 400, head + "Something else", CrvErrorCode::ProtocolError, 0, "Something else"},
        {false, 400, head, CrvErrorCode::ProtocolError, 0, ""},
        {false, 404, head + "Not Found", CrvErrorCode::ProtocolError, 0, "Not Found"},
        {true, 500, head + "Boom", CrvErrorCode::ProtocolError, 0, "Boom"},
    };
    for (AnswerCase const& c : cases) {
        RESTResponse response(CrvErrorCode::CommunicationError, "");
        std::istringstream stream(c.rest);
        const bool ok = response.processResponse(c.hasBody, c.status, stream);
        EXPECT_EQ(ok, c.code == CrvErrorCode::Success) << c.rest;
        EXPECT_EQ(response.getErrorCode(), c.code) << c.status << c.rest;
        EXPECT_EQ(response.getExErrorCode(), c.exCode) << c.rest;
        EXPECT_EQ(response.getText(), c.text) << c.rest;
    }
}

TEST(RestResponse, ValuesAreReadOnlyFromSuccessfulAnswers) {
    RESTResponse response(CrvErrorCode::Success, "0A0B");
    EXPECT_EQ(response.getByteArray(), (std::vector<uint8_t>{0x0A, 0x0B}));
    EXPECT_EQ(response.getErrorMessage(), "");
    for (const char* bad : {"", "0A0", "0G"}) {
        RESTResponse odd(CrvErrorCode::Success, bad);
        EXPECT_THROW(odd.getByteArray(), std::runtime_error) << bad;
    }
    RESTResponse failed(CrvErrorCode::ProtocolError, "Boom");
    EXPECT_THROW(failed.getString(), std::logic_error);
    EXPECT_THROW(failed.getByteArray(), std::logic_error);
    EXPECT_EQ(failed.getErrorMessage(), "Boom");
    failed.reset();
    EXPECT_EQ(failed.getErrorCode(), CrvErrorCode::CommunicationError);
    EXPECT_EQ(failed.getText(), "");
}

TEST(RestResponse, StatusLineParsing) {
    struct Case {
        const char* text;
        bool ok;
        CrvErrorCode code;
        const char* message;
    };
    for (Case c : {Case{"HTTP/1.0 200 OK\r\n", true, CrvErrorCode::Success, ""},
                   Case{"HTTP/1.1 400 Bad\r\n", true, CrvErrorCode::Success, ""},
                   Case{"http/1.0 200 OK\r\n", false, CrvErrorCode::ProtocolError, "Invalid http version."},
                   Case{"HTTP/1.0 OK\r\n", false, CrvErrorCode::CommunicationError, "Response stream error."},
                   Case{"\r\n", false, CrvErrorCode::CommunicationError, "Response stream error."}}) {
        std::istringstream stream(c.text);
        unsigned status = 0;
        RESTResponse response(CrvErrorCode::Success, "");
        EXPECT_EQ(RESTService::parseStatusLine(stream, status, response), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(response.getErrorCode(), c.code) << c.text;
            EXPECT_EQ(response.getText(), c.message);
        }
    }
}

TEST(RestService, TimeoutOptionsFallBackToTheirDefaults) {
    const std::string name = "RESTful Response Timeout";
    struct Case {
        const char* text;
        uint32_t value;
    };
    for (Case c : {Case{"0", 750}, Case{"-5", 750}, Case{"abc", 750}, Case{"4294967296", 750},
                   Case{"99999999999999999999", 750}, Case{"4294967295", 4294967295u}, Case{" 300", 300},
                   Case{"300ms", 300}, Case{"+12", 12}}) {
        EXPECT_EQ(RESTService::getTimeoutOption({{name, c.text}}, name, 750), c.value) << c.text;
    }
    EXPECT_EQ(RESTService::getTimeoutOption({}, name, 750), 750u);
    RESTService service("10.0.0.1", {});
    EXPECT_EQ(service.getConnectTimeout(), 200u);
    EXPECT_EQ(service.getRequestTimeout(), 200u);
    EXPECT_EQ(service.getResponseTimeout(), 750u);
}

TEST(RestService, EmptyAddressSendsNothing) {
    RESTResponse response(CrvErrorCode::Success, "");
    EXPECT_FALSE(RESTService::Execute(response, "", OdIndex(0x1000, 0), {}, nullptr));
    EXPECT_EQ(response.getErrorCode(), CrvErrorCode::CommunicationError);
    EXPECT_EQ(response.getText(), "Missing device IP address.");
}

// The receive steps of an answer: reads of any size give the same answer, the size cap and the deadlines
// of the three stages.
using Stage = RESTAnswerReader::Stage;

struct ReadOutcome {
    Stage stage;
    CrvErrorCode code;
    std::string text;
};

// Hands the answer over in reads of the given sizes (the last one repeated), then ends the stream.
ReadOutcome readInPieces(std::string const& answer, std::vector<size_t> const& pieces, bool requestHasBody) {
    RESTAnswerReader reader(200, RESTService::BODY_TIMEOUT_FACTOR, RESTService::MAX_RESPONSE_SIZE, 0);
    RESTResponse response(CrvErrorCode::Success, "");
    size_t at = 0;
    for (size_t i = 0; at < answer.size() && reader.bytesToRead() > 0; ++i) {
        const size_t n = std::min({pieces[std::min(i, pieces.size() - 1)], answer.size() - at, reader.bytesToRead()});
        reader.received(answer.data() + at, n, 0, response);
        at += n;
    }
    reader.ended(requestHasBody, response);
    return {reader.stage(), response.getErrorCode(), response.getText()};
}

TEST(RestAnswerReader, TheAnswerDoesNotDependOnHowItArrives) {
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* name;
        std::string answer;
        bool requestHasBody;
        Stage stage;
        CrvErrorCode code;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"read", head + "\"00FF\"", false, Stage::Whole, CrvErrorCode::Success, "00FF"},
        {"write", head + "\r\n", true, Stage::Whole, CrvErrorCode::Success, ""},
        {"refusal", "HTTP/1.0 400 Bad Request\r\n\r\nInvalid index", false, Stage::Whole,
         CrvErrorCode::ODDoesNotExist, "Invalid index"},
        // A blank line before the status line is skipped as a stream skips blanks; arriving alone it once
        // made the status line unreadable.
        {"blank line first", "\r\n" + head + "\"01\"", false, Stage::Whole, CrvErrorCode::Success, "01"},
        {"status code split from its line", "HTTP/1.0\r\n200 OK\r\n\r\n\"01\"", false, Stage::Whole,
         CrvErrorCode::Success, "01"},
        {"lower-case version", "http/1.0 200 OK\r\n\r\n\"01\"", false, Stage::Refused, CrvErrorCode::ProtocolError,
         "Invalid http version."},
        {"no status code", "HTTP/1.0 OK\r\n\r\n\"01\"", false, Stage::Refused, CrvErrorCode::CommunicationError,
         "Response stream error."},
        {"garbage", "\x01\x02garbage\r\n\r\n", false, Stage::Refused, CrvErrorCode::CommunicationError,
         "Response stream error."},
        {"head without end", "HTTP/1.0 200 OK\r\nContent-Type: te", false, Stage::Header, CrvErrorCode::Success, ""},
        {"head end only after the status code", "HTTP/1.0 200\r\n\r\n\"7\"", false, Stage::Whole,
         CrvErrorCode::Success, "7"},
    };
    for (Case const& c : cases) {
        std::vector<std::vector<size_t>> splits = {{c.answer.size()}, {1}, {2}, {3}};
        for (size_t first = 1; first < c.answer.size(); ++first) splits.push_back({first, c.answer.size()});
        for (auto const& pieces : splits) {
            const ReadOutcome got = readInPieces(c.answer, pieces, c.requestHasBody);
            EXPECT_EQ(got.stage, c.stage) << c.name << ", first read " << pieces[0];
            EXPECT_EQ(got.code, c.code) << c.name << ", first read " << pieces[0];
            EXPECT_EQ(got.text, c.text) << c.name << ", first read " << pieces[0];
        }
    }
}

TEST(RestAnswerReader, TheSizeCapEndsTheReads) {
    RESTResponse response(CrvErrorCode::Success, "");
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    RESTAnswerReader reader(200, 10, head.size() + 4, 0);
    EXPECT_EQ(reader.bytesToRead(), head.size() + 4);
    reader.received(head.data(), head.size(), 0, response);
    EXPECT_EQ(reader.stage(), Stage::Body);
    EXPECT_EQ(reader.bytesToRead(), 4u);
    // More than asked is not taken.
    reader.received("\"0123\"", 6, 0, response);
    EXPECT_EQ(reader.bytes(), head + "\"012");
    EXPECT_EQ(reader.bytesToRead(), 0u);

    // A head that never ends fills the cap as well.
    RESTAnswerReader endless(200, 10, 64, 0);
    const std::string header = "HTTP/1.0 200 OK\r\nX: " + std::string(100, 'y');
    endless.received(header.data(), header.size(), 0, response);
    EXPECT_EQ(endless.stage(), Stage::Header);
    EXPECT_EQ(endless.bytesToRead(), 0u);
    EXPECT_FALSE(endless.ended(false, response));
}

TEST(RestAnswerReader, EachPartHasItsOwnDeadline) {
    RESTResponse response(CrvErrorCode::Success, "");
    RESTAnswerReader reader(200, 10, RESTService::MAX_RESPONSE_SIZE, 1'000'000);
    EXPECT_EQ(reader.waitMs(1'000'000), 200u);
    EXPECT_EQ(reader.waitMs(1'150'000), 50u);
    EXPECT_EQ(reader.waitMs(1'199'999), 1u);
    EXPECT_EQ(reader.waitMs(1'200'000), 0u);
    // The status line at 1.15 s gives the header a time-out of its own.
    reader.received("HTTP/1.0 200 OK\r\n", 17, 1'150'000, response);
    EXPECT_EQ(reader.waitMs(1'300'000), 50u);
    EXPECT_EQ(reader.waitMs(1'350'000), 0u);
    // The body has ten of them, each read waiting at most one.
    reader.received("\r\n", 2, 1'340'000, response);
    EXPECT_EQ(reader.stage(), Stage::Body);
    EXPECT_EQ(reader.waitMs(1'340'000), 200u);
    EXPECT_EQ(reader.waitMs(3'200'000), 140u);
    EXPECT_EQ(reader.waitMs(3'340'000), 0u);
}

}  // namespace
}  // namespace crv
