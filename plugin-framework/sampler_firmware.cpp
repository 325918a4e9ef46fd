// The firmware sampler: the drive records the tracked objects into its buffer objects 0x5000-0x500B;
// the plug-in sets the drive's sampler up, switches it on and off, watches it trigger and reads the
// buffers back while the drive fills them.
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/od_types_helper.hpp"
#include "plugin-framework/framework_clock.hpp"
#include "plugin-framework/sampler_implementation.hpp"
#include "plugin-framework/sampler_misc.hpp"

namespace crv {

using Sampler = IBusHardware::OdSamplerImplementation;

namespace {

// Names an object to the drive: index, sub-index and the bit length of its type.
int64_t descriptorWord(OdIndex const& address, ObjectEntryDataType type) {
    // Widening before the shift keeps an index of 0x8000 or more positive. Index 0x6064, sub-index
    // 0 and a 32-bit type give 0x60640020.
    return (static_cast<int64_t>(address.getIndex()) << 16) | (static_cast<int64_t>(address.getSubIndex()) << 8) |
           static_cast<int64_t>(OdTypesHelper::objectEntryDataTypeBitLength(type) & 0xFF);
}

}  // namespace

// The data type of the FW_STATUS object tells the versions apart: Integer32 means old, Unsigned32
// means new. False is also the answer when a read fails or the type is neither, so it does not
// prove that an old sampler exists; checkIsFirmwareImplementationAvailable still compares the
// objects with the old layout.
bool Sampler::isFirmwareImplementationNewVersion() const {
    OdIndex const status(FW_STATUS, 0);
    logger->trace("Checking firmware interface implementation at address {} of the {} device.", status.toString(),
                  deviceText());
    // The low byte of the word is the object code and the next 16 bits are the data type: 0x0407
    // splits into code 0x07 and type 0x0004. Higher bits are ignored.
    auto describes = [](ResultInt const& word, ObjectEntryDataType type) {
        auto const value = static_cast<uint64_t>(word.getResult());
        return (value & 0xFF) == static_cast<uint32_t>(ObjectCode::Var) &&
               ((value >> 8) & 0xFFFF) == static_cast<uint16_t>(type);
    };
    ResultInt const first = readSubIndex255(FW_STATUS);
    if (first.hasError()) {
        logger->debug("Error reading address {} of the {} device. Assuming old firmare sampler implementation.",
                      status.toString(), deviceText());
        return false;
    }
    if (describes(first, ObjectEntryDataType::Integer32)) return false;
    logger->debug("Assuming new firmware sampler interface implementation.");
    ResultInt const second = readSubIndex255(FW_STATUS);
    if (second.hasError()) {
        logger->debug("Error reading address {} of the {} device. Assuming old firmare sampler implementation.",
                      status.toString(), deviceText());
        return false;
    }
    if (describes(second, ObjectEntryDataType::Unsigned32)) return true;
    logger->debug("Could not determine firmware sampler interface implementation. Assuming old one.");
    return false;
}

// Checks the objects one by one against the layout of the detected version and returns the first
// mismatch or read error, so success means that every object tested here has the expected code and
// type.
ResultVoid Sampler::checkIsFirmwareImplementationAvailable() const {
    logger->trace("Checking availability of the firmware sampler implementation for the device {}.", deviceText());
    bool const newVersion = isFirmwareImplementationNewVersion();
    ObjectEntryDataType const value = newVersion ? ObjectEntryDataType::Unsigned32 : ObjectEntryDataType::Integer32;
    ObjectCode const channelCode = newVersion ? ObjectCode::Array : ObjectCode::Record;
    ObjectEntryDataType const channelType =
        newVersion ? ObjectEntryDataType::Unsigned32 : ObjectEntryDataType::SamplerConfig;
    ObjectEntryDataType const timebaseType =
        newVersion ? ObjectEntryDataType::Unsigned32 : ObjectEntryDataType::SamplerTimebase;
    // Buffers and channel objects are checked in pairs because there can be as many channels as
    // buffers, when each channel uses a single buffer.
    for (uint16_t c = 0; c < FW_BUFFER_COUNT; ++c) {
        ResultVoid const buffer =
            checkFirmwareImplementationRequiredOdType(FW_BUFFER_FIRST + c, ObjectCode::Array, value);
        if (buffer.hasError()) return buffer;
        ResultVoid const channel = checkFirmwareImplementationRequiredOdType(FW_CHANNEL_FIRST + c, channelCode, channelType);
        if (channel.hasError()) return channel;
    }
    for (uint16_t i = 0; i < 4; ++i) {
        ResultVoid const timebase = checkFirmwareImplementationRequiredOdType(FW_TIMEBASE + i, channelCode, timebaseType);
        if (timebase.hasError()) return timebase;
    }
    for (uint16_t index : {FW_ENABLE, FW_STATUS}) {
        ResultVoid const var = checkFirmwareImplementationRequiredOdType(index, ObjectCode::Var, value);
        if (var.hasError()) return var;
    }
    return ResultVoid();
}

// Reads the enable mask first and writes only when it differs, so switching off twice costs one
// extra read and no write. It takes no lock itself; the harvester thread has to come through
// harvesterActivateFirmwareImplementation.
ResultVoid Sampler::activateFirmwareImplementation(bool on) const {
    logger->trace("{} the firmware sampler implementation of the device {}.", on ? "Activating" : "Deactivating",
                  deviceText());
    size_t const n = configuration.trackedAddresses.size();
    // One bit per tracked object, from bit 0 up: three objects give (1 << 3) - 1 = 7. Zero
    // switches all channels off.
    int64_t const mask = on ? (int64_t{1} << n) - 1 : 0;
    OdIndex const enable(FW_ENABLE, 0);
    ResultInt const current = busHardware.readNumber(deviceDescriptor, enable);
    if (current.hasError()) {
        return SamplerMisc::logAndReturnError(
            current.getErrorCode(),
            fmt::format("Failed to {} the firmware sampler implementation for the device {}.",
                        on ? "activate" : "deactivate", deviceText()),
            logger);
    }
    if (current.getResult() != mask) {
        ResultVoid const written = busHardware.writeNumber(deviceDescriptor, mask, enable, 32);
        if (written.hasError()) return SamplerMisc::logAndReturnError(written, logger);
        // Only a write that really switches channels on is followed by this pause of one
        // millisecond; an unchanged mask or a switch-off returns at once.
        if (on) frameworkClock().sleepUsec(1000);
    }
    return ResultVoid();
}

// Keeps the error code of the failed step but replaces its message with one that names the device.
ResultVoid Sampler::logFailedToStartFirmwareImplementationAndReturnError(ResultVoid const& failure) const {
    return SamplerMisc::logAndReturnError(
        failure.getErrorCode(),
        fmt::format("Failed to start the firmware sampler implementation for the device {}.", deviceText()), logger);
}

// The order matters: the sampler is switched off, set up and only then switched on, so the drive
// never samples with a half-written setup. If a setup write fails, the sampler stays off.
ResultVoid Sampler::startFirmwareImplementation() const {
    logger->trace("Starting the firmware sampler implementation of the {} device.", deviceText());
    ResultVoid const off = activateFirmwareImplementation(false);
    if (off.hasError()) return logFailedToStartFirmwareImplementationAndReturnError(off);

    SamplerConfiguration const& config = configuration;
    // Width of the small fields: the new layout consists of arrays of 32-bit elements, while the
    // old one has records whose small members take 8 bits.
    uint32_t const small = config.usingNewFWSamplerImplementation ? 32 : 8;
    auto const n = static_cast<uint32_t>(config.trackedAddresses.size());
    uint32_t const samples = samplesPerChannel(config);
    uint32_t const buffers = buffersPerChannel(config);
    SamplerTrigger const& start = config.startTrigger;
    // For a bitwise condition the configured value is a bit number, and the drive gets a mask: 5
    // becomes 0x20, and 35 wraps to bit 3, which is 8. The 64-bit shift keeps bit 31 positive.
    int64_t const startValue =
        isBitwiseTriggerCondition(start.condition) ? (int64_t{1} << (start.value % 32)) : int64_t{start.value};

    struct Write {
        OdIndex address;
        int64_t value;
        uint32_t bits;
    };
    // Sub-indices 0x02 to 0x04 hold condition, object and value of the start trigger, 0x06 to 0x08
    // the same for the end. The end trigger watches sub-index 0 of the last buffer in use: two
    // channels of three buffers end at FW_BUFFER_FIRST + 5. The configured stop trigger is not
    // written here; harvesterProcessRunningStateFirmware evaluates it on the host.
    std::vector<Write> writes = {
        {OdIndex(FW_TIMEBASE, 0x01), int64_t{config.periodMilliseconds} * FW_PERIOD_UNITS, 32},
        {OdIndex(FW_TIMEBASE, 0x02), static_cast<int64_t>(start.condition), small},
        {OdIndex(FW_TIMEBASE, 0x03), descriptorWord(start.address, dataTypes[START_TRIGGER_TYPE]), 32},
        {OdIndex(FW_TIMEBASE, 0x04), startValue, 32},
        {OdIndex(FW_TIMEBASE, 0x06), FW_END_CONDITION, small},
        {OdIndex(FW_TIMEBASE, 0x07),
         descriptorWord(OdIndex(static_cast<uint16_t>(FW_BUFFER_FIRST + n * buffers - 1), 0), dataTypes[STOP_TRIGGER_TYPE]),
         32},
        {OdIndex(FW_TIMEBASE, 0x08), samplesInLastBuffer(config), 32},
        {OdIndex(FW_TIMEBASE, 0x0A), config.preTriggerNumberOfSamples, 32},
    };
    // dataTypes runs parallel to trackedAddresses, so entry c must describe tracked object c; the
    // two trigger types have slots of their own.
    for (uint32_t c = 0; c < n; ++c) {
        auto const channel = static_cast<uint16_t>(FW_CHANNEL_FIRST + c);
        writes.push_back({OdIndex(channel, 0x01), descriptorWord(config.trackedAddresses[c], dataTypes[c]), 32});
        writes.push_back({OdIndex(channel, 0x02), samples, 32});
        writes.push_back({OdIndex(channel, 0x03), 0, small});
        writes.push_back({OdIndex(channel, 0x04), 1, small});
        // Channels own consecutive blocks of buffers: with three buffers each, channel 1 starts at
        // buffer 3. The ready state and the end trigger rely on the same arrangement.
        writes.push_back({OdIndex(channel, 0x05), c * buffers, small});
        writes.push_back({OdIndex(channel, 0x06), buffers, small});
    }
    for (Write const& write : writes) {
        ResultVoid const written = busHardware.writeNumber(deviceDescriptor, write.value, write.address, write.bits);
        if (written.hasError()) return logFailedToStartFirmwareImplementationAndReturnError(written);
    }
    ResultVoid const on = activateFirmwareImplementation(true);
    if (on.hasError()) return logFailedToStartFirmwareImplementationAndReturnError(on);
    return ResultVoid();
}

// After a stop request the lock is refused and the drive is left untouched; when the run is ended
// by stop(), joinHarvester does the switching off.
ResultVoid Sampler::harvesterActivateFirmwareImplementation(bool on) {
    ResultVoid const locked = harvesterLockRootAccessorLock();
    if (locked.hasError()) return locked;
    // The lock is already held at this point, so the guard adopts it and only releases it; locking
    // again would leave one level of the recursive lock held.
    std::unique_lock<RootAccessorLock> guard(rootAccessorLock, std::adopt_lock);
    return activateFirmwareImplementation(on);
}

// Polls until the drive has triggered. harvesterProcessReadyState skips this when the start
// condition is TC_TRUE. A stop request or a failed read ends the wait with an error.
ResultVoid Sampler::harvesterProcessReadyStateFirmware() {
    auto const n = static_cast<uint32_t>(configuration.trackedAddresses.size());
    uint32_t const buffers = buffersPerChannel(configuration);
    // The status word has two bits per channel. With three channels the mask is 3 << 4 = 0x30, the
    // bits of channel 2. At least one tracked object is required.
    int64_t const lastChannelBits = int64_t{3} << (2 * (n - 1));
    // Sub-index 0 of the last channel's first buffer: with three channels of four buffers this is
    // FW_BUFFER_FIRST + 8.
    OdIndex const firstCount(static_cast<uint16_t>(FW_BUFFER_FIRST + (n - 1) * buffers), 0);
    for (;;) {
        ResultInt const status = harvesterReadNumber(OdIndex(FW_STATUS, 0));
        if (status.hasError()) return ResultVoid(status);
        if ((status.getResult() & lastChannelBits) != 0) {
            ResultInt const count = harvesterReadNumber(firstCount);
            if (count.hasError()) return ResultVoid(count);
            // The status bits alone are not enough: a count of zero, or one larger than a buffer
            // can hold, is not taken as a start, and polling goes on.
            if (count.getResult() >= 1 && count.getResult() <= FW_SAMPLES_PER_BUFFER) return ResultVoid();
        }
        ResultVoid const going = harvesterContinue(configuration.periodMilliseconds);
        if (going.hasError()) return going;
    }
}

// The caller keeps read from one call to the next as the number of samples fetched so far, and
// count is the total to reach, not the size of this portion.
ResultVoid Sampler::harvesterReadSampledValues(std::vector<SampledValue>& values, uint16_t count, uint16_t& read) {
    ResultVoid const locked = harvesterLockRootAccessorLock();
    if (locked.hasError()) return locked;
    std::unique_lock<RootAccessorLock> guard(rootAccessorLock, std::adopt_lock);
    ResultVoid const result = busHardware.readSampledValues(values, count, read, deviceDescriptor, configuration);
    if (result.hasError()) return SamplerMisc::logAndReturnError(result, logger);
    return result;
}

// Each pass checks for a stop request, evaluates the stop trigger, fetches new samples, hands them
// on and works out the next wait. Times are in microseconds, except wait, which is in
// milliseconds.
ResultVoid Sampler::harvesterProcessRunningStateFirmware() {
    uint64_t const t0 = now();
    uint64_t const period = static_cast<uint64_t>(configuration.periodMilliseconds) * 1000;
    SamplerTrigger const& stopTrigger = configuration.stopTrigger;
    bool const hasStop = stopTrigger.condition != SamplerTriggerCondition::TC_FALSE;
    uint64_t target = samplesPerChannel(configuration);
    uint16_t read = 0;
    // The value of a polled stop object is taken to date from the middle of its read, hence half
    // the read duration.
    uint64_t const offset = hasStop ? readNumberDuration / 2 : 0;
    bool stopSeen = false;
    int64_t previousStop = 0;
    bool havePreviousStop = false;
    uint32_t wait = 0;
    bool polled = false;
    uint64_t lastPoll = 0;

    for (;;) {
        ResultVoid const going = harvesterContinue(wait);
        if (going.hasError()) return going;

        if (!stopSeen && hasStop) {
            bool met = stopTrigger.condition == SamplerTriggerCondition::TC_TRUE;
            if (!met) {
                ResultInt const value = harvesterReadNumber(stopTrigger.address);
                if (value.hasError()) return ResultVoid(value);
                // The first poll has no earlier value to compare with, so a null pointer is passed
                // instead of a made-up one.
                met = checkTriggerCondition(stopTrigger.condition, stopTrigger.value, value.getResult(),
                                            havePreviousStop ? &previousStop : nullptr);
                previousStop = value.getResult();
                havePreviousStop = true;
            }
            if (met) {
                // The samples the drive has recorded by now; at least the first one, also when the
                // condition is met before half a read duration has passed.
                uint64_t const elapsed = now() - t0;
                // The sample at time zero accounts for the + 1: with a period of 1000, an offset
                // of 200 and 5300 elapsed, 5100 / 1000 + 1 = 6 samples.
                uint64_t const recorded = elapsed > offset ? (elapsed - offset) / period + 1 : 1;
                // A stop can only shorten the run. Samples recorded before it but not yet fetched
                // are still read, unless enough have been fetched already.
                if (recorded < target) {
                    target = recorded;
                    if (read >= target) return ResultVoid();
                }
                stopSeen = true;
            }
        }

        std::vector<SampleData> list(1);
        ResultVoid const sampled = harvesterReadSampledValues(list[0].sampledValues, static_cast<uint16_t>(target), read);
        // Coming up short means that the drive has no more samples for now, so the next wait
        // counts from this moment.
        if (read < target) {
            lastPoll = now();
            polled = true;
        }
        if (sampled.hasError()) return sampled;
        if (!list[0].sampledValues.empty()) {
            list[0].iterationNumber = iterationNumber;
            ResultVoid const handed = harvesterProcessData(list);
            if (handed.hasError()) return handed;
        }
        // Checked only after the data has been handed on, so the last samples are delivered before
        // the run ends.
        if (read >= target) return ResultVoid();

        uint64_t const current = now();
        if (!polled || current - lastPoll >= period) {
            wait = 0;
        } else {
            uint64_t remaining = lastPoll + period - current;
            // Wakes half a read early so that the middle of the stop object's read falls on the
            // period. With 9000 remaining and an offset of 300, 8700 is left, a wait of 8 ms. The
            // comparison keeps the unsigned subtraction from wrapping.
            if (!stopSeen && offset != 0) remaining = (offset > remaining || remaining == 0) ? 0 : remaining - offset;
            wait = static_cast<uint32_t>(remaining / 1000);
        }
    }
}

}  // namespace crv
