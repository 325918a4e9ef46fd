#pragma once

#include <gtest/gtest.h>

#include "core/tests/core_test_support.hpp"

namespace crv::test {

// An accessor over a folder that holds one fake plug-in "fake", its bus hardware open.
class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        testLogFolder();
        pluginFile = installPlugin(folder, "fakeplugin", "fake");
        core = std::make_unique<CorvaneAccessorCore>(folder.path);
        ASSERT_FALSE(core->listAvailableBusHardware().hasError());
        script = std::make_unique<ScriptHandle>(pluginFile);
        bus = fakeBus("fake");
        ASSERT_FALSE(core->openBusHardwareWithProtocol(bus, BusHardwareOptions()).hasError());
    }
    void TearDown() override {
        core.reset();
        script.reset();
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
    BusHardwareId bus;
};

}  // namespace crv::test
