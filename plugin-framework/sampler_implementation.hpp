#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/composite_event.hpp"
#include "common/od_types.hpp"
#include "common/realtime_thread.hpp"
#include "common/result.hpp"
#include "common/root_accessor_lock.hpp"
#include "common/sampler_notify.hpp"
#include "common/sampler_types.hpp"
#include "plugin-framework/i_bus_hardware.hpp"
#include "plugin-framework/od_sampler_interface.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// The sampler of one device, held by the device's bus hardware (its samplers map) and, for the length of
// each call, by the caller (IHardwareAccessor's host-facing sampler), so that a notification delivered
// during a call may take the sampler away (a disconnection, removal, reboot or the bus's close: drop) and
// the call still ends on a live object; the last holder destroys it. It records up to 12
// objects over time, either through the drive's own sampler (firmware mode: the drive fills its buffer
// objects 0x5000-0x500B and the harvester reads them back) or by polling (software mode: the harvester
// reads every object once per period). A started sampler runs one harvester thread, which takes the
// host's core lock (rootAccessorLock) in 1 ms attempts around every device access and watches for a stop
// request between them, so a stop with the core lock held ends the harvester within its current device
// access. The stop then delivers the run's last reports: a notification in delivery is waited for at most
// SamplerHerald::HERALD_STOP_WAIT_MS, except one that holds the core lock lent to it by the stop, which is
// waited for without a bound, and one that waits for the stop, which is not waited for; a stop that did
// not wait leaves the last reports to the herald thread, after that notification (see SamplerHerald).
//
// States and data reach the application through its SamplerNotify (via the plug-in's herald thread, see
// SamplerHerald for the rules a notification must follow) or, without one, through getData.
class IBusHardware::OdSamplerImplementation : public OdSamplerInterface {
public:
    static constexpr size_t DATA_TYPES = 14;
    static constexpr size_t START_TRIGGER_TYPE = 12;
    static constexpr size_t STOP_TRIGGER_TYPE = 13;
    static constexpr uint32_t STOP_REQUEST = 1;
    static constexpr uint32_t ABORT_ACKNOWLEDGED = 2;
    // The scheduling the software sampler's harvester asks for.
    static constexpr int HARVESTER_FIFO_PRIORITY = REALTIME_FIFO_PRIORITY;

    // The drive's sampler objects.
    static constexpr uint16_t FW_BUFFER_FIRST = 0x5000;
    static constexpr uint16_t FW_CHANNEL_FIRST = 0x5010;
    static constexpr uint16_t FW_TIMEBASE = 0x5020;
    static constexpr uint16_t FW_ENABLE = 0x5030;
    static constexpr uint16_t FW_STATUS = 0x5031;
    static constexpr uint16_t FW_BUFFER_COUNT = 12;
    static constexpr uint16_t FW_SAMPLES_PER_BUFFER = 254;
    static constexpr uint32_t FW_TOTAL_SAMPLES = 3048;
    static constexpr uint32_t FW_PERIOD_UNITS = 32;  // 5020:01 counts 1/32 ms
    static constexpr uint32_t FW_END_CONDITION = 22;  // 5020:06

    OdSamplerImplementation(RootAccessorLock& rootAccessorLock, IBusHardware& busHardware,
                            std::shared_ptr<DeviceDescriptor const> device, std::shared_ptr<spdlog::logger> const& logger);
    ~OdSamplerImplementation();
    OdSamplerImplementation(OdSamplerImplementation const&) = delete;
    OdSamplerImplementation& operator=(OdSamplerImplementation const&) = delete;

    // --- OdSamplerInterface ---
    ResultVoid configure(SamplerConfiguration const& samplerConfiguration) override;
    ResultVoid start(SamplerNotify* samplerNotify, int64_t applicationData) override;
    ResultSampleDataArray getData() override;
    ResultVoid stop() override;
    ResultSamplerState getState() override;
    ResultVoid getLastError() override;

    // --- configuration and validation ---
    ResultVoid validateConfiguration(std::array<ObjectEntryDataType, DATA_TYPES>& types, uint64_t& readDuration,
                                     SamplerConfiguration const& configuration) const;
    ResultVoid validateTrigger(ObjectEntryDataType& type, SamplerTrigger const& trigger, std::string const& name) const;
    ResultVoid readDataType(ObjectEntryDataType& type, OdIndex const& address) const;
    ResultInt readSubIndex255(uint16_t index) const;
    ResultVoid checkRequiredOdType(uint16_t index, ObjectCode code, ObjectEntryDataType type) const;
    ResultVoid checkFirmwareImplementationRequiredOdType(uint16_t index, ObjectCode code,
                                                         ObjectEntryDataType type) const;
    ResultVoid measureReadNumberSpeed(uint64_t& duration, OdIndex const& address) const;

    static bool isValidTriggerCondition(SamplerTriggerCondition condition);
    static bool isBitwiseTriggerCondition(SamplerTriggerCondition condition);
    static bool checkTriggerCondition(SamplerTriggerCondition condition, uint32_t triggerValue, int64_t value,
                                      int64_t const* previous);

