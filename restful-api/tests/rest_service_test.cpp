// The HTTP client against a scripted peer on port 80 of the loopback address of a private network
// namespace: answers, refusals, silence, a peer that keeps the connection, garbled and truncated answers,
// a body that trickles or grows without end, and file uploads in portions.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.hpp"
#include "common/tests/process_end_guard.hpp"
#include "core/platform/tests/private_network.hpp"
#include "plugin-framework/framework_clock.hpp"
#include "restful-api/src/rest-library/rest_service.hpp"
#include "restful-api/tests/http_peer.hpp"
#include "tests/support/log_capture.hpp"

// The program's own socket(): a test arms it on its thread to begin the end of the process as the client
// opens its n-th TCP socket, the moment between the client's earlier looks at the end and its connect.
namespace {
std::atomic<int> socketsUntilTheEnd{0};  // 0: not armed
std::thread::id armedThread;
}  // namespace

extern "C" int socket(int domain, int type, int protocol) {
    const int fd = static_cast<int>(::syscall(SYS_socket, domain, type, protocol));
    if (domain == AF_INET && (type & SOCK_STREAM) != 0 && socketsUntilTheEnd.load() > 0 &&
        std::this_thread::get_id() == armedThread && --socketsUntilTheEnd == 0) {
        crv::processEnd::begin();
    }
    return fd;
}

namespace crv {
namespace {

using test::HttpPeer;
using test::httpAnswer;
using test::PeerAnswer;

// Time-outs that no slow machine reaches: no verdict rests on how fast the peer or the client is. The
// exchanges that are meant to run into a time-out run on a HeldClock, which the peer lets go once it has
// done its part.
constexpr uint32_t kPatientMs = 20000;
const RESTService::Options kPatient = {{"RESTful Connect Timeout", std::to_string(kPatientMs)},
                                       {"RESTful Request Timeout", std::to_string(kPatientMs)},
                                       {"RESTful Response Timeout", std::to_string(kPatientMs)}};

// The framework clock while it lives: it stands still (the client's waits are then bounded only by
// their count of slices, as long in real time as the time-out) until someone moves it on, or lets it go;
// from then on it moves a minute at every reading, so that whatever the client waits for next is given up
// at once.
class HeldClock final : public IFrameworkClock {
public:
    HeldClock() { setFrameworkClock(this); }
    ~HeldClock() override { setFrameworkClock(nullptr); }
    uint64_t getRelativeTimeAsUsec() override {
        ++readings;
        if (!released) return now.load();
        ++readingsSinceRelease;
        return now += 60'000'000;
    }
    void sleepUsec(uint64_t usec) override { std::this_thread::sleep_for(std::chrono::microseconds(usec)); }
    void advance(uint64_t usec) { now += usec; }
    void release() { released = true; }

