// The HTTP client against a scripted peer on port 80 of the loopback address of a private network
// namespace: answers, refusals, silence, a peer that keeps the connection, garbled and truncated answers,
// a body that trickles or grows without end, and file uploads in portions.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/platform/tests/private_network.hpp"
#include "plugin-framework/framework_clock.hpp"
#include "restful-api/src/rest-library/rest_service.hpp"
#include "restful-api/tests/http_peer.hpp"

namespace crv {
namespace {

using test::HttpPeer;
using test::httpAnswer;
using test::PeerAnswer;

// Short time-outs for the exchanges that are meant to run into one; every other exchange has time-outs
// that no slow machine reaches, so that its verdict never rests on how fast the peer answered.
const RESTService::Options kQuick = {{"RESTful Connect Timeout", "300"},
                                     {"RESTful Request Timeout", "300"},
                                     {"RESTful Response Timeout", "150"}};
const RESTService::Options kPatient = {{"RESTful Connect Timeout", "20000"},
                                       {"RESTful Request Timeout", "20000"},
                                       {"RESTful Response Timeout", "20000"}};

class RestServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!network.entered()) GTEST_SKIP() << "no private network namespace: " << network.reason();
        if (!network.ip("link set lo up")) GTEST_SKIP() << "loopback cannot be brought up";
    }
    test::PrivateNetwork network;
};

class Progress : public CrvDataTransferCallback {
public:
    ResultVoid callback(DataTransferInfo, int32_t data) override {
        values.push_back(data);
        return ResultVoid(CrvErrorCode::OperationAborted, "ignored by the upload");
    }
    std::vector<int32_t> values;
};

TEST_F(RestServiceTest, ReadAndWriteOnOneServiceResolveOnce) {
    HttpPeer peer("127.0.0.1", [](std::string const& request) {
        if (request.rfind("POST", 0) == 0) return httpAnswer("HTTP/1.0 200 OK", "\r\n");
        return httpAnswer("HTTP/1.1 200 OK", "\"00FF\"");
    });
    ASSERT_TRUE(peer.ok());
    RESTService service("127.0.0.1", kPatient);
    RESTResponse response(CrvErrorCode::CommunicationError, "");
    EXPECT_TRUE(service.Transact(response, OdIndex(0x2500, 2), "00FF")) << response.getText();
    EXPECT_TRUE(service.Transact(response, OdIndex(0x2500, 2), nullptr)) << response.getText();
    EXPECT_EQ(response.getString(), "00FF");
    EXPECT_EQ(service.getResolveCount(), 1u);
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "POST /od/2500/02 HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: 6\r\n\r\n\"00FF\"");
    EXPECT_EQ(requests[1], "GET /od/2500/02 HTTP/1.0\r\n\r\n");
}

TEST_F(RestServiceTest, RefusalCarriesTheAbortCode) {
    HttpPeer peer("127.0.0.1", [](std::string const&) { return httpAnswer("HTTP/1.0 400 Bad Request", "Invalid index"); });
    ASSERT_TRUE(peer.ok());
    RESTResponse response(CrvErrorCode::CommunicationError, "");
    EXPECT_FALSE(RESTService::Execute(response, "127.0.0.1", OdIndex(0x7777, 0), kPatient, nullptr));
    EXPECT_EQ(response.getErrorCode(), CrvErrorCode::ODDoesNotExist);
    EXPECT_EQ(response.getExErrorCode(), 0x06020000u);
}

struct FaultCase {
    const char* name;
    PeerAnswer answer;
    CrvErrorCode code;
    const char* textStart;
};

TEST_F(RestServiceTest, PeerFaultsEndAsClearErrors) {
    PeerAnswer silent;
    silent.silent = true;
    PeerAnswer keepOpen = httpAnswer("HTTP/1.0 200 OK", "\"01\"");
    keepOpen.after = PeerAnswer::After::KeepOpen;
    PeerAnswer closeAtOnce;
    closeAtOnce.closeAtOnce = true;
    PeerAnswer truncated;
    truncated.bytes = "HTTP/1.0 200 OK\r\nContent-Type: te";
    PeerAnswer trickle = httpAnswer("HTTP/1.0 200 OK", "\"" + std::string(200, '0') + "\"");
    trickle.after = PeerAnswer::After::Trickle;
    trickle.trickleMs = 40;
    PeerAnswer huge = httpAnswer("HTTP/1.0 200 OK", "\"" + std::string(RESTService::MAX_RESPONSE_SIZE + 10, 'A') + "\"");
    const std::vector<FaultCase> cases = {
        {"silence", silent, CrvErrorCode::TimeoutError, "readResponse(1)"},
        {"answer without end of stream", keepOpen, CrvErrorCode::TimeoutError, "readResponse(3)"},
        {"closed at once", closeAtOnce, CrvErrorCode::CommunicationError, "readResponse(1)"},
        {"truncated head", truncated, CrvErrorCode::CommunicationError, "readResponse(2)"},
        {"lower-case version", httpAnswer("http/1.0 200 OK", "\"01\""), CrvErrorCode::ProtocolError,
         "Invalid http version."},
        {"no status code", httpAnswer("HTTP/1.0 OK", "\"01\""), CrvErrorCode::CommunicationError,
         "Response stream error."},
        {"garbage", PeerAnswer{"\x01\x02garbage\r\n\r\n"}, CrvErrorCode::CommunicationError, "Response stream error."},
        {"wrong status", httpAnswer("HTTP/1.0 500 Internal", "Boom"), CrvErrorCode::ProtocolError, "Boom"},
        {"slow body", trickle, CrvErrorCode::TimeoutError, "readResponse(3)"},
        {"endless body", huge, CrvErrorCode::CommunicationError, "readResponse(3)"},
    };
    for (FaultCase const& c : cases) {
        PeerAnswer answer = c.answer;
        HttpPeer peer("127.0.0.1", [&answer](std::string const&) { return answer; });
        ASSERT_TRUE(peer.ok());
        RESTResponse response(CrvErrorCode::Success, "");
        const RESTService::Options& options = c.code == CrvErrorCode::TimeoutError ? kQuick : kPatient;
        EXPECT_FALSE(RESTService::Execute(response, "127.0.0.1", OdIndex(0x1000, 0), options, nullptr)) << c.name;
        EXPECT_EQ(response.getErrorCode(), c.code) << c.name << ": " << response.getText();
        EXPECT_EQ(response.getText().rfind(c.textStart, 0), 0u) << c.name << ": " << response.getText();
    }
}

