// The deliverable libcorvanem_ethercat.so as the core's plug-in loader sees it: its entry objects, its meta
// data, the master's exported C functions and its listing of the host's network interfaces.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <net/if.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/logger.hpp"
#include "common/plugin_api_meta.hpp"
#include "core/platform/host_services.hpp"
#include "core/plugin_manager.hpp"

namespace crv {
namespace {

// Loads the built plug-in library from a private temporary folder in three ways: through the
// core's plug-in loader, with plain dlopen, and through the plug-in manager, which scans the whole
// folder. The host services are registered and the library is copied once, before the first test;
// the tests share that folder, which is removed after the last one. Each test loads the library
// for itself, so none depends on another having run.
class EtherCATPluginLoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        platform::registerHostServices();
        // The process id in the name keeps test runs that go on at the same time out of each
        // other's folder.
        folder = std::filesystem::temp_directory_path() / ("corvane-ethercat-load-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(std::filesystem::path(CORVANE_PLUGIN_DIR) / "libcorvanem_ethercat.so",
                                   folder / "libcorvanem_ethercat.so",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    static void TearDownTestSuite() {
        // With an error code the removal does not throw, so a failed cleanup cannot fail the
        // suite.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    static inline std::filesystem::path folder;
};

TEST_F(EtherCATPluginLoad, EntryObjectsAndMetaData) {
    PluginLoader loader(cvlog::Logger::getLogger(cvlog::CORVANE_TEST), 2);
    // Declared after the loader and therefore destroyed before it, so these references to the
    // plug-in's objects are dropped first.
    std::shared_ptr<IPluginMeta> meta;
    std::shared_ptr<IPluginApi> api;
    std::shared_ptr<IPluginOd> od;
    ASSERT_NO_THROW(loader.loadModule(folder, "corvanem_ethercat", meta, api, od));
    ASSERT_TRUE(meta && api && od);
    EXPECT_EQ(meta->getProtocol().getResult(), "EtherCAT");
    EXPECT_EQ(meta->getBusHardware().getResult(), "Network Adapter");
    EXPECT_EQ(meta->getMajorVersion(), 1u);
    EXPECT_EQ(meta->getMinorVersion(), 3u);
    EXPECT_EQ(meta->getBugfixVersion(), 1u);
    // The two calls are reduced to a common result type, so one loop can check that both answer
    // with the same error code and text.
    for (ResultVoid const& refused : {ResultVoid(meta->getBusHardwareSpecificClass()),
                                  ResultVoid(meta->getBusProtocolSpecificClass())}) {
        EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::GeneralError);
        EXPECT_EQ(refused.getError(), "Operation is not supported.");
    }
}

// The master and its OS port are part of the library's interface, used inside or not.
TEST_F(EtherCATPluginLoad, ExportsTheMasterAndItsOsPort) {
    // RTLD_NOW resolves every function reference at load time, so an unresolved one fails here and
    // not at a later call.
    void* library = ::dlopen((folder / "libcorvanem_ethercat.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    for (char const* symbol :
         {"hardwareAccessor", "pluginApi", "pluginMeta", "pluginOd", "ect_alloc_context", "ect_free_context",
          "ecx_config_init", "ecx_config_map_group", "ecx_configdc", "ecx_readstate", "ecx_writestate",
          "ecx_statecheck", "ecx_recover_slave", "ecx_reconfig_slave", "ecx_send_processdata",
          "ecx_receive_processdata", "ecx_BRD", "ecx_APRD", "ecx_APWR", "ect_is_retriable_wkc", "ecx_SDOread",
          "ect_SDOread_ex", "ecx_SDOwrite", "ecx_SDOerror", "ecx_FOEwrite", "ecx_FOEread", "ecx_poperror",
          "ecx_iserror", "ect_err2string", "ec_ALstatuscode2string", "ect_eeprom2master_apwr",
          "ect_eeprom2pdi_apwr", "ect_readeepromAP", "ect_writeeepromAP", "currentThreadId", "createAsyncEvent",
          "freeAsyncEvent", "referenceUsecTimers", "referenceEthernetAPI"}) {
        // The lookup uses the plain C name, so a function that is hidden or has a C++ mangled name
        // counts as absent.
        EXPECT_NE(::dlsym(library, symbol), nullptr) << symbol;
    }
    ::dlclose(library);
}

TEST_F(EtherCATPluginLoad, OneBusHardwarePerNetworkInterface) {
    PluginManager manager;
    // The folder holds just this one library, hence exactly one plug-in.
    EXPECT_EQ(manager.loadPlugins(folder.string()), 1u);
    std::set<std::string> offered;
    for (auto const& id : manager.getBusHardwareIds()) {
        EXPECT_EQ(id.getProtocol(), "EtherCAT") << id.toString();
        EXPECT_EQ(id.getBusHardware(), "Network Adapter") << id.toString();
        // if_nametoindex gives 0 for an unknown name, so every specifier must name an interface
        // present on this host. A host that offers none skips the loop and still passes.
        EXPECT_NE(::if_nametoindex(id.getHardwareSpecifier().c_str()), 0u) << id.toString();
        offered.insert(id.getHardwareSpecifier());
    }
    // Only interfaces that are up, and no loopback: no EtherCAT segment sits behind it.
    EXPECT_EQ(offered.count("lo"), 0u);
}

}  // namespace
}  // namespace crv
