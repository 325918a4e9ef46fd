// A plug-in for the tests of the host services, built on its own from the client side (common/) like
// every real plug-in: it reaches the host only through the class factory published in the environment,
// creates every service by interface identifier and binds the host C functions by name.
//
// The test host calls hostcomTestRun(scenario, argument, message, size); the answer is S_OK or the first
// failing status, with a message that names the failed step.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "common/comptr.hpp"
#include "common/cvcom.hpp"
#include "common/ethernet_api_cli.hpp"
#include "common/network_adapters.hpp"
#include "common/socket_interface.hpp"
#include "common/socket_object.hpp"
#include "common/usec_timers_api_cli.hpp"

namespace {

using crv::ComPtr;

// Runs one named scenario against the host's services and reports the first step that went wrong.
// hostcomTestRun picks the scenario function by name; the check macros throw a Failure with a
// status and the source text of the step, which hostcomTestRun turns into its return value and
// message. The timer and Ethernet scenarios take a reference to bind the host functions, use them,
// drop it and then expect CV_E_NOT_DEFINED. References must therefore balance, or a later scenario
// in the same process finds the functions still bound.
struct Failure {
    int32_t status;
    std::string step;
};

// Evaluates the expression once and keeps a negative status as it is. An unexpected status that is
// not negative becomes E_FAIL, because a failed step must not return a success code: S_OK where
// CV_E_NOT_DEFINED was expected is reported as E_FAIL. The do-while makes the macro a single
// statement, so it can be the body of an unbraced loop.
#define CHECK_STATUS(expression, expected)                                                    \
    do {                                                                                      \
        const int32_t status_ = (expression);                                                 \
        if (status_ != (expected)) throw Failure{status_ < 0 ? status_ : E_FAIL, #expression}; \
    } while (0)
#define CHECK(condition)                                         \
    do {                                                         \
        if (!(condition)) throw Failure{E_FAIL, #condition};     \
    } while (0)

void factory() {
    const IID* services[] = {&IID_IPosixMicrosecondTimers, &IID_INetworkAdapters, &IID_ISocket, &IID_IEthernetSocket};
    for (const IID* iid : services) {
        IUnknown* object = nullptr;
        CHECK_STATUS(CvCreateInstance(object, *iid, nullptr), S_OK);
        CHECK(object != nullptr);
        void* same = nullptr;
        CHECK_STATUS(object->QueryInterface(IID_IUnknown, &same), S_OK);
        // COM identity: a query for IID_IUnknown has to give back the very pointer that stands for
        // the object.
        CHECK(same == object);
        // Creation gave one reference and QueryInterface a second, so the two releases must count
        // down to 1 and then 0; other numbers mean a leaked or missing reference.
        CHECK(object->Release() == 1);
        CHECK(object->Release() == 0);
    }
    // An identifier the host does not serve, with the plug-in's own logger watching.
    std::ostringstream log;
    auto logger = std::make_shared<spdlog::logger>("hostcom_test_plugin",
                                                   std::make_shared<spdlog::sinks::ostream_sink_st>(log));
    logger->set_pattern("[%l] %v");
    logger->set_level(spdlog::level::trace);
    // Starts as a non-null value, so that the null check below proves that the failed call cleared
    // the pointer.
    IUnknown* object = reinterpret_cast<IUnknown*>(1);
    CHECK_STATUS(CvCreateInstance(object, IID_IEnumNetworkAdapters, logger), E_NOINTERFACE);
    CHECK(object == nullptr);
    const std::string expected = "[warning] CvCreateInstance(" + crv::castIIDToString(IID_IEnumNetworkAdapters) +
                                 "): E_NOINTERFACE";
    CHECK(log.str().find(expected) != std::string::npos);
}

void timers() {
    CHECK_STATUS(referenceUsecTimers(), S_OK);
    // A second reference, so that the first release further down can be shown to leave the
    // functions bound.
    CHECK_STATUS(referenceUsecTimers(), S_OK);
    USEC_TIME_POINT start{}, deadline{}, end{}, elapsed{};
    CHECK_STATUS(getRelativeTimePoint(&start), S_OK);
    CHECK_STATUS(startUsecTimer(&deadline, 2000), S_OK);
    int rounds = 0;
    // S_FALSE means not yet expired. The deadline is 2000 microseconds away and a round sleeps
    // 100, so about 20 rounds are enough; the bound of 10000 stops a timer that does not expire,
    // which the next check then reports.
    for (; rounds < 10000 && isUsecTimerExpired(&deadline) == S_FALSE; ++rounds) CHECK_STATUS(sleepUsec(100), S_OK);
    CHECK_STATUS(isUsecTimerExpired(&deadline), S_OK);
    CHECK_STATUS(waitUsec(50), S_OK);
    CHECK_STATUS(posixUSleep(10), S_OK);
    CHECK_STATUS(posixNanoSleep(1000), S_OK);
    CHECK_STATUS(getRelativeTimePoint(&end), S_OK);
    const uint64_t micros = evalElapsedTimeUsec(&start, &end, &elapsed);
    // The start was read before the 2000 microsecond timer was set and the end after it had
    // expired, so a smaller result would mean that timer and time points disagree.
    CHECK(micros >= 2000);
    // The elapsed time comes back twice, as the return value and as a time point, and both must
    // convert to the same number.
    CHECK(micros == castTimePointToUsec(&elapsed));
    CHECK(getRelativeTimeAsUsec() >= castTimePointToUsec(&end));

    CHECK_STATUS(dereferenceUsecTimers(), S_OK);
    CHECK_STATUS(getRelativeTimePoint(&end), S_OK);  // one reference left
    CHECK_STATUS(dereferenceUsecTimers(), S_OK);
    // The second release dropped the last reference: the functions now answer with a status, and
    // one release too many is refused in the same way.
    CHECK_STATUS(getRelativeTimePoint(&end), CV_E_NOT_DEFINED);
    CHECK_STATUS(dereferenceUsecTimers(), CV_E_NOT_DEFINED);
}

// Threads that take and drop timer references while using the functions: the binding is made and cleared
// many times, never under a thread that holds a reference.
void concurrentTimers() {
    // An exception that leaves a thread ends the process, so the threads count their failures here
    // instead of using the check macros.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&failures] {
            // Six threads with 300 rounds make 1800 pairs of taking and dropping a reference. The
            // count often falls to zero in between only if the threads happen to line up that way,
            // so one pass does not cover each interleaving.
            for (int i = 0; i < 300; ++i) {
                if (referenceUsecTimers() != S_OK) {
                    // Without a reference of its own this round must not reach the release below,
                    // which would take away one held by another thread.
                    ++failures;
                    continue;
                }
                USEC_TIME_POINT point{};
                if (getRelativeTimePoint(&point) != S_OK || getRelativeTimeAsUsec() == 0) ++failures;
                if (dereferenceUsecTimers() != S_OK) ++failures;
            }
        });
    }
    // The threads hold a reference to the local counter, so they must end before it is read and
    // before the function returns.
    for (auto& thread : threads) thread.join();
    CHECK(failures == 0);
    // All pairs were balanced, so no reference may be left for this extra release.
    CHECK_STATUS(dereferenceUsecTimers(), CV_E_NOT_DEFINED);
}

