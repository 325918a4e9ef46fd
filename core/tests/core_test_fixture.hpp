#pragma once

#include <gtest/gtest.h>

#include "core/tests/core_test_support.hpp"

// The fake plug-in variant of the fixture; the ThreadSanitizer build uses its own.
#ifndef CORE_FAKE_PLUGIN
#define CORE_FAKE_PLUGIN "fakeplugin"
#endif

namespace crv::test {

// An accessor over a folder that holds one fake plug-in "fake", its bus hardware open.
class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        testLogFolder();
        pluginFile = installPlugin(folder, CORE_FAKE_PLUGIN, "fake");
        core = std::make_unique<CorvaneAccessorCore>(folder.path);
        ASSERT_FALSE(core->listAvailableBusHardware().hasError());
        script = std::make_unique<ScriptHandle>(pluginFile);
        fake = &**script;
        bus = fakeBus("fake");
        ASSERT_FALSE(core->openBusHardwareWithProtocol(bus, BusHardwareOptions()).hasError());
    }
    void TearDown() override {
        core.reset();
        script.reset();
    }

    // Makes the fake plug-in answer `operation` with an error.
    void failWith(const std::string& operation, CrvErrorCode code, uint32_t exCode, const std::string& text) {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->failures[operation] = FakeFailure{code, exCode, text};
    }
    // Makes the fake plug-in throw from `operation`.
    void throwFrom(const std::string& operation, FakeScript::Throw kind) {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->throwing.insert(operation);
        fake->throwKind = kind;
    }

    DeviceHandle addDevice(unsigned int number, bool connect = true) {
        ResultDeviceHandle added = core->addDevice(DeviceId(bus, number, "drive"));
        EXPECT_FALSE(added.hasError()) << added.getError();
        if (connect) {
            EXPECT_FALSE(core->connectDevice(added.getResult()).hasError());
        }
        return added.getResult();
    }

    TempFolder folder;
    std::string pluginFile;
    std::unique_ptr<CorvaneAccessorCore> core;
    std::unique_ptr<ScriptHandle> script;
    FakeScript* fake = nullptr;
    BusHardwareId bus;
};

}  // namespace crv::test
