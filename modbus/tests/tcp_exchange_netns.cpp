// The Modbus TCP adapter's exchange against a scripted peer on port 502 of the loopback address of a
// private network namespace (root): answers in pieces, answers that never complete, no answer at all,
// a peer that closes or resets the connection, and bytes left over from an earlier answer. Waits run on
// a framework clock that stands still, so a read ends only after the whole count of polls of its time-out,
// however slow the machine (a peer's pause of a few milliseconds between pieces never meets it); the read
// that waits out its whole time-out runs on a clock that steps at every reading, so its length is exact;
// an answer meant to come too late is sent once its read has given up; pieces meant for one read each
// leave one at a time, each once the adapter has read the one before.
// Then the adapter's bus over veth and tun links of the namespace, through the host's network-adapter
// service: which adapters are offered, opening twice, an adapter that is gone, and a connect to an
// address where nothing answers.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/process_end_guard.hpp"
#include "core/platform/host_services.hpp"
#include "core/platform/tests/private_network.hpp"
#include "e2e/object_responder.hpp"
#include "modbus/src/message_builder.hpp"
#include "modbus/src/modbus_tcp_adapter.hpp"
#include "modbus/tests/test_clock.hpp"
#include "plugin-framework/framework_clock.hpp"
#include "tests/support/log_capture.hpp"

namespace crv::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t LOOPBACK = 0x7F000001;

// What the peer does with one request: send these pieces (each after its pause), then keep the
// connection, close it, or reset it.
struct Reply {
    struct Piece {
        int pauseMs;
        Bytes bytes;
    };
    enum End { Keep, Close, Reset };
    std::vector<Piece> pieces;
    End end = Keep;
};

// The MBAP frame of the answer the object table gives to a request frame.
Bytes answerFrame(ObjectTable& table, const Bytes& request) {
    const Bytes pdu = table.answer(request.data() + 7, request.size() - 7);
    Bytes frame = {0, 0, 0, 0, static_cast<uint8_t>((pdu.size() + 1) >> 8), static_cast<uint8_t>((pdu.size() + 1) & 0xFF), 0};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
}

// Slices of a frame at the given offsets.
std::vector<Reply::Piece> split(const Bytes& frame, std::vector<size_t> const& cuts, int pauseMs) {
    std::vector<Reply::Piece> pieces;
    size_t from = 0;
    for (size_t cut : cuts) {
        pieces.push_back({pauseMs, Bytes(frame.begin() + from, frame.begin() + cut)});
        from = cut;
    }
    pieces.push_back({pauseMs, Bytes(frame.begin() + from, frame.end())});
    return pieces;
}

class ScriptedPeer {
public:
    using Script = std::function<Reply(size_t number, const Bytes& request)>;

    explicit ScriptedPeer(Script script, uint32_t addressHostOrder = LOOPBACK) : script(std::move(script)) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(502);
        address.sin_addr.s_addr = htonl(addressHostOrder);
        ready = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(listener, 4) == 0;
        if (ready) worker = std::thread([this] { run(); });
    }
    ~ScriptedPeer() {
        stopping = true;
        if (worker.joinable()) worker.join();
        ::close(listener);
    }

    bool ready = false;
    std::atomic<int> connections{0};
    std::atomic<int> repliesSent{0};  // replies whose every byte the adapter's end has taken in (or that met a closed end)
    std::atomic<int> connectionsEnded{0};  // connections the peer has closed or reset
    // Each piece of a reply leaves only once the adapter has read every byte before it, so that every read
    // of the adapter takes exactly one piece, however late the adapter runs.
    std::atomic<bool> oneByOne{false};
    std::vector<Bytes> requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

