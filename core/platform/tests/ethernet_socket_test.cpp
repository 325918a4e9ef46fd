// The host's raw Ethernet service for real: a veth pair in a private network namespace, the service on
// one end and a plain packet socket as the peer on the other.

#include <gtest/gtest.h>

#include <string>

#include "common/comptr.hpp"
#include "common/ethernet_socket.hpp"
#include "core/platform/class_factory.hpp"
#include "core/platform/host_services.hpp"
#include "core/platform/tests/frame_peer.hpp"
#include "core/platform/tests/private_network.hpp"

namespace {

using crv::ComPtr;
using crv::test::Frame;
using crv::test::FramePeer;
using crv::test::makeFrame;
using crv::test::PrivateNetwork;

// Both constants are in host byte order. makeFrame and FramePeer::receive split them into bytes 12
// and 13 themselves (0x88, 0xB5), while record() has to convert with htons.
constexpr uint16_t kEtherType = 0x88B5;  // local experimental
constexpr uint16_t kOtherEtherType = 0x88B6;

// The service's C functions, bound by name from the component as a plug-in binds them.
struct EthernetFunctions {
    // With a null handle this answers the calling thread's last error, with a live handle the last
    // error of that connection.
    int32_t (*lastErrorDesc)(void*, char*, size_t, size_t*) = nullptr;
    int32_t (*connect)(void**, const ETHERNET_CONNECT_INFO*) = nullptr;
    int32_t (*disconnect)(void*) = nullptr;
    int32_t (*read)(void*, void*, size_t, int32_t*) = nullptr;
    int32_t (*write)(void*, const void*, size_t, int32_t*) = nullptr;
};

// Each test gets its own veth pair, a peer on the remote end and an unconnected component. The
// same service is reached in two ways: through the C functions, which work on handles, and through
// the component's own methods.
class RawEthernet : public ::testing::Test {
protected:
    void SetUp() override {
        crv::platform::registerHostServices();
        // GTEST_SKIP returns from SetUp, so neither the steps below nor the test body run without
        // the namespace.
        if (!net.entered()) GTEST_SKIP() << net.reason();
        local = PrivateNetwork::uniqueName("cve") + "a";
        remote = PrivateNetwork::uniqueName("cve") + "b";
        ASSERT_TRUE(net.addVethPair(local, remote));
        // The peer looks up the interface index in its constructor, so the pair has to exist by
        // now.
        peer = std::make_unique<FramePeer>(remote);
        ASSERT_TRUE(peer->ok());
        ASSERT_EQ(CvGetClassObject(component.out(), IID_IEthernetSocket, nullptr), S_OK);
        CV_PROC function = nullptr;
        ASSERT_EQ(component->GetFunction(&function, "ethernetGetLastErrorDesc"), S_OK);
        // GetFunction hands out an untyped CV_PROC. The cast takes its signature from
        // EthernetFunctions, and the compiler cannot check that against the real function, so the
        // two must be kept in step by hand.
        c.lastErrorDesc = reinterpret_cast<decltype(c.lastErrorDesc)>(function);
        ASSERT_EQ(component->GetFunction(&function, "ethernetConnect"), S_OK);
        c.connect = reinterpret_cast<decltype(c.connect)>(function);
        ASSERT_EQ(component->GetFunction(&function, "ethernetDisconnect"), S_OK);
        c.disconnect = reinterpret_cast<decltype(c.disconnect)>(function);
        ASSERT_EQ(component->GetFunction(&function, "ethernetRead"), S_OK);
        c.read = reinterpret_cast<decltype(c.read)>(function);
        ASSERT_EQ(component->GetFunction(&function, "ethernetWrite"), S_OK);
        c.write = reinterpret_cast<decltype(c.write)>(function);
    }

