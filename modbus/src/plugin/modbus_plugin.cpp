// The Modbus plug-in's entry objects, built when the library is loaded.

#include "common/export_library.hpp"
#include "common/log_level.hpp"
#include "modbus/src/plugin/modbus_hardware_accessor.hpp"

CORVANE_PLUGIN_ENTRY(crv::ModbusHardwareAccessor, hardwareAccessor, "corvane_modbus", crv::LogModule::CorvaneModbus,
                     "MODBUS RTU, MODBUS VCP, MODBUS TCP", "Serial Port, Ostrel VCP, USB BUS, Network Adapter",
                     "Not implemented yet")
