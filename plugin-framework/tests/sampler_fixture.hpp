#pragma once

// The device samplers' test bench: a drive on the framework's scripted fake bus, extended with the
// drive's own sampler objects (0x5000-0x5031, either interface version), counters that change on every
// read, slow or failing objects, and a host lock that the tests hold around each sampler call as the core
// does. The drive's sampler runs on the real monotonic clock (or on the bus's time, when the bus has one)
// and records on demand, whenever the bus is accessed, every sample that is due by then.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/platform/host_services.hpp"
#include "fake_bus_hardware.hpp"
#include "plugin-framework/framework_clock.hpp"
#include "plugin-framework/sampler_herald.hpp"
#include "plugin-framework/sampler_implementation.hpp"

namespace crv::test {

using Sampler = IBusHardware::OdSamplerImplementation;
using Cond = SamplerTriggerCondition;

inline uint64_t steadyUsec() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Structure words of sub-index 0xFF: object code in bits 0-7, data type in bits 8-23.
inline int64_t structure(ObjectCode code, ObjectEntryDataType type) {
    return static_cast<int64_t>(static_cast<uint32_t>(code) | (static_cast<uint32_t>(type) << 8));
}

// A framework clock for the software sampler's timing tests: its time moves only by the bus's reads
// (each costs the bus's read cost) and by what a test adds on purpose, never by the scheduler. The
// harvester's waits between samples still take real time, but they cannot make it late: under any load
// every sample is read at the time the sampler planned, so a test may assert the exact nominal stamps.
// Sleeps through the clock (the start-up poll of start()) sleep for real and leave its time alone.
class BusTimeClock final : public IFrameworkClock {
public:
    BusTimeClock() { setFrameworkClock(this); }
    ~BusTimeClock() override { setFrameworkClock(nullptr); }
    BusTimeClock(BusTimeClock const&) = delete;
    BusTimeClock& operator=(BusTimeClock const&) = delete;

    uint64_t getRelativeTimeAsUsec() override { return time.load(); }
    void sleepUsec(uint64_t usec) override { std::this_thread::sleep_for(std::chrono::microseconds(usec)); }
    void advance(uint64_t usec) { time.fetch_add(usec); }

private:
    std::atomic<uint64_t> time{1000000};
};

// An object whose value, as the drive's sampler records it, is the number of the drive's sampling tick.
OdIndex const TICKS(0x2000, 0x00);

// The drive's sampler: a model of what the drive does with its sampler objects.
struct DriveSampler {
    bool present = true;
    bool newInterface = true;
    uint32_t enable = 0;
    std::map<OdIndex, int64_t> setup;  // everything written to 0x5010-0x5023
    std::vector<std::string> enableWrites;
    // Running state, valid while enabled.
    uint64_t armedAt = 0;
    uint64_t ticksDone = 0;
    bool triggered = false;
    std::optional<int64_t> previousTrigger;
    std::deque<std::vector<int64_t>> pre;
    uint32_t stored = 0;
    std::map<OdIndex, int64_t> buffers;
};

class SamplerBus : public FakeBusHardware {
public:
    explicit SamplerBus(BusHardwareId id) : FakeBusHardware(std::move(id)) {}
    // Samplers first, while the derived bus still exists.
    ~SamplerBus() override { samplers.clear(); }

    DriveSampler fw;
    std::map<OdIndex, int64_t> counters;         // read answers the count, then counts on
    std::map<OdIndex, uint32_t> slowReadsUs;     // every read of the object takes that long
    std::map<OdIndex, int> failAfterReads;       // the object fails once it has been read that often
    std::map<OdIndex, int> reads;
    std::function<void(OdIndex const&)> onRead;  // called on every read, before the answer
    uint32_t readCostUs = 0;                     // every read takes that long (busy, or on busTime)
    BusTimeClock* busTime = nullptr;             // when set, reads cost its time instead of real time

    size_t samplerCount() const { return samplers.size(); }

