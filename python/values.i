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

// The extra id is handed out as a ByteVector that refers to the bytes inside the DeviceId; the view holds
// its DeviceId (attribute __swig_container), so that it never outlives the bytes it shows.
%typemap(out, noblock=1) std::vector<uint8_t> const &getExtraId {
  $result = SWIG_NewPointerObj(SWIG_as_voidptr($1), $descriptor, 0);
  corvane::binding::holdOwner($result, swig_obj[0]);
}
%include "common/device_id.hpp"
%include "common/device_handle.hpp"
