// The EtherCAT plug-in's entry objects, built when the library is loaded. The library also exports the
// master's C functions and its OS port, which are linked in whole.

#include "common/export_library.hpp"
#include "common/log_level.hpp"
#include "ethercat/src/plugin/ethercat_hardware_accessor.hpp"

CORVANE_PLUGIN_ENTRY(crv::EtherCATHardwareAccessor, hardwareAccessor, "corvane_ethercat", crv::LogModule::CorvaneEtherCAT,
                     "EtherCAT", "Network Adapter", "Operation is not supported.")
