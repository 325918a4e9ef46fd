#pragma once

// What the tests of the adapters over a vendor's driver library share: a fixture that finds the test
// build of the library (through LD_LIBRARY_PATH, set by CTest), takes hold of it, clears its faults and
// makes an adapter with a frame collector for one bus; and the frames and options the tests send.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "canopen/src/can_message.hpp"
#include "canopen/tests/adapters/frame_collector.hpp"
#include "canopen/tests/standins/standin_access.hpp"
#include "common/bus_hardware_id.hpp"
#include "common/bus_hardware_options.hpp"
#include "common/process_end.hpp"
#include "common/tests/process_end_guard.hpp"
#include "common/logger.hpp"
#include "common/result.hpp"
#include "tests/support/log_capture.hpp"

namespace can_test {

inline crv::CanMessage frame(uint32_t cobId, std::vector<uint8_t> data) {
    crv::CanMessage m;
    m.cobId = cobId;
    m.data = std::move(data);
    return m;
}

// The options of an adapter: the vendor's bus-number option busNumberKey and the baud rate, each left out
// when empty.
inline crv::BusHardwareOptions adapterOptions(std::string const& busNumberKey, std::string const& busNumber,
                                              std::string const& baudRate) {
    crv::BusHardwareOptions o;
    if (!busNumber.empty()) o.addOption(busNumberKey, busNumber);
    if (!baudRate.empty()) o.addOption("can adapter baud rate", baudRate);
    return o;
}

// Manager: the vendor's Linux driver manager (its LIBRARY_NAME is the stand-in's file name); Adapter: the
// vendor's adapter, made by Adapter::create for the bus given to the constructor.
template <class Manager, class Adapter>
class DriverAdapterTest : public testing::Test {
protected:
    explicit DriverAdapterTest(crv::BusHardwareId bus) : bus(std::move(bus)) {}

    void SetUp() override {
        ASSERT_TRUE(Manager(logger).probeDriver()) << "the stand-in " << Manager::LIBRARY_NAME << " was not found";
        standIn = std::make_unique<StandIn>(Manager::LIBRARY_NAME);
        standIn->control("clear");
        standIn->query("written");
        adapter = Adapter::create(bus);
        adapter->setObserver(collector);
    }
    void TearDown() override {
        adapter.reset();
        if (standIn) standIn->control("clear");
    }

    // Sends until the adapter refuses (once its receive thread has ended), every 10 ms for at least 30 s
    // (only against a hang); answers the last send's result.
    crv::ResultVoid sendUntilRefused() {
        crv::ResultVoid result;
        for (int i = 0; i < 3000 && !result.hasError(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            result = adapter->sendMessage(frame(0x601, {}));
        }
        return result;
    }

    // The adapter looks at the end of the process as the last thing before each attempt to hand a frame to
    // the driver: the end, begun while the driver's transmit queue is full (as the pause before the next
    // attempt is logged), keeps the frame from the driver, and the send answers the end's stop. A frame that
    // leaves at the end (an SDO abort) still goes out; `abortWritten` is how the stand-in records it.
    void expectTheEndStopsTheNextAttempt(std::string const& fullOnce, std::string const& pauseLine,
                                         std::string const& abortWritten) {
        crv::test::ProcessEndGuard end;
        standIn->control(fullOnce);
        log.atLine(pauseLine, [&end] { end.begin(); });
        const crv::ResultVoid stopped = adapter->sendMessage(frame(0x602, {1}));
        log.atLine("", nullptr);
        EXPECT_EQ(log.count(pauseLine), 1u);
        EXPECT_EQ(stopped.getErrorCode(), crv::CrvErrorCode::OperationAborted) << stopped.getError();
        EXPECT_EQ(stopped.getError(), crv::processEnd::STOPPED_TEXT);
        crv::CanMessage abort = frame(0x605, {0x80, 0x00, 0x2F, 0x03, 0x00, 0x00, 0x00, 0x08});
        abort.leavesAtTheEnd = true;
        const crv::ResultVoid aborted = adapter->sendMessage(abort);
        EXPECT_FALSE(aborted.hasError()) << aborted.getError();
        EXPECT_EQ(standIn->query("written"), abortWritten);
    }

    const crv::BusHardwareId bus;
    std::shared_ptr<spdlog::logger> logger = cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN);
    test_support::LogCapture log{cvlog::CORVANE_CANOPEN};
    std::unique_ptr<StandIn> standIn;
    std::shared_ptr<FrameCollector> collector = std::make_shared<FrameCollector>();
    std::shared_ptr<Adapter> adapter;
};

}  // namespace can_test
