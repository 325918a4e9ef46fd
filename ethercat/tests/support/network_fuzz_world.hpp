#pragma once

// The network runtime over the master's own SDO, FoE and EEPROM functions for the fuzz targets of the
// runtime's receive paths: one slave of the scripted segment (station 0x1001, a mailbox with CoE and FoE)
// on the stand-in host, in a network that is connected once and stays in PRE-OP from one input to the
// next. Only the state functions are scripted (no detection traffic per input, and no operational
// thread); every other call goes to the master, whose frames the segment answers. The runtime's framework
// clock is the host's virtual clock, so its time budgets and the master's time-outs run on one time, as
// on a host; a read of an empty receive queue moves it 2 ms and a sleep by `sleepAdvanceUsec` besides, so
// that a wait for an answer that is not coming is over after a few polls.

#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

#include "ethercat/src/network/ethercat_network.hpp"
#include "ethercat/tests/support/fuzz_master.hpp"
#include "ethercat/tests/support/network_fixture.hpp"
#include "ethercat/tests/support/segment.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace ecat_test {

// The framework clock as the stand-in host's clock.
class HostClock : public crv::IFrameworkClock {
public:
    uint64_t getRelativeTimeAsUsec() override { return FakeHost::instance().now(); }
    void sleepUsec(uint64_t usec) override { FakeHost::instance().advance(usec); }
};

class NetworkFuzzWorld {
public:
    static constexpr uint16_t STATION = 0x1001;
    static constexpr uint16_t WRITE_MAILBOX = 0x1000;
    static constexpr uint16_t READ_MAILBOX = 0x1800;

    // The one world of the program, connected and in PRE-OP on the interface (a name of the target's own:
    // its inter-process lock keeps a second program off it); a set-up that fails ends the program.
    static NetworkFuzzWorld& instance(const char* interfaceName, uint32_t sleepAdvanceUsec) {
        static NetworkFuzzWorld* only = new NetworkFuzzWorld(interfaceName, sleepAdvanceUsec);
        return *only;
    }

    // Answers to the frames the master writes: the segment's, then changed by `tamper` (when set) in
    // place; an answer that `tamper` empties is lost on the way.
    std::function<void(Frame& answer)> tamper;

    Segment& segment() { return *segment_; }
    SimSlave& slave() { return segment_->slave(1); }
    rt::EtherCATNetwork& network() { return network_; }
    // The context the network opened (the master's table of the slave).
    ec_slave_entry& entry() { return context()->slaves[1]; }

    // Both mailboxes of the slave empty and of the given sizes, in the slave and in the master's table.
    void mailboxes(uint16_t writeLength, uint16_t readLength) {
        SimSlave& s = slave();
        s.configureMailbox(WRITE_MAILBOX, writeLength, READ_MAILBOX, readLength);
        s.pendingMailbox.clear();
        s.memory[0x080D] = 0;
        s.memory[0x0805] = 0;
        s.delayLeft = 0;
        ec_slave_entry& e = entry();
        e.mbxWriteOffset = WRITE_MAILBOX;
        e.mbxWriteLength = writeLength;
        e.mbxReadOffset = READ_MAILBOX;
        e.mbxReadLength = readLength;
        e.mbxCounter = 0;
    }

private:
    NetworkFuzzWorld(const char* interfaceName, uint32_t sleepAdvanceUsec) : network_(interfaceName) {
        (void)useOwnLockFolder("fuzznet");
        // The runtime raises a caller of normal priority to SCHED_FIFO for each operation; a fuzz run is
        // one long series of them on a machine others share, so it runs as a batch job, which the
        // runtime leaves as it is.
        sched_param normal{};
        (void)sched_setscheduler(0, SCHED_BATCH, &normal);
        resetQuietHost(2000);
        FakeHost::instance().setSleepHook(
            [sleepAdvanceUsec](uint32_t) { FakeHost::instance().advance(sleepAdvanceUsec); });
        crv::setFrameworkClock(&clock_);
        segment_ = std::make_unique<Segment>(1, interfaceName);
        slave().put16(0x0010, STATION);
        FakeHost::instance().setResponder([this](const std::string& name, const Frame& frame) {
            if (name != network_.getNetworkName()) return;
            Frame answer = segment_->process(frame);
            if (answer.empty()) return;
            if (tamper) tamper(answer);
            if (!answer.empty()) FakeHost::instance().deliver(name, answer);
        });
        api_ = scriptedStates();
        network_.setMasterApi(&api_);
        if (!network_.setReadWriteAttempts(2).ok()) std::abort();
        if (!network_.connect().ok() || !network_.setNetworkToState(EC_STATE_PRE_OP).ok()) std::abort();
        if (network_.getLastKnownDeviceState(1) != EC_STATE_PRE_OP) std::abort();
    }

    static ecx_context*& context() {
        static ecx_context* opened = nullptr;
        return opened;
    }
    static uint16_t& state() {
        static uint16_t current = EC_STATE_INIT;
        return current;
    }

    // The master's functions, with the state changes and the detection scripted: the slave follows every
    // request at once.
    static rt::MasterApi scriptedStates() {
        rt::MasterApi a = rt::defaultMasterApi();
        a.allocContext = [](ecx_context** out, const char* name, const char* second, char* error, size_t size) {
            int const result = ect_alloc_context(out, name, second, error, size);
            context() = result == 0 ? *out : nullptr;
            return result;
        };
        a.configInit = [](ecx_context* c) {
            *c->slaveCount = 1;
            ec_slave_entry& e = c->slaves[1];
            e = ec_slave_entry{};
            e.stationAddress = STATION;
            e.mbxWriteOffset = WRITE_MAILBOX;
            e.mbxWriteLength = 128;
            e.mbxReadOffset = READ_MAILBOX;
            e.mbxReadLength = 128;
            e.mbxProtocols = ECT_MBXPROT_COE | ECT_MBXPROT_FOE;
            e.eepromAtPdi = 1;
            state() = EC_STATE_PRE_OP;
            c->slaves[0].state = e.state = state();
            return 1;
        };
        a.readState = [](ecx_context* c) {
            c->slaves[0].state = c->slaves[1].state = state();
            return static_cast<int>(state());
        };
        a.writeState = [](ecx_context* c, uint16_t slave) {
            state() = c->slaves[slave].state & 0x0F;
            return 1;
        };
        a.stateCheck = [](ecx_context* c, uint16_t slave, uint16_t, int) {
            c->slaves[slave].state = state();
            return state();
        };
        a.recoverSlave = [](ecx_context*, uint16_t, int) { return 1; };
        a.brd = [](ecx_nic_port*, uint16_t, uint16_t ado, uint16_t length, void* out, int) {
            if (ado == 0x0130 && length >= 2) {
                auto* bytes = static_cast<uint8_t*>(out);
                bytes[0] = static_cast<uint8_t>(state());
                bytes[1] = 0;
            }
            return 1;
        };
        a.configMapGroup = [](ecx_context*, void*, uint8_t) { return 1; };
        a.configDc = [](ecx_context*) { return false; };
        a.sendProcessData = [](ecx_context*) { return 0; };
        a.receiveProcessData = [](ecx_context*, int) { return 0; };
        a.createAsyncEvent = [](async_proc, void*, unsigned, unsigned, int, int) -> void* { return nullptr; };
        return a;
    }

    HostClock clock_;
    std::unique_ptr<Segment> segment_;
    rt::MasterApi api_{};
    rt::EtherCATNetwork network_;
};

}  // namespace ecat_test
