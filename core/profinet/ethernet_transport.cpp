/*
 * Opens a raw Ethernet connection on a named adapter and moves frames of one EtherType through it.
 * create() runs prepare() first, which stores the adapter's MAC in macAddress, and then connects a
 * socket with receiveFilter() as its callback. The filter and sendData() both compare frames with
 * that MAC, so it has to be known before the connection opens. sendData() and recvData() need the
 * socket that create() stores. Failures pass through fail(), which logs them and builds the
 * result.
 */
#include "core/profinet/ethernet_transport.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "common/comptr.hpp"
#include "common/cvcom.hpp"
#include "common/ethernet_socket.hpp"
#include "common/logger.hpp"
#include "common/network_adapters.hpp"
#include "common/process_end.hpp"
#include "core/platform/class_factory.hpp"
#include "core/platform/host_services.hpp"
#include "core/profinet/profinet_dcp_packet.hpp"

namespace crv {

namespace {

constexpr size_t RECEIVE_BUFFER_SIZE = 65536;
// How long one read of the connection waits for a frame; recvData polls in steps of it.
constexpr int32_t READ_TIMEOUT_MS = 10;
// How long one write may wait for room in the send queue.
constexpr int64_t WRITE_TIMEOUT_US = 100000;
// Kept unsigned because the same status is negative as int32_t (-2147024891); isAccessDenied()
// casts before it compares.
constexpr uint32_t STATUS_ACCESS_DENIED = 0x80070005u;
constexpr size_t ERROR_TEXT_SIZE = 256;

// Kept at the end of the process (common/process_end.hpp): a Profinet call of the program's thread may
// still log while the exit destroys the core's static objects.
const std::shared_ptr<spdlog::logger>& logger() {
    static const processEnd::Kept<std::shared_ptr<spdlog::logger>> coreLogger{
        cvlog::Logger::getLogger(cvlog::CORVANE_CORE)};
    return *coreLogger;
}

// Logs the platform's text of a status, then the failure itself, and answers the failure.
ResultVoid fail(CrvErrorCode code, std::string const& text, uint32_t status = 0, bool statusIsSystem = false) {
    // The flag is needed because a non-zero status need not be a platform status: recvData()
    // passes 8 with its own text and no flag, so no platform text is looked up for it.
    if (statusIsSystem && status != 0) {
        const std::string platformText = EthernetTransport::statusText(static_cast<int32_t>(status));
        if (!platformText.empty()) {
            logger()->error("{}", platformText);
        }
    }
    logger()->error("{}", text);
    return ResultVoid(code, status, text);
}

}  // namespace

// Fills address on success; on a failure the caller's record keeps its old contents.
ResultVoid getNetworkAdapterAddress(std::string const& adapterName, uint32_t flags, NetworkAdapterAddress& address) {
    ComPtr<INetworkAdapters> adapters;
    int32_t status = CvGetClassObject(adapters.out(), IID_INetworkAdapters, logger());
    if (status != S_OK || !adapters) {
        return fail(CrvErrorCode::BusUnavailable, "Failed to enumerate network adapters.", static_cast<uint32_t>(status),
                    true);
    }
    NETWORK_ADAPTER_INFO record{};
    record.name = adapterName.c_str();
    record.flags = flags;
    status = adapters->GetAdapterInfo(&record);
    if (status != S_OK) {
        // S_FALSE is a success code without an error behind it, so it becomes 0, and fail() then
        // logs no platform text.
        const uint32_t exCode = status == S_FALSE ? 0 : static_cast<uint32_t>(status);
        return fail(CrvErrorCode::BusUnavailable,
                    fmt::format("The {} network interface controller does not exist or is not configured to support IPv4.",
                                adapterName),
                    exCode, true);
    }
    // The reset matters when the length check below fails: physicalAddressLength then stays 0,
    // which prepare() reports as an address that could not be determined.
    address = NetworkAdapterAddress{};
    address.ipAddress = ntohl(record.ipv4Address);
    address.netMask = ntohl(record.ipv4Mask);
    if (record.physicalAddressLength >= 1 && record.physicalAddressLength <= address.physicalAddress.size()) {
        address.physicalAddressLength = record.physicalAddressLength;
        std::memcpy(address.physicalAddress.data(), record.physicalAddress, record.physicalAddressLength);
    }
    return ResultVoid();
}

int32_t EthernetTransport::referenceEthernetApi() {
    return platform::referenceEthernetAPI();
}

void EthernetTransport::dereferenceEthernetApi() {
    platform::dereferenceEthernetAPI();
}

bool EthernetTransport::isAccessDenied(int32_t status) {
    return static_cast<uint32_t>(status) == STATUS_ACCESS_DENIED || cvIsAccessDenied(status);
}

std::string EthernetTransport::statusText(int32_t status) {
    // The text is empty when the platform has none for the status; fail() then logs just its own
    // message.
    char buffer[ERROR_TEXT_SIZE] = {};
    if (PlatformGetErrorText(status, buffer, sizeof buffer) != S_OK) {
        return std::string();
    }
    return std::string(buffer);
}

EthernetTransport::EthernetTransport(uint16_t etherType) : etherType(etherType) {}

// Gives back the reference that create() took over from its ComPtr.
EthernetTransport::~EthernetTransport() {
    if (socket != nullptr) {
        socket->Release();
        socket = nullptr;
    }
}

// Stores the MAC without opening a connection. macAddress changes only when the adapter has a
// valid six-byte address; a length of 0, an invalid six-byte address and any other length each get
// their own error text.
ResultVoid EthernetTransport::prepare(std::string const& adapterName) {
    logger()->trace("EthernetTransport::prepare({})", adapterName);
    if (adapterName.empty()) {
        return fail(CrvErrorCode::InvalidArguments, "Invalid adapter name.");
    }
    NetworkAdapterAddress address;
    ResultVoid result = getNetworkAdapterAddress(adapterName, NETWORK_ADAPTER_UP | NETWORK_ADAPTER_IPV4, address);
    if (result.hasError()) {
        return result;
    }
    if (address.physicalAddressLength == macAddress.size() && isValidMacAddress(address.physicalAddress.data())) {
        std::memcpy(macAddress.data(), address.physicalAddress.data(), macAddress.size());
        return ResultVoid();
    }
    if (address.physicalAddressLength == 0) {
        return fail(CrvErrorCode::BusUnavailable, "Failed to determine the physical address of the network interface.");
    }
    if (address.physicalAddressLength == macAddress.size()) {
        return fail(CrvErrorCode::BusUnavailable, "Invalid physical address.");
    }
    return fail(CrvErrorCode::BusUnavailable, "Unsupported physical address.");
}

// Works once per object. socket is set only after Connect() succeeded, so create() can be called
// again after a failure.
ResultVoid EthernetTransport::create(std::string const& adapterName) {
    logger()->trace("EthernetTransport::create({})", adapterName);
    if (socket != nullptr) {
        return fail(CrvErrorCode::InvalidOperation, "The transport has already been created.");
    }
    ResultVoid prepared = prepare(adapterName);
    if (prepared.hasError()) {
        return prepared;
    }
    ComPtr<IEthernetSocket> created;
    int32_t status = CvGetClassObject(created.out(), IID_IEthernetSocket, logger());
    if (status < 0 || !created) {
        const CrvErrorCode code = isAccessDenied(status) ? CrvErrorCode::AccessDenied : CrvErrorCode::ResourceUnavailable;
        return fail(code, "Failed to create Ethernet socket object.", static_cast<uint32_t>(status), true);
    }
    // The POSIX host's form of the connection record: the socket itself receives only our EtherType, a
    // read waits at most READ_TIMEOUT_MS for a frame.
    const ETHERNET_TIME_VALUE readTimeout{0, READ_TIMEOUT_MS * 1000};
    const ETHERNET_TIME_VALUE writeTimeout{0, WRITE_TIMEOUT_US};
    ETHERNET_CONNECT_INFO info{};
    info.size = sizeof info;
    info.adapterName = adapterName.c_str();
    // receiveFilter() gets this raw pointer back and casts it to the transport, so the object has
    // to stay at its address while the connection is open.
    info.filterContext = this;
    info.filter = &EthernetTransport::receiveFilter;
    info.etherType = etherType;
    info.readTimeout = &readTimeout;
    info.writeTimeout = &writeTimeout;
    status = created->Connect(&info);
    if (status < 0) {
        return fail(CrvErrorCode::CommunicationError, "Failed to establish a connection to the Ethernet network.",
                    static_cast<uint32_t>(status), true);
    }
    // Moves the reference from the ComPtr to the raw member; on the earlier returns it stays with
    // the ComPtr.
    socket = created.detach();
    return ResultVoid();
}

ResultVoid EthernetTransport::sendData(std::vector<uint8_t> const& frame) {
    logger()->trace("EthernetTransport::sendData({} byte(s))", frame.size());
    // The size test comes first because the address tests read bytes 0 to 11. The minimum of 14
    // bytes is a full Ethernet header: destination, source and EtherType.
    if (frame.size() <= 13 || !isValidMacAddress(frame.data()) || isSameMacAddress(frame.data(), macAddress.data()) ||
        !isSameMacAddress(frame.data() + 6, macAddress.data())) {
        return fail(CrvErrorCode::InvalidArguments, "Invalid packet.");
    }
    if (socket == nullptr) {
        return fail(CrvErrorCode::InvalidOperation, "The transport has not been created.");
    }
    const int32_t status = socket->Write(frame.data(), static_cast<uint32_t>(frame.size()), nullptr);
    if (status < 0) {
        return fail(CrvErrorCode::CommunicationError, "Failed to send packet.", static_cast<uint32_t>(status), true);
    }
    logger()->debug("EthernetTransport::sendData: {} byte(s) sent.", frame.size());
    return ResultVoid();
}

ResultVoid EthernetTransport::recvData(std::vector<uint8_t>& buffer, uint32_t timeoutMs) {
    logger()->trace("EthernetTransport::recvData(Timeout: {} msec(s))", timeoutMs);
    try {
        // Read() needs the full room on every call, since the buffer was cut down to the last
        // frame's length when the caller reuses it.
        buffer.resize(RECEIVE_BUFFER_SIZE);
    } catch (std::bad_alloc const&) {
        buffer.clear();
        return fail(CrvErrorCode::OutOfMemory, "Not enough memory.", 8);
    }
    if (socket == nullptr) {
        buffer.clear();
        return fail(CrvErrorCode::InvalidOperation, "The transport has not been created.");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint32_t count = 0;
    // Reads at least once, even with a time-out of 0. The deadline is checked between reads, so
    // with 25 ms and empty reads of 10 ms the loop ends after about 30 ms.
    for (;;) {
        count = 0;
        const int32_t status = socket->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), &count);
        if (status < 0) {
            buffer.clear();
            return fail(CrvErrorCode::CommunicationError, "Failed to receive packet.", static_cast<uint32_t>(status),
                        true);
        }
        if (count > 0 || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
    }
    // Cuts the buffer to the bytes received; a count of 0 leaves it empty, which tells the caller
    // that the time ran out.
    buffer.resize(count <= buffer.size() ? count : buffer.size());
    if (buffer.empty()) {
        logger()->debug("EthernetTransport::recvData: No appropriate data received.");
    } else {
        logger()->debug("EthernetTransport::recvData: {} byte(s) received.", buffer.size());
    }
    return ResultVoid();
}

void EthernetTransport::receiveFilter(void* context, uint8_t* frame, uint32_t* length) {
    if (context == nullptr || frame == nullptr || length == nullptr) {
        return;
    }
    const auto* transport = static_cast<EthernetTransport const*>(context);
    // etherType is in network byte order, so its bytes in memory are in wire order on any host:
    // 0x8892 gives 0x88, 0x92.
    uint8_t type[2];
    std::memcpy(type, &transport->etherType, sizeof type);
    // Comparing with the adapter's own MAC also drops multicast and broadcast frames.
    if (*length < 14 || !isSameMacAddress(frame, transport->macAddress.data())) {
        *length = 0;
        return;
    }
    if (frame[12] == type[0] && frame[13] == type[1]) {
        return;
    }
    // In a tagged frame four tag bytes sit at offset 12 and push the EtherType to bytes 16 and 17.
    if (*length >= 18 && frame[16] == type[0] && frame[17] == type[1]) {
        // Closes the gap so that readers find the same offsets as in an untagged frame. Of 64
        // bytes, the 48 from offset 16 move to offset 12 and the length becomes 60. The ranges
        // overlap, hence memmove.
        std::memmove(frame + 12, frame + 16, *length - 16);
        *length -= 4;
        return;
    }
    *length = 0;
}

}  // namespace crv
