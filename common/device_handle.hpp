#pragma once

#include <cstdint>
#include <string>

namespace crv {

// The number under which an accessor keeps an added device. The accessor that hands it out gives the
// value its structure (the core: record index in the low 16 bits, generation above); this type only
// stores, compares and prints it.
class DeviceHandle {
public:
    DeviceHandle() = default;
#if !defined(SWIG)
    // For the accessors that issue handles; the application only receives them.
    explicit DeviceHandle(uint32_t value) : value(value) {}
#endif

    bool equals(DeviceHandle other) const { return value == other.value; }

    // "0x" and the value in upper-case hexadecimal, at least four digits: 0x0005, 0x10003.
    std::string toString() const;

#if !defined(SWIG)
    friend bool operator==(const DeviceHandle&, const DeviceHandle&) = default;

    // Read and set by the accessors only; the application compares and prints handles.
    uint32_t value = 0;
#endif
};

}  // namespace crv
