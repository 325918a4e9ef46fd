// Loading plug-ins from a folder: which files are taken, the checks of the plug-in contract with their log
// lines, and the questions the plug-in manager answers for the core.

#include <dlfcn.h>

#include <fstream>

#include <spdlog/spdlog.h>

#include "core/tests/core_test_support.hpp"

#include <gtest/gtest.h>

namespace crv::test {
namespace {

// Fills temporary folders with the fake plug-in and its incomplete variants, lets a core list the
// bus hardware over them, and checks what was loaded, logged and answered. Listing is the step
// that triggers the loading, so it comes before the questions to the plug-in manager. The loggers
// are shared by the whole process, which is why tests detach their capture at the end and levels
// are put back. Some tests also change the answers of a loaded plug-in through a script handle.
TEST(PluginFileName, OnlyExactPluginFileNamesAreTaken) {
    struct Case {
        const char* name;
        bool plugin;
    };
    // The accepted rows show that hyphens, underscores and digits may stand in the name. Each
    // refused row breaks one part of the pattern: text after ".so", text before "lib", an empty
    // name, a missing "lib", another extension, or a dot inside the name.
    const Case cases[] = {
        {"libcorvanem_modbus.so", true},
        {"libcorvanem_restful-api.so", true},
        {"libcorvanem_usb_msc2.so", true},
        {"libcorvanem_modbus.so.bak", false},
        {"libcorvanem_modbus.so.1", false},
        {"old.libcorvanem_modbus.so", false},
        {"libcorvanem_.so", false},
        {"corvanem_modbus.so", false},
        {"libcorvanem_modbus.dll", false},
        {"libcorvanem_mod.bus.so", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PluginManager::isPluginFileName(c.name), c.plugin) << c.name;
    }
}

// Gives each test its own folder and log capture. The core is made in the test body, so it is gone
// before the capture and the folder that it uses are destroyed.
class PluginLoadingTest : public ::testing::Test {
protected:
    void SetUp() override { testLogFolder(); }

    // An accessor over the folder whose core log (Debug and up) goes to `log`.
    std::unique_ptr<CorvaneAccessorCore> makeCore() {
        auto core = std::make_unique<CorvaneAccessorCore>(folder.path);
        core->setLoggingLevel(LogLevel::Debug);
        core->setLoggingCallback(&log, LogModule::CorvaneCore);
        return core;
    }

    void TearDown() override {
        // The core logger sits in spdlog's global registry and would carry Debug, or the "off"
        // that one test provokes, into the next test. The lookup gives null when no logger of that
        // name is registered.
        if (spdlog::get(cvlog::CORVANE_CORE)) {
            spdlog::get(cvlog::CORVANE_CORE)->set_level(spdlog::level::info);
        }
    }