    // The POSIX record as the EtherCAT port fills it; the read time-out in microseconds.
    ETHERNET_CONNECT_INFO record(uint16_t etherType, int64_t readTimeoutUsec, ETHERNET_READ_FILTER filter = nullptr,
                                 void* context = nullptr) {
        // Splits the time-out into seconds and microseconds: 10000 becomes {0, 10000} and 1500000
        // would become {1, 500000}. The value lives in the fixture because the record only points
        // to it, so a second call of record() also changes the time-out that an earlier record
        // refers to.
        readTimeout = ETHERNET_TIME_VALUE{readTimeoutUsec / 1000000, readTimeoutUsec % 1000000};
        ETHERNET_CONNECT_INFO info{};
        // The size tells the service which form of record it gets; ConnectFaultsAndTheirTexts sets
        // 40 here and is refused.
        info.size = sizeof info;
        info.adapterName = local.c_str();
        info.filterContext = context;
        info.filter = filter;
        info.etherType = htons(etherType);
        info.readTimeout = &readTimeout;
        info.writeTimeout = &writeTimeout;
        return info;
    }

    // Reads until a frame comes (at most `attempts` reads).
    Frame readFrame(void* handle, size_t capacity = 2048, int attempts = 200) {
        // A read that succeeds with 0 bytes means a time-out or a dropped frame, so the loop tries
        // again. With a 10 ms time-out, 200 attempts wait about two seconds. A failed read gives
        // an empty frame, which then fails the caller's comparison.
        Frame frame(capacity);
        for (int i = 0; i < attempts; ++i) {
            int32_t count = -1;
            if (c.read(handle, frame.data(), frame.size(), &count) != S_OK) return {};
            if (count > 0) {
                frame.resize(static_cast<size_t>(count));
                return frame;
            }
        }
        return {};
    }

    std::string threadErrorText() {
        // The preset text shows up in the caller's comparison if the call reports success without
        // writing anything.
        char text[256] = "unchanged";
        size_t needed = 0;
        EXPECT_EQ(c.lastErrorDesc(nullptr, text, sizeof text, &needed), S_OK);
        return text;
    }

