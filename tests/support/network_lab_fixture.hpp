#pragma once

// The end-to-end suites that run inside the private network that sim.netns made for the program
// (python3.12 -m sim.netns --drives N -- <program>): the core with one network plug-in, the lab's adapter
// opened as that plug-in's bus, the simulated drives' faults cleared around each test. Without the lab's
// environment every test is skipped.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/bus_hardware_id.hpp"
#include "common/bus_hardware_options.hpp"
#include "common/vendor_id.hpp"
#include "modbus/tests/e2e/lab.hpp"
#include "tests/support/core_fixture.hpp"

namespace crv::test {

template <class Suite>
class NetworkLabEndToEnd : public CoreEndToEnd<Suite> {
    using Base = CoreEndToEnd<Suite>;

protected:
    // For the suite's SetUpTestSuite: the core with the plug-in, and the lab's adapter, which the plug-in
    // must offer with that protocol, opened with the options.
    static void startOnLab(std::string const& plugin, std::string const& folderName, std::string const& protocol,
                           BusHardwareOptions const& options = BusHardwareOptions()) {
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
        ResultVoid opened = Base::core->openBusHardwareWithProtocol(bus, options);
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

    // The scan found the lab's drives and no other, each described as the simulated drive.
    void expectExactlyTheLabDrives(std::vector<DeviceId> const& found) const {
        std::set<uint32_t> numbers;
        for (const DeviceId& id : found) {
            numbers.insert(id.getDeviceId());
            EXPECT_EQ(id.getDescription(), "Corvane SimDrive");
        }
        std::set<uint32_t> expected;
        for (const std::string& ip : lab->driveIps) expected.insert(ipNumber(ip));
        EXPECT_EQ(numbers, expected);
    }

    // The connected lab drive number `drive` has the simulated drive's identity; its MAC, which the
    // plug-in reads when it connects, is the device id's extra id.
    void expectTheSimulatedIdentity(DeviceHandle handle, size_t drive) const {
        EXPECT_EQ(Base::core->getConnectionState(handle).getResult(), DeviceConnectionStateInfo::Connected);
        EXPECT_EQ(Base::core->getDeviceVendorId(handle).getResult(), OSTREL_VENDOR_ID);
        EXPECT_EQ(Base::core->getDeviceProductCode(handle).getResult(), 0x00C0A5E1);
        EXPECT_EQ(Base::core->getDeviceName(handle).getResult(), "Corvane SimDrive");
        EXPECT_EQ(Base::core->getDeviceSerialNumber(handle).getResult(), "SIMNET00000");
        EXPECT_EQ(Base::core->getDeviceId(handle).getResult().getExtraId(), macBytes(lab->driveMacs[drive]));
    }

    // A connected drive that reboots is connected again afterwards and answers.
    void rebootAndExpectReconnected(DeviceHandle handle) const {
        ResultVoid rebooted = Base::core->rebootDevice(handle);
        ASSERT_FALSE(rebooted.hasError()) << rebooted.getError();
        EXPECT_EQ(Base::core->getConnectionState(handle).getResult(), DeviceConnectionStateInfo::Connected);
        EXPECT_FALSE(Base::core->readNumber(handle, OdIndex(0x1018, 1)).hasError());
    }

    static void clearFaults() {
        for (const std::string& path : lab->controls) SimControl(path).clear();
    }

    static inline std::optional<Lab> lab;
    static inline BusHardwareId bus;
};

}  // namespace crv::test
