// The five deliverable plug-ins as the core's plug-in loader sees them: the meta data each one describes
// itself with, its exported accessor object, and the module whose logging callback it takes.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/logger.hpp"
#include "common/plugin_api_meta.hpp"
#include "core/platform/host_services.hpp"
#include "core/plugin_manager.hpp"
#include "core/tests/core_test_support.hpp"

namespace crv::test {
namespace {

// Runs one table row per deliverable plug-in through the real loader and compares what the loaded
// objects report with the row. The loaded library is then searched for its accessor symbol, and
// two log callbacks are offered to the plug-in, of which only the one for its own module may
// receive records. The module loggers outlive a row, so each row removes its callback and sets the
// level back before the next one starts.
struct PluginRow {
    const char* stem;
    const char* protocols;
    const char* busHardware;
    const char* specificClassText;
    const char* accessorSymbol;
    LogModule ownModule;
    const char* loggerName;
};

// The rows hold the differences that are easily lost in a change: the CANopen plug-in exports its
// accessor under another symbol, and the text for the unsupported classes is not the same
// everywhere.
const PluginRow kPlugins[] = {
    {"corvanem_modbus", "MODBUS RTU, MODBUS VCP, MODBUS TCP", "Serial Port, Ostrel VCP, USB BUS, Network Adapter",
     "Not implemented yet", "hardwareAccessor", LogModule::CorvaneModbus, "corvane_modbus"},
    {"corvanem_canopen", "CANopen", "CANbus Adapters", "Not implemented yet", "canHardwareAccessor",
     LogModule::CorvaneCANopen, "corvane_canopen"},
    {"corvanem_usbmsc", "MSC", "USB BUS", "Not implemented yet", "hardwareAccessor", LogModule::CorvaneUSB,
     "corvane_usbmsc"},
    {"corvanem_restful-api", "RESTful API", "Network Adapter", "Not yet implemented.", "hardwareAccessor",
     LogModule::CorvaneRest, "corvane_restful_api"},
    {"corvanem_ethercat", "EtherCAT", "Network Adapter", "Operation is not supported.", "hardwareAccessor",
     LogModule::CorvaneEtherCAT, "corvane_ethercat"},
};

TEST(PluginMeta, EveryPluginDescribesItselfAndTakesTheCallbackOfItsOwnModule) {
    platform::registerHostServices();
    const std::filesystem::path folder(CORVANE_PLUGIN_DIR);
    PluginLoader loader(cvlog::Logger::getLogger(cvlog::CORVANE_TEST), 2);
    for (const PluginRow& row : kPlugins) {
        SCOPED_TRACE(row.stem);
        std::shared_ptr<IPluginMeta> meta;
        std::shared_ptr<IPluginApi> api;
        std::shared_ptr<IPluginOd> od;
        // The loader fills the three pointers through references, and it reports a refusal by
        // throwing.
        ASSERT_NO_THROW(loader.loadModule(folder, row.stem, meta, api, od));
        ASSERT_TRUE(meta && api && od);
        EXPECT_EQ(meta->getModuleHeaderVersion(), 2);
        EXPECT_EQ(meta->getProtocol().getResult(), row.protocols);
        EXPECT_EQ(meta->getBusHardware().getResult(), row.busHardware);
        EXPECT_EQ(meta->getMajorVersion(), 1u);
        EXPECT_EQ(meta->getMinorVersion(), 3u);
        EXPECT_EQ(meta->getBugfixVersion(), 1u);
        const InterfaceResultBusHardwareFunctions hardwareClass = meta->getBusHardwareSpecificClass();
        const InterfaceResultBusProtocolFunctions protocolClass = meta->getBusProtocolSpecificClass();
        // The two results have different types, so they are checked through pointers to their
        // common base.
        for (const Result* refused :
             {static_cast<const Result*>(&hardwareClass), static_cast<const Result*>(&protocolClass)}) {
            EXPECT_EQ(refused->getErrorCode(), CrvErrorCode::GeneralError);
            EXPECT_EQ(refused->getExErrorCode(), 0u);
            EXPECT_EQ(refused->getError(), row.specificClassText);
        }
        EXPECT_EQ(hardwareClass.getResult(), nullptr);
        EXPECT_EQ(protocolClass.getResult(), nullptr);

        // The table holds the bare stem, so corvanem_modbus becomes libcorvanem_modbus.so.
        const std::string file = (folder / ("lib" + std::string(row.stem) + ".so")).string();
        // RTLD_NOLOAD loads nothing and gives a handle only if the library is already in the
        // process, so a null here means that the loader did not keep it. The handle still counts
        // as a reference and is closed below.
        void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(library, nullptr);
        EXPECT_NE(::dlsym(library, row.accessorSymbol), nullptr) << row.accessorSymbol;
        ::dlclose(library);

        // The callback of another module is not attached; that of its own module is, on its own logger.
        LogCapture other;
        LogCapture own;
        // The level is set before the callback is attached, because the attach message names it.
        meta->setLoggingLevel(LogLevel::Debug);
        // Needs a module other than the plug-in's own. None of the five rows belongs to the core,
        // so CorvaneCore is used for each of them.
        meta->setLoggingCallback(&other, row.ownModule == LogModule::CorvaneCore ? LogModule::CorvaneUSB
                                                                                  : LogModule::CorvaneCore);
        meta->setLoggingCallback(&own, row.ownModule);
        deliverLogRecords();  // a removal drops what is still queued
        meta->unsetLoggingCallback();
        // The meta object leaves the wait for the callback's call in progress to its caller.
        cvlog::awaitReleasedCallbacks();
        meta->setLoggingLevel(LogLevel::Info);
        EXPECT_TRUE(other.take().empty());
        const auto records = own.take();
        // Exactly two records are expected, the attaching and the removal, in this order. Anything
        // else that the plug-in logs in between would fail the test.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].message, "Sink with log level \"Debug\" has been attached to module logger \"" +
                                          std::string(row.loggerName) + "\"");
        EXPECT_EQ(records[1].message,
                  "Callback sink removed from module logger \"" + std::string(row.loggerName) + "\"");
        EXPECT_EQ(records[0].logger, row.loggerName);
    }
}

}  // namespace
}  // namespace crv::test
