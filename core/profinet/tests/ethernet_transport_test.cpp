// The raw Ethernet transport over stand-ins for the host's adapter list and raw Ethernet service, which
// this program registers in place of the host's own: each failure the transport names, with its code,
// text and extended code. The transport on a real link is tested in profinet_dcp_network_test.cpp.
#include "core/profinet/ethernet_transport.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/cvcomiid.hpp"
#include "common/ethernet_socket.hpp"
#include "common/network_adapters.hpp"
#include "core/platform/class_factory.hpp"

namespace {

// What the stand-in services answer.
struct Script {
    int32_t adaptersStatus = S_OK;     // making the adapter-list object
    int32_t adapterInfoStatus = S_OK;  // looking the adapter up
    uint32_t macLength = 6;
    uint8_t mac[8] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    int32_t socketStatus = S_OK;       // making the raw Ethernet object
    int32_t connectStatus = S_OK;
    int32_t writeStatus = S_OK;
    int32_t readStatus = S_OK;
};
Script script;

// While set, the transport's receive buffer cannot be had.
std::atomic<bool> refuseReceiveBuffer{false};
constexpr std::size_t kReceiveBufferSize = 65536;

class StandInAdapters final
    : public crv::platform::InterfaceImplementationT<INetworkAdapters, IID_INetworkAdapters> {
public:
    int32_t GetUseSharedSnapshot(int16_t* use) override {
        *use = -1;
        return S_OK;
    }
    int32_t SetUseSharedSnapshot(int16_t) override { return S_OK; }
    int32_t Enumerate(IEnumNetworkAdapters** enumerator, uint32_t) override {
        *enumerator = nullptr;
        return E_NOTIMPL;
    }
    int32_t GetAdapterInfo(NETWORK_ADAPTER_INFO* record) override {
        if (script.adapterInfoStatus != S_OK) return script.adapterInfoStatus;
        record->flags = NETWORK_ADAPTER_UP | NETWORK_ADAPTER_IPV4;
        record->ipv4Address = htonl(0x0A4D0001);
        record->ipv4Mask = htonl(0xFFFFFF00);
        record->physicalAddressLength = script.macLength;
        std::memcpy(record->physicalAddress, script.mac, sizeof record->physicalAddress);
        return S_OK;
    }
    int32_t IsAdapterUp(const char*, uint32_t) override { return S_OK; }
};

class StandInEthernet final
    : public crv::platform::InterfaceImplementationT<IEthernetSocket, IID_IEthernetSocket> {
public:
    int32_t GetFunction(CV_PROC* function, const char*) override {
        *function = nullptr;
        return E_NOTIMPL;
    }
    int32_t IsConnected(int16_t* connected) override {
        *connected = 0;
        return S_OK;
    }
    int32_t GetLastErrorDesc(char* buffer, size_t size, size_t* needed) override {
        if (size > 0) buffer[0] = '\0';
        if (needed != nullptr) *needed = 1;
        return S_OK;
    }
    int32_t Connect(const void*) override { return script.connectStatus; }
    int32_t Disconnect() override { return S_OK; }
    int32_t Read(void*, uint32_t, uint32_t* received) override {
        *received = 0;
        return script.readStatus;
    }
    int32_t Write(const void*, uint32_t, uint32_t*) override { return script.writeStatus; }
};

int32_t createAdapters(IUnknown*& object) {
    object = nullptr;
    if (script.adaptersStatus != S_OK) return script.adaptersStatus;
    object = static_cast<INetworkAdapters*>(new StandInAdapters());
    return S_OK;
}

int32_t createEthernet(IUnknown*& object) {
    object = nullptr;
    if (script.socketStatus != S_OK) return script.socketStatus;
    object = static_cast<IEthernetSocket*>(new StandInEthernet());
    return S_OK;
}

const crv::platform::ClassObjectRegistration adaptersService(IID_INetworkAdapters, &createAdapters);
const crv::platform::ClassObjectRegistration ethernetService(IID_IEthernetSocket, &createEthernet);

constexpr int32_t kAccessDenied = static_cast<int32_t>(0x80070005u);

class TransportFailures : public ::testing::Test {
protected:
    void SetUp() override { script = Script(); }
    void TearDown() override { script = Script(); }

    static void expect(crv::ResultVoid const& result, crv::CrvErrorCode code, std::string const& text,
                       uint32_t exCode) {
        EXPECT_EQ(result.getErrorCode(), code) << text;
        EXPECT_EQ(result.getError(), text);
        EXPECT_EQ(result.getExErrorCode(), exCode) << text;
    }

    // A frame from the transport's own address to a DCP multicast address.
    static std::vector<uint8_t> frame() {
        static constexpr uint8_t destination[6] = {0x01, 0x0E, 0xCF, 0x00, 0x00, 0x00};
        static constexpr uint8_t rest[6] = {0x88, 0x92, 0xFE, 0xFE, 0x05, 0x00};
        std::vector<uint8_t> bytes(60, 0);
        std::memcpy(bytes.data(), destination, sizeof destination);
        std::memcpy(bytes.data() + 6, script.mac, 6);
        std::memcpy(bytes.data() + 12, rest, sizeof rest);
        return bytes;
    }
};

}  // namespace