    ResultInt readNumber(DeviceDescriptor const& d, OdIndex at) override {
        int const count = ++reads[at];
        if (onRead) onRead(at);
        if (readCostUs != 0) {
            if (busTime != nullptr) {
                busTime->advance(readCostUs);
            } else {
                spin(readCostUs);
            }
        }
        if (auto slow = slowReadsUs.find(at); slow != slowReadsUs.end()) {
            std::this_thread::sleep_for(std::chrono::microseconds(slow->second));
        }
        if (auto fail = failAfterReads.find(at); fail != failAfterReads.end() && count > fail->second) {
            return ResultInt(CrvErrorCode::CommunicationError, 7, "The drive stopped answering");
        }
        if (auto counter = counters.find(at); counter != counters.end()) return ResultInt(counter->second++);
        if (fw.present && at.getIndex() >= 0x5000 && at.getIndex() <= 0x5031) return readSamplerObject(d, at);
        return FakeBusHardware::readNumber(d, at);
    }

    ResultVoid writeNumber(DeviceDescriptor const& d, int64_t value, OdIndex at, uint32_t bits) override {
        if (fw.present && at.getIndex() >= 0x5000 && at.getIndex() <= 0x5031) {
            drive(d).writes.push_back(at.toString() + "=" + std::to_string(value) + "/" + std::to_string(bits));
            if (at == OdIndex(0x5030, 0)) {
                fw.enableWrites.push_back(std::to_string(value));
                setEnable(d, static_cast<uint32_t>(value));
            } else {
                fw.setup[at] = value;
            }
            return ResultVoid();
        }
        return FakeBusHardware::writeNumber(d, value, at, bits);
    }

private:
    static void spin(uint32_t us) {
        uint64_t const until = steadyUsec() + us;
        while (steadyUsec() < until) {
        }
    }

    int64_t setupValue(uint16_t index, uint8_t sub) const {
        auto const found = fw.setup.find(OdIndex(index, sub));
        return found == fw.setup.end() ? 0 : found->second;
    }

    void setEnable(DeviceDescriptor const& d, uint32_t mask) {
        if (mask == fw.enable) return;
        fw.enable = mask;
        fw.triggered = false;
        fw.previousTrigger.reset();
        fw.pre.clear();
        fw.stored = 0;
        fw.ticksDone = 0;
        fw.buffers.clear();
        fw.armedAt = driveUsec();
        (void)d;
    }

    int channels() const { return __builtin_popcount(fw.enable); }

    // Reads a source named by a descriptor word without counting it as a bus access.
    int64_t source(DeviceDescriptor const& d, int64_t word) {
        OdIndex const at(static_cast<uint16_t>(word >> 16), static_cast<uint8_t>(word >> 8));
        if (at == TICKS) return static_cast<int64_t>(fw.ticksDone);
        if (auto counter = counters.find(at); counter != counters.end()) return counter->second;
        auto const& numbers = drive(d).numbers;
        auto const found = numbers.find(at);
        return found == numbers.end() ? 0 : found->second;
    }

    void put(int channel, uint32_t k, int64_t value) {
        uint16_t const first = static_cast<uint16_t>(setupValue(0x5010 + channel, 5));
        uint16_t const index = static_cast<uint16_t>(0x5000 + first + (k - 1) / 254);
        auto const sub = static_cast<uint8_t>((k - 1) % 254 + 1);
        fw.buffers[OdIndex(index, sub)] = value;
        fw.buffers[OdIndex(index, 0)] = sub;
    }

    // The time of the drive's own sampler.
    uint64_t driveUsec() const { return busTime != nullptr ? busTime->getRelativeTimeAsUsec() : steadyUsec(); }