    // Members are destroyed in reverse order, so the component and the peer go before the network
    // object they were set up in.
    PrivateNetwork net;
    std::string local, remote;
    std::unique_ptr<FramePeer> peer;
    ComPtr<IEthernetSocket> component;
    EthernetFunctions c;
    ETHERNET_TIME_VALUE readTimeout{0, 1};
    ETHERNET_TIME_VALUE writeTimeout{0, 1};
};

TEST_F(RawEthernet, FramesTravelBothWays) {
    auto info = record(kEtherType, 10000);
    void* handle = nullptr;
    ASSERT_EQ(c.connect(&handle, &info), S_OK);
    ASSERT_NE(handle, nullptr);

    // The default payload of 46 bytes plus the 14-byte header makes a frame of 60 bytes, the
    // shortest Ethernet allows without its checksum.
    const Frame out = makeFrame(kEtherType, 1);
    int32_t sent = 0;
    ASSERT_EQ(c.write(handle, out.data(), out.size(), &sent), S_OK);
    EXPECT_EQ(sent, static_cast<int32_t>(out.size()));
    EXPECT_EQ(peer->receive(kEtherType, 2000), out);

    // The payload counts up from 100 and wraps after 255, so its 200 bytes end at 43; with the
    // header the frame has 214 bytes.
    const Frame in = makeFrame(kEtherType, 100, 200);
    ASSERT_TRUE(peer->send(in));
    EXPECT_EQ(readFrame(handle), in);
    // The frame this side sent is never read back.
    int32_t count = -1;
    Frame buffer(2048);
    EXPECT_EQ(c.read(handle, buffer.data(), buffer.size(), &count), S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(c.disconnect(handle), S_OK);
}

TEST_F(RawEthernet, OnlyTheRecordsEtherTypeAndWhatTheFilterKeeps) {
    // The filter drops frames whose first payload byte is odd and cuts kept frames to 20 bytes.
    ETHERNET_READ_FILTER filter = [](void* context, uint8_t* frame, uint32_t* length) {
        // The context is the address of `calls`, so the counter has to outlive the connection.
        // Byte 14 is the first one after the Ethernet header; a length of 0 drops the frame, and
        // 20 leaves the header and 6 payload bytes.
        ++*static_cast<int*>(context);
        *length = (frame[14] % 2) ? 0 : 20;
    };
    int calls = 0;
    auto info = record(kEtherType, 20000, filter, &calls);
    void* handle = nullptr;
    ASSERT_EQ(c.connect(&handle, &info), S_OK);
    ASSERT_TRUE(peer->send(makeFrame(kOtherEtherType, 2)));  // another EtherType: never seen
    ASSERT_TRUE(peer->send(makeFrame(kEtherType, 1)));       // dropped by the filter
    ASSERT_TRUE(peer->send(makeFrame(kEtherType, 4)));       // kept, cut to 20 bytes
    const Frame kept = readFrame(handle);
    ASSERT_EQ(kept.size(), 20u);
    EXPECT_EQ(kept[14], 4);
    // Three frames were sent but the filter ran twice, so the frame with the other EtherType was
    // sorted out before it.
    EXPECT_EQ(calls, 2);
    // Nothing more: the read answers 0 bytes after its time-out.
    int32_t count = -1;
    Frame buffer(2048);
    EXPECT_EQ(c.read(handle, buffer.data(), buffer.size(), &count), S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(c.disconnect(handle), S_OK);
}

TEST_F(RawEthernet, AFloodOfDroppedFramesCannotHoldARead) {
    ETHERNET_READ_FILTER dropAll = [](void*, uint8_t*, uint32_t* length) { *length = 0; };
    auto info = record(kEtherType, 1, dropAll);
    void* handle = nullptr;
    ASSERT_EQ(c.connect(&handle, &info), S_OK);
    // All frames are sent before the first read, so the reads start with a queue of frames that
    // the filter will drop. A read that went on until it could keep a frame would work through the
    // whole queue.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(peer->send(makeFrame(kEtherType, 1)));
    Frame buffer(2048);
    for (int i = 0; i < 10; ++i) {  // each read ends, though frames keep waiting
        int32_t count = -1;
        EXPECT_EQ(c.read(handle, buffer.data(), buffer.size(), &count), S_OK);
        // The caller sees the same answer as for a time-out: S_OK and 0 bytes.
        EXPECT_EQ(count, 0);
    }
    EXPECT_EQ(c.disconnect(handle), S_OK);
}

TEST_F(RawEthernet, ALongFrameIsCutToTheBuffer) {
    auto info = record(kEtherType, 10000);
    void* handle = nullptr;
    ASSERT_EQ(c.connect(&handle, &info), S_OK);
    const Frame in = makeFrame(kEtherType, 7, 300);
    ASSERT_TRUE(peer->send(in));
    // The frame has 314 bytes, 14 of header and 300 of payload. The read succeeds and reports the
    // 60 bytes that fit, not the full length.
    const Frame head = readFrame(handle, 60);
    ASSERT_EQ(head.size(), 60u);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), in.begin()));
    EXPECT_EQ(c.disconnect(handle), S_OK);
}