// A clock that moves a minute at every reading and never sleeps.
class LeapingClock final : public IFrameworkClock {
public:
    uint64_t getRelativeTimeAsUsec() override { return 60'000'000 * ++readings; }
    void sleepUsec(uint64_t) override {}
    std::atomic<uint64_t> readings{0};
};

TEST_F(RestServiceTest, TheResponseTimeOutRunsOnTheFrameworkClock) {
    PeerAnswer silent;
    silent.silent = true;
    HttpPeer peer("127.0.0.1", [&silent](std::string const&) { return silent; });
    ASSERT_TRUE(peer.ok());
    // Ten minutes for each step: on a clock that leaps a minute per reading they pass after a few waits,
    // and the silent peer's answer is given up long before ten minutes of real time.
    const RESTService::Options patient = {{"RESTful Connect Timeout", "600000"},
                                          {"RESTful Request Timeout", "600000"},
                                          {"RESTful Response Timeout", "600000"}};
    LeapingClock clock;
    setFrameworkClock(&clock);
    RESTResponse response(CrvErrorCode::Success, "");
    const bool done = RESTService::Execute(response, "127.0.0.1", OdIndex(0x1000, 0), patient, nullptr);
    setFrameworkClock(nullptr);
    EXPECT_FALSE(done);
    EXPECT_EQ(response.getErrorCode(), CrvErrorCode::TimeoutError) << response.getText();
    EXPECT_EQ(response.getText().rfind("readResponse(1)", 0), 0u) << response.getText();
    EXPECT_GT(clock.readings.load(), 0u);
    EXPECT_LT(clock.readings.load(), 100u);
}

TEST_F(RestServiceTest, NoPeerIsACommunicationError) {
    RESTResponse response(CrvErrorCode::Success, "");
    EXPECT_FALSE(RESTService::Execute(response, "127.0.0.1", OdIndex(0x1000, 0), kQuick, nullptr));
    EXPECT_EQ(response.getErrorCode(), CrvErrorCode::CommunicationError);
    EXPECT_EQ(response.getText().rfind("connectServer", 0), 0u) << response.getText();
}

TEST_F(RestServiceTest, FileUploadSendsEveryPortionOnItsOwnConnection) {
    HttpPeer peer("127.0.0.1", [](std::string const&) { return httpAnswer("HTTP/1.0 200 OK", ""); });
    ASSERT_TRUE(peer.ok());
    std::vector<uint8_t> data(1100, 0x5A);
    Progress progress;
    RESTResponse response(CrvErrorCode::CommunicationError, "");
    EXPECT_TRUE(RESTService::Execute(response, "127.0.0.1", "vmmcode.usr", data, &progress, kPatient)) << response.getText();
    EXPECT_EQ(peer.connections(), 3);
    EXPECT_EQ(progress.values, (std::vector<int32_t>{46, 93, 100}));
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[2].find("offset:00000400,length:004C,data:;base64,"), std::string::npos);
}

TEST_F(RestServiceTest, FailingPortionEndsTheUpload) {
    int calls = 0;
    HttpPeer peer("127.0.0.1", [&calls](std::string const& request) {
        if (request.empty()) return PeerAnswer{};
        return ++calls == 2 ? httpAnswer("HTTP/1.0 400 Bad", "Error writing entry") : httpAnswer("HTTP/1.0 200 OK", "");
    });
    ASSERT_TRUE(peer.ok());
    std::vector<uint8_t> data(2000, 1);
    Progress progress;
    RESTResponse response(CrvErrorCode::CommunicationError, "");
    EXPECT_FALSE(RESTService::Execute(response, "127.0.0.1", "updates/firmware.fw", data, &progress, kPatient));
    EXPECT_EQ(response.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(progress.values, (std::vector<int32_t>{25}));
    EXPECT_EQ(peer.requests().size(), 2u);
}

}  // namespace
}  // namespace crv
