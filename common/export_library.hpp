#pragma once

// How a plug-in exports its entry objects.
//
// The host looks the objects up by their plain names as data symbols: "pluginMeta", "pluginApi",
// "pluginOd", "pluginEnd", and the hardware accessor (not used by the host). Exactly one translation unit
// of each plug-in expands CORVANE_PLUGIN_ENTRY; the objects are built in the order written there, when the library
// is loaded.
//
// The objects that the host calls (pluginApi, pluginMeta, pluginOd) and the shared accessor are
// processEnd::Kept: once the end of the process has begun they are never destroyed, so a call that is still
// inside the plug-in when the exit handlers run (the host's wait for it gave up) returns through objects
// that are all there, with the accessor they hold, the module logger and the logging callback's sink on it.
// Each symbol's address is that of the object itself, as the host takes it. A plug-in stays loaded until
// the process ends (plug-ins link with -z nodelete); one whose end never began (the host refused it, or the
// program has no end) destroys them at the exit like any other static object.
//
// A hardware accessor that still has a bus hardware open when the library's statics are destroyed (the
// application ended without closing it, and the end never began) is kept for good: its buses and devices
// are never destroyed. The exported objects go in an order that no plug-in controls, after (or while) the
// plug-in's other statics go; a bus destroyed then would reach into what is already gone, and a sampler,
// scan or lock keeper still running in its own thread would lose its bus. An accessor without open buses
// is destroyed as usual.

#if !defined(SWIG)

#include <memory>

// crv::IHardwareAccessor comes with the plug-in's own accessor class, whose header the expanding
// translation unit includes anyway; this layer itself needs nothing of the framework.
#include "common/plugin_api_meta.hpp"
#include "common/process_end.hpp"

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
    CORVANE_EXPORT crv::processEnd::Kept<std::shared_ptr<crv::IHardwareAccessor>> accessorSymbol{         \
        std::make_shared<AccessorClass>()};                                                               \
    CORVANE_EXPORT crv::processEnd::Kept<crv::PluginApi> pluginApi{*accessorSymbol};                      \
    CORVANE_EXPORT crv::processEnd::Kept<crv::PluginApiMeta> pluginMeta{crv::PluginDescription{__VA_ARGS__}}; \
    CORVANE_EXPORT crv::processEnd::Kept<crv::PluginOd> pluginOd{*accessorSymbol};                        \
    CORVANE_EXPORT crv::PluginEnd pluginEnd;                                                              \
    }                                                                                                     \
    namespace {                                                                                           \
    /* Built after the entry objects, so destroyed before them. */                                        \
    struct CorvanePluginKeeper {                                                                          \
        CorvanePluginKeeper() = default;                                                                  \
        CorvanePluginKeeper(CorvanePluginKeeper const&) = delete;                                         \
        CorvanePluginKeeper& operator=(CorvanePluginKeeper const&) = delete;                              \
        ~CorvanePluginKeeper() {                                                                          \
            if (*accessorSymbol && (*accessorSymbol)->hasOpenBusHardware()) {                             \
                kept = new std::shared_ptr<crv::IHardwareAccessor>(*accessorSymbol);                      \
            }                                                                                             \
        }                                                                                                 \
        static inline std::shared_ptr<crv::IHardwareAccessor>* kept = nullptr;                           \
    } corvanePluginKeeper;                                                                                \
    }

#endif  // !SWIG