    TempFolder folder;
    LogCapture log;
};

// One good plug-in lies beside several kinds of refusal: two wrong header versions, three missing
// objects, a text file and a directory. The listing as a whole must still succeed.
TEST_F(PluginLoadingTest, RefusedPluginsAreLoggedWithTheirReasonAndSkipped) {
    installPlugin(folder, "fakeplugin", "good");
    // This is the working plug-in under another file name, so only the name can keep it out.
    installPlugin(folder, "fakeplugin", "", "libcorvanem_good.so.bak");
    installPlugin(folder, "fakeplugin_v1", "v1");
    installPlugin(folder, "fakeplugin_v3", "v3");
    installPlugin(folder, "fakeplugin_nometa", "nometa");
    installPlugin(folder, "fakeplugin_noapi", "noapi");
    installPlugin(folder, "fakeplugin_nood", "nood");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the core looks at it.
    std::ofstream(folder.file("libcorvanem_junk.so")) << "this is no shared library";
    fs::create_directory(folder.file("libcorvanem_dir.so"));

    auto core = makeCore();
    ResultBusHwIds listed = core->listAvailableBusHardware();
    ASSERT_FALSE(listed.hasError()) << listed.getError();

    // Stems are file names without ".so", while the hardware specifier checked below carries the
    // extension.
    EXPECT_EQ(core->getPluginManager().loadedStems(), std::vector<std::string>{"libcorvanem_good"});
    // The ".bak" beside the real plug-in is not loaded, so its bus hardware is listed once.
    ASSERT_EQ(listed.getResult().size(), 1u);
    EXPECT_EQ(listed.getResult()[0].getHardwareSpecifier(), "libcorvanem_good.so");

    // The folder appears twice in a full line. For a folder /tmp/x the expected text is "Loading
    // plugin failed, Path: /tmp/x, DLL: libcorvanem_nometa, Reason: Module
    // /tmp/x/libcorvanem_nometa management could not be loaded."
    const std::string prefix = "Loading plugin failed, Path: " + folder.path + ", DLL: ";
    const std::string module = "Module " + folder.path + "/";
    EXPECT_TRUE(log.contains(prefix + "libcorvanem_v1, Reason: Wrong module header version"));
    EXPECT_TRUE(log.contains(prefix + "libcorvanem_v3, Reason: Wrong module header version"));
    EXPECT_TRUE(log.contains(prefix + "libcorvanem_nometa, Reason: " + module +
                             "libcorvanem_nometa management could not be loaded."));
    EXPECT_TRUE(log.contains(prefix + "libcorvanem_noapi, Reason: " + module +
                             "libcorvanem_noapi working could not be loaded."));
    EXPECT_TRUE(log.contains(prefix + "libcorvanem_nood, Reason: " + module +
                             "libcorvanem_nood od could not be loaded."));
    // A file that is no library at all gets the same reason as a plug-in without its meta object,
    // since that object is the first thing asked of it.
    EXPECT_TRUE(log.contains(prefix + "libcorvanem_junk, Reason: " + module +
                             "libcorvanem_junk management could not be loaded."));
    EXPECT_TRUE(log.contains("Error loading Plugin: "));
    // A refused header version stops before the other objects are looked up.
    EXPECT_FALSE(log.contains("Loading class pluginApi of plugin libcorvanem_v1"));
    EXPECT_FALSE(log.contains("Loading class pluginApi of plugin libcorvanem_nometa"));
    // This variant has the meta and the API object, so the lookup gets as far as pluginOd and
    // fails there.
    EXPECT_TRUE(log.contains("Loading class pluginOd of plugin libcorvanem_nood"));
    EXPECT_TRUE(log.contains("loaded library successful: Plugin [path: " + folder.path +
                             ", name: libcorvanem_good, Version: 1.3.1, hardware: Fake Bus, Other Fake Bus, "
                             "protocol: FAKE PROTOCOL]"));
    core->unsetLoggingCallback();
}

TEST_F(PluginLoadingTest, ARefusedPluginAddsNothingToTheModuleLoggerThatTheProcessShares) {
    // Every variant builds the real meta object on the fake's module logger, which the whole process
    // shares. A refused plug-in stays loaded and is never called; its objects are destroyed at the exit, so
    // a sink that it had put on the shared logger would be taken off it then, under the threads of the
    // plug-ins that were taken, which may still log. Only the plug-in that the host takes gets its sink.
    const std::shared_ptr<spdlog::logger>& shared = cvlog::Logger::getLogger(cvlog::CORVANE_TEST);
    struct Case {
        const char* variant;
        // Serves as two expectations, since a plug-in that is taken adds one sink and one loaded
        // stem, and a refused one adds neither.
        size_t sinksAdded;
    };
    const Case cases[] = {{"fakeplugin_v1", 0}, {"fakeplugin_v3", 0}, {"fakeplugin_noapi", 0},
                          {"fakeplugin_nood", 0}, {"fakeplugin", 1}};
    int number = 0;
    for (const Case& c : cases) {
        TempFolder own;
        // The counter gives each variant a file name of its own, from sinks1 to sinks5.
        const std::string file = installPlugin(own, c.variant, "sinks" + std::to_string(++number));
        // Counted before dlopen, because the exported objects are constructed while the library
        // loads; a sink added by a constructor would show in the difference.
        const size_t before = shared->sinks().size();
        // Kept loaded when the host lets it go, as the deliverables are (they link with -z nodelete).
        void* pinned = dlopen(file.c_str(), RTLD_NOW | RTLD_NODELETE);
        ASSERT_NE(pinned, nullptr) << dlerror();
        CorvaneAccessorCore core(own.path);
        core.setLoggingLevel(LogLevel::Info);
        ASSERT_FALSE(core.listAvailableBusHardware().hasError()) << c.variant;
        EXPECT_EQ(core.getPluginManager().loadedStems().size(), c.sinksAdded) << c.variant;
        EXPECT_EQ(shared->sinks().size(), before + c.sinksAdded) << c.variant;
        // Gives back only the reference of this test; RTLD_NODELETE keeps the library mapped.
        dlclose(pinned);
    }
    shared->set_level(spdlog::level::info);
}

TEST_F(PluginLoadingTest, AnEmptyFolderIsLookedAtAgainUntilAPluginLoads) {
    auto core = makeCore();
    ResultBusHwIds none = core->listAvailableBusHardware();
    ASSERT_FALSE(none.hasError());
    EXPECT_TRUE(none.getResult().empty());
    EXPECT_FALSE(log.contains("Internal list of plugins"));

    installPlugin(folder, "fakeplugin", "late");
    // The same core is asked again, not a new one, so this shows that an empty first look is not
    // final.
    ResultBusHwIds later = core->listAvailableBusHardware();
    ASSERT_EQ(later.getResult().size(), 1u);
    // Opening shows that the late plug-in also serves its bus hardware and is not merely listed.
    EXPECT_FALSE(core->openBusHardwareWithProtocol(fakeBus("late"), BusHardwareOptions()).hasError());
    core->unsetLoggingCallback();
}

TEST_F(PluginLoadingTest, AFolderThatIsNoDirectoryLoadsNothing) {
    CorvaneAccessorCore core(folder.file("missing"));
    core.setLoggingLevel(LogLevel::Debug);
    core.setLoggingCallback(&log, LogModule::CorvaneCore);
    ResultBusHwIds listed = core.listAvailableBusHardware();
    // A missing folder is an empty success for the listing, with the cause only in the log.
    // Opening a bus needs a plug-in and therefore returns an error.
    EXPECT_FALSE(listed.hasError());
    EXPECT_TRUE(listed.getResult().empty());
    EXPECT_TRUE(log.contains("Given directory '" + folder.file("missing") + "' is not a valid path"));
    ResultVoid opened = core.openBusHardwareWithProtocol(fakeBus("x"), BusHardwareOptions());
    EXPECT_EQ(opened.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(opened.getError(), "The plug-in management failed to load all necessary classes.");
    core.unsetLoggingCallback();
}

TEST_F(PluginLoadingTest, OverlappingIdsAreListedTwiceAndServedByThePluginLoadedFirst) {
    std::string fileA = installPlugin(folder, "fakeplugin", "a");
    std::string fileB = installPlugin(folder, "fakeplugin", "b");
    auto core = makeCore();
    ASSERT_EQ(core->listAvailableBusHardware().getResult().size(), 2u);
    // The handles are made after the first listing, when both plug-ins are loaded, and each one
    // changes the answers of its own plug-in.
    ScriptHandle a(fileA);
    ScriptHandle b(fileB);
    BusHardwareId shared("Fake Bus", "FAKE PROTOCOL", "shared", "one name");
    {
        // Each mutex is held in a block of its own, so the two are never locked together.
        std::lock_guard<std::mutex> la(a->mutex);
        a->busHardwareIds = {shared};
    }
    {
        std::lock_guard<std::mutex> lb(b->mutex);
        b->busHardwareIds = {shared};
    }
    // Both plug-ins now report the same id, and the listing keeps both entries instead of merging
    // them.
    EXPECT_EQ(core->listAvailableBusHardware().getResult().size(), 2u);

    // The readable name is not part of the id.
    BusHardwareId renamed("Fake Bus", "FAKE PROTOCOL", "shared", "another name");
    ASSERT_FALSE(core->openBusHardwareWithProtocol(renamed, BusHardwareOptions()).hasError());
    // The load order is not assumed. The first stem decides which of the two must have received
    // the call.
    std::string first = core->getPluginManager().loadedStems().front();
    ScriptHandle& winner = first == "libcorvanem_a" ? a : b;
    ScriptHandle& other = first == "libcorvanem_a" ? b : a;
    EXPECT_EQ(winner->count("openBusHardware"), 1u);
    EXPECT_EQ(other->count("openBusHardware"), 0u);
    core->unsetLoggingCallback();
}

TEST_F(PluginLoadingTest, AFailingListingLeavesOutOnlyThatPlugin) {
    std::string fileA = installPlugin(folder, "fakeplugin", "a");
    installPlugin(folder, "fakeplugin", "b");
    auto core = makeCore();
    ASSERT_EQ(core->listAvailableBusHardware().getResult().size(), 2u);
    ScriptHandle a(fileA);
    {
        std::lock_guard<std::mutex> lock(a->mutex);
        // From here on the listing call of this one plug-in fails, while the other one answers as
        // before.
        a->listingFailure = FakeFailure{CrvErrorCode::BusUnavailable, 3, "adapters gone"};
    }
    ResultBusHwIds listed = core->listAvailableBusHardware();
    ASSERT_FALSE(listed.hasError());
    ASSERT_EQ(listed.getResult().size(), 1u);
    EXPECT_EQ(listed.getResult()[0].getHardwareSpecifier(), "libcorvanem_b.so");
    EXPECT_TRUE(log.contains("Unable to get Bus Hardware Ids from: libcorvanem_a, error is adapters gone"));

    // This id was listed before the failure, yet opening it now finds no plug-in. The caller gets
    // a general text, and only the log names the id.
    ResultVoid opened = core->openBusHardwareWithProtocol(fakeBus("a"), BusHardwareOptions());
    EXPECT_EQ(opened.getError(), "The plug-in management failed to load all necessary classes.");
    EXPECT_TRUE(log.contains("Plugin not found for " + fakeBus("a").toString()));
    core->unsetLoggingCallback();
}

TEST_F(PluginLoadingTest, TheMetaObjectDescribesThePlugin) {
    installPlugin(folder, "fakeplugin", "meta");
    auto core = makeCore();
    core->listAvailableBusHardware();
    // The result is optional and empty when no plug-in serves the id, so it is checked before it
    // is dereferenced.
    auto plugin = core->getPluginManager().findPlugin(fakeBus("meta"));
    ASSERT_TRUE(plugin.has_value());
    IPluginMeta& meta = *plugin->meta;
    EXPECT_EQ(meta.getModuleHeaderVersion(), 2);
    EXPECT_EQ(meta.getProtocol().getResult(), "FAKE PROTOCOL");
    EXPECT_EQ(meta.getBusHardware().getResult(), "Fake Bus, Other Fake Bus");
    EXPECT_EQ(meta.getMajorVersion(), 1u);
    EXPECT_EQ(meta.getMinorVersion(), 3u);
    EXPECT_EQ(meta.getBugfixVersion(), 1u);
    InterfaceResultBusHardwareFunctions hw = meta.getBusHardwareSpecificClass();
    InterfaceResultBusProtocolFunctions protocol = meta.getBusProtocolSpecificClass();
    // The two classes that are not implemented answer with an error and a null pointer together.
    // The text comes from the plug-in's own description.
    EXPECT_EQ(hw.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(hw.getError(), "Not implemented yet");
    EXPECT_EQ(hw.getResult(), nullptr);
    EXPECT_EQ(protocol.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(protocol.getResult(), nullptr);
    core->unsetLoggingCallback();
}

TEST_F(PluginLoadingTest, EachPluginGetsTheCoreLevelWhenLoadedAndEveryLaterLevel) {
    installPlugin(folder, "fakeplugin", "levels");
    auto core = makeCore();  // core logger at Debug
    core->listAvailableBusHardware();
    auto pluginLogger = spdlog::get(cvlog::CORVANE_TEST);
    ASSERT_TRUE(pluginLogger);
    // The test never set a level on this logger, so Debug can only have come from the core during
    // loading.
    EXPECT_EQ(pluginLogger->level(), spdlog::level::debug);
    EXPECT_TRUE(log.contains("Setting default logging level \"Debug\" to plugin \"libcorvanem_levels\"."));

    // A value without a name switches the core off and reaches the plug-ins unchanged.
    core->setLoggingLevel(static_cast<LogLevel>(7));
    EXPECT_EQ(spdlog::get(cvlog::CORVANE_CORE)->level(), spdlog::level::off);
    // Compared as a number, because 7 is none of the named log levels.
    EXPECT_EQ(static_cast<int>(pluginLogger->level()), 7);
    core->setLoggingLevel(LogLevel::Warning);
    EXPECT_EQ(pluginLogger->level(), spdlog::level::warn);
    core->unsetLoggingCallback();
    // TearDown restores the core logger only, so the level of the plug-in's logger is put back
    // here.
    pluginLogger->set_level(spdlog::level::info);
}

}  // namespace
}  // namespace crv::test
