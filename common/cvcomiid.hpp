#pragma once

// Interface identifiers of the component-object layer.
//
// Every identifier of this system has the numbers 0x51766B5A, 0x7A68 and 0x7462; its eight bytes are 0xC0,
// a tag of up to six ASCII characters padded with zeros, and 0x46. The identifiers are constant objects
// with C names, exported by every plug-in and defined alike by the host.

#include <cstdint>
#include <string>

#if !defined(SWIG)
#define CV_EXPORT __attribute__((visibility("default")))
#else
#define CV_EXPORT
#endif

struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using GUID = _GUID;
using IID = _GUID;
static_assert(sizeof(_GUID) == 16, "an interface identifier is 16 bytes");

extern "C" {
CV_EXPORT extern const IID IID_IUnknown;
CV_EXPORT extern const IID IID_IFunctionBinder;
CV_EXPORT extern const IID IID_IMicrosecondTimers;
CV_EXPORT extern const IID IID_IPosixMicrosecondTimers;
CV_EXPORT extern const IID IID_INetworkAdapters;
CV_EXPORT extern const IID IID_IEnumNetworkAdapters;
CV_EXPORT extern const IID IID_ISocket;
CV_EXPORT extern const IID IID_IEthernetSocket;

// True when both pointers are null or when all 16 bytes are equal; false when exactly one is null.
CV_EXPORT bool IsSameGUID(const IID* a, const IID* b);
}

inline bool operator==(const IID& a, const IID& b) { return IsSameGUID(&a, &b); }

namespace crv {

// Upper-case hexadecimal, zero-filled to 2 or 4 digits; an 8-bit value prints as a number.
std::string castIntToHex(uint8_t value);
std::string castIntToHex(uint16_t value);

// "{51766B5A-7A68-7462-C0736F636B657446}": the 32-bit number, the two 16-bit numbers and the eight bytes
// without a separator between them (37 characters). The text form in logs and the registry's key.
std::string castIIDToString(const IID& iid);

}  // namespace crv
