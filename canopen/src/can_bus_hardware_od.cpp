/*
 * Reads and writes object dictionary entries of connected nodes, as numbers, strings or raw bytes.
 * Each access logs itself and hands withSdoClient a lambda with the one SdoHandler call it needs;
 * the handler's result goes back to the caller unchanged. The node's SDO client must already be in
 * the service container, otherwise the access ends in an error result and the lambda never runs.
 */
#include <mutex>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "canopen/src/can_bus_hardware.hpp"
#include "canopen/src/can_service_container.hpp"
#include "common/exceptions.hpp"

namespace crv {
namespace {

// Looks the node's SDO client up (the lookup takes the container's mutex itself), then holds the
// container's mutex for the whole transfer: one object access per bus at a time.
template <class R, class Transfer>
R withSdoClient(CanServiceContainer& container, DeviceDescriptor const& device, Transfer&& transfer) {
    // Must come before the lock: the lookup locks the same non-recursive mutex, so the reverse
    // order would deadlock. The shared pointer held here keeps the client alive even if the device
    // is removed between the two steps.
    const auto sdo = container.getSdoHandlerbyDeviceId(device.id);
    std::lock_guard<std::mutex> lock(container.getMutex());
    if (!sdo) {
        return R(CrvErrorCode::GeneralError, fmt::format("Could not get Sdo Handler from device Id {}", device.id.toString()));
    }
    // The first star opens the optional, the second the shared pointer in it.
    return transfer(**sdo);
}

// Relies on MessageLength values being byte counts: 16 bits give 2, the two-byte length. 12 bits
// fail the first check; 0 and 64 bits pass it and fail the range check.
MessageLength lengthOfBits(uint32_t bitLength) {
    if (bitLength % 8 != 0) {
        throw InvalidArgumentException(
            fmt::format("Cannot convert following bit length as MessageLength enum: {}", bitLength));
    }
    const uint32_t bytes = bitLength / 8;
    if (bytes < 1 || bytes > 4) {
        throw InvalidArgumentException(
            fmt::format("Cannot convert following byte length as MessageLength enum: {}", bytes));
    }
    return static_cast<MessageLength>(bytes);
}

}  // namespace

ResultInt CanBusHardware::readNumber(DeviceDescriptor const& device, OdIndex odIndex) {
    log().debug("calling readNumber() on device id: {} at index {}", device.id.toString(), odIndex.toString());
    return withSdoClient<ResultInt>(*canServiceContainer, device, [&](SdoHandler& sdo) { return sdo.readFromOd(odIndex); });
}

ResultString CanBusHardware::readString(DeviceDescriptor const& device, OdIndex odIndex) {
    log().debug("calling readString() on device id: {} at index {}", device.id.toString(), odIndex.toString());
    return withSdoClient<ResultString>(*canServiceContainer, device,
                                       [&](SdoHandler& sdo) { return sdo.readStringFromOd(odIndex); });
}

ResultArrayByte CanBusHardware::readBytes(DeviceDescriptor const& device, OdIndex odIndex) {
    log().debug("calling readBytes() on device id: {} at index {}", device.id.toString(), odIndex.toString());
    return withSdoClient<ResultArrayByte>(*canServiceContainer, device,
                                          [&](SdoHandler& sdo) { return sdo.readBytesFromDomain(odIndex); });
}

ResultVoid CanBusHardware::writeNumber(DeviceDescriptor const& device, int64_t value, OdIndex odIndex,
                                       uint32_t bitLength) {
    log().debug("calling writeNumber() on device id: {} at index {} with value {}", device.id.toString(),
                odIndex.toString(), value);
    return withSdoClient<ResultVoid>(*canServiceContainer, device, [&](SdoHandler& sdo) {
        // The bit length is converted only once a client was found, so an unconnected device
        // yields the error result even with a bad length. If the conversion throws, the lock guard
        // releases the mutex.
        return sdo.writeToOd(odIndex, lengthOfBits(bitLength), value);
    });
}

ResultVoid CanBusHardware::writeBytes(DeviceDescriptor const& device, std::vector<uint8_t> const& data,
                                      OdIndex odIndex) {
    log().debug("calling writeBytes() on device id: {} at index {}", device.id.toString(), odIndex.toString());
    return withSdoClient<ResultVoid>(*canServiceContainer, device,
                                     [&](SdoHandler& sdo) { return sdo.writeBytesToOd(odIndex, data); });
}

}  // namespace crv