void adapters(const std::string& name) {
    IUnknown* object = nullptr;
    CHECK_STATUS(CvCreateInstance(object, IID_INetworkAdapters, nullptr), S_OK);
    ComPtr<INetworkAdapters> service(static_cast<INetworkAdapters*>(object));
    // The record goes in as the question, with name and flags set, and comes back as the answer.
    NETWORK_ADAPTER_INFO record{};
    record.name = name.c_str();
    record.flags = NETWORK_ADAPTER_UP;
    CHECK_STATUS(service->GetAdapterInfo(&record), S_OK);
    CHECK(name == record.name);
    CHECK(record.physicalAddressLength == 6);
    IEnumNetworkAdapters* raw = nullptr;
    CHECK_STATUS(service->Enumerate(&raw, NETWORK_ADAPTER_UP), S_OK);
    ComPtr<IEnumNetworkAdapters> enumerator(raw);
    bool listed = false;
    // Asks for one record at a time and keeps a match found earlier. The bound of 256 is there
    // against an enumerator that does not end.
    for (int i = 0; i < 256 && enumerator->Next(1, &record, nullptr) == S_OK; ++i) listed |= name == record.name;
    CHECK(listed);
}

void socket() {
    IUnknown* object = nullptr;
    CHECK_STATUS(CvCreateInstance(object, IID_ISocket, nullptr), S_OK);
    ComPtr<ISocket> udp(static_cast<ISocket*>(object));
    CHECK_STATUS(udp->Create(AF_INET, SOCK_DGRAM, 0), S_OK);
    // The port stays 0, so the system chooses a free one at the bind; getsockname then writes the
    // chosen port into this address, and the socket sends the datagram to itself.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK_STATUS(udp->Bind(&address, sizeof address), S_OK);
    uint64_t handle = 0;
    CHECK_STATUS(udp->GetHandle(&handle), S_OK);
    socklen_t length = sizeof address;
    CHECK(getsockname(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&address), &length) == 0);
    uint32_t sent = 0, received = 0;
    CHECK_STATUS(udp->WriteTo(&address, sizeof address, "ping", 4, &sent, 0), S_OK);
    int16_t readable = 0;
    CHECK_STATUS(udp->CheckStatus(&readable, nullptr, nullptr, 2000000), S_OK);
    // Flags of the interface are 16-bit with -1 for true, so a comparison with 1 would fail.
    CHECK(readable == -1);
    char buffer[16] = {};
    CHECK_STATUS(udp->Read(buffer, sizeof buffer, &received, 0), S_OK);
    CHECK(received == 4 && std::memcmp(buffer, "ping", 4) == 0);
    CHECK_STATUS(udp->Destroy(), S_OK);

    // The same through the plug-ins' client of the service.
    crv::SocketObject client(nullptr);
    CHECK(!client.createObject().hasError());
    CHECK(!client.create(AF_INET, SOCK_DGRAM, 0).hasError());
    // Back to 0 to ask for a free port again, instead of the one the first socket had.
    address.sin_port = 0;
    CHECK(!client.bindToAddr(&address, sizeof address).hasError());
    // getsockname also writes to the length, so it is set afresh before the second use.
    length = sizeof address;
    CHECK(getsockname(static_cast<int>(client.getHandle()), reinterpret_cast<sockaddr*>(&address), &length) == 0);
    CHECK(!client.writeTo(&address, sizeof address, "pong", 4, &sent, 0).hasError());
    bool ready = false;
    CHECK(!client.checkStatus(&ready, nullptr, nullptr, 2000000).hasError() && ready);
    CHECK(!client.read(buffer, sizeof buffer, &received, 0).hasError());
    CHECK(received == 4 && std::memcmp(buffer, "pong", 4) == 0);
}

