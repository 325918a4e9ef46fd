/*
 * Forwards the C functions for raw Ethernet frames through pointers that start out null and are
 * bound by name from one table. A caller references the group before its first call and
 * dereferences it after its last; a call made while unbound gets an error status instead of a jump
 * through null.
 */
#include "common/ethernet_api_cli.hpp"

#include "common/function_binder.hpp"

namespace platform::any {

int32_t (*pfnethernetGetLastErrorDesc)(void*, char*, size_t, size_t*) = nullptr;
int32_t (*pfnethernetConnect)(void**, const ETHERNET_CONNECT_INFO*) = nullptr;
int32_t (*pfnethernetDisconnect)(void*) = nullptr;
int32_t (*pfnethernetRead)(void*, void*, size_t, int32_t*) = nullptr;
int32_t (*pfnethernetWrite)(void*, const void*, size_t, int32_t*) = nullptr;

// One name yields both slot and lookup text: ethernetRead gives &pfnethernetRead and
// "ethernetRead". The cast drops the signature, so the compiler cannot check a pointer's type
// against the function bound to it.
#define CV_BIND_ROW(name) {reinterpret_cast<CV_PROC*>(&pfn##name), #name}
bind_functions ethernetFunctions[] = {
    CV_BIND_ROW(ethernetGetLastErrorDesc), CV_BIND_ROW(ethernetConnect), CV_BIND_ROW(ethernetDisconnect),
    CV_BIND_ROW(ethernetRead),             CV_BIND_ROW(ethernetWrite),
};
#undef CV_BIND_ROW

functions_binding ethernetBinding = {ethernetFunctions, sizeof ethernetFunctions / sizeof ethernetFunctions[0], 0,
                                     nullptr};

}  // namespace platform::any

using namespace platform::any;

extern "C" {

int32_t referenceEthernetAPI(void) { return FunctionBinder::Reference(ethernetBinding, IID_IEthernetSocket); }

int32_t dereferenceEthernetAPI(void) {
    const int32_t status = FunctionBinder::Unbind(ethernetBinding);
    // Only this status is translated, to the one the unbound functions answer; others pass
    // unchanged.
    return status == E_INVALIDARG ? CV_E_NOT_DEFINED : status;
}

int32_t ethernetGetLastErrorDesc(void* handle, char* buffer, size_t size, size_t* needed) {
    // The pointer is read into a local once, so the test and the call use the same value; the
    // functions below do likewise.
    auto function = pfnethernetGetLastErrorDesc;
    return function ? function(handle, buffer, size, needed) : CV_E_NOT_DEFINED;
}

int32_t ethernetConnect(void** handle, const ETHERNET_CONNECT_INFO* info) {
    auto function = pfnethernetConnect;
    return function ? function(handle, info) : CV_E_NOT_DEFINED;
}

int32_t ethernetDisconnect(void* handle) {
    auto function = pfnethernetDisconnect;
    return function ? function(handle) : CV_E_NOT_DEFINED;
}

int32_t ethernetRead(void* handle, void* buffer, size_t size, int32_t* received) {
    auto function = pfnethernetRead;
    return function ? function(handle, buffer, size, received) : CV_E_NOT_DEFINED;
}

int32_t ethernetWrite(void* handle, const void* frame, size_t length, int32_t* sent) {
    auto function = pfnethernetWrite;
    // Arguments are forwarded unchecked, so a null `sent` reaches the bound function as it is.
    return function ? function(handle, frame, length, sent) : CV_E_NOT_DEFINED;
}
}
