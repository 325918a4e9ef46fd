#pragma once

// The end-to-end suites that run inside the private network that sim.netns made for the program
// (python3.12 -m sim.netns --drives N -- <program>): the core with one network plug-in, the lab's adapter
// opened as that plug-in's bus, the simulated drives' faults cleared around each test. Without the lab's
// environment every test is skipped.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/bus_hardware_id.hpp"
#include "common/bus_hardware_options.hpp"
#include "modbus/tests/e2e/lab.hpp"
#include "plugin-framework/protocol_constants.hpp"
#include "tests/support/core_fixture.hpp"

namespace crv::test {

template <class Suite>
class NetworkLabEndToEnd : public CoreEndToEnd<Suite> {
    using Base = CoreEndToEnd<Suite>;

protected:
    // For the suite's SetUpTestSuite: the core with the plug-in, and the lab's adapter, which the plug-in
    // must offer with that protocol, opened.
    static void startOnLab(std::string const& plugin, std::string const& folderName, std::string const& protocol) {
        lab = Lab::fromEnvironment();
        if (!lab) return;
        Base::startCore(plugin, folderName);
        ResultBusHwIds ids = Base::core->listAvailableBusHardware();
        ASSERT_FALSE(ids.hasError()) << ids.getError();
        for (const BusHardwareId& id : ids.getResult()) {
            if (id.getBusHardware() == BUS_HARDWARE_ID_NETWORK && id.getHardwareSpecifier() == lab->interface) bus = id;
        }
        ASSERT_EQ(bus.getHardwareSpecifier(), lab->interface) << "the lab's adapter is not offered";
        EXPECT_EQ(bus.getProtocol(), protocol);
        ResultVoid opened = Base::core->openBusHardwareWithProtocol(bus, BusHardwareOptions());
        ASSERT_FALSE(opened.hasError()) << opened.getError();
    }
    static void TearDownTestSuite() { Base::stopCore(); }

    void SetUp() override {
        if (!lab) GTEST_SKIP() << "no lab: run under python3.12 -m sim.netns";
        ASSERT_NE(Base::core, nullptr);
        clearFaults();
    }
    void TearDown() override {
        Base::removeAddedDevices();
        if (lab) clearFaults();
    }

    // Adds and connects the lab's drive number `drive` by its address.
    DeviceHandle connect(size_t drive) {
        return Base::connect(DeviceId(bus, ipNumber(lab->driveIps[drive]), "drive"));
    }

    static void clearFaults() {
        for (const std::string& path : lab->controls) SimControl(path).clear();
    }

    static inline std::optional<Lab> lab;
    static inline BusHardwareId bus;
};

}  // namespace crv::test