    // Records every tick that is due by now.
    void advance(DeviceDescriptor const& d) {
        if (fw.enable == 0) return;
        int const n = channels();
        uint64_t const periodUs = static_cast<uint64_t>(setupValue(0x5020, 1)) * 1000 / 32;
        if (periodUs == 0) return;
        uint32_t const wanted = static_cast<uint32_t>(setupValue(0x5010, 2));
        auto const condition = static_cast<Cond>(setupValue(0x5020, 2));
        uint32_t const pretrigger = static_cast<uint32_t>(setupValue(0x5020, 0x0A));
        uint64_t const due = (driveUsec() - fw.armedAt) / periodUs + 1;
        while (fw.ticksDone < due && fw.stored < wanted) {
            ++fw.ticksDone;
            std::vector<int64_t> sample;
            for (int c = 0; c < n; ++c) sample.push_back(source(d, setupValue(0x5010 + c, 1)));
            if (!fw.triggered) {
                int64_t const value = source(d, setupValue(0x5020, 3));
                int64_t const mask = setupValue(0x5020, 4);
                bool met = false;
                bool const bitwise = Sampler::isBitwiseTriggerCondition(condition);
                uint32_t const threshold = bitwise ? static_cast<uint32_t>(__builtin_ctzll(mask | (1ll << 40)))
                                                   : static_cast<uint32_t>(mask);
                met = Sampler::checkTriggerCondition(condition, threshold, value,
                                                     fw.previousTrigger ? &*fw.previousTrigger : nullptr);
                fw.previousTrigger = value;
                if (met) {
                    fw.triggered = true;
                    for (auto const& old : fw.pre) {
                        ++fw.stored;
                        for (int c = 0; c < n; ++c) put(c, fw.stored, old[c]);
                    }
                }
            }
            if (fw.triggered) {
                ++fw.stored;
                for (int c = 0; c < n; ++c) put(c, fw.stored, sample[c]);
            } else if (pretrigger != 0) {
                fw.pre.push_back(sample);
                while (fw.pre.size() > pretrigger) fw.pre.pop_front();
            }
        }
    }

    ResultInt readSamplerObject(DeviceDescriptor const& d, OdIndex at) {
        advance(d);
        uint16_t const index = at.getIndex();
        auto const value = fw.newInterface ? ObjectEntryDataType::Unsigned32 : ObjectEntryDataType::Integer32;
        if (at.getSubIndex() == 0xFF) {
            if (index <= 0x500B) return ResultInt(structure(ObjectCode::Array, value));
            if (index >= 0x5010 && index <= 0x501B) {
                return ResultInt(fw.newInterface ? structure(ObjectCode::Array, ObjectEntryDataType::Unsigned32)
                                                 : structure(ObjectCode::Record, ObjectEntryDataType::SamplerConfig));
            }
            if (index >= 0x5020 && index <= 0x5023) {
                return ResultInt(fw.newInterface ? structure(ObjectCode::Array, ObjectEntryDataType::Unsigned32)
                                                 : structure(ObjectCode::Record, ObjectEntryDataType::SamplerTimebase));
            }
            if (index == 0x5030 || index == 0x5031) return ResultInt(structure(ObjectCode::Var, value));
            return ResultInt(CrvErrorCode::ODDoesNotExist, "No such object");
        }
        if (at == OdIndex(0x5030, 0)) return ResultInt(fw.enable);
        if (at == OdIndex(0x5031, 0)) {
            int64_t status = 0;
            int const n = channels();
            uint32_t const wanted = static_cast<uint32_t>(setupValue(0x5010, 2));
            int64_t const bits = fw.triggered ? (fw.stored >= wanted ? 2 : 1) : 0;
            for (int c = 0; c < n; ++c) status |= bits << (2 * c);
            return ResultInt(status);
        }
        if (index <= 0x500B) {
            auto const found = fw.buffers.find(at);
            return ResultInt(found == fw.buffers.end() ? 0 : found->second);
        }
        if (index >= 0x5010 && index <= 0x5023) return ResultInt(setupValue(index, at.getSubIndex()));
        return ResultInt(CrvErrorCode::ODDoesNotExist, "No such object");
    }
};

// Records every report; optionally runs a reaction on each.
class RecordingNotify : public SamplerNotify {
public:
    struct Report {
        CrvErrorCode code;
        std::string text;
        SamplerState state;
        std::vector<SampleData> data;
        int64_t applicationData;
        std::thread::id thread;
    };

