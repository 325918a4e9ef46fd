/*
 * Converts and classifies IPv4 and hardware addresses, and reads the host's network adapters
 * through the INetworkAdapters service. IPv4 values travel in network order and are turned to host
 * order where they are shifted, masked or compared as ranges. A full listing runs from
 * enumerateNetworkInterfaces through enumerateNetv4Adapters, which hands each record to a callback
 * that appends a NetworkInterface. Queries for one adapter go through getAdapterInfoByName, and
 * the hardware address and index are then taken from its copy of the record. The listing answers
 * with a ResultVoid, the queries by name with 0 or the number of a CrvErrorCode.
 */
#include "restful-api/src/network/network_types.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/comptr.hpp"
#include "common/cvcom.hpp"
#include "common/logger.hpp"
#include "common/os_error.hpp"
#include "restful-api/src/rest-library/str_utils.hpp"

namespace crv {

const std::shared_ptr<spdlog::logger>& NetworkAdapters::logger = cvlog::Logger::getLogger(cvlog::CORVANE_REST);

namespace {

constexpr char kInvalidPhysicalAddress[] = "Invalid physical address.";
// Enumeration flags: adapters that are up and have IPv4; the by-name query: IPv4, up or not.
constexpr uint32_t kEnumerateFlags = NETWORK_ADAPTER_UP | NETWORK_ADAPTER_IPV4;
constexpr uint32_t kQueryFlags = NETWORK_ADAPTER_IPV4;

// Host-order mask, so 24 gives 0xFFFFFF00. Prefix 0 is handled apart because shifting a 32-bit
// value by 32 is undefined; a prefix above 32 must not be passed.
uint32_t maskOfPrefix(unsigned prefix) { return prefix == 0 ? 0 : (0xFFFFFFFFu << (32 - prefix)); }

}  // namespace

// --- Ipv4 ----------------------------------------------------------------------------------------------

Ipv4::Ipv4(uint32_t value, bool hostOrder) : address(hostOrder ? htonl(value) : value) {}

// The member stays in network order, so its first byte in memory is the first number of the dotted
// text, which asString relies on.
uint32_t Ipv4::getHostOrder() const { return ntohl(address); }

int Ipv4::getIpv4Type(uint32_t networkOrder) {
    if (networkOrder == 0) return TYPE_NONE;
    if (networkOrder == 0xFFFFFFFFu) return TYPE_BROADCAST;
    if ((ntohl(networkOrder) >> 24) == 127) return TYPE_LOOPBACK;
    return TYPE_ORDINARY;
}

bool Ipv4::isValidIpv4(uint32_t networkOrder, boost::asio::ip::network_v4 const& network) {
    if (getIpv4Type(networkOrder) != TYPE_ORDINARY) return false;
    const unsigned prefix = network.prefix_length();
    if (prefix < 1 || prefix > 31) return false;
    const uint32_t own = network.address().to_uint();
    if (own == 0 || own == 0xFFFFFFFFu) return false;
    const uint32_t mask = maskOfPrefix(prefix);
    const uint32_t host = ntohl(networkOrder);
    return (own & mask) <= host && host <= (own | ~mask);
}

// The output is zeroed first and written again only after the whole text has passed, so a refused
// text leaves 0.
bool Ipv4::convertStrToIpv4(uint32_t& networkOrder, const char* text) {
    networkOrder = 0;
    if (text == nullptr) return false;
    uint8_t bytes[4];
    const char* at = text;
    for (int field = 0; field < 4; ++field) {
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(at, &end, 10);
        // An empty field, as in "1..2.3", shows as end == at, because strtol then consumes
        // nothing.
        if (end == at || errno == ERANGE || value < 0 || value > 255) return false;
        bytes[field] = static_cast<uint8_t>(value);
        at = end;
        if (field < 3) {
            if (*at != '.') return false;
            ++at;
        }
    }
    if (*at != '\0' && static_cast<signed char>(*at) > ' ') return false;
    std::memcpy(&networkOrder, bytes, 4);
    return true;
}

std::string Ipv4::asString() const {
    uint8_t bytes[4];
    std::memcpy(bytes, &address, 4);
    return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// --- PhysicalAddress --------------------------------------------------------------------------------------

PhysicalAddress::PhysicalAddress(const char* text) {
    // Parsing goes to a local buffer because the converter may write several bytes before it
    // refuses the text; the members change only on success.
    size_t parsed = 0;
    uint8_t out[MAX_LENGTH] = {};
    if (convertStrToPhysicalAddress(out, parsed, text)) {
        std::memcpy(bytes, out, parsed);
        length = parsed;
    }
}

// The old value is cleared before the checks, so the object is empty when this throws. For the
// same reason the source must not point into this object's own bytes. A count of 0 is a plain
// clear, even with a null source.
void PhysicalAddress::assign(const uint8_t* source, size_t count) {
    length = 0;
    std::memset(bytes, 0, sizeof bytes);
    if (count == 0) return;
    if (count > MAX_LENGTH || source == nullptr) throw std::invalid_argument(kInvalidPhysicalAddress);
    std::memcpy(bytes, source, count);
    length = count;
}

// Takes hex groups parted by colons, from 6 up to MAX_LENGTH of them; a group may have one digit.
// On failure count is 0, but out may already hold some bytes and must not be used.
bool PhysicalAddress::convertStrToPhysicalAddress(uint8_t out[MAX_LENGTH], size_t& count, const char* text) {
    count = 0;
    if (text == nullptr || *text == '\0') return false;
    size_t n = 0;
    const char* at = text;
    while (true) {
        // Checked before the write, so a text with too many groups is refused, neither cut short
        // nor written past the buffer.
        if (n == MAX_LENGTH) return false;
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(at, &end, 16);
        if (end == at || errno == ERANGE || value < 0 || value > 255) return false;
        out[n++] = static_cast<uint8_t>(value);
        at = end;
        const auto c = static_cast<unsigned char>(*at);
        if (c == ':') {
            ++at;
            if (*at == '\0') break;   // a trailing colon ends the text
            continue;
        }
        // A blank or control character ends the address, so "00:11:22:33:44:55 eth0" gives six
        // bytes. Any other separator, such as a dash, is refused.
        if (c == '\0' || (c >= 0x01 && c <= 0x20)) break;
        return false;
    }
    if (n < 6) return false;
    count = n;
    return true;
}

int PhysicalAddress::getPhysicalAddressType(const uint8_t* data, size_t count) {
    // The length test also keeps an empty address from passing as all zero, since both flags below
    // start out true.
    if (data == nullptr || count < 6 || count > MAX_LENGTH) return TYPE_INVALID;
    bool zero = true;
    bool ones = true;
    for (size_t i = 0; i < count; ++i) {
        zero = zero && data[i] == 0x00;
        ones = ones && data[i] == 0xFF;
    }
    if (zero) return TYPE_ALL_ZERO;
    if (ones) return TYPE_ALL_ONES;
    return TYPE_ORDINARY;
}

bool PhysicalAddress::isEqual(PhysicalAddress const& other) const {
    // Lengths must match too: a six-byte address differs from an eight-byte one that begins with
    // the same bytes, and two empty addresses are equal.
    return length == other.length && std::memcmp(bytes, other.bytes, static_cast<size_t>(length)) == 0;
}

bool PhysicalAddress::isEqual(std::vector<uint8_t> const& other) const {
    PhysicalAddress address;
    // A vector longer than MAX_LENGTH makes assign throw, so the caller gets an exception instead
    // of false.
    address.assign(other.data(), other.size());
    return isEqual(address);
}

std::vector<uint8_t> PhysicalAddress::asByteArray() const { return std::vector<uint8_t>(bytes, bytes + length); }

std::string PhysicalAddress::asString() const {
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        if (i != 0) text += ':';
        text += StrUtils::castIntToHex<uint8_t>(bytes[i]);
    }
    return text;
}

// --- NETWORK_ADAPTER_INFO_WS -------------------------------------------------------------------------------

NETWORK_ADAPTER_INFO_WS::NETWORK_ADAPTER_INFO_WS(NETWORK_ADAPTER_INFO const& record)
    : info(record),
      name(record.name != nullptr ? record.name : ""),
      description(record.description != nullptr ? record.description : "") {
    // The copied record still carries the source's text pointers; redirecting them to the own
    // strings frees this object from the lifetime of the source's texts.
    pointAtOwnTexts();
}

NETWORK_ADAPTER_INFO_WS::NETWORK_ADAPTER_INFO_WS(NETWORK_ADAPTER_INFO_WS const& other)
    : info(other.info), name(other.name), description(other.description) {
    // Without this, info would point into the strings of the other object and dangle once that is
    // destroyed.
    pointAtOwnTexts();
}

NETWORK_ADAPTER_INFO_WS& NETWORK_ADAPTER_INFO_WS::operator=(NETWORK_ADAPTER_INFO_WS const& other) {
    if (this != &other) {
        info = other.info;
        name = other.name;
        description = other.description;
        // Must come after both string assignments, as these can move the buffers that c_str()
        // points to.
        pointAtOwnTexts();
    }
    return *this;
}

NETWORK_ADAPTER_INFO_WS::~NETWORK_ADAPTER_INFO_WS() = default;

// The pointers hold only while name and description stay unchanged, so code that alters either
// must call this again. A text that was null in the source record becomes an empty one here.
void NETWORK_ADAPTER_INFO_WS::pointAtOwnTexts() {
    info.name = name.c_str();
    info.description = description.c_str();
}

// --- NetworkInterface ------------------------------------------------------------------------------------

NetworkInterface::~NetworkInterface() = default;

bool NetworkInterface::isValid() const {
    if (index == 0 || name.empty()) return false;
    if (physicalAddress.getType() != PhysicalAddress::TYPE_ORDINARY) return false;
    // Classifying the mask as if it were an address limits the prefix to 1 through 31: prefix 0
    // gives mask 0 (none), and 32 gives all ones (broadcast).
    const uint32_t mask = maskOfPrefix(network.prefix_length());
    if (Ipv4::getIpv4Type(htonl(mask)) != Ipv4::TYPE_ORDINARY) return false;
    // An address always lies within its own network, so this last call in effect refuses zero,
    // broadcast and loopback addresses.
    return Ipv4::isValidIpv4(htonl(network.address().to_uint()), network);
}

ResultVoid NetworkInterface::validate() const {
    if (isValid()) return ResultVoid();
    return ResultVoid(CrvErrorCode::InvalidArguments, "Invalid network interface.");
}

ResultVoid NetworkInterface::enumerateNetworkInterfacesCallback(NETWORK_ADAPTER_INFO const& record, void* context) {
    auto* interfaces = static_cast<std::vector<NetworkInterface>*>(context);
    // An adapter without an ordinary hardware address is skipped with a success result, because an
    // error returned from here would stop the whole enumeration.
    if (PhysicalAddress::getPhysicalAddressType(record.physicalAddress, record.physicalAddressLength) !=
        PhysicalAddress::TYPE_ORDINARY)
        return ResultVoid();
    NetworkInterface adapter;
    adapter.name = record.name != nullptr ? record.name : "";
    adapter.description = record.description != nullptr ? record.description : "";
    adapter.network = boost::asio::ip::network_v4(boost::asio::ip::address_v4(ntohl(record.ipv4Address)),
                                                  boost::asio::ip::address_v4(ntohl(record.ipv4Mask)));
    adapter.physicalAddress.assign(record.physicalAddress, record.physicalAddressLength);
    adapter.index = record.ipv4Index;
    interfaces->push_back(adapter);
    return ResultVoid();
}

// The list is emptied first but not on failure, so an error can come with a partly filled list; go
// by the result, not by the size.
ResultVoid NetworkInterface::enumerateNetworkInterfaces(std::vector<NetworkInterface>& interfaces) {
    interfaces.clear();
    try {
        return NetworkAdapters::enumerateNetv4Adapters(&enumerateNetworkInterfacesCallback, &interfaces);
    } catch (std::exception const& e) {
        // An adapter whose mask is not contiguous: the adapters listed before it stay.
        return ResultVoid(CrvErrorCode::GeneralError, e.what());
    }
}

// --- NetworkAdapters ---------------------------------------------------------------------------------------

ResultVoid NetworkAdapters::handleError(std::string const& message, int32_t status) {
    CrvErrorCode code = CrvErrorCode::GeneralError;
    // A negative status carries an operating system error in its low 16 bits: 0x80070005 yields 5.
    // Other statuses, such as 0 with a null service pointer, stay GeneralError.
    if (status < 0 && (status & 0xFFFF) != 0) code = OsError::castOsErrorToErrorCode(status & 0xFFFF);
    if (status < 0) {
        char text[256] = {};
        if (PlatformGetErrorText(status, text, sizeof text) == 0) logger->error(text);
    }
    logger->error(message);
    return ResultVoid(code, static_cast<uint32_t>(status), message);
}

ResultVoid NetworkAdapters::enumerateNetv4Adapters(Callback callback, void* context) {
    constexpr char kFailed[] = "Failed to enumerate network adapters.";
    ComPtr<INetworkAdapters> service;
    int32_t status = CvCreateInstance(service.out(), IID_INetworkAdapters, logger);
    if (status != 0 || !service) return handleError(kFailed, status);
    ComPtr<IEnumNetworkAdapters> enumerator;
    IEnumNetworkAdapters* raw = nullptr;
    status = service->Enumerate(&raw, kEnumerateFlags);
    enumerator = ComPtr<IEnumNetworkAdapters>(raw);
    if (status != 0 || !enumerator) return handleError(kFailed, status);
    while (true) {
        // A fresh zeroed record for each round keeps values of the previous adapter from showing
        // through.
        NETWORK_ADAPTER_INFO record{};
        if (enumerator->Next(1, &record, nullptr) != 0) break;
        if (callback == nullptr) continue;
        ResultVoid answer = callback(record, context);
        // The callback's first error ends the enumeration and is passed on unchanged.
        if (answer.hasError()) return answer;
    }
    return ResultVoid();
}

int32_t NetworkAdapters::getAdapterInfoByName(NETWORK_ADAPTER_INFO_WS& info, const char* name) {
    // Must precede the message below, since formatting a null text pointer throws.
    if (name == nullptr || *name == '\0') return static_cast<int32_t>(CrvErrorCode::InvalidArguments);
    const std::string message = fmt::format("Failed to retrieve {} network adapter information.", name);
    ComPtr<INetworkAdapters> service;
    int32_t status = CvCreateInstance(service.out(), IID_INetworkAdapters, logger);
    if (status != 0 || !service) return static_cast<int32_t>(handleError(message, status).getErrorCode());
    NETWORK_ADAPTER_INFO record{};
    // The record serves both ways: name and flags state the query, and the service fills in the
    // rest.
    record.name = name;
    record.flags = kQueryFlags;
    status = service->GetAdapterInfo(&record);
    if (status < 0) return static_cast<int32_t>(handleError(message, status).getErrorCode());
    // A positive status is answered without a log entry, unlike the negative ones above, which go
    // through handleError.
    if (status != 0) return static_cast<int32_t>(CrvErrorCode::BusUnavailable);
    // The output is written only on success, as a copy that owns its texts, because record.name
    // may still point at the caller's string.
    info = NETWORK_ADAPTER_INFO_WS(record);
    return 0;
}

int32_t NetworkAdapters::getAdapterPhysicalAddress(PhysicalAddress& address, const char* name) {
    address.assign(nullptr, 0);
    NETWORK_ADAPTER_INFO_WS info;
    const int32_t code = getAdapterInfoByName(info, name);
    if (code != 0) return code;
    // The cap at 8 keeps assign from throwing on a longer reported length. A length of 0 empties
    // the address, and the type check below then turns that into BusUnavailable.
    address.assign(info.info.physicalAddress, std::min<size_t>(info.info.physicalAddressLength, 8));
    return address.getType() == PhysicalAddress::TYPE_ORDINARY ? 0 : static_cast<int32_t>(CrvErrorCode::BusUnavailable);
}

int32_t NetworkAdapters::getAdapterIndex(uint32_t& index, const char* name) {
    index = 0;
    NETWORK_ADAPTER_INFO_WS info;
    const int32_t code = getAdapterInfoByName(info, name);
    if (code != 0) return code;
    // Index 0 stands for no IPv4 index, in line with NetworkInterface::isValid, and is reported as
    // an error so that a caller never gets 0 together with success.
    if (info.info.ipv4Index == 0) return static_cast<int32_t>(CrvErrorCode::GeneralError);
    index = info.info.ipv4Index;
    return 0;
}

}  // namespace crv
