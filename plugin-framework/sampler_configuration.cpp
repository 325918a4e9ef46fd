// The device sampler: construction, destruction, configuration and its validation against the drive's
// objects, trigger rules and the measurement of one read.
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <new>

#include "common/logger.hpp"
#include "common/od_types_helper.hpp"
#include "common/usec_timers.hpp"
#include "plugin-framework/framework_clock.hpp"
#include "plugin-framework/sampler_herald.hpp"
#include "plugin-framework/sampler_implementation.hpp"
#include "plugin-framework/sampler_misc.hpp"

namespace crv {

using Sampler = IBusHardware::OdSamplerImplementation;

// The parameter device is moved into the member of the same name, so the descriptor must be bound
// through this->device; the bare name would mean the emptied parameter. Members are initialised in
// the order of their declaration, so device has to be declared before deviceDescriptor, and that
// before deviceName. Holding the shared pointer keeps the referenced descriptor alive as long as
// the sampler. A null logger is replaced, so later code can log without a check.
Sampler::OdSamplerImplementation(RootAccessorLock& rootAccessorLock, IBusHardware& busHardware,
                                 std::shared_ptr<DeviceDescriptor const> device,
                                 std::shared_ptr<spdlog::logger> const& logger)
    : rootAccessorLock(rootAccessorLock),
      busHardware(busHardware),
      device(std::move(device)),
      deviceDescriptor(*this->device),
      deviceName(deviceDescriptor.id.toString()),
      logger(logger ? logger : cvlog::Logger::getLogger(cvlog::CORVANE_UNKNOWN)) {
    configuration.version = SamplerConfiguration::SAMPLER_CONFIGURATION_VERSION;
    // Invalid marks a slot whose type has not been determined.
    dataTypes.fill(ObjectEntryDataType::Invalid);
}

// The harvester is ended before the herald and the timers are given up. The two flags see to it
// that only what this sampler has referenced is released.
Sampler::~OdSamplerImplementation() {
    endHarvester();
    if (heraldReferenced) SamplerHerald::release(logger, &rootAccessorLock);
    if (usecTimersReferenced) finalizeUsecTimers();
}

// The text is rendered once in the constructor, so the many log lines do not build it again.
std::string Sampler::deviceText() const { return deviceName; }

// A relative time in microseconds: use it for differences, not as a time of day.
uint64_t Sampler::now() { return frameworkClock().getRelativeTimeAsUsec(); }

// Checks the configuration against the device and adopts it only as a whole. The validation reads
// objects over the bus and runs without accessLock, which is taken only to change the shared
// fields before and after it. A rejected configuration leaves the sampler Unconfigured, even if an
// earlier one had been accepted.
ResultVoid Sampler::configure(SamplerConfiguration const& samplerConfiguration) {
    logger->trace("Configuring sampler for the device {}.", deviceText());
    ResultVoid const ready = checkReadyForWork();
    // A sampler that is not ready returns here with its state, samples and last error untouched.
    if (ready.hasError()) return ready;

    sampleData.clear();
    {
        std::lock_guard<std::recursive_mutex> guard(accessLock);
        state = SamplerState::Unconfigured;
    }
    // The validation fills these locals instead of the members, because it can fail half-way with
    // some of the types already set.
    std::array<ObjectEntryDataType, DATA_TYPES> types{};
    uint64_t duration = 0;
    ResultVoid const validated = validateConfiguration(types, duration, samplerConfiguration);
    std::lock_guard<std::recursive_mutex> guard(accessLock);
    // Stored on success too, which clears the error of an earlier attempt.
    lastError = validated;
    if (lastError.hasError()) return lastError;
    try {
        configuration = samplerConfiguration;
        // Has to follow the copy, which would overwrite it: the sampler determines this field
        // itself and ignores the caller's value.
        configuration.usingNewFWSamplerImplementation = isFirmwareImplementationNewVersion();
        // Set only after the configuration has been copied, so running out of memory during the
        // copy leaves the state at Unconfigured.
        state = SamplerState::Configured;
        readNumberDuration = duration;
        dataTypes = types;
    } catch (std::bad_alloc const& e) {
        lastError = SamplerMisc::logAndReturnError(CrvErrorCode::OutOfMemory, e.what(), logger);
        return lastError;
    }
    logger->trace("The sampler for device {} was configured.", deviceText());
    return lastError;
}

// Counts the samples at both ends of the duration, hence the added one: 1000 ms at a period of 10
// ms give 101 samples, and 95 ms give 10. A duration of 0 gives one sample. The check for period 0
// avoids a division by zero.
uint32_t Sampler::samplesPerChannel(SamplerConfiguration const& configuration) {
    if (configuration.periodMilliseconds == 0) return 0;
    return configuration.durationMilliseconds / configuration.periodMilliseconds + 1;
}

// Divides rounding up: exactly FW_SAMPLES_PER_BUFFER samples need one buffer, one sample more
// needs two, and zero samples need none.
uint32_t Sampler::buffersPerChannel(SamplerConfiguration const& configuration) {
    return (samplesPerChannel(configuration) + FW_SAMPLES_PER_BUFFER - 1) / FW_SAMPLES_PER_BUFFER;
}

// A remainder of 0 means that the last buffer is full, not empty. Zero samples leave no remainder
// either, so the answer is meaningful only for a period above 0.
uint32_t Sampler::samplesInLastBuffer(SamplerConfiguration const& configuration) {
    uint32_t const rest = samplesPerChannel(configuration) % FW_SAMPLES_PER_BUFFER;
    return rest == 0 ? FW_SAMPLES_PER_BUFFER : rest;
}

// Runs the checks that need only the configuration first and those that read from the device
// later, and returns the first failure. The types array has a slot for each tracked address, by
// position, and one for each trigger. After an error both output parameters may be partly filled
// and must not be used.
ResultVoid Sampler::validateConfiguration(std::array<ObjectEntryDataType, DATA_TYPES>& types, uint64_t& readDuration,
                                          SamplerConfiguration const& config) const {
    logger->trace("Validationg sampler configuration for the device {}.", deviceText());
    types.fill(ObjectEntryDataType::Invalid);
    readDuration = 0;
    bool const firmware = !config.usingSoftwareImplementation;
    // TC_FALSE as the stop condition means that there is no stop trigger.
    bool const hasStop = config.stopTrigger.condition != SamplerTriggerCondition::TC_FALSE;
    size_t const n = config.trackedAddresses.size();

    if (config.version != SamplerConfiguration::SAMPLER_CONFIGURATION_VERSION) {
        return SamplerMisc::logAndReturnInvalidArguments("Unsupported version of the sampler configuration.", logger);
    }
    if (config.periodMilliseconds == 0) return SamplerMisc::logAndReturnInvalidArguments("Invalid period.", logger);
    // checkTriggerCondition() answers false for TC_FALSE, so sampling with such a start trigger
    // would never begin.
    if (config.startTrigger.condition == SamplerTriggerCondition::TC_FALSE) {
        return SamplerMisc::logAndReturnInvalidArguments("A launch condition is missing.", logger);
    }
    if (n == 0) return SamplerMisc::logAndReturnInvalidArguments("No tracking addresses specified.", logger);
    // Also bounds the index with which the tracked types are stored further down.
    if (n > SamplerConfiguration::MAX_TRACKED_ADDRESSES) {
        return SamplerMisc::logAndReturnInvalidArguments("Too many tracking addresses.", logger);
    }
    switch (config.mode) {
        case SamplerMode::Continuous:
            if (firmware) {
                return SamplerMisc::logAndReturnInvalidArguments(
                    "Continuous sampling is not supported in firmware mode.", logger);
            }
            // Continuous sampling has no end of its own, so anything that would end it contradicts
            // the mode.
            if (hasStop || config.durationMilliseconds != 0) {
                return SamplerMisc::logAndReturnInvalidArguments(
                    "Duration and stop condition are incompatible with Continuous mode.", logger);
            }
            break;
        case SamplerMode::Normal:
        case SamplerMode::Repetitive:
            if (firmware) {
                // Needed even with a stop trigger, because the buffer demand is computed from the
                // duration.
                if (config.durationMilliseconds == 0) {
                    return SamplerMisc::logAndReturnInvalidArguments(
                        "The duration is required to calculate the number of samples.", logger);
                }
                // Held in 64 bits so that the product with the number of addresses cannot wrap and
                // slip under the limit.
                uint64_t const samples = samplesPerChannel(config);
                if (n * samples > FW_TOTAL_SAMPLES) {
                    return SamplerMisc::logAndReturnInvalidArguments(
                        "The amount of data exceeds the capacity of the available buffer.", logger);
                }
                // A separate check, because each channel rounds up to whole buffers: channels with
                // one sample more than a buffer holds take two buffers each, so the buffers can
                // run out while the total number of samples still fits.
                if (n * buffersPerChannel(config) > FW_BUFFER_COUNT) {
                    return SamplerMisc::logAndReturnInvalidArguments(
                        "The number of buffers required exceeds the number available.", logger);
                }
                // Asked after the capacity checks, so a configuration that cannot fit is refused
                // without it.
                ResultVoid const available = checkIsFirmwareImplementationAvailable();
                if (available.hasError()) return available;
            } else if (config.durationMilliseconds == 0 && !hasStop) {
                return SamplerMisc::logAndReturnInvalidArguments("No conditions to end sampling.", logger);
            }
            break;
        default:
            return SamplerMisc::logAndReturnInvalidArguments(
                fmt::format("Invalid sampler mode ({}).", static_cast<unsigned>(config.mode)), logger);
    }

    ResultVoid const start = validateTrigger(types[START_TRIGGER_TYPE], config.startTrigger, "start");
    if (start.hasError()) return start;
    if (hasStop) {
        ResultVoid const stop = validateTrigger(types[STOP_TRIGGER_TYPE], config.stopTrigger, "stop");
        if (stop.hasError()) return stop;
    } else if (firmware) {
        // In firmware mode the stop slot gets a valid type even without a stop trigger; in
        // software mode it stays Invalid.
        types[STOP_TRIGGER_TYPE] = ObjectEntryDataType::Unsigned8;
    }

    for (size_t i = 0; i < n; ++i) {
        OdIndex const& address = config.trackedAddresses[i];
        ObjectEntryDataType type = ObjectEntryDataType::Invalid;
        ResultVoid const read = readDataType(type, address);
        if (read.hasError()) return read;
        unsigned const bits = OdTypesHelper::objectEntryDataTypeBitLength(type);
        // Wider than the rule for triggers: any length from 1 to 32 bits is accepted, so a 1-bit
        // object can be tracked but cannot serve as a trigger. Lengths of 0 or 64 are refused.
        if (bits < 1 || bits > 32) {
            return SamplerMisc::logAndReturnInvalidArguments(
                fmt::format("Unsupported type ({:04X}, length: {}) of tracked address {}.",
                            static_cast<unsigned>(type), bits, address.toString()),
                logger);
        }
        types[i] = type;
    }

    // Firmware sampling without a stop trigger skips the measurement and leaves readDuration at 0.
    if (!firmware || hasStop) {
        logger->trace("Measurement of the average duration of an operation to read a number on the device {}.",
                      deviceText());
        std::vector<OdIndex> measured;
        if (hasStop) measured.push_back(config.stopTrigger.address);
        if (firmware) {
            // In firmware mode the buffer objects are timed, through sub-index 0xFE, instead of
            // the tracked addresses.
            for (uint16_t b = 0; b < FW_BUFFER_COUNT; ++b) measured.emplace_back(FW_BUFFER_FIRST + b, 0xFE);
        } else {
            measured.insert(measured.end(), config.trackedAddresses.begin(), config.trackedAddresses.end());
        }
        uint64_t sum = 0;
        for (OdIndex const& address : measured) {
            uint64_t one = 0;
            ResultVoid const measuredOne = measureReadNumberSpeed(one, address);
            if (measuredOne.hasError()) return measuredOne;
            sum += one;
        }
        // The list cannot be empty: software mode has at least one tracked address, and firmware
        // mode gets here only with a stop trigger. The mean is rounded down: 900, 1100 and 1001
        // microseconds give 1000.
        readDuration = sum / measured.size();
        logger->trace("The average duration of an operation to read a number on device {} is {} microseconds.",
                      deviceText(), readDuration);
    }
    return ResultVoid();
}

ResultVoid Sampler::validateTrigger(ObjectEntryDataType& type, SamplerTrigger const& trigger,
                                    std::string const& name) const {
    type = ObjectEntryDataType::Invalid;
    if (!isValidTriggerCondition(trigger.condition)) {
        return SamplerMisc::logAndReturnInvalidArguments(
            fmt::format("Invalid {} trigger condition ({}).", name, static_cast<unsigned>(trigger.condition)), logger);
    }
    // An unconditional trigger looks at no object, so its address is not read and its type stays
    // Invalid.
    if (trigger.condition == SamplerTriggerCondition::TC_TRUE) return ResultVoid();
    ResultVoid const read = readDataType(type, trigger.address);
    // The codes of the failed read are kept, while the text is replaced by one that tells which
    // trigger was meant.
    if (read.hasError()) {
        return SamplerMisc::logAndReturnError(
            read.getErrorCode(),
            fmt::format("Failed to determine data type of {} trigger {}.", name, trigger.address.toString()), logger,
            read.getExErrorCode());
    }
    unsigned const bits = OdTypesHelper::objectEntryDataTypeBitLength(type);
    if (bits != 8 && bits != 16 && bits != 32) {
        return SamplerMisc::logAndReturnInvalidArguments(
            fmt::format("The {} trigger address {} is of an inapplicable data type.", name, trigger.address.toString()),
            logger);
    }
    // For the bit conditions the trigger value is a bit number counted from 0: a 16-bit object
    // allows 0 to 15, and 16 is refused.
    if (isBitwiseTriggerCondition(trigger.condition) && trigger.value >= bits) {
        return SamplerMisc::logAndReturnInvalidArguments(
            fmt::format("Invalid bit number for {} trigger {}.", name, trigger.address.toString()), logger);
    }
    return ResultVoid();
}

// Derives the type from the word at sub-index 0xFF of the object: the low byte is the object code,
// the 16 bits above it the data type. For example, 0x000609 splits into code 0x09 and type 0x0006.
// What the type means for the given sub-index depends on the code.
ResultVoid Sampler::readDataType(ObjectEntryDataType& type, OdIndex const& address) const {
    logger->trace("Trying to determine the type of address {} of the {} device.", address.toString(), deviceText());
    ResultInt const word = readSubIndex255(address.getIndex());
    if (word.hasError()) return ResultVoid(word);
    uint64_t const structure = static_cast<uint64_t>(word.getResult());
    auto const described = static_cast<ObjectEntryDataType>((structure >> 8) & 0xFFFF);
    bool const subZero = address.getSubIndex() == 0;
    switch (static_cast<ObjectCode>(structure & 0xFF)) {
        case ObjectCode::Deftype: type = ObjectEntryDataType::Unsigned32; break;
        case ObjectCode::Defstruct:
            type = subZero ? ObjectEntryDataType::Unsigned8 : ObjectEntryDataType::Unsigned16;
            break;
        case ObjectCode::Var: type = described; break;
        // Sub-index 0 of an array has its own 8-bit type; the described type applies to the
        // elements.
        case ObjectCode::Array: type = subZero ? ObjectEntryDataType::Unsigned8 : described; break;
        case ObjectCode::Record: {
            if (subZero) {
                type = ObjectEntryDataType::Unsigned8;
                break;
            }
            // For a record the described type is itself the index of an object that lists the
            // member types under the same sub-indexes. With type 0x0020 and sub-index 3, the
            // member's type is read from 0x0020:03, which costs a second bus read.
            OdIndex const member(static_cast<uint16_t>(described), address.getSubIndex());
            ResultInt const memberType = busHardware.readNumber(deviceDescriptor, member);
            if (memberType.hasError()) return SamplerMisc::logAndReturnError(ResultVoid(memberType), logger);
            type = static_cast<ObjectEntryDataType>(memberType.getResult() & 0xFFFF);
            break;
        }
        default: return SamplerMisc::logAndReturnInvalidArguments("Unsupported data type.", logger);
    }
    logger->trace("The type of address {} of the {} device is \"{}\".", address.toString(), deviceText(),
                  OdTypesHelper::objectEntryDataTypeToString(type));
    return ResultVoid();
}

// Logs a failed read and returns it unchanged, so callers pass the error on without logging it
// again.
ResultInt Sampler::readSubIndex255(uint16_t index) const {
    ResultInt const word = busHardware.readNumber(deviceDescriptor, OdIndex(index, 0xFF));
    if (word.hasError()) SamplerMisc::logAndReturnError(ResultVoid(word), logger);
    return word;
}

// Compares the object code and the data type from one read. A failed read keeps its own error;
// only a successful read with other contents becomes ODTypeMismatch.
ResultVoid Sampler::checkRequiredOdType(uint16_t index, ObjectCode code, ObjectEntryDataType type) const {
    logger->trace("Checking data type of address {} of the {} device.", OdIndex(index, 0).toString(), deviceText());
    ResultInt const word = readSubIndex255(index);
    if (word.hasError()) return ResultVoid(word);
    uint64_t const structure = static_cast<uint64_t>(word.getResult());
    if ((structure & 0xFF) == static_cast<uint32_t>(code) && ((structure >> 8) & 0xFFFF) == static_cast<uint16_t>(type)) {
        return ResultVoid();
    }
    return SamplerMisc::logAndReturnError(CrvErrorCode::ODTypeMismatch, "The data type does not meet expectations.",
                                          logger);
}

// A missing or differing object is reported as OperationNotSupported. Other errors pass through
// unchanged, so that a failed transfer is not mistaken for firmware without a sampler.
ResultVoid Sampler::checkFirmwareImplementationRequiredOdType(uint16_t index, ObjectCode code,
                                                              ObjectEntryDataType type) const {
    ResultVoid const checked = checkRequiredOdType(index, code, type);
    if (checked.getErrorCode() == CrvErrorCode::ODDoesNotExist ||
        checked.getErrorCode() == CrvErrorCode::ODTypeMismatch) {
        return SamplerMisc::logAndReturnError(CrvErrorCode::OperationNotSupported,
                                              "The sampler implementation is not supported by the device firmware.",
                                              logger);
    }
    return checked;
}

// Times a single read, including the whole way through the bus hardware; the value read is
// discarded.
ResultVoid Sampler::measureReadNumberSpeed(uint64_t& duration, OdIndex const& address) const {
    logger->trace("Measurement of the duration of a number read operation for the device {} with address {}.",
                  deviceText(), address.toString());
    duration = 0;
    uint64_t const before = now();
    ResultInt const read = busHardware.readNumber(deviceDescriptor, address);
    uint64_t const after = now();
    if (read.hasError()) {
        logger->error("readNumber({}, {}) failed with error: {}", deviceText(), address.toString(),
                      SamplerMisc::formatError(read));
        return SamplerMisc::logAndReturnError(
            read.getErrorCode(),
            fmt::format("Failed to measure the duration of a number read operation for the device {} with address {}.",
                        deviceText(), address.toString()),
            logger, read.getExErrorCode());
    }
    // The times are unsigned, so without the comparison a clock that stepped back would give a
    // huge duration instead of 0.
    duration = after > before ? after - before : 0;
    logger->trace("Reading a number from device {} and address {} completed in {} microseconds.", deviceText(),
                  address.toString(), duration);
    return ResultVoid();
}

// The numbers have to agree with the SamplerTriggerCondition enumeration and with the cases in
// checkTriggerCondition(); a new condition needs a change in both places.
bool Sampler::isValidTriggerCondition(SamplerTriggerCondition condition) {
    auto const value = static_cast<unsigned>(condition);
    return value == 1 || (value >= 16 && value <= 28);
}

bool Sampler::isBitwiseTriggerCondition(SamplerTriggerCondition condition) {
    auto const value = static_cast<unsigned>(condition);
    return value >= 16 && value <= 20;
}

// Previous is null while there is no earlier value. The edge, toggle and change conditions then
// answer false, since they need two values; the others look at the current value only.
bool Sampler::checkTriggerCondition(SamplerTriggerCondition condition, uint32_t triggerValue, int64_t value,
                                    int64_t const* previous) {
    // The limit avoids a shift by 64 or more, which is undefined in C++.
    auto bit = [triggerValue](int64_t v) { return triggerValue < 64 && ((static_cast<uint64_t>(v) >> triggerValue) & 1u) != 0; };
    int64_t const threshold = static_cast<int64_t>(triggerValue);
    switch (condition) {
        case SamplerTriggerCondition::TC_TRUE: return true;
        case SamplerTriggerCondition::TC_SET: return bit(value);
        case SamplerTriggerCondition::TC_CLEAR: return !bit(value);
        case SamplerTriggerCondition::TC_RISING_EDGE: return previous != nullptr && !bit(*previous) && bit(value);
        case SamplerTriggerCondition::TC_FALLING_EDGE: return previous != nullptr && bit(*previous) && !bit(value);
        case SamplerTriggerCondition::TC_BIT_TOGGLE: return previous != nullptr && bit(*previous) != bit(value);
        case SamplerTriggerCondition::TC_GREATER: return value > threshold;
        case SamplerTriggerCondition::TC_GREATER_OR_EQUAL: return value >= threshold;
        case SamplerTriggerCondition::TC_LESS: return value < threshold;
        case SamplerTriggerCondition::TC_LESS_OR_EQUAL: return value <= threshold;
        case SamplerTriggerCondition::TC_EQUAL: return value == threshold;
        case SamplerTriggerCondition::TC_NOT_EQUAL: return value != threshold;
        case SamplerTriggerCondition::TC_ONE_EDGE: {
            if (previous == nullptr) return false;
            // Wrapping arithmetic: the values are object contents of at most 32 bits.
            int64_t const d = static_cast<int64_t>(static_cast<uint64_t>(value) - static_cast<uint64_t>(*previous));
            // A trigger value of 0 selects any fall, other values a rise by more than that amount.
            // From 10, a value of 5 fires at 16 but not at 15, and a value of 0 fires at 9 but not
            // at 11.
            return triggerValue == 0 ? d < 0 : d > threshold;
        }
        case SamplerTriggerCondition::TC_MULTI_EDGE: {
            if (previous == nullptr) return false;
            // The difference is taken modulo 2^32 and read as signed, so a counter that wraps
            // shows its small real change: from 4294967295 to 4 the result is -5, a magnitude of
            // 5.
            auto const change = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*previous) -
                                                                           static_cast<uint64_t>(value)));
            // Widened before the sign is changed, because the magnitude of the smallest 32-bit
            // number does not fit into 32 bits.
            int64_t const magnitude = change < 0 ? -static_cast<int64_t>(change) : change;
            auto const limit = static_cast<int32_t>(triggerValue);
            int64_t const limitMagnitude = limit < 0 ? -static_cast<int64_t>(limit) : limit;
            // The direction of the change does not matter, and a change of exactly the limit does
            // not fire.
            return magnitude > limitMagnitude;
        }
        default: return false;
    }
}

}  // namespace crv
