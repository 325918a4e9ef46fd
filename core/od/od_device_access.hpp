#pragma once

#include <cstdint>
#include <vector>

#include "common/device_handle.hpp"
#include "common/od_index.hpp"
#include "common/result.hpp"

namespace crv {

// The object reads and writes of one device that a device dictionary needs: the accessor's operations
// of the same names. The accessor core serves them through OdDeviceAccessOf<CorvaneAccessor> (below);
// tests serve them with an in-process fake device.
class IOdDeviceAccess {
public:
    virtual ~IOdDeviceAccess() = default;

    virtual ResultInt readNumber(DeviceHandle deviceHandle, OdIndex odIndex) = 0;
    virtual ResultString readString(DeviceHandle deviceHandle, OdIndex odIndex) = 0;
    virtual ResultArrayByte readBytes(DeviceHandle deviceHandle, OdIndex odIndex) = 0;
    virtual ResultVoid writeNumber(DeviceHandle deviceHandle, int64_t value, OdIndex odIndex, unsigned int bitLength) = 0;
    virtual ResultVoid writeBytes(DeviceHandle deviceHandle, std::vector<uint8_t> const& data, OdIndex odIndex) = 0;
    virtual ResultArrayInt readNumberArray(DeviceHandle deviceHandle, uint16_t index) = 0;
};

// Serves IOdDeviceAccess from any object with the accessor's operations (the public accessor itself).
// The target is not owned and must outlive every dictionary linked through this object.
template <class Accessor>
class OdDeviceAccessOf final : public IOdDeviceAccess {
public:
    explicit OdDeviceAccessOf(Accessor& accessor) : accessor(accessor) {}

    ResultInt readNumber(DeviceHandle deviceHandle, OdIndex odIndex) override {
        return accessor.readNumber(deviceHandle, odIndex);
    }
    ResultString readString(DeviceHandle deviceHandle, OdIndex odIndex) override {
        return accessor.readString(deviceHandle, odIndex);
    }
    ResultArrayByte readBytes(DeviceHandle deviceHandle, OdIndex odIndex) override {
        return accessor.readBytes(deviceHandle, odIndex);
    }
    ResultVoid writeNumber(DeviceHandle deviceHandle, int64_t value, OdIndex odIndex, unsigned int bitLength) override {
        return accessor.writeNumber(deviceHandle, value, odIndex, bitLength);
    }
    ResultVoid writeBytes(DeviceHandle deviceHandle, std::vector<uint8_t> const& data, OdIndex odIndex) override {
        return accessor.writeBytes(deviceHandle, data, odIndex);
    }
    ResultArrayInt readNumberArray(DeviceHandle deviceHandle, uint16_t index) override {
        return accessor.readNumberArray(deviceHandle, index);
    }

private:
    Accessor& accessor;
};

// What makes a dictionary a device dictionary: the device's handle and the accessor that reaches it.
struct DeviceLink {
    DeviceHandle deviceHandle;
    IOdDeviceAccess* accessor = nullptr;
};

}  // namespace crv
