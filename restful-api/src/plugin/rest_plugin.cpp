// The REST plug-in's entry objects, built when the library is loaded.

#include "common/export_library.hpp"
#include "common/log_level.hpp"
#include "restful-api/src/plugin/rest_hardware_accessor.hpp"

CORVANE_PLUGIN_ENTRY(crv::RESTHardwareAccessor, hardwareAccessor, "corvane_restful_api", crv::LogModule::CorvaneRest,
                     "RESTful API", "Network Adapter", "Not yet implemented.")