    // --- firmware sampler ---
    bool isFirmwareImplementationNewVersion() const;
    ResultVoid checkIsFirmwareImplementationAvailable() const;
    ResultVoid startFirmwareImplementation() const;
    ResultVoid activateFirmwareImplementation(bool on) const;
    ResultVoid logFailedToStartFirmwareImplementationAndReturnError(ResultVoid const& failure) const;

    // Samples per channel (N), buffer objects per channel (B) and samples in a channel's last buffer (L).
    static uint32_t samplesPerChannel(SamplerConfiguration const& configuration);
    static uint32_t buffersPerChannel(SamplerConfiguration const& configuration);
    static uint32_t samplesInLastBuffer(SamplerConfiguration const& configuration);

    // Whether software harvesters ask for FIFO scheduling (default yes); for measurements.
    static void setFifoScheduling(bool wanted);
    // Whether the last harvester got the FIFO scheduling it asked for.
    bool harvesterRunsWithFifo() const;

    // --- lifecycle ---
    SamplerState synchronizeState();
    ResultVoid checkInactive();
    // Starts the run's harvester thread, never over the thread of another run. start reaches it only after
    // checkReadyForWork found no thread there, with nothing between that lends the host lock, so its refusal
    // is a guard of that order: a thread assigned over one that still runs would end the process.
    ResultVoid startHarvester(SamplerNotify* samplerNotify, int64_t applicationData);
    SamplerState joinHarvester();
    // The bus takes the sampler away (out of its map), with the host lock held: a run still going is
    // stopped and its last reports delivered, and from then on the sampler touches neither its device nor
    // its bus, which may go before it does. A call still inside it (one that delivers the reports in whose
    // notification the drop happened) ends on it: a start or a configuration is refused.
    void drop();

    static constexpr char cszDropped[] =
        "The sampler was taken away during the call: its device was disconnected, removed or rebooted.";

private:
    // Stops a harvester still running, joins it and delivers its last reports (drop and destructor).
    void endHarvester();
    // The refusal of a call that finds the sampler dropped, after the reports it delivered.
    ResultVoid refuseIfDropped() const;
    // The checks of a configuration or a start, after the reports delivered on the way: the sampler is not
    // dropped, its device is neither on its way out nor on a closing bus, and no run is going (a
    // notification may have started one meanwhile).
    ResultVoid checkReadyForWork();

    // --- the harvester thread ---
    static void harvesterThreadBridge(OdSamplerImplementation& sampler);
    void harvesterThreadEntry();
    ResultVoid harvesterExecute();
    ResultVoid harvesterProcessReadyState();
    ResultVoid harvesterProcessRunningState();
    ResultVoid harvesterSetState(SamplerState newState);
    void harvesterExit(Result const& result);
    ResultVoid harvesterContinue(uint32_t timeoutMs);
    ResultVoid harvesterLockRootAccessorLock();
    ResultInt harvesterReadNumber(OdIndex const& address);
    ResultVoid harvesterProcessData(std::vector<SampleData> const& data);

    ResultVoid harvesterActivateFirmwareImplementation(bool on);
    ResultVoid harvesterProcessReadyStateFirmware();
    ResultVoid harvesterProcessRunningStateFirmware();
    ResultVoid harvesterReadSampledValues(std::vector<SampledValue>& values, uint16_t count, uint16_t& read);

    ResultVoid harvesterProcessReadyStateSoftware();
    ResultVoid harvesterProcessRunningStateSoftware();
    ResultVoid harvesterCollectSampledValues(std::vector<SampledValue>& values, uint64_t t0);

    std::string deviceText() const;
    static uint64_t now();

    RootAccessorLock& rootAccessorLock;
    IBusHardware& busHardware;  // not used once dropped
    // The device's descriptor, shared with the accessor's record of the device: alive while the sampler is,
    // though the sampler uses it no more once dropped.
    std::shared_ptr<DeviceDescriptor const> const device;
    DeviceDescriptor const& deviceDescriptor;
    std::string const deviceName;  // the device's id as text, for the log
    std::atomic<bool> dropped{false};
    std::recursive_mutex accessLock;
    ResultVoid lastError;
    std::vector<SampleData> sampleData;
    SamplerConfiguration configuration;
    std::array<ObjectEntryDataType, DATA_TYPES> dataTypes{};
    uint64_t readNumberDuration = 0;
    ::platform::any::CompositeEvent harvesterEvent;
    std::thread harvester;
    SamplerState state = SamplerState::Unconfigured;
    uint64_t iterationNumber = 0;
    SamplerNotify* notify = nullptr;
    int64_t applicationData = 0;
    bool usecTimersReferenced = false;
    bool heraldReferenced = false;
    std::shared_ptr<spdlog::logger> logger;

    // The harvester's thread number (SamplerHerald::currentThreadId), for delivering its last reports
    // after it has been joined; and whether its body has returned, for the join that must not block.
    std::atomic<uint64_t> harvesterThreadId{0};
    std::atomic<bool> harvesterFinished{false};
    std::atomic<bool> harvesterFifoGranted{false};
    bool harvesterStarted = false;  // the last startHarvester created its thread
};

}  // namespace crv