    std::atomic<uint64_t> now{1'000'000};
    std::atomic<bool> released{false};
    std::atomic<uint64_t> readingsSinceRelease{0};
    std::atomic<uint64_t> readings{0};
};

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

// Every case runs on a held clock: the time-outs pass when the peer has done its part (a silent peer once
// it has the request, one that keeps the connection once the client holds the whole answer), so the step
// that reports them is certain; no other case can run into one. A body that comes byte by byte, each byte
// half a response time-out after the one before it, runs out of the body's whole time (ten time-outs)
// although no single byte is late.
TEST_F(RestServiceTest, PeerFaultsEndAsClearErrors) {
    HeldClock clock;
    PeerAnswer silent;
    silent.silent = true;
    silent.then = [&clock] { clock.release(); };
    PeerAnswer keepOpen = httpAnswer("HTTP/1.0 200 OK", "\"01\"");
    keepOpen.after = PeerAnswer::After::KeepOpen;
    keepOpen.then = [&clock] { clock.release(); };
    PeerAnswer closeAtOnce;
    closeAtOnce.closeAtOnce = true;
    PeerAnswer truncated;
    truncated.bytes = "HTTP/1.0 200 OK\r\nContent-Type: te";
    PeerAnswer trickle = httpAnswer("HTTP/1.0 200 OK", "\"" + std::string(200, '0') + "\"");
    trickle.after = PeerAnswer::After::Trickle;
    trickle.then = [&clock] { clock.advance(uint64_t{kPatientMs} * 1000 / 2); };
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
        clock.released = false;
        PeerAnswer answer = c.answer;
        HttpPeer peer("127.0.0.1", [&answer](std::string const&) { return answer; });
        ASSERT_TRUE(peer.ok());
        RESTResponse response(CrvErrorCode::Success, "");
        EXPECT_FALSE(RESTService::Execute(response, "127.0.0.1", OdIndex(0x1000, 0), kPatient, nullptr)) << c.name;
        EXPECT_EQ(response.getErrorCode(), c.code) << c.name << ": " << response.getText();
        EXPECT_EQ(response.getText().rfind(c.textStart, 0), 0u) << c.name << ": " << response.getText();
    }
}

TEST_F(RestServiceTest, TheResponseTimeOutRunsOnTheFrameworkClock) {
    // Ten minutes for each step, on a clock that the silent peer lets go once it has the request: from
    // then on the clock leaps a minute per reading, and the answer is given up after a few of them, long
    // before ten minutes of real time.
    HeldClock clock;
    PeerAnswer silent;
    silent.silent = true;
    silent.then = [&clock] { clock.release(); };
    HttpPeer peer("127.0.0.1", [&silent](std::string const&) { return silent; });
    ASSERT_TRUE(peer.ok());
    const RESTService::Options patient = {{"RESTful Connect Timeout", "600000"},
                                          {"RESTful Request Timeout", "600000"},
                                          {"RESTful Response Timeout", "600000"}};
    RESTResponse response(CrvErrorCode::Success, "");
    EXPECT_FALSE(RESTService::Execute(response, "127.0.0.1", OdIndex(0x1000, 0), patient, nullptr));
    EXPECT_EQ(response.getErrorCode(), CrvErrorCode::TimeoutError) << response.getText();
    EXPECT_EQ(response.getText().rfind("readResponse(1)", 0), 0u) << response.getText();
    EXPECT_GT(clock.readingsSinceRelease.load(), 0u);
    EXPECT_LT(clock.readingsSinceRelease.load(), 100u);
}

TEST_F(RestServiceTest, TheEndOfTheProcessStopsAnExchangeInFlight) {
    // The silent peer begins the end once it has the request: the client gives the answer up at its next
    // look and says the end stopped it. The clock stands still, so the wait for the answer runs in slices
    // until its count (a time-out of 20 s, a thousand slices) is spent unless the end stops it; each slice
    // reads the clock once, so the readings after the end began count the slices that ran on.
    HeldClock clock;
    test::ProcessEndGuard end;
    std::atomic<uint64_t> readingsAtTheEnd{0};
    PeerAnswer silent;
    silent.silent = true;
    silent.then = [&end, &clock, &readingsAtTheEnd] {
        readingsAtTheEnd = clock.readings.load();
        end.begin();
    };
    HttpPeer peer("127.0.0.1", [&silent](std::string const&) { return silent; });
    ASSERT_TRUE(peer.ok());
    RESTResponse response(CrvErrorCode::Success, "");
    EXPECT_FALSE(RESTService::Execute(response, "127.0.0.1", OdIndex(0x1000, 0), kPatient, nullptr));
    EXPECT_EQ(response.getErrorCode(), CrvErrorCode::OperationAborted) << response.getText();
    EXPECT_EQ(response.getText(), processEnd::STOPPED_TEXT);
    EXPECT_GT(readingsAtTheEnd.load(), 0u) << "the peer never had the request";
    EXPECT_LT(clock.readings.load() - readingsAtTheEnd.load(), 10u) << "the wait ran on after the end began";
}

// The requests of every kind, each on a fresh service as the plug-in makes them: an object read, an object
// write, and a file of three portions.
struct EndCase {
    const char* name;
    const char* answerBody;
    std::function<bool(RESTResponse&)> call;
};

std::vector<EndCase> endCases() {
    return {
        {"read", "\"01\"",
         [](RESTResponse& r) { return RESTService::Execute(r, "127.0.0.1", OdIndex(0x2500, 1), kPatient, nullptr); }},
        {"write", "\r\n",
         [](RESTResponse& r) { return RESTService::Execute(r, "127.0.0.1", OdIndex(0x2500, 1), kPatient, "01"); }},
        {"file in portions", "",
         [](RESTResponse& r) {
             return RESTService::Execute(r, "127.0.0.1", "vmmcode.usr", std::vector<uint8_t>(1100, 0x5A), nullptr,
                                         kPatient);
         }},
    };
}

// Once the end of the process has begun nothing goes out, not even a connection: the port is a listening
// socket that nobody serves, whose queue would hold the connection had the client made one.
TEST_F(RestServiceTest, NothingGoesOutOnceTheEndHasBegun) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(80);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    test::ProcessEndGuard end;
    end.begin();
    for (EndCase const& c : endCases()) {
        RESTResponse response(CrvErrorCode::Success, "");
        EXPECT_FALSE(c.call(response)) << c.name;
        EXPECT_EQ(response.getErrorCode(), CrvErrorCode::OperationAborted) << c.name << ": " << response.getText();
        EXPECT_EQ(response.getText(), processEnd::STOPPED_TEXT) << c.name;
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_LT(connection, 0) << c.name << ": the client connected";
        if (connection >= 0) ::close(connection);
    }
    ::close(listener);
}

