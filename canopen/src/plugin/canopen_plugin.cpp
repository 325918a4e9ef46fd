// The CANopen plug-in's entry objects, built when the library is loaded: the accessor
// "canHardwareAccessor", then "pluginApi", "pluginMeta" and "pluginOd".

#include "canopen/src/can_hardware_accessor.hpp"
#include "common/export_library.hpp"
#include "common/log_level.hpp"

CORVANE_PLUGIN_ENTRY(crv::CanHardwareAccessor, canHardwareAccessor, "corvane_canopen", crv::LogModule::CorvaneCANopen,
                     "CANopen", "CANbus Adapters", "Not implemented yet")