TEST_F(RawEthernet, TheShortRecordFormReceivesEveryEtherTypeForItsFilter) {
    // As the Profinet transport builds it: capture length not given, a read time-out of 10 ms.
    const int32_t timeoutMs = 10;
    // This form is given no EtherType, so the filter alone has to choose the frames. Zero
    // initialisation leaves the snapshotLength pointer null, which counts as not given.
    ETHERNET_CONNECT_INFO_48 info{};
    info.size = sizeof info;
    info.adapterName = local.c_str();
    // Both EtherTypes start with 0x88, so the second byte decides: 0xB5 is dropped and 0xB6 kept.
    // A kept frame leaves the length as it was and arrives whole.
    info.filter = [](void*, uint8_t* frame, uint32_t* length) {
        if (frame[12] != (kOtherEtherType >> 8) || frame[13] != (kOtherEtherType & 0xFF)) *length = 0;
    };
    info.readTimeoutMs = &timeoutMs;
    ASSERT_EQ(component->Connect(&info), S_OK);
    ASSERT_TRUE(peer->send(makeFrame(kEtherType, 1)));
    const Frame wanted = makeFrame(kOtherEtherType, 2);
    ASSERT_TRUE(peer->send(wanted));
    Frame buffer(65536);
    uint32_t received = 0;
    // The dropped frame may use up a read that answers 0 bytes, hence the loop; 100 reads of 10 ms
    // wait about one second at most.
    for (int i = 0; i < 100 && received == 0; ++i) ASSERT_EQ(component->Read(buffer.data(), 65536, &received), S_OK);
    buffer.resize(received);
    EXPECT_EQ(buffer, wanted);
    EXPECT_EQ(component->Write(wanted.data(), static_cast<uint32_t>(wanted.size()), nullptr), S_OK);
    EXPECT_EQ(peer->receive(kOtherEtherType, 2000), wanted);

    int32_t snapshot = 0;
    info.snapshotLength = &snapshot;  // a capture length below 1 is refused
    ComPtr<IEthernetSocket> second;
    // A fresh component is needed, because the first is still connected and would refuse Connect
    // for that reason before the capture length mattered.
    ASSERT_EQ(CvGetClassObject(second.out(), IID_IEthernetSocket, nullptr), S_OK);
    EXPECT_EQ(second->Connect(&info), cvStatusFromErrno(EINVAL));
}

TEST_F(RawEthernet, ComponentConnectsOnceAndDisconnectsOnce) {
    int16_t connected = 5;
    EXPECT_EQ(component->IsConnected(&connected), S_OK);
    EXPECT_EQ(connected, 0);
    // A component that was never connected answers E_HANDLE, while one that was connected and then
    // disconnected answers with the ENOTCONN status, as checked further down.
    EXPECT_EQ(component->Disconnect(), E_HANDLE);
    uint32_t count = 0;
    char buffer[64];
    EXPECT_EQ(component->Read(buffer, sizeof buffer, &count), E_HANDLE);

    auto info = record(kEtherType, 1);
    ASSERT_EQ(component->Connect(&info), S_OK);
    EXPECT_EQ(component->Connect(&info), E_ILLEGAL_METHOD_CALL);
    EXPECT_EQ(component->IsConnected(&connected), S_OK);
    // True is -1 here, not 1, so callers should compare with 0. The refused second Connect has
    // left the first connection in place.
    EXPECT_EQ(connected, -1);
    EXPECT_EQ(component->Disconnect(), S_OK);
    EXPECT_EQ(component->Disconnect(), cvStatusFromErrno(ENOTCONN));
    EXPECT_EQ(component->IsConnected(&connected), S_OK);
    EXPECT_EQ(connected, -1);  // it was connected once
    EXPECT_EQ(component->Read(buffer, sizeof buffer, &count), cvStatusFromErrno(ENOTCONN));
    size_t needed = 0;
    char text[256];
    EXPECT_EQ(component->GetLastErrorDesc(text, sizeof text, &needed), S_OK);
    EXPECT_EQ(std::string(text), strerrordesc_np(ENOTCONN));
    EXPECT_EQ(needed, std::string(text).size() + 1);
}