// An answer that came after the end began is not taken, however quickly it came: the client holds the
// whole answer and waits for the end of the stream when the end begins, and the stream ends at once. Of a
// file in portions, nothing follows the portion that the end met.
TEST_F(RestServiceTest, AnAnswerThatCameAfterTheEndBeganIsNotTaken) {
    for (EndCase const& c : endCases()) {
        test::ProcessEndGuard end;
        PeerAnswer answer = httpAnswer("HTTP/1.0 200 OK", c.answerBody);
        answer.after = PeerAnswer::After::CloseWhenHeld;
        answer.then = [&end] { end.begin(); };
        HttpPeer peer("127.0.0.1", [&answer](std::string const&) { return answer; });
        ASSERT_TRUE(peer.ok());
        RESTResponse response(CrvErrorCode::Success, "");
        EXPECT_FALSE(c.call(response)) << c.name;
        EXPECT_EQ(response.getErrorCode(), CrvErrorCode::OperationAborted) << c.name << ": " << response.getText();
        EXPECT_EQ(response.getText(), processEnd::STOPPED_TEXT) << c.name;
        EXPECT_EQ(peer.requests().size(), 1u) << c.name;
    }
}

// The connect and the write each look at the end as the last thing before their bytes leave: the end, begun
// after the client's earlier looks (as it opens the socket of a connection, or as it logs the request it is
// about to write), keeps the connection request, or the request, off the wire, and the exchange answers the
// end's stop. For a file, at its second portion; the first went out before the end. A read made once the end
// is taken back shows, as the peer's last request, that the peer has seen everything that came before it.
TEST_F(RestServiceTest, TheConnectAndTheWriteLookAtTheEndLastBeforeTheBytesLeave) {
    enum class At { Socket, RequestLogged };
    struct Case {
        const char* name;
        std::function<bool(RESTResponse&)> call;
        At at;
        int nth;                          // of the call's sockets or logged requests
        std::vector<std::string> seen;  // by the peer, the read afterwards included
    };
    const auto read = [](RESTResponse& r) {
        return RESTService::Execute(r, "127.0.0.1", OdIndex(0x2500, 1), kPatient, nullptr);
    };
    const auto file = [](RESTResponse& r) {
        return RESTService::Execute(r, "127.0.0.1", "vmmcode.usr", std::vector<uint8_t>(1100, 0x5A), nullptr, kPatient);
    };
    // What the peer got on each connection: the request's first line (and a portion's offset), "nothing" for
    // a connection without a request.
    const auto kind = [](std::string const& request) -> std::string {
        if (request.empty()) return "nothing";
        const size_t offset = request.find("offset:");
        return request.substr(0, request.find("\r\n")) + (offset == std::string::npos ? "" : " " + request.substr(offset, 15));
    };
    const std::string theRead = "GET /od/2500/01 HTTP/1.0";
    const std::string firstPortion = "POST /fs/vmmcode.usr HTTP/1.0 offset:00000000";
    const Case cases[] = {
        {"read, as its connection is opened", read, At::Socket, 1, {theRead}},
        {"read, as its request is logged", read, At::RequestLogged, 1, {"nothing", theRead}},
        {"file, as the second portion's connection is opened", file, At::Socket, 2, {firstPortion, theRead}},
        {"file, as the second portion is logged", file, At::RequestLogged, 2, {firstPortion, "nothing", theRead}},
    };
    for (const Case& c : cases) {
        HttpPeer peer("127.0.0.1", [](std::string const& request) {
            return httpAnswer("HTTP/1.0 200 OK", request.rfind("POST /fs/", 0) == 0 ? "" : "\"01\"");
        });
        ASSERT_TRUE(peer.ok());
        {
            test::ProcessEndGuard end;
            test_support::LogCapture log(cvlog::CORVANE_REST);
            int logged = 0;
            if (c.at == At::Socket) {
                armedThread = std::this_thread::get_id();
                socketsUntilTheEnd = c.nth;
            } else {
                log.atLine("RESTService::Transact: sending", [&] {
                    if (++logged == c.nth) end.begin();
                });
            }
            RESTResponse response(CrvErrorCode::Success, "");
            EXPECT_FALSE(c.call(response)) << c.name;
            socketsUntilTheEnd = 0;
            log.atLine("", nullptr);
            EXPECT_EQ(response.getErrorCode(), CrvErrorCode::OperationAborted) << c.name << ": " << response.getText();
            EXPECT_EQ(response.getText(), processEnd::STOPPED_TEXT) << c.name;
        }
        RESTResponse after(CrvErrorCode::Success, "");
        ASSERT_TRUE(read(after)) << c.name << ": " << after.getText();
        std::vector<std::string> seen;
        for (std::string const& request : peer.requests()) seen.push_back(kind(request));
        EXPECT_EQ(seen, c.seen) << c.name;
    }
}

TEST_F(RestServiceTest, NoPeerIsACommunicationError) {
    RESTResponse response(CrvErrorCode::Success, "");
    EXPECT_FALSE(RESTService::Execute(response, "127.0.0.1", OdIndex(0x1000, 0), kPatient, nullptr));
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