void ethernet(const std::string& adapter) {
    CHECK_STATUS(referenceEthernetAPI(), S_OK);
    const ETHERNET_TIME_VALUE wait{0, 10000};
    ETHERNET_CONNECT_INFO info{};
    info.size = sizeof info;
    info.adapterName = adapter.c_str();
    // In network byte order, matching the bytes 0x88 0xB5 at offset 12 of the frame below.
    info.etherType = htons(0x88B5);
    info.readTimeout = &wait;
    info.writeTimeout = &wait;
    void* handle = nullptr;
    CHECK_STATUS(ethernetConnect(&handle, &info), S_OK);
    // Fourteen header bytes: six of broadcast destination, six of source and two of EtherType.
    // With the 50 payload bytes added next, the frame has 64 bytes.
    std::vector<uint8_t> frame = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 0x07, 0x88, 0xB5};
    for (int i = 0; i < 50; ++i) frame.push_back(static_cast<uint8_t>(i));
    int32_t sent = 0;
    CHECK_STATUS(ethernetWrite(handle, frame.data(), frame.size(), &sent), S_OK);
    CHECK(sent == static_cast<int32_t>(frame.size()));
    // The peer sends the frame back with the first payload byte set to 0xEE.
    std::vector<uint8_t> reply(2048);
    int32_t count = 0;
    // A read that finds no frame still answers S_OK, with a count of 0, so the loop tries again up
    // to 300 times; the size check below fails if nothing came.
    for (int i = 0; i < 300 && count == 0; ++i) CHECK_STATUS(ethernetRead(handle, reply.data(), reply.size(), &count), S_OK);
    CHECK(count == static_cast<int32_t>(frame.size()));
    // Payload byte 0 was sent as 0, so 0xEE at offset 14 shows that the peer answered and this is
    // not the sent frame itself. The other 49 bytes, 64 - 15, must be unchanged.
    CHECK(reply[14] == 0xEE && std::memcmp(reply.data() + 15, frame.data() + 15, frame.size() - 15) == 0);
    // Text and size start with other values than expected, so the checks prove that the call wrote
    // an empty description and a size of 0.
    char text[64] = "x";
    size_t needed = 1;
    CHECK_STATUS(ethernetGetLastErrorDesc(handle, text, sizeof text, &needed), S_OK);
    CHECK(text[0] == '\0' && needed == 0);
    CHECK_STATUS(ethernetDisconnect(handle), S_OK);
    CHECK_STATUS(dereferenceEthernetAPI(), S_OK);
    CHECK_STATUS(ethernetRead(handle, reply.data(), reply.size(), &count), CV_E_NOT_DEFINED);

    // The component itself.
    IUnknown* object = nullptr;
    // The connection data is used a second time; the adapter name and the time-outs it points to
    // live until the end of this function.
    CHECK_STATUS(CvCreateInstance(object, IID_IEthernetSocket, nullptr), S_OK);
    ComPtr<IEthernetSocket> component(static_cast<IEthernetSocket*>(object));
    CHECK_STATUS(component->Connect(&info), S_OK);
    int16_t connected = 0;
    CHECK_STATUS(component->IsConnected(&connected), S_OK);
    CHECK(connected == -1);
    uint32_t written = 0;
    CHECK_STATUS(component->Write(frame.data(), static_cast<uint32_t>(frame.size()), &written), S_OK);
    CHECK(written == frame.size());
}

}  // namespace

