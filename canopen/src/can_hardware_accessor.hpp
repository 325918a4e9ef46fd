#pragma once

#include "plugin-framework/i_hardware_accessor.hpp"

namespace crv {

// The CANopen plug-in's hardware accessor: the framework's accessor over the three CAN adapter kinds,
// asked in this order: Ixxat, the maker's KW USB-CAN adapter, PEAK.
class CanHardwareAccessor : public IHardwareAccessor {
public:
    CanHardwareAccessor();
    ~CanHardwareAccessor() override;
};

}  // namespace crv
