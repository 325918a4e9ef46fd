/*
 * Defines the scan result's destructor out of line; the header only declares it.
 */
#include "core/profinet/profinet_device.hpp"

namespace crv {

ResultProfinetDevices::~ResultProfinetDevices() = default;

}  // namespace crv