private:
    void run() {
        for (int round = 0; round < 2000 && !stopping; ++round) {  // bounded: 100 s at most
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections;
            serve(fd);
        }
    }
    // One connection, request by request, until the script ends it, the adapter leaves, or the test ends.
    void serve(int fd) {
        timeval wake{0, 50000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
        int one = 1;  // every piece leaves when it is sent
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (int idle = 0; idle < 2000 && !stopping;) {
            Bytes request(7);
            const ssize_t got = ::recv(fd, request.data(), 7, MSG_WAITALL);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                ++idle;
                continue;
            }
            if (got != 7) break;
            request.resize(6 + ((request[4] << 8) | request[5]));
            if (!readExactly(fd, request.data() + 7, request.size() - 7, 1000)) break;
            size_t number = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                received.push_back(request);
                number = received.size() - 1;
            }
            const Reply reply = script(number, request);
            for (size_t k = 0; k < reply.pieces.size(); ++k) {
                const Reply::Piece& piece = reply.pieces[k];
                if (k > 0 && oneByOne) awaitTakenIn(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(piece.pauseMs));
                if (::send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0) break;
            }
            awaitAcknowledged(fd);
            ++repliesSent;
            if (reply.end == Reply::Reset) {
                linger hard{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            if (reply.end != Reply::Keep) break;
        }
        ::close(fd);
        ++connectionsEnded;
    }

    // Until the other end has acknowledged every byte sent, so that they wait in its socket; or until the
    // connection is gone (bounded: 20 s).
    static void awaitAcknowledged(int fd) {
        for (int i = 0; i < 2000; ++i) {
            tcp_info info{};
            socklen_t size = sizeof info;
            int queued = 0;
            if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_state == TCP_CLOSE) return;
            if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // The adapter's end of the connection: the socket of this process whose own address is fd's peer.
    static int otherEnd(int fd) {
        sockaddr_in far{};
        socklen_t size = sizeof far;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&far), &size) != 0) return -1;
        DIR* dir = ::opendir("/proc/self/fd");
        if (dir == nullptr) return -1;
        int found = -1;
        while (dirent* entry = ::readdir(dir)) {
            const int candidate = std::atoi(entry->d_name);
            if (entry->d_name[0] == '.' || candidate == fd || candidate == ::dirfd(dir)) continue;
            sockaddr_in own{};
            socklen_t ownSize = sizeof own;
            if (::getsockname(candidate, reinterpret_cast<sockaddr*>(&own), &ownSize) == 0 && ownSize == sizeof own &&
                own.sin_family == AF_INET && own.sin_port == far.sin_port && own.sin_addr.s_addr == far.sin_addr.s_addr) {
                found = candidate;
                break;
            }
        }
        ::closedir(dir);
        return found;
    }
    // Until what was sent on fd waits in the adapter's socket and the adapter has read it all (bounded: 20 s).
    static void awaitTakenIn(int fd) {
        awaitAcknowledged(fd);
        const int adapterEnd = otherEnd(fd);
        for (int i = 0; adapterEnd >= 0 && i < 20000; ++i) {
            int unread = 0;
            if (::ioctl(adapterEnd, FIONREAD, &unread) != 0 || unread == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    Script script;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::thread worker;
    std::mutex mutex;
    std::vector<Bytes> received;
};

class ModbusTcpExchange : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(network.entered()) << network.reason();
        ASSERT_TRUE(network.ip("link set dev lo up"));
        table.addDriveIdentity();
        table.set(0x2000, 1, Bytes(40, 0x5A));  // an answer long enough to come in many pieces
        setFrameworkClock(&clock);
    }
    void TearDown() override { setFrameworkClock(nullptr); }

    // A read of an object through the adapter.
    ResultMessage read(ModbusTcpAdapter& adapter, uint16_t index, uint8_t sub) {
        return adapter.sendMessage(drive, MessageBuilder::createReadMessage(OdIndex(index, sub)));
    }
    // The PDU the table answers for a read of that object.
    Bytes expected(uint16_t index, uint8_t sub) {
        const Message request = MessageBuilder::createReadMessage(OdIndex(index, sub));
        return table.answer(request.getData().data(), request.size());
    }

    PrivateNetwork network;
    ObjectTable table;
    StillClock clock;
    const BusHardwareId bus{"Network Adapter", "MODBUS TCP", "lo", "", "loopback"};
    const DeviceId drive{bus, LOOPBACK, ""};
};

