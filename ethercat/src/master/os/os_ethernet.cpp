#include "ethercat/src/master/os/os_ethernet.hpp"

#include <arpa/inet.h>
#include <errno.h>

#include <cstring>

#include "common/ethernet_api_cli.hpp"
#include "ethercat/src/master/os/os_error.hpp"

namespace {
constexpr uint16_t ETHERTYPE_ECAT = 0x88A4;
constexpr uint32_t SMALLEST_ECAT_FRAME = 28;   // Ethernet header, EtherCAT header, one datagram header
constexpr uint8_t OWN_SOURCE[6] = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
// The longest wait (microseconds) of one receive call for a frame before its caller looks at its own
// timers again.
constexpr int32_t RECEIVE_WAIT_USEC = 500;

// The error number behind a failed status of the host service, so that callers that report an OS error
// (ect_alloc_context) can tell a refused interface (EACCES, EPERM) from others; 0 when there is none.
int errnoOfStatus(int32_t status) {
    if (status == E_ACCESSDENIED) return EACCES;
    const uint32_t bits = static_cast<uint32_t>(status);
    const uint32_t facility = (bits >> 16) & 0x1FFFu;
    const int error = static_cast<int>(bits & 0xFFFFu);
    if (status < 0 && (facility == 4 || facility == 7 || facility == 8) && error != 0) return error;
    return 0;
}
}  // namespace

namespace ec_os_detail {

void EtherCATReadFilter(void*, uint8_t* frame, uint32_t* length) {
    if (length == nullptr) return;
    if (frame == nullptr || *length < SMALLEST_ECAT_FRAME || frame[12] != 0x88 || frame[13] != 0xA4 ||
        std::memcmp(frame + 6, OWN_SOURCE, sizeof OWN_SOURCE) == 0) {
        *length = 0;
    }
}

}  // namespace ec_os_detail

extern "C" {

void* ethernetOpen(const char* interfaceName, uint16_t etherType, char* errorText, size_t errorSize) {
    if (errorText != nullptr && errorSize != 0) errorText[0] = '\0';
    int32_t status = referenceEthernetAPI();
    if (status < 0) {
        if (errorText != nullptr && errorSize != 0) PlatformGetErrorText(status, errorText, errorSize);
        const int error = errnoOfStatus(status);
        if (error != 0) errno = error;
        return nullptr;
    }
    // One receive call sleeps in the kernel until a frame comes or this short wait ends, and the caller
    // then looks at its own timers again. Polling without waiting would keep a CPU busy (at real-time
    // priority in the operational thread) for the whole time-out of an answer that is late or lost.
    ETHERNET_TIME_VALUE wait{0, RECEIVE_WAIT_USEC};
    ETHERNET_TIME_VALUE pause{0, 1};
    ETHERNET_CONNECT_INFO record{};
    record.size = sizeof record;
    record.adapterName = interfaceName;
    record.filterContext = nullptr;
    record.filter = etherType == ETHERTYPE_ECAT ? &ec_os_detail::EtherCATReadFilter : nullptr;
    record.etherType = htons(etherType);
    record.readTimeout = &wait;
    record.writeTimeout = &pause;
    void* handle = nullptr;
    status = ethernetConnect(&handle, &record);
    if (status >= 0) return handle;
    const int error = errnoOfStatus(status);
    if (errorText != nullptr && errorSize != 0) ethernetLastErrorDesc(nullptr, errorText, errorSize);
    dereferenceEthernetAPI();
    if (error != 0) errno = error;
    return nullptr;
}

int ethernetClose(void* handle) {
    const int32_t status = ethernetDisconnect(handle);
    if (status >= 0) dereferenceEthernetAPI();
    return status;
}

int ethernetSend(void* handle, const void* frame, size_t length) {
    int32_t sent = 0;
    if (ethernetWrite(handle, frame, length, &sent) < 0) return -1;
    return sent;
}

int ethernetRecv(void* handle, void* buffer, size_t capacity) {
    int32_t received = 0;
    if (ethernetRead(handle, buffer, capacity, &received) < 0) return -1;
    return received;
}

char* ethernetLastErrorDesc(void* handle, char* destination, size_t size) {
    char text[512] = {};
    ethernetGetLastErrorDesc(handle, text, sizeof text, nullptr);
    text[sizeof text - 1] = '\0';
    return copyStrWithEllipsis(destination, size, text);
}
}