TEST_F(RawEthernet, ConnectFaultsAndTheirTexts) {
    // Starts as a non-null value, so that the check below proves a failed connect clears the
    // handle.
    void* handle = reinterpret_cast<void*>(1);
    auto info = record(kEtherType, 1);
    info.size = 40;
    EXPECT_EQ(c.connect(&handle, &info), E_INVALIDARG);
    EXPECT_EQ(handle, nullptr);
    info.size = sizeof info;
    info.adapterName = "";
    EXPECT_EQ(c.connect(&handle, &info), E_INVALIDARG);
    EXPECT_EQ(c.connect(&handle, nullptr), E_INVALIDARG);
    // The record still has its empty adapter name, yet the answer is E_POINTER, so the null handle
    // pointer takes precedence.
    EXPECT_EQ(c.connect(nullptr, &info), E_POINTER);

    // An adapter that does not exist; its name begins the name of one that does.
    const std::string prefix = local.substr(0, local.size() - 1);
    info.adapterName = prefix.c_str();
    // The name has to match in full here, unlike GetAdapterInfo of the adapter list, which falls
    // back to a prefix.
    EXPECT_EQ(c.connect(&handle, &info), E_FAIL);
    EXPECT_EQ(handle, nullptr);
    const std::string expected = "Connecting to the network adapter failed. The network interface not found.";
    EXPECT_EQ(threadErrorText(), expected);

    // The size query with a null buffer, then a buffer one byte short.
    size_t needed = 0;
    EXPECT_EQ(c.lastErrorDesc(nullptr, nullptr, 0, &needed), CV_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(needed, expected.size() + 1);
    std::string shortBuffer(expected.size(), 'x');
    // The buffer holds every character of the text but not the terminating null, which `needed`
    // includes.
    EXPECT_EQ(c.lastErrorDesc(nullptr, shortBuffer.data(), shortBuffer.size(), &needed), CV_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(c.lastErrorDesc(nullptr, nullptr, 5, &needed), E_INVALIDARG);
}

TEST_F(RawEthernet, HandlesThatAreNullOrGoneAreRefused) {
    int32_t count = 0;
    char buffer[64];
    EXPECT_EQ(c.read(nullptr, buffer, sizeof buffer, &count), E_HANDLE);
    EXPECT_EQ(c.write(nullptr, buffer, sizeof buffer, &count), E_HANDLE);
    EXPECT_EQ(c.disconnect(nullptr), E_HANDLE);
    // No handle exists to keep the error, so its text is read from the thread; the status is
    // E_HANDLE while the text is that of EBADF.
    EXPECT_EQ(threadErrorText(), strerrordesc_np(EBADF));

    auto info = record(kEtherType, 1);
    void* handle = nullptr;
    ASSERT_EQ(c.connect(&handle, &info), S_OK);
    EXPECT_EQ(c.read(handle, nullptr, 64, &count), cvStatusFromErrno(EINVAL));
    EXPECT_EQ(c.write(handle, buffer, 0, &count), cvStatusFromErrno(EINVAL));
    char text[256];
    size_t needed = 0;
    // The two refused calls above left EINVAL on the connection itself, which stays usable and can
    // still be disconnected.
    EXPECT_EQ(c.lastErrorDesc(handle, text, sizeof text, &needed), S_OK);
    EXPECT_EQ(std::string(text), strerrordesc_np(EINVAL));
    EXPECT_EQ(c.disconnect(handle), S_OK);
    // The handle is gone: every use answers E_HANDLE.
    EXPECT_EQ(c.read(handle, buffer, sizeof buffer, &count), E_HANDLE);
    EXPECT_EQ(c.disconnect(handle), E_HANDLE);
    // A handle that is gone does not fall back to the thread's text as a null handle does.
    EXPECT_EQ(c.lastErrorDesc(handle, text, sizeof text, &needed), E_HANDLE);
}

TEST(RawEthernetAccess, HostUsesAreCounted) {
    crv::platform::registerHostServices();
    // The count has to be 0 at this point, so no other code in the process may hold a reference.
    // Two references then allow two dereferences, and the third is refused again.
    EXPECT_EQ(crv::platform::dereferenceEthernetAPI(), CV_E_NOT_DEFINED);
    EXPECT_EQ(crv::platform::referenceEthernetAPI(), S_OK);  // this test runs with raw socket rights
    EXPECT_EQ(crv::platform::referenceEthernetAPI(), S_OK);
    EXPECT_EQ(crv::platform::dereferenceEthernetAPI(), S_OK);
    EXPECT_EQ(crv::platform::dereferenceEthernetAPI(), S_OK);
    EXPECT_EQ(crv::platform::dereferenceEthernetAPI(), CV_E_NOT_DEFINED);
}

}  // namespace