TEST_F(ModbusTcpExchange, AnswersInPiecesAreCollectedAndEveryRequestIsOneMbapFrame) {
    struct Case {
        const char* what;
        std::vector<size_t> cuts;  // offsets where the answer frame is split
    };
    const std::vector<Case> cases = {
        {"in one piece", {}},
        {"4 bytes, then 5, then the rest", {4, 9}},
        {"the header alone, then the rest", {7}},
        {"byte by byte up to the first nine", {1, 2, 3, 9}},
    };
    size_t current = 0;
    ScriptedPeer peer([&](size_t, const Bytes& request) {
        Reply reply;
        reply.pieces = split(answerFrame(table, request), cases[current].cuts, 5);
        return reply;
    });
    ASSERT_TRUE(peer.ready);
    peer.oneByOne = true;
    ModbusTcpAdapter adapter(bus);
    ASSERT_FALSE(adapter.connectDevice(drive).hasError());
    for (current = 0; current < cases.size(); ++current) {
        ResultMessage answer = read(adapter, 0x2000, 1);
        ASSERT_FALSE(answer.hasError()) << cases[current].what << ": " << answer.getError();
        EXPECT_EQ(answer.getResult().getData(), expected(0x2000, 1)) << cases[current].what;
    }
    EXPECT_EQ(peer.connections.load(), 1);
    const Message request = MessageBuilder::createReadMessage(OdIndex(0x2000, 1));
    Bytes frame = {0x00, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(request.size() + 1), 0x00};
    frame.insert(frame.end(), request.getData().begin(), request.getData().end());
    for (const Bytes& sent : peer.requests()) EXPECT_EQ(sent, frame);
}

