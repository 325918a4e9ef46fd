/*
 * Defines the special members of both device records out of line; copies are memberwise, so a
 * copied descriptor takes along its departure and release counts and its upload flag.
 */
#include "common/device_descriptor.hpp"

namespace crv {

DeviceStateInfo::DeviceStateInfo() = default;
DeviceStateInfo::DeviceStateInfo(DeviceStateInfo const& other) = default;
DeviceStateInfo::~DeviceStateInfo() = default;
DeviceStateInfo& DeviceStateInfo::operator=(DeviceStateInfo const& other) = default;

DeviceDescriptor::DeviceDescriptor(DeviceId const& id) : id(id) {}
DeviceDescriptor::DeviceDescriptor(DeviceDescriptor const& other) = default;
DeviceDescriptor::~DeviceDescriptor() = default;
DeviceDescriptor& DeviceDescriptor::operator=(DeviceDescriptor const& other) = default;

}  // namespace crv
