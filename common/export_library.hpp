#pragma once

// How a plug-in exports its entry objects.
//
// The host looks the objects up by their plain names as data symbols: "pluginMeta", "pluginApi",
// "pluginOd", and the hardware accessor (not used by the host). Exactly one translation unit of each
// plug-in expands CORVANE_PLUGIN_ENTRY; the objects are built in the order written there, when the library
// is loaded, and destroyed in reverse order when it is unloaded.

#if !defined(SWIG)

#include <memory>

// crv::IHardwareAccessor comes with the plug-in's own accessor class, whose header the expanding
// translation unit includes anyway; this layer itself needs nothing of the framework.
#include "common/plugin_api_meta.hpp"

#if defined(_WIN32)
#define CORVANE_EXPORT __declspec(dllexport)
#else
#define CORVANE_EXPORT __attribute__((visibility("default")))
#endif

// CORVANE_PLUGIN_ENTRY(AccessorClass, accessorSymbol, PluginDescription initialisers...)
//   AccessorClass   the plug-in's crv::IHardwareAccessor, built with std::make_shared and no arguments
//   accessorSymbol  the exported name of the shared accessor, hardwareAccessor in most plug-ins
// Example:
//   CORVANE_PLUGIN_ENTRY(crv::ModbusHardwareAccessor, hardwareAccessor,
//                        "corvane_modbus", crv::LogModule::CorvaneModbus, "MODBUS RTU, MODBUS VCP, MODBUS TCP",
//                        "Serial Port, Ostrel VCP, USB BUS, Network Adapter", "Not implemented yet")
#define CORVANE_PLUGIN_ENTRY(AccessorClass, accessorSymbol, ...)                                          \
    extern "C" {                                                                                          \
    CORVANE_EXPORT std::shared_ptr<crv::IHardwareAccessor> accessorSymbol = std::make_shared<AccessorClass>(); \
    CORVANE_EXPORT crv::PluginApi pluginApi{accessorSymbol};                                              \
    CORVANE_EXPORT crv::PluginApiMeta pluginMeta{crv::PluginDescription{__VA_ARGS__}};                    \
    CORVANE_EXPORT crv::PluginOd pluginOd{accessorSymbol};                                                \
    }

#endif  // !SWIG