// A connection that failed or timed out is closed; the next request connects anew and is answered.
TEST_F(ModbusTcpExchange, FailedReadsEndClearlyAndTheNextRequestConnectsAnew) {
    struct Case {
        const char* what;
        std::function<Reply(const Bytes& frame)> reply;
        CrvErrorCode code;
        std::string text;  // in the result's text
        bool waitsTheTimeout;  // read on a clock that steps 50 ms at every reading
    };
    const std::vector<Case> cases = {
        {"no answer", [](const Bytes&) { return Reply{}; }, CrvErrorCode::CommunicationError, "End of file", true},
        {"closed mid-answer",
         [](const Bytes& frame) { return Reply{{{0, Bytes(frame.begin(), frame.begin() + 5)}}, Reply::Close}; },
         CrvErrorCode::CommunicationError, "End of file", false},
        {"reset", [](const Bytes&) { return Reply{{}, Reply::Reset}; }, CrvErrorCode::CommunicationError,
         "Connection reset by peer", false},
        // Six pieces, each within the time-out: five reads do not complete the frame.
        {"trickling in six pieces",
         [](const Bytes& frame) { return Reply{split(frame, {9, 10, 11, 12, 13}, 5), Reply::Keep}; },
         CrvErrorCode::TimeoutError, "Timeout waiting for message", false},
    };
    size_t current = 0;
    bool failing = true;
    ScriptedPeer peer([&](size_t, const Bytes& request) {
        const Bytes frame = answerFrame(table, request);
        if (!failing) return Reply{{{0, frame}}, Reply::Keep};
        return cases[current].reply(frame);
    });
    ASSERT_TRUE(peer.ready);
    peer.oneByOne = true;  // the six pieces take six reads
    ModbusTcpAdapter adapter(bus);
    ASSERT_FALSE(adapter.connectDevice(drive).hasError());
    failing = false;
    ASSERT_FALSE(read(adapter, 0x1018, 1).hasError());  // the peer has taken the connection now
    for (current = 0; current < cases.size(); ++current) {
        const Case& c = cases[current];
        failing = true;
        const int connectionsBefore = peer.connections.load();
        SteppingClock stepping(50'000);
        if (c.waitsTheTimeout) setFrameworkClock(&stepping);
        ResultMessage failed = read(adapter, 0x2000, 1);
        setFrameworkClock(&clock);
        EXPECT_EQ(failed.getErrorCode(), c.code) << c.what << ": " << failed.getError();
        EXPECT_NE(failed.getError().find(c.text), std::string::npos) << c.what << ": " << failed.getError();
        if (c.code == CrvErrorCode::CommunicationError) {
            EXPECT_EQ(failed.getError().rfind("Unable to receive data from DeviceId: " + drive.toString() + " error is: ", 0), 0u)
                << c.what << ": " << failed.getError();
        }
        if (c.waitsTheTimeout) {
            // 200 ms and a quarter more, kept by the framework clock alone: one reading where the wait
            // starts and one per 50 ms until 250 ms have passed, six readings and no more, however long
            // the real polls between them took.
            EXPECT_EQ(stepping.readings(), 6u) << c.what;
        }
        failing = false;
        ResultMessage next = read(adapter, 0x1018, 1);
        ASSERT_FALSE(next.hasError()) << c.what << ": " << next.getError();
        EXPECT_EQ(next.getResult().getData(), expected(0x1018, 1)) << c.what;
        EXPECT_EQ(peer.connections.load(), connectionsBefore + 1) << c.what;
    }
}

// A drive that ended its connection after an answer (it restarted: closed or reset) gets the next request on
// a new connection, which answers it; nothing goes into the connection that it no longer holds.
TEST_F(ModbusTcpExchange, ARequestAfterTheDriveEndedItsConnectionGoesOutOnANewOne) {
    for (Reply::End end : {Reply::Close, Reply::Reset}) {
        ScriptedPeer peer([&](size_t number, const Bytes& request) {
            return Reply{{{0, answerFrame(table, request)}}, number == 0 ? end : Reply::Keep};
        });
        ASSERT_TRUE(peer.ready);
        ModbusTcpAdapter adapter(bus);
        ASSERT_FALSE(adapter.connectDevice(drive).hasError());
        ASSERT_FALSE(read(adapter, 0x1018, 1).hasError()) << end;
        for (int i = 0; i < 2000 && peer.connectionsEnded.load() < 1; ++i) {  // bounded: 20 s
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(peer.connectionsEnded.load(), 1) << end;
        ResultMessage next = read(adapter, 0x1018, 2);
        ASSERT_FALSE(next.hasError()) << end << ": " << next.getError();
        EXPECT_EQ(next.getResult().getData(), expected(0x1018, 2)) << end;
        EXPECT_EQ(peer.connections.load(), 2) << end;
        EXPECT_EQ(peer.requests().size(), 2u) << end;
    }
}

// An answer that arrives twice, glued to the first copy or a moment after it, never joins the next
// request's answer: the second copy is dropped.
TEST_F(ModbusTcpExchange, BytesLeftOverFromAnEarlierAnswerNeverJoinTheNextOne) {
    for (int pauseMs : {0, 5}) {
        ScriptedPeer peer([&](size_t number, const Bytes& request) {
            const Bytes frame = answerFrame(table, request);
            Reply reply{{{0, frame}}, Reply::Keep};
            if (number == 0) reply.pieces.push_back({pauseMs, frame});
            return reply;
        });
        ASSERT_TRUE(peer.ready);
        ModbusTcpAdapter adapter(bus);
        ASSERT_FALSE(adapter.connectDevice(drive).hasError());
        ResultMessage first = read(adapter, 0x1018, 2);
        ASSERT_FALSE(first.hasError()) << pauseMs << ": " << first.getError();
        EXPECT_EQ(first.getResult().getData(), expected(0x1018, 2)) << pauseMs;
        // The copy waits in the adapter's socket now (bounded: 20 s).
        for (int i = 0; i < 2000 && peer.repliesSent.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(peer.repliesSent.load(), 1) << pauseMs;
        ResultMessage second = read(adapter, 0x1018, 3);
        ASSERT_FALSE(second.hasError()) << pauseMs << ": " << second.getError();
        EXPECT_EQ(second.getResult().getData(), expected(0x1018, 3)) << pauseMs;
        EXPECT_EQ(peer.connections.load(), 1) << pauseMs;
    }
}

// An answer whose MBAP header announces another length than its PDU has is refused as a protocol error,
// also when the header leaves no room for a PDU at all: bytes behind the announced frame are never taken
// for one. The connection stays, and the next request is answered.
TEST_F(ModbusTcpExchange, AnAnswerWhoseHeaderDisagreesWithItsPduIsRefused) {
    struct Case {
        const char* what;
        Bytes frame;  // an exception answer (two PDU bytes) under a header of that length field
        std::string text;
    };
    const std::vector<Case> cases = {
        {"length 1: the unit identifier alone", {0, 0, 0, 0, 0, 1, 0, 0x83, 0x02},
         "Unexpected message: no known Modbus answer"},
        {"length 0", {0, 0, 0, 0, 0, 0, 0, 0x83, 0x02}, "Unexpected message: no known Modbus answer"},
        {"length 4: a byte more than the PDU", {0, 0, 0, 0, 0, 4, 0, 0x83, 0x02, 0x00}, "Unexpected message length 2."},
    };
    for (const Case& c : cases) {
        ScriptedPeer peer([&](size_t number, const Bytes& request) {
            return Reply{{{0, number == 0 ? c.frame : answerFrame(table, request)}}, Reply::Keep};
        });
        ASSERT_TRUE(peer.ready);
        ModbusTcpAdapter adapter(bus);
        ASSERT_FALSE(adapter.connectDevice(drive).hasError());
        ResultMessage refused = read(adapter, 0x1018, 1);
        EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::ProtocolError) << c.what << ": " << refused.getError();
        EXPECT_EQ(refused.getError(), c.text) << c.what;
        ResultMessage next = read(adapter, 0x1018, 2);
        ASSERT_FALSE(next.hasError()) << c.what << ": " << next.getError();
        EXPECT_EQ(next.getResult().getData(), expected(0x1018, 2)) << c.what;
        EXPECT_EQ(peer.connections.load(), 1) << c.what;
    }
}

// An answer that comes after its read gave up never answers the next request, even one whose answer has
// the same length: the read that gave up closed the connection, and the next request goes out on a new one.
TEST_F(ModbusTcpExchange, AnAnswerAfterItsTimeOutNeverAnswersTheNextRequest) {
    std::atomic<bool> gaveUp{false};
    ScriptedPeer peer([&](size_t number, const Bytes& request) {
        // The second answer leaves once its read has given up, however long that took (bounded: 20 s).
        for (int i = 0; number == 1 && i < 2000 && !gaveUp.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Reply{{{0, answerFrame(table, request)}}, Reply::Keep};
    });
    ASSERT_TRUE(peer.ready);
    ModbusTcpAdapter adapter(bus);
    ASSERT_FALSE(adapter.connectDevice(drive).hasError());
    ASSERT_FALSE(read(adapter, 0x1018, 1).hasError());
    ResultMessage late = read(adapter, 0x1018, 2);
    gaveUp = true;
    EXPECT_EQ(late.getErrorCode(), CrvErrorCode::CommunicationError) << late.getError();
    EXPECT_NE(late.getError().find("End of file"), std::string::npos) << late.getError();
    // The late answer has left the peer before the next request goes out (bounded: 20 s).
    for (int i = 0; i < 2000 && peer.repliesSent.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(peer.repliesSent.load(), 2);
    ASSERT_EQ(expected(0x1018, 2).size(), expected(0x1018, 3).size());
    ResultMessage next = read(adapter, 0x1018, 3);
    ASSERT_FALSE(next.hasError()) << next.getError();
    EXPECT_EQ(next.getResult().getData(), expected(0x1018, 3));
    EXPECT_EQ(peer.connections.load(), 2);
}

// The end of the process, begun while a read waits for the drive's answer, ends the wait within a poll:
// the read answers the end's stop instead of waiting out its time-out, and its connection is closed, so
// that an answer that comes later never answers another request.
TEST_F(ModbusTcpExchange, TheEndOfTheProcessStopsAReadInFlight) {
    ProcessEndGuard end;
    ScriptedPeer peer([&](size_t number, const Bytes& request) {
        if (number == 1) {
            end.begin();  // and no answer: only the end can stop the read before its time-out
            return Reply{};
        }
        return Reply{{{0, answerFrame(table, request)}}, Reply::Keep};
    });
    ASSERT_TRUE(peer.ready);
    ModbusTcpAdapter adapter(bus);
    ASSERT_FALSE(adapter.connectDevice(drive).hasError());
    ASSERT_FALSE(read(adapter, 0x1018, 1).hasError());
    // A time-out of 20 s on the clock that stands still: 25 s of polls, were the end not seen.
    adapter.setAdditionalTimeout(drive, std::chrono::milliseconds(20000));
    ResultMessage stopped = read(adapter, 0x1018, 2);
    adapter.setAdditionalTimeout(drive, std::chrono::milliseconds(0));
    EXPECT_EQ(stopped.getErrorCode(), CrvErrorCode::OperationAborted) << stopped.getError();
    EXPECT_EQ(stopped.getError(), processEnd::STOPPED_TEXT);
    processEnd::resetForTest();
    ResultMessage next = read(adapter, 0x1018, 3);
    ASSERT_FALSE(next.hasError()) << next.getError();
    EXPECT_EQ(next.getResult().getData(), expected(0x1018, 3));
    EXPECT_EQ(peer.connections.load(), 2);
}

// The send is the last look at the end before a request leaves: the end, begun as the frame is logged
// (after the adapter's earlier looks), keeps the request off the connection, and the read answers the
// end's stop. The peer sees the requests before and after it only (TCP keeps their order).
TEST_F(ModbusTcpExchange, NoRequestLeavesOnceTheEndHasBegun) {
    ScriptedPeer peer([&](size_t, const Bytes& request) { return Reply{{{0, answerFrame(table, request)}}, Reply::Keep}; });
    ASSERT_TRUE(peer.ready);
    ModbusTcpAdapter adapter(bus);
    ASSERT_FALSE(adapter.connectDevice(drive).hasError());
    ASSERT_FALSE(read(adapter, 0x1018, 1).hasError());
    {
        test_support::LogCapture log(cvlog::CORVANE_MODBUS);
        ProcessEndGuard end;
        log.atLine("Sending Frame via TCP stream", [&] { end.begin(); });
        ResultMessage stopped = read(adapter, 0x1018, 2);
        log.atLine("", nullptr);
        EXPECT_EQ(stopped.getErrorCode(), CrvErrorCode::OperationAborted) << stopped.getError();
        EXPECT_EQ(stopped.getError(), processEnd::STOPPED_TEXT);
    }
    ResultMessage next = read(adapter, 0x1018, 3);
    ASSERT_FALSE(next.hasError()) << next.getError();
    EXPECT_EQ(next.getResult().getData(), expected(0x1018, 3));
    EXPECT_EQ(peer.requests().size(), 2u);
}

// A connection is made again only while the end has not begun: the end, begun as the adapter logs that it
// connects again to a drive whose connection the end closed (after the exchange's earlier looks), keeps the
// connection request off the wire, and the read answers the end's stop. The read after it, once the end is
// taken back, finds the drive without a connection and makes its second one.
TEST_F(ModbusTcpExchange, NoConnectionIsMadeOnceTheEndHasBegun) {
    ProcessEndGuard end;
    ScriptedPeer peer([&](size_t number, const Bytes& request) {
        if (number == 0) {
            end.begin();  // no answer: the end stops the read and closes its connection
            return Reply{};
        }
        return Reply{{{0, answerFrame(table, request)}}, Reply::Keep};
    });
    ASSERT_TRUE(peer.ready);
    ModbusTcpAdapter adapter(bus);
    ASSERT_FALSE(adapter.connectDevice(drive).hasError());
    ASSERT_EQ(read(adapter, 0x1018, 1).getError(), processEnd::STOPPED_TEXT);
    processEnd::resetForTest();
    {
        test_support::LogCapture log(cvlog::CORVANE_MODBUS);
        log.atLine("connecting again", [&] { end.begin(); });
        ResultMessage stopped = read(adapter, 0x1018, 2);
        log.atLine("", nullptr);
        EXPECT_TRUE(log.contains("connecting again")) << log.str();
        EXPECT_EQ(stopped.getErrorCode(), CrvErrorCode::OperationAborted) << stopped.getError();
        EXPECT_EQ(stopped.getError(), processEnd::STOPPED_TEXT);
    }
    processEnd::resetForTest();
    test_support::LogCapture log(cvlog::CORVANE_MODBUS);
    ResultMessage next = read(adapter, 0x1018, 3);
    ASSERT_FALSE(next.hasError()) << next.getError();
    EXPECT_EQ(next.getResult().getData(), expected(0x1018, 3));
    EXPECT_TRUE(log.contains("connecting again")) << "the stopped read had connected";
    EXPECT_EQ(peer.connections.load(), 2);
}

uint32_t hostOrder(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return ntohl(address.s_addr);
}

// The namespace's links: a veth pair whose first end holds 10.81.0.1/24 (the bus), a second pair that is
// down, a tun link with an address but no link-layer address, and the loopback link.
class ModbusTcpBus : public ::testing::Test {
protected:
    static void SetUpTestSuite() { platform::registerHostServices(); }
    void SetUp() override {
        ASSERT_TRUE(network.entered()) << network.reason();
        ASSERT_TRUE(network.ip("link set dev lo up"));
        ASSERT_TRUE(network.addVethPair(bus, busPeer));
        ASSERT_TRUE(network.ip("addr add 10.81.0.1/24 dev " + bus));
        ASSERT_TRUE(network.addVethPair(down, downPeer));
        ASSERT_TRUE(network.ip("addr add 10.83.0.1/24 dev " + down));
        ASSERT_TRUE(network.ip("link set dev " + down + " down"));
        // A tun link runs while its file is open.
        tunFile = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ASSERT_GE(tunFile, 0);
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::snprintf(request.ifr_name, IFNAMSIZ, "%s", tun.c_str());
        ASSERT_EQ(::ioctl(tunFile, TUNSETIFF, &request), 0);
        ASSERT_TRUE(network.ip("addr add 10.82.0.1/24 dev " + tun));
        ASSERT_TRUE(network.ip("link set dev " + tun + " up"));
        ASSERT_TRUE(network.waitUntilUp(tun));
    }
    void TearDown() override {
        setFrameworkClock(nullptr);
        if (tunFile >= 0) ::close(tunFile);
    }

    PrivateNetwork network;
    const std::string bus = PrivateNetwork::uniqueName("cvb") + "a", busPeer = PrivateNetwork::uniqueName("cvb") + "b";
    const std::string down = PrivateNetwork::uniqueName("cvb") + "c", downPeer = PrivateNetwork::uniqueName("cvb") + "d";
    const std::string tun = PrivateNetwork::uniqueName("cvb") + "t";
    int tunFile = -1;
    const BusHardwareId busId{"Network Adapter", "MODBUS TCP", bus, "", bus + " (Ethernet)"};
};

// Only an adapter that is up, has IPv4 and a six-byte link-layer address, and is not the loopback one, is
// a bus; a bus opens once, opens again after it closed, and does not open once its adapter is gone.
TEST_F(ModbusTcpBus, TheOfferedAdaptersAndOpening) {
    const std::vector<BusHardwareId> ids = ModbusTcpAdapter::getAvailableBusHardwareIds();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(ids[0].equals(busId)) << ids[0].toString();
    EXPECT_EQ(ids[0].getName(), busId.getName());
    const auto networks = ModbusTcpAdapter::getAvailableNetworks();
    ASSERT_EQ(networks.size(), 1u);
    EXPECT_EQ(networks[0].address, hostOrder("10.81.0.1"));
    EXPECT_EQ(networks[0].prefixLength, 24u);

    ModbusTcpAdapter adapter(busId);
    ASSERT_FALSE(adapter.openBus(BusHardwareOptions()).hasError());
    ResultVoid again = adapter.openBus(BusHardwareOptions());
    EXPECT_EQ(again.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(again.getError(), "This Modbus TCP is already open");
    ASSERT_FALSE(adapter.closeBus().hasError());
    ASSERT_FALSE(adapter.openBus(BusHardwareOptions()).hasError());
    ASSERT_FALSE(adapter.closeBus().hasError());

    // Adapters that are not offered cannot be opened either.
    for (const std::string& name : {down, tun, std::string("lo")}) {
        ModbusTcpAdapter other(BusHardwareId("Network Adapter", "MODBUS TCP", name, "", name));
        EXPECT_EQ(other.openBus(BusHardwareOptions()).getErrorCode(), CrvErrorCode::BusUnavailable) << name;
    }
    // The adapter removed between listing and opening: the bus stays closed.
    ASSERT_TRUE(network.ip("link del " + bus));
    ResultVoid gone = adapter.openBus(BusHardwareOptions());
    EXPECT_EQ(gone.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(gone.getError(), "Specified network is no longer avaialable");
    EXPECT_EQ(adapter.openBus(BusHardwareOptions()).getError(), "Specified network is no longer avaialable");
}

// A request after the drive reset its connection goes out on a new one; where none can be had, the request
// fails as a send does: the connection is closed, and whether the network is still there decides the answer.
TEST_F(ModbusTcpBus, AFailedSendTellsWhetherTheAdapterIsGone) {
    StillClock still;  // a read gives up only after the whole count of polls of its time-out
    setFrameworkClock(&still);
    ObjectTable table;
    table.addDriveIdentity();
    const uint32_t driveAddress = hostOrder("10.81.0.1");
    const DeviceId drive(busId, driveAddress, "");
    // Every connection is reset by the peer right after its first answer.
    ScriptedPeer peer([&](size_t, const Bytes& request) { return Reply{{{0, answerFrame(table, request)}}, Reply::Reset}; },
                      driveAddress);
    ASSERT_TRUE(peer.ready);
    const Message request = MessageBuilder::createReadMessage(OdIndex(0x1018, 1));
    for (const bool adapterGone : {false, true}) {
        ModbusTcpAdapter adapter(busId);
        ASSERT_FALSE(adapter.openBus(BusHardwareOptions()).hasError());
        ASSERT_FALSE(adapter.connectDevice(drive).hasError());
        const int ended = peer.connectionsEnded.load();
        ASSERT_FALSE(adapter.sendMessage(drive, request).hasError());
        for (int i = 0; i < 2000 && peer.connectionsEnded.load() == ended; ++i) {  // bounded: 20 s
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GT(peer.connectionsEnded.load(), ended);
        if (adapterGone) {
            ASSERT_TRUE(network.ip("link del " + bus));
        }
        const int connections = peer.connections.load();
        ResultMessage next = adapter.sendMessage(drive, request);
        if (adapterGone) {
            EXPECT_EQ(next.getErrorCode(), CrvErrorCode::BusUnavailable) << next.getError();
            EXPECT_EQ(next.getError(), "Specified network is no longer avaialable");
        } else {
            EXPECT_FALSE(next.hasError()) << next.getError();
            EXPECT_EQ(peer.connections.load(), connections + 1);
        }
    }
}

// A drive address where nothing answers (its frames leave on the veth and are never answered): the connect
// gives up after the time-out and a quarter more on the framework clock, and nothing is connected.
TEST_F(ModbusTcpBus, AConnectToASilentAddressEndsByTheFrameworkClock) {
    ASSERT_TRUE(network.ip("neigh add 10.81.0.9 lladdr 02:43:56:00:00:09 dev " + bus + " nud permanent"));
    const DeviceId silent(busId, hostOrder("10.81.0.9"), "");
    ModbusTcpAdapter adapter(busId);
    ASSERT_FALSE(adapter.openBus(BusHardwareOptions()).hasError());
    for (const int32_t extra : {0, 300}) {
        adapter.setAdditionalTimeout(silent, std::chrono::milliseconds(extra));
        const uint64_t t = 200 + static_cast<uint64_t>(extra);
        SteppingClock clock(10'000);
        setFrameworkClock(&clock);
        ResultVoid connected = adapter.connectDevice(silent);
        setFrameworkClock(nullptr);
        const uint64_t waitedMs = clock.now.load() / 1000;
        EXPECT_GE(waitedMs, t + t / 4) << t;
        EXPECT_LE(waitedMs, t + t / 4 + 50) << t;
        EXPECT_EQ(connected.getErrorCode(), CrvErrorCode::CommunicationError) << connected.getError();
        EXPECT_EQ(connected.getError().rfind("Unable to connect to DeviceId: " + silent.toString() + " error is: ", 0), 0u)
            << connected.getError();
        EXPECT_NE(connected.getError().find("Operation canceled"), std::string::npos) << connected.getError();
        EXPECT_EQ(adapter.disconnectDevice(silent).getErrorCode(), CrvErrorCode::InvalidArguments);  // not listed
    }
}

}  // namespace
}  // namespace crv::test
