#pragma once

// What the end-to-end test suites share around the core: a core of this program that loads the real
// plug-in from a private copy (and nothing else), and the devices a test adds through it, disconnected
// and removed again after each test. Suite is the deriving fixture, so that each suite has a core of its
// own.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/bus_hardware_id.hpp"
#include "common/device_id.hpp"
#include "core/corvane_accessor_core.hpp"
#include "core/platform/host_services.hpp"
#include "tests/support/plugin_folder.hpp"

namespace crv::test {

template <class Suite>
class CoreEndToEnd : public ::testing::Test {
protected:
    // Registers the host's services and starts the core on a copy of libcorvanem_<plugin>.so from
    // CORVANE_PLUGIN_DIR in a folder named folderName-<pid>.
    static void startCore(std::string const& plugin, std::string const& folderName) {
        platform::registerHostServices();
        folder = std::make_unique<PluginFolder>(folderName, CORVANE_PLUGIN_DIR, plugin);
        core = new CorvaneAccessorCore(folder->path.string());
    }
    // Ends the core before anything it may still use (the simulators, the fixture trees) goes.
    static void stopCore() {
        delete core;
        core = nullptr;
        folder.reset();
    }

    void TearDown() override { removeAddedDevices(); }

    void removeAddedDevices() {
        for (DeviceHandle handle : added) {
            core->disconnectDevice(handle);
            core->removeDevice(handle);
        }
        added.clear();
    }

    // Adds and connects the device; it is removed after the test.
    DeviceHandle connect(DeviceId const& id) {
        ResultDeviceHandle const handle = core->addDevice(id);
        EXPECT_FALSE(handle.hasError()) << handle.getError();
        added.push_back(handle.getResult());
        ResultVoid const connected = core->connectDevice(handle.getResult());
        EXPECT_FALSE(connected.hasError()) << connected.getError();
        return handle.getResult();
    }

    static inline std::unique_ptr<PluginFolder> folder;
    static inline CorvaneAccessorCore* core = nullptr;
    std::vector<DeviceHandle> added;
};

}  // namespace crv::test
