// The deliverable libcorvanem_canopen.so as the core's plug-in loader sees it: its entry objects, its
// meta data, and its listing of bus hardware.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/logger.hpp"
#include "common/plugin_api_meta.hpp"
#include "core/plugin_manager.hpp"
#include "core/platform/host_services.hpp"

namespace crv {
namespace {

// Loads the built plug-in library from a temporary folder, first through PluginLoader directly and
// then through PluginManager. The suite's set-up registers the host services and copies the
// library once, and both tests then load that copy. The folder holds nothing else, so the
// manager's count and list of stems are exact.
class CanopenPluginLoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        platform::registerHostServices();
        // The process id keeps test runs going on at the same time out of each other's folder.
        folder = std::filesystem::temp_directory_path() / ("corvane-canopen-load-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(std::filesystem::path(CORVANE_PLUGIN_DIR) / "libcorvanem_canopen.so",
                                   folder / "libcorvanem_canopen.so", std::filesystem::copy_options::overwrite_existing);
    }
    static void TearDownTestSuite() {
        // With an error code passed in, a failed clean-up is ignored instead of throwing out of
        // the tear-down.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    static inline std::filesystem::path folder;
};

TEST_F(CanopenPluginLoad, EntryObjectsAndMetaData) {
    PluginLoader loader(cvlog::Logger::getLogger(cvlog::CORVANE_TEST), 2);
    std::shared_ptr<IPluginMeta> meta;
    std::shared_ptr<IPluginApi> api;
    std::shared_ptr<IPluginOd> od;
    // The loader takes the name without the lib prefix, while the manager below reports the stem
    // with it.
    ASSERT_NO_THROW(loader.loadModule(folder, "corvanem_canopen", meta, api, od));
    // Fatal on failure, because the pointers are dereferenced below.
    ASSERT_TRUE(meta && api && od);
    EXPECT_EQ(meta->getProtocol().getResult(), "CANopen");
    EXPECT_EQ(meta->getBusHardware().getResult(), "CANbus Adapters");
    EXPECT_EQ(meta->getMajorVersion(), 1u);
    EXPECT_EQ(meta->getMinorVersion(), 3u);
    EXPECT_EQ(meta->getBugfixVersion(), 1u);
    const auto hardwareClass = meta->getBusHardwareSpecificClass();
    EXPECT_EQ(hardwareClass.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(hardwareClass.getError(), "Not implemented yet");
    EXPECT_EQ(meta->getBusProtocolSpecificClass().getError(), "Not implemented yet");
}

TEST_F(CanopenPluginLoad, TheManagerLoadsItAndAsksItForBusHardware) {
    PluginManager manager;
    EXPECT_EQ(manager.loadPlugins(folder.string()), 1u);
    EXPECT_EQ(manager.loadedStems(), std::vector<std::string>{"libcorvanem_canopen"});
    // Whatever adapters this machine has: every id the plug-in offers is a CANopen one.
    for (const auto& id : manager.getBusHardwareIds()) {
        EXPECT_EQ(id.getProtocol(), "CANopen") << id.toString();
    }
}

}  // namespace
}  // namespace crv