    void notify(ResultVoid const& lastError, SamplerState samplerState, std::vector<SampleData> const& data,
                int64_t applicationData) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            reports.push_back(
                Report{lastError.getErrorCode(), lastError.getError(), samplerState, data, applicationData,
                       std::this_thread::get_id()});
        }
        changed.notify_all();
        if (reaction) reaction(samplerState);
        // Signalled with the lock held: a waiter that returns may free this object at once.
        std::lock_guard<std::mutex> guard(lock);
        ++returned;
        changed.notify_all();
    }

    // Waits (bounded: 30 s, only against a hang) until a report in one of the final states has arrived
    // and every report has returned, so that no further report of the run comes.
    bool waitForFinal(std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, [this] {
            if (returned != reports.size()) return false;
            for (auto const& r : reports) {
                if (r.state == SamplerState::Completed || r.state == SamplerState::Failed ||
                    r.state == SamplerState::Cancelled) {
                    return true;
                }
            }
            return false;
        });
    }

    std::vector<Report> copy() {
        std::lock_guard<std::mutex> guard(lock);
        return reports;
    }

    // The reports whose notify call has returned.
    size_t returnedCount() {
        std::lock_guard<std::mutex> guard(lock);
        return returned;
    }

    std::vector<SamplerState> states() {
        std::vector<SamplerState> out;
        for (auto const& r : copy()) {
            if (r.data.empty()) out.push_back(r.state);
        }
        return out;
    }

    std::vector<SampledValue> values() {
        std::vector<SampledValue> out;
        for (auto const& r : copy()) {
            for (auto const& d : r.data) out.insert(out.end(), d.sampledValues.begin(), d.sampledValues.end());
        }
        return out;
    }

    std::function<void(SamplerState)> reaction;

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Report> reports;
    size_t returned = 0;
};

BusHardwareId const SAMPLER_BUS("Serial Port", "MODBUS RTU", "/dev/ttySAMPLER0", "Sampler port");

OdIndex const POSITION(0x6064, 0x00);   // INTEGER32, counts on every read
OdIndex const VELOCITY(0x606C, 0x00);   // INTEGER32, counts on every read
OdIndex const STATUSWORD(0x6041, 0x00); // UNSIGNED16, set by the tests
OdIndex const VOLTAGE(0x4014, 0x01);    // ARRAY of UNSIGNED16
OdIndex const REAL(0x4020, 0x00);       // REAL32
OdIndex const WIDE(0x4021, 0x00);       // INTEGER64
OdIndex const TEXT(0x1008, 0x00);       // VISIBLE_STRING
OdIndex const SMALL(0x4022, 0x00);      // UNSIGNED24
OdIndex const RECORD_MEMBER(0x4030, 0x02); // RECORD of type 0x0040, member 2 UNSIGNED8

// One connected drive with its sampler, the host lock, and helpers that call the sampler as the core
// does: with the host lock held.
class SamplerBench {
public:
    SamplerBench()
        : sharedDevice(std::make_shared<DeviceDescriptor>(DeviceId(SAMPLER_BUS, 1, "sampled drive"))),
          device(*sharedDevice),
          bus(SAMPLER_BUS) {
        crv::platform::registerHostServices();
        prepare(bus);
        device.stateInfo.connectionState = DeviceConnectionStateInfo::Connected;
    }