// The test's own allocation functions: the one allocation of the receive buffer can be refused.
void* operator new(std::size_t size) {
    if (size == kReceiveBufferSize && refuseReceiveBuffer.load()) throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

// The adapter's physical address decides whether the transport can be prepared.
TEST_F(TransportFailures, PhysicalAddresses) {
    struct Case {
        uint32_t length;
        uint8_t fill;
        const char* text;
    };
    for (const Case& c : {Case{0, 0x02, "Failed to determine the physical address of the network interface."},
                          Case{6, 0x00, "Invalid physical address."}, Case{6, 0xFF, "Invalid physical address."},
                          Case{4, 0x02, "Unsupported physical address."},
                          Case{8, 0x02, "Unsupported physical address."}}) {
        script.macLength = c.length;
        std::memset(script.mac, c.fill, sizeof script.mac);
        crv::EthernetTransport transport(htons(0x8892));
        expect(transport.create("eth7"), crv::CrvErrorCode::BusUnavailable, c.text, 0);
    }
}

TEST_F(TransportFailures, AdapterLookUp) {
    crv::EthernetTransport transport(htons(0x8892));
    script.adaptersStatus = E_FAIL;
    expect(transport.prepare("eth7"), crv::CrvErrorCode::BusUnavailable, "Failed to enumerate network adapters.",
           static_cast<uint32_t>(E_FAIL));
    script.adaptersStatus = S_OK;
    const std::string missing =
        "The eth7 network interface controller does not exist or is not configured to support IPv4.";
    script.adapterInfoStatus = S_FALSE;
    expect(transport.prepare("eth7"), crv::CrvErrorCode::BusUnavailable, missing, 0);
    script.adapterInfoStatus = E_FAIL;
    expect(transport.prepare("eth7"), crv::CrvErrorCode::BusUnavailable, missing, static_cast<uint32_t>(E_FAIL));
}

// Without a raw Ethernet object: 603 when the host refuses access, 605 otherwise; a connection that
// cannot be made: 200. The transport holds nothing afterwards and can be created again.
TEST_F(TransportFailures, CreatingTheConnection) {
    crv::EthernetTransport transport(htons(0x8892));
    script.socketStatus = kAccessDenied;
    expect(transport.create("eth7"), crv::CrvErrorCode::AccessDenied, "Failed to create Ethernet socket object.",
           static_cast<uint32_t>(kAccessDenied));
    script.socketStatus = E_OUTOFMEMORY;
    expect(transport.create("eth7"), crv::CrvErrorCode::ResourceUnavailable, "Failed to create Ethernet socket object.",
           static_cast<uint32_t>(E_OUTOFMEMORY));
    script.socketStatus = S_OK;
    script.connectStatus = E_FAIL;
    expect(transport.create("eth7"), crv::CrvErrorCode::CommunicationError,
           "Failed to establish a connection to the Ethernet network.", static_cast<uint32_t>(E_FAIL));
    script.connectStatus = S_OK;
    EXPECT_FALSE(transport.create("eth7").hasError());
    expect(transport.create("eth7"), crv::CrvErrorCode::InvalidOperation, "The transport has already been created.", 0);
}

// Sending and receiving on a connection: a failed write or read is 200 with the service's status; a
// receive buffer that cannot be had is 606 with extended code 8, and the buffer is left empty.
TEST_F(TransportFailures, SendingAndReceiving) {
    crv::EthernetTransport transport(htons(0x8892));
    ASSERT_FALSE(transport.create("eth7").hasError());
    script.writeStatus = E_FAIL;
    expect(transport.sendData(frame()), crv::CrvErrorCode::CommunicationError, "Failed to send packet.",
           static_cast<uint32_t>(E_FAIL));
    script.writeStatus = S_OK;
    EXPECT_FALSE(transport.sendData(frame()).hasError());

    std::vector<uint8_t> buffer(3, 7);
    script.readStatus = E_FAIL;
    expect(transport.recvData(buffer, 0), crv::CrvErrorCode::CommunicationError, "Failed to receive packet.",
           static_cast<uint32_t>(E_FAIL));
    EXPECT_TRUE(buffer.empty());
    script.readStatus = S_OK;

    std::vector<uint8_t> small(3, 7);  // its own, small allocation: the receive buffer is a new one
    refuseReceiveBuffer = true;
    const crv::ResultVoid noMemory = transport.recvData(small, 0);
    refuseReceiveBuffer = false;
    expect(noMemory, crv::CrvErrorCode::OutOfMemory, "Not enough memory.", 8);
    EXPECT_TRUE(small.empty());

    ASSERT_FALSE(transport.recvData(buffer, 0).hasError());
    EXPECT_TRUE(buffer.empty());
}
