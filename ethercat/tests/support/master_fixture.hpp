#pragma once

// A master context opened on the stand-in host with a scripted chain of slaves attached, the slave
// table filled in as the network configuration would leave it (station addresses 0x1001 on).

#include <gtest/gtest.h>

#include <memory>

#include "ethercat/src/master/ethercat.hpp"
#include "ethercat/tests/support/fake_host.hpp"
#include "ethercat/tests/support/segment.hpp"

namespace ecat_test {

class MasterFixture : public ::testing::Test {
protected:
    void open(int slaves) {
        FakeHost::instance().reset();
        FakeHost::instance().setIdleReadAdvance(50);
        segment = std::make_unique<Segment>(slaves);
        char error[256] = {};
        ASSERT_EQ(ect_alloc_context(&context, "ecat0", nullptr, error, sizeof error), 0) << error;
        *context->slaveCount = slaves;
        for (int p = 1; p <= slaves; ++p) {
            segment->slave(p).put16(0x0010, static_cast<uint16_t>(0x1000 + p));
            context->slaves[p].stationAddress = static_cast<uint16_t>(0x1000 + p);
        }
        segment->attach();
    }
    void TearDown() override {
        ect_free_context(&context);
        segment.reset();
    }
    // Frames sent since the last call.
    size_t framesSent() {
        const size_t n = FakeHost::instance().sent().size();
        FakeHost::instance().clearSent();
        return n;
    }

    std::unique_ptr<Segment> segment;
    ecx_context* context = nullptr;
};

}  // namespace ecat_test