// C linkage keeps the exported name plain, so the host can look it up as "hostcomTestRun".
// Failures and standard exceptions are turned into a status here, and a null message or a size of
// 0 just leaves out the text.
extern "C" CV_EXPORT int32_t hostcomTestRun(const char* scenario, const char* argument, char* message, size_t size) {
    std::string text = "ok";
    int32_t status = S_OK;
    try {
        // A std::string must not be built from a null pointer, so a null argument becomes an empty
        // one.
        const std::string name = scenario ? scenario : "";
        const std::string arg = argument ? argument : "";
        if (name == "factory")
            factory();
        else if (name == "timers")
            timers();
        else if (name == "concurrent timers")
            concurrentTimers();
        else if (name == "adapters")
            adapters(arg);
        else if (name == "socket")
            socket();
        else if (name == "ethernet")
            ethernet(arg);
        else if (name == "unpublished") {
            // Passes only while no factory is published: both creating a service and binding the C
            // functions must then answer CV_E_NOT_DEFINED.
            IUnknown* object = nullptr;
            CHECK_STATUS(CvCreateInstance(object, IID_ISocket, nullptr), CV_E_NOT_DEFINED);
            CHECK_STATUS(referenceUsecTimers(), CV_E_NOT_DEFINED);
        } else
            throw Failure{E_INVALIDARG, "unknown scenario " + name};
    } catch (const Failure& failure) {
        status = failure.status;
        char hex[16];
        // Eight hexadecimal digits and the terminator fit in the 16 bytes; the cast shows a
        // negative status as its bit pattern, -1 as FFFFFFFF.
        std::snprintf(hex, sizeof hex, "%08X", static_cast<uint32_t>(failure.status));
        text = failure.step + " answered " + hex;
    } catch (const std::exception& e) {
        status = E_UNEXPECTED;
        text = e.what();
    }
    if (message && size) {
        std::strncpy(message, text.c_str(), size - 1);
        // strncpy writes no terminator when it has to cut the text. With a size of 512 at most 511
        // characters are kept and the last byte ends them.
        message[size - 1] = '\0';
    }
    return status;
}
