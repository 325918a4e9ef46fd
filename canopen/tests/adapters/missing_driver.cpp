// Without the vendors' libraries, and with libraries that lack one function (LD_LIBRARY_PATH, set by
// CTest, decides which): the drivers count as not available, once loaded or not, and the PEAK and Ixxat
// bus hardware is neither listed nor opened.

#include <gtest/gtest.h>

#include "canopen/src/adapters/ixxat_hardware_factory.hpp"
#include "canopen/src/adapters/ixxat_linux_manager.hpp"
#include "canopen/src/adapters/peak_hardware_factory.hpp"
#include "canopen/src/adapters/peak_linux_manager.hpp"
#include "canopen/src/can_bus_hardware.hpp"
#include "common/logger.hpp"
#include "tests/support/log_capture.hpp"

namespace {

std::shared_ptr<spdlog::logger> moduleLogger() { return cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN); }

}  // namespace

TEST(MissingDriver, PeakIsNeitherListedNorOpened) {
    test_support::LogCapture log(cvlog::CORVANE_CANOPEN);
    crv::PeakLinuxManager manager(moduleLogger());
    EXPECT_FALSE(manager.probeDriver());
    EXPECT_FALSE(manager.probeDriver());
    EXPECT_EQ(log.count("PEAK driver is not available."), 2u);
    EXPECT_EQ(crv::PeakLinuxManager::pfnCAN_Initialize, nullptr);  // nothing points into a closed library

    crv::PeakHardwareFactory factory(moduleLogger());
    EXPECT_TRUE(factory.getHardwareIds().empty());
    const crv::BusHardwareId id("PEAK", "CANopen", "IPEH-002021 PCAN_USBBUS1", "", "PEAK (IPEH-002021 PCAN_USBBUS1)");
    auto bus = factory.createBusHardware(id);
    const auto opened = bus->openBus(crv::BusHardwareOptions());
    EXPECT_EQ(opened.getErrorCode(), crv::CrvErrorCode::BusUnavailable);
    EXPECT_EQ(opened.getError(), "The hardware adapter is not loadable (usually driver is missing)");
}

TEST(MissingDriver, IxxatIsNeitherListedNorOpened) {
    test_support::LogCapture log(cvlog::CORVANE_CANOPEN);
    crv::IxxatHardwareFactory factory(moduleLogger());
    EXPECT_TRUE(factory.getHardwareIds().empty());
    EXPECT_TRUE(factory.getHardwareIds().empty());
    EXPECT_EQ(log.count("IXXAT driver is not available."), 2u);
    EXPECT_EQ(crv::IxxatLinuxManager::pfnECI113_Initialize, nullptr);

    auto bus = factory.createBusHardware(crv::BusHardwareId("IXXAT", "CANopen", "HW000001", "", "IXXAT (HW000001)"));
    const auto opened = bus->openBus(crv::BusHardwareOptions());
    EXPECT_EQ(opened.getErrorCode(), crv::CrvErrorCode::BusUnavailable);
    EXPECT_EQ(opened.getError(), "The hardware adapter is not loadable (usually driver is missing)");
}
