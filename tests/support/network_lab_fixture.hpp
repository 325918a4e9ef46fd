#pragma once

// The end-to-end suites that run inside the private network that sim.netns made for the program
// (python3.12 -m sim.netns --drives N -- <program>): the core with one network plug-in, the lab's adapter
// opened as that plug-in's bus, the simulated drives' faults cleared around each test. Without the lab's
// environment every test is skipped.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/bus_hardware_id.hpp"
#include "common/bus_hardware_options.hpp"
#include "common/callbacks.hpp"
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

    // One scan of the lab's bus, whose reports run from Start to Finished and reach 100 %; what it found.
    std::vector<DeviceId> scanReportingInFull() const {
        struct Reports : CrvScanBusCallback {
            ResultVoid callback(BusScanInfo info, const std::vector<DeviceId>&, int32_t data) override {
                events.push_back(info);
                if (info == BusScanInfo::Progress) lastProgress = data;
                return ResultVoid();
            }
            std::vector<BusScanInfo> events;
            int32_t lastProgress = -1;
        } reports;
        ResultDeviceIds found = Base::core->scanDevices(bus, &reports);
        EXPECT_FALSE(found.hasError()) << found.getError();
        EXPECT_FALSE(reports.events.empty());
        if (!reports.events.empty()) {
            EXPECT_EQ(reports.events.front(), BusScanInfo::Start);
            EXPECT_EQ(reports.events.back(), BusScanInfo::Finished);
        }
        EXPECT_EQ(reports.lastProgress, 100);
        return found.getResult();
    }

    // Runs `scan` (one scan with the test's checks of it, answering what it found) until a scan found every
    // lab drive, at most SCAN_ATTEMPTS times and for SCAN_PATIENCE; every scan finds only lab drives, each
    // described as the simulated drive, and the last one all of them.
    // Why again: a drive is found only if its echo reply comes within the pinger's 10 ms (the design) and its
    // answer to the probe within the adapter's wait, both real time in the lab: a starved machine misses either.
    template <class Scan>
    void scanUntilEveryLabDriveAnswered(Scan const& scan) const {
        const std::set<uint32_t> expected = labDrives();
        const auto deadline = std::chrono::steady_clock::now() + SCAN_PATIENCE;
        for (int attempt = 1; attempt <= SCAN_ATTEMPTS; ++attempt) {
            const std::vector<DeviceId> found = scan();
            if (::testing::Test::HasFatalFailure()) return;
            const std::set<uint32_t> numbers = describedDrives(found);
            EXPECT_TRUE(std::includes(expected.begin(), expected.end(), numbers.begin(), numbers.end()))
                << "scan " << attempt << " found a drive that is not in the lab";
            if (numbers == expected) return;
            if (attempt == SCAN_ATTEMPTS || std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "after " << attempt << " scans " << numbers.size() << " of " << expected.size()
                              << " lab drives were found";
                return;
            }
            std::cout << "scan " << attempt << " found " << numbers.size() << " of " << expected.size()
                      << " lab drives; scanning again" << std::endl;
        }
    }
    static constexpr int SCAN_ATTEMPTS = 5;
    static constexpr std::chrono::seconds SCAN_PATIENCE{120};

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

    // The device numbers of the drives found; each is described as the simulated drive.
    static std::set<uint32_t> describedDrives(std::vector<DeviceId> const& found) {
        std::set<uint32_t> numbers;
        for (const DeviceId& id : found) {
            numbers.insert(id.getDeviceId());
            EXPECT_EQ(id.getDescription(), "Corvane SimDrive");
        }
        return numbers;
    }
    static std::set<uint32_t> labDrives() {
        std::set<uint32_t> numbers;
        for (const std::string& ip : lab->driveIps) numbers.insert(ipNumber(ip));
        return numbers;
    }

    static void clearFaults() {
        for (const std::string& path : lab->controls) SimControl(path).clear();
    }

    static inline std::optional<Lab> lab;
    static inline BusHardwareId bus;
};

}  // namespace crv::test