    // Puts the bench's drive at address 1 of the bus: the tracked objects of every type and the counters.
    static void prepare(SamplerBus& bus) {
        FakeDrive drive = FakeDrive::firmwareDrive();
        auto& n = drive.numbers;
        n[OdIndex(0x2000, 0xFF)] = structure(ObjectCode::Var, ObjectEntryDataType::Unsigned32);
        n[TICKS] = 0;
        n[OdIndex(0x6064, 0xFF)] = structure(ObjectCode::Var, ObjectEntryDataType::Integer32);
        n[OdIndex(0x606C, 0xFF)] = structure(ObjectCode::Var, ObjectEntryDataType::Integer32);
        n[OdIndex(0x6041, 0xFF)] = structure(ObjectCode::Var, ObjectEntryDataType::Unsigned16);
        n[STATUSWORD] = 0;
        n[OdIndex(0x4014, 0xFF)] = structure(ObjectCode::Array, ObjectEntryDataType::Unsigned16);
        n[VOLTAGE] = 48000;
        n[OdIndex(0x4020, 0xFF)] = structure(ObjectCode::Var, ObjectEntryDataType::Real32);
        n[REAL] = 0;
        n[OdIndex(0x4021, 0xFF)] = structure(ObjectCode::Var, ObjectEntryDataType::Integer64);
        n[WIDE] = 0;
        n[OdIndex(0x1008, 0xFF)] = structure(ObjectCode::Var, ObjectEntryDataType::VisibleString);
        n[TEXT] = 0;
        n[OdIndex(0x4022, 0xFF)] = structure(ObjectCode::Var, ObjectEntryDataType::Unsigned24);
        n[SMALL] = 0;
        n[OdIndex(0x4030, 0xFF)] = structure(ObjectCode::Record, static_cast<ObjectEntryDataType>(0x0040));
        n[OdIndex(0x0040, 0x02)] = static_cast<int64_t>(ObjectEntryDataType::Unsigned8);
        n[RECORD_MEMBER] = 3;
        bus.drives[1] = drive;
        bus.counters[POSITION] = 1000;
        bus.counters[VELOCITY] = 0;
    }

    Sampler& sampler() {
        std::lock_guard<RootAccessorLock> guard(hostLock);
        OdSamplerInterface* found = nullptr;
        ResultVoid const got = bus.getSamplerInterface(found, sharedDevice, &hostLock);
        if (got.hasError() || found == nullptr) throw std::runtime_error("no sampler: " + got.getError());
        return static_cast<Sampler&>(*found);
    }

    template <class F>
    auto host(F&& call) {
        std::lock_guard<RootAccessorLock> guard(hostLock);
        return call(sampler());
    }

    ResultVoid configure(SamplerConfiguration const& c) {
        return host([&](Sampler& s) { return s.configure(c); });
    }
    ResultVoid start(SamplerNotify* n = nullptr, int64_t data = 0) {
        return host([&](Sampler& s) { return s.start(n, data); });
    }
    ResultVoid stop() {
        return host([&](Sampler& s) { return s.stop(); });
    }
    SamplerState state() {
        return host([&](Sampler& s) { return s.getState().getResult(); });
    }
    ResultVoid lastError() {
        return host([&](Sampler& s) { return s.getLastError(); });
    }
    std::vector<SampleData> data() {
        return host([&](Sampler& s) { return s.getData().getResult(); });
    }
    // Drops the device's sampler as a disconnection does. Tests with a notify call it before their notify
    // goes, as an application must keep its notify alive while the sampler exists.
    void dropSampler() {
        std::lock_guard<RootAccessorLock> guard(hostLock);
        bus.stopDeviceSampler(device);
    }
    void setNumber(OdIndex at, int64_t value) {
        std::lock_guard<RootAccessorLock> guard(hostLock);
        bus.drives[1].numbers[at] = value;
    }

    // Polls the state (bounded: 30 s, only against a hang) until the run is over.
    SamplerState waitForEnd(std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
        auto const until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            SamplerState const s = state();
            if (s != SamplerState::Ready && s != SamplerState::Running && s != SamplerState::Configured) return s;
            if (std::chrono::steady_clock::now() > until) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    static SamplerConfiguration software(std::vector<OdIndex> tracked, uint16_t period, uint32_t duration) {
        SamplerConfiguration c;
        c.usingSoftwareImplementation = true;
        c.periodMilliseconds = period;
        c.durationMilliseconds = duration;
        c.startTrigger.condition = Cond::TC_TRUE;
        c.trackedAddresses = std::move(tracked);
        return c;
    }
    static SamplerConfiguration firmware(std::vector<OdIndex> tracked, uint16_t period, uint32_t duration) {
        SamplerConfiguration c = software(std::move(tracked), period, duration);
        c.usingSoftwareImplementation = false;
        return c;
    }

    // The bus goes first: its samplers end before the device record and the lock they use.
    RootAccessorLock hostLock;
    std::shared_ptr<DeviceDescriptor> sharedDevice;  // shared with the sampler, as the accessor's record is
    DeviceDescriptor& device;
    SamplerBus bus;
};

}  // namespace crv::test
