// The value classes: BusHardwareId, BusHardwareOptions, DeviceId, DeviceHandle and OdIndex.

%{
#include "common/bus_hardware_id.hpp"
#include "common/bus_hardware_options.hpp"
#include "common/device_handle.hpp"
#include "common/device_id.hpp"
#include "common/od_index.hpp"
%}

%include "common/od_index.hpp"
%include "common/bus_hardware_id.hpp"
%include "common/bus_hardware_options.hpp"

// The extra id is handed out as a ByteVector view of the bytes inside the DeviceId (views.i).
CORVANE_PART_VIEW(std::vector<uint8_t>, getExtraId)
%include "common/device_id.hpp"
%include "common/device_handle.hpp"
