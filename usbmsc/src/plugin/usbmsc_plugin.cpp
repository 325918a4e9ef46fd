// The mass-storage plug-in's entry objects, built when the library is loaded.

#include "common/export_library.hpp"
#include "common/log_level.hpp"
#include "usbmsc/src/plugin/msc_hardware_accessor.hpp"

CORVANE_PLUGIN_ENTRY(crv::MscHardwareAccessor, hardwareAccessor, "corvane_usbmsc", crv::LogModule::CorvaneUSB, "MSC",
                     "USB BUS", "Not implemented yet")
