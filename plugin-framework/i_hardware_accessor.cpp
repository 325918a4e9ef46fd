#include "plugin-framework/i_hardware_accessor.hpp"

#include <type_traits>

#include <spdlog/logger.h>

#include "common/logger.hpp"

namespace crv {

namespace {

constexpr char INVALID_HANDLE[] = "Invalid device handle";
constexpr char NOT_AVAILABLE[] = "Not available";
constexpr uint32_t GENERATION_ONE = 0x10000;

// The handle of the entry's next device: the generation one up, never 0.
DeviceHandle nextGeneration(DeviceHandle handle) {
    uint32_t generation = ((handle.value >> 16) + 1) & 0xFFFF;
    if (generation == 0) generation = 1;
    return DeviceHandle((generation << 16) | (handle.value & 0xFFFF));
}

template <typename R, typename T>
R storedValue(std::optional<T> const& value) {
    if (!value) return R(CrvErrorCode::ResourceUnavailable, NOT_AVAILABLE);
    if constexpr (std::is_same_v<R, ResultString>) {
        return R(*value, false);
    } else {
        return R(*value);
    }
}

}  // namespace

IHardwareAccessor::DeviceRecord::DeviceRecord(DeviceId const& id, std::shared_ptr<IBusHardware> hardware)
    : sharedDescriptor(std::make_shared<DeviceDescriptor>(id)),
      descriptor(*sharedDescriptor),
      hardware(std::move(hardware)) {}

IHardwareAccessor::ResultDeviceRecord::~ResultDeviceRecord() = default;

IHardwareAccessor::IHardwareAccessor() : samplerImplementation(*this) {}
IHardwareAccessor::~IHardwareAccessor() = default;

spdlog::logger& IHardwareAccessor::log() const {
    if (logger) return *logger;
    static auto const& unknown = cvlog::Logger::getLogger(cvlog::CORVANE_UNKNOWN);
    return *unknown;
}

// ---------------------------------------------------------------------------------------------------
// Bus hardware

ResultBusHwIds IHardwareAccessor::getBusHardwareIds() const {
    std::vector<BusHardwareId> ids;
    for (auto const& factory : hardwareFactories) {
        try {
            std::vector<BusHardwareId> const listed = factory->getHardwareIds();
            ids.insert(ids.end(), listed.begin(), listed.end());
        } catch (std::exception const& e) {
            return ResultBusHwIds(CrvErrorCode::GeneralError, e.what());
        }
    }
    return ResultBusHwIds(ids);
}

std::optional<std::shared_ptr<IBusHardware>> IHardwareAccessor::createBusHardwareById(BusHardwareId const& busHwId) {
    log().trace("HardwareAccessor.getBusHardwareById with BusHardwareId: {}", busHwId.toString());
    for (auto const& factory : hardwareFactories) {
        if (factory->getBusHardware() != busHwId.getBusHardware()) continue;
        try {
            std::shared_ptr<IBusHardware> created = factory->createBusHardware(busHwId);
            if (!created) return std::nullopt;
            return created;
        } catch (std::exception const&) {
            log().error("Unable to create hardware by ID: {}", busHwId.toString());
            return std::nullopt;
        }
    }
    log().error("Result: no bus hardware [{}] found", busHwId.toString());
    return std::nullopt;
}

std::optional<std::shared_ptr<IBusHardware>> IHardwareAccessor::getOpenedBusHardwareById(BusHardwareId const& busHwId) {
    log().trace("HardwareAccessor.getBusHardwareById with BusHardwareId: {}", busHwId.toString());
    for (auto const& bus : openedBusHardware) {
        if (bus->getBusHardwareId().equals(busHwId)) return bus;
    }
    log().error("Result: no bus hardware [{}] found", busHwId.toString());
    return std::nullopt;
}

ResultVoid IHardwareAccessor::openBusHardware(BusHardwareId const& busHwId, BusHardwareOptions const& options) {
    log().trace("HardwareAccessor.openBus with BusHardwareId: {} and BusHardwareOptions: {}", busHwId.toString(),
                options.toString());
    std::optional<std::shared_ptr<IBusHardware>> const created = createBusHardwareById(busHwId);
    if (!created) {
        return ResultVoid(CrvErrorCode::GeneralError, "Error opening bus: bus hardware " + busHwId.toString() + " not found");
    }
    ResultVoid const opened = (*created)->openBus(options);
    if (!opened.hasError()) {
        log().debug("Bus with BusHardwareId: {} and BusHardwareOptions: {} opened", busHwId.toString(),
                    options.toString());
        openedBusHardware.push_back(*created);
    }
    return opened;
}

ResultVoid IHardwareAccessor::closeBusHardware(BusHardwareId const& busHwId) {
    log().trace("HardwareAccessor.closeBus with busHardwareId: {}", busHwId.toString());
    std::optional<std::shared_ptr<IBusHardware>> const bus = getOpenedBusHardwareById(busHwId);
    if (!bus) {
        log().info("Bus {} already closed", busHwId.toString());
        return ResultVoid(CrvErrorCode::GeneralError, "Bus " + busHwId.toString() + " already closed");
    }
    // The bus objects of the id leave the list before the close: the close may lend the host's lock, and a
    // call made meanwhile neither closes them a second time nor adds a device to them; a bus of the id
    // opened meanwhile is a new object and stays. This call holds what it closes.
    std::vector<std::shared_ptr<IBusHardware>> closing;
    std::erase_if(openedBusHardware, [&](std::shared_ptr<IBusHardware> const& open) {
        if (!open->getBusHardwareId().equals(busHwId)) return false;
        closing.push_back(open);
        return true;
    });
    for (auto const& bus : closing) bus->beginClose();  // their devices take no new sampler run
    return (*bus)->closeBus();
}

ResultVoid IHardwareAccessor::setBusState(BusHardwareId const& busHwId, std::string const& state) {
    std::optional<std::shared_ptr<IBusHardware>> const bus = getOpenedBusHardwareById(busHwId);
    if (!bus) return ResultVoid(CrvErrorCode::GeneralError, "Bus " + busHwId.toString() + " is not open");
    return (*bus)->setBusState(state);
}

ResultDeviceIds IHardwareAccessor::scanDevices(BusHardwareId const& busHwId, CrvScanBusCallback* callback) {
    log().debug("calling scanDevices() on bus hw id: {}", busHwId.toString());
    std::optional<std::shared_ptr<IBusHardware>> const bus = getOpenedBusHardwareById(busHwId);
    if (!bus) {
        log().info("Bus {} not opened", busHwId.toString());
        return ResultDeviceIds(CrvErrorCode::GeneralError, "Bus " + busHwId.toString() + " not opened");
    }
    std::vector<DeviceId> known;
    for (auto const& entry : deviceEntries) {
        if (entry->record && entry->record->hardware == *bus) known.push_back(entry->record->descriptor.id);
    }
    std::shared_ptr<IBusHardware> const held = *bus;  // the scan may lend the host's lock
    // The application's code in a report may close the bus: the scan then stops, and says why. An exception
    // of that code goes on once the scan has come back.
    IBusHardware::ScanCallback guarded(*held, callback);
    ResultDeviceIds const scanned = held->scanDevices(known, &guarded);
    guarded.passOnRaised();
    if (!held->isClosing()) return scanned;
    struct Stopped : ResultDeviceIds {
        explicit Stopped(std::vector<DeviceId> const& found) : ResultDeviceIds(found) {
            this->Result::operator=(ResultVoid(CrvErrorCode::OperationAborted, IBusHardware::cszBusClosed));
        }
    };
    return Stopped(scanned.getResult());
}

// ---------------------------------------------------------------------------------------------------
// Device table

IHardwareAccessor::ResultDeviceRecord IHardwareAccessor::validateDeviceHandle(DeviceHandle handle) {
    size_t const index = handle.value & 0xFFFF;
    if (index >= deviceEntries.size()) return ResultDeviceRecord(CrvErrorCode::InvalidArguments, INVALID_HANDLE);
    DeviceEntry& entry = *deviceEntries[index];
    if (entry.handle.value != handle.value || !entry.record) {
        return ResultDeviceRecord(CrvErrorCode::InvalidArguments, INVALID_HANDLE);
    }
    return ResultDeviceRecord(entry.record);
}

ResultDeviceHandle IHardwareAccessor::addDevice(DeviceId const& deviceId) {
    DeviceEntry* free = nullptr;
    for (auto const& entry : deviceEntries) {
        if (!entry->record) {
            free = entry.get();
            break;
        }
    }
    std::shared_ptr<IBusHardware> bus;
    for (auto const& open : openedBusHardware) {
        if (open->getBusHardwareId().equals(deviceId.getBusHardwareId())) {
            bus = open;
            break;
        }
    }
    if (!bus) {
        log().error("Bus hardware id not found");
        return ResultDeviceHandle(CrvErrorCode::GeneralError, "Bus hardware id not found");
    }
    if (free == nullptr) {
        if (deviceEntries.size() >= MAX_DEVICE_ENTRIES) {
            // A handle has 16 bits for the index: a further entry could not be addressed.
            return ResultDeviceHandle(CrvErrorCode::ResourceUnavailable, "The device table is full.");
        }
        auto entry = std::make_unique<DeviceEntry>();
        entry->handle = DeviceHandle(static_cast<uint32_t>(deviceEntries.size()) + GENERATION_ONE);
        deviceEntries.push_back(std::move(entry));
        free = deviceEntries.back().get();
    }
    free->record = std::make_shared<DeviceRecord>(deviceId, bus);
    return ResultDeviceHandle(free->handle);
}

ResultVoid IHardwareAccessor::removeDevice(DeviceHandle handle) {
    ResultDeviceRecord const found = validateDeviceHandle(handle);
    if (found.hasError()) return ResultVoid(found);
    DeviceRecord& record = *found.getResult();
    ++record.descriptor.releases;
    {
        IBusHardware::Departure const departure(record.descriptor);
        if (record.descriptor.stateInfo.connectionState != DeviceConnectionStateInfo::Disconnected) {
            (void)disconnectDevice(handle);  // a failed disconnect does not keep the device
        }
        record.hardware->stopSamplersUntilNone(record.descriptor);
    }
    // The disconnection may have lent the host's lock to a notification that removed this device (and may
    // have put another into the slot): the device is gone all the same, and the slot is left as it is.
    DeviceEntry& entry = *deviceEntries[handle.value & 0xFFFF];
    if (entry.handle.value != handle.value || entry.record != found.getRecord()) return ResultVoid();
    entry.record.reset();
    entry.handle = nextGeneration(entry.handle);
    return ResultVoid();
}

ResultDeviceId IHardwareAccessor::getDeviceId(DeviceHandle handle) {
    ResultDeviceRecord const found = validateDeviceHandle(handle);
    if (found.hasError()) return ResultDeviceId(found);
    return ResultDeviceId(found.getResult()->descriptor.id);
}

std::vector<DeviceHandle> IHardwareAccessor::getConnectedDevices() {
    std::vector<DeviceHandle> handles;
    for (auto const& entry : deviceEntries) {
        if (entry->record &&
            entry->record->descriptor.stateInfo.connectionState != DeviceConnectionStateInfo::Disconnected) {
            handles.push_back(entry->handle);
        }
    }
    return handles;
}

// ---------------------------------------------------------------------------------------------------
// Device operations

// `found` holds the record, and through it the bus hardware, until the call returns.
#define CRV_FORWARD(ResultType, call)                                       \
    ResultDeviceRecord const found = validateDeviceHandle(handle);          \
    if (found.hasError()) return ResultType(found);                         \
    DeviceRecord& record = *found.getResult();                              \
    return record.hardware->call

ResultVoid IHardwareAccessor::connectToDevice(DeviceHandle handle) {
    log().trace("HardwareAccessor.connectDevice");
    CRV_FORWARD(ResultVoid, connectDevice(record.descriptor));
}

ResultVoid IHardwareAccessor::disconnectDevice(DeviceHandle handle) {
    log().trace("HardwareAccessor.disconnectDevice");
    ResultDeviceRecord const found = validateDeviceHandle(handle);
    if (found.hasError()) return ResultVoid(found);
    DeviceRecord& record = *found.getResult();
    // Counted before the call: a call of the device's that waits meanwhile finds the device released.
    if (record.descriptor.stateInfo.connectionState != DeviceConnectionStateInfo::Disconnected) {
        ++record.descriptor.releases;
    }
    return record.hardware->disconnectDevice(record.descriptor);
}

ResultVoid IHardwareAccessor::rebootDevice(DeviceHandle handle) {
    log().trace("HardwareAccessor.rebootDevice");
    CRV_FORWARD(ResultVoid, rebootDevice(record.descriptor));
}

ResultConnectionState IHardwareAccessor::getConnectionState(DeviceHandle handle) {
    log().trace("HardwareAccessor.getConnectionState");
    ResultDeviceRecord const found = validateDeviceHandle(handle);
    if (found.hasError()) return ResultConnectionState(found);
    return ResultConnectionState(found.getResult()->descriptor.stateInfo.connectionState);
}

ResultConnectionState IHardwareAccessor::checkConnectionState(DeviceHandle handle) {
    log().trace("HardwareAccessor.checkConnectionState");
    ResultDeviceRecord const found = validateDeviceHandle(handle);
    if (found.hasError()) return ResultConnectionState(found);
    DeviceRecord& record = *found.getResult();
    // The work that holds the device's bootloader link knows its state: an exchange here would cross it.
    if (IBusHardware::inBootloaderWork(record.descriptor)) {
        return ResultConnectionState(record.descriptor.stateInfo.connectionState);
    }
    // The check reports where the drive is and changes nothing: the record moves through uploads, reboots and
    // the application's disconnect and connect.
    return record.hardware->checkConnectionState(record.descriptor);
}

#define CRV_STORED(ResultType, traceLine, member)                                                 \
    log().trace(traceLine);                                                                      \
    ResultDeviceRecord const found = validateDeviceHandle(handle);                               \
    if (found.hasError()) return ResultType(found);                                              \
    return storedValue<ResultType>(found.getResult()->descriptor.stateInfo.member)

ResultInt IHardwareAccessor::getDeviceVendorId(DeviceHandle handle) {
    log().trace("HardwareAccessor.getDeviceVendorId");
    ResultDeviceRecord const found = validateDeviceHandle(handle);
    if (found.hasError()) return ResultInt(found);
    auto const& value = found.getResult()->descriptor.stateInfo.vendorId;
    if (!value) return ResultInt(CrvErrorCode::ResourceUnavailable, NOT_AVAILABLE);
    return ResultInt(static_cast<int64_t>(*value));
}

ResultInt IHardwareAccessor::getDeviceProductCode(DeviceHandle handle) {
    log().trace("HardwareAccessor.getDeviceProductCode");
    ResultDeviceRecord const found = validateDeviceHandle(handle);
    if (found.hasError()) return ResultInt(found);
    auto const& value = found.getResult()->descriptor.stateInfo.productCode;
    if (!value) return ResultInt(CrvErrorCode::ResourceUnavailable, NOT_AVAILABLE);
    return ResultInt(static_cast<int64_t>(*value));
}

ResultInt IHardwareAccessor::getDeviceBootloaderVersion(DeviceHandle handle) {
    log().trace("HardwareAccessor.getDeviceBootloaderVersion");
    ResultDeviceRecord const found = validateDeviceHandle(handle);
    if (found.hasError()) return ResultInt(found);
    auto const& value = found.getResult()->descriptor.stateInfo.bootloaderVersion;
    if (!value) return ResultInt(CrvErrorCode::ResourceUnavailable, NOT_AVAILABLE);
    return ResultInt(static_cast<int64_t>(*value));
}

ResultInt IHardwareAccessor::getDeviceHardwareGroup(DeviceHandle handle) {
    log().trace("HardwareAccessor.getDeviceHardwareGroup");
    ResultDeviceRecord const found = validateDeviceHandle(handle);
    if (found.hasError()) return ResultInt(found);
    auto const& value = found.getResult()->descriptor.stateInfo.hardwareGroup;
    if (!value) return ResultInt(CrvErrorCode::ResourceUnavailable, NOT_AVAILABLE);
    return ResultInt(static_cast<int64_t>(*value));
}

ResultString IHardwareAccessor::getDeviceName(DeviceHandle handle) {
    CRV_STORED(ResultString, "HardwareAccessor.getDeviceName", name);
}
ResultString IHardwareAccessor::getDeviceHardwareVersion(DeviceHandle handle) {
    CRV_STORED(ResultString, "HardwareAccessor.getDeviceHardwareVersion", hardwareVersion);
}
ResultString IHardwareAccessor::getDeviceFirmwareBuildId(DeviceHandle handle) {
    CRV_STORED(ResultString, "HardwareAccessor.getDeviceFirmwareBuildId", firmwareBuildId);
}
ResultString IHardwareAccessor::getDeviceBootloaderBuildId(DeviceHandle handle) {
    CRV_STORED(ResultString, "HardwareAccessor.getDeviceBootloaderBuildId", bootloaderBuildId);
}
ResultString IHardwareAccessor::getDeviceSerialNumber(DeviceHandle handle) {
    CRV_STORED(ResultString, "HardwareAccessor.getDeviceSerialNumber", serialNumber);
}
ResultArrayByte IHardwareAccessor::getDeviceUid(DeviceHandle handle) {
    CRV_STORED(ResultArrayByte, "HardwareAccessor.getDeviceUid", uid);
}

ResultString IHardwareAccessor::getDeviceState(DeviceHandle handle) {
    log().trace("HardwareAccessor.getDeviceState");
    CRV_FORWARD(ResultString, getDeviceState(record.descriptor));
}

ResultVoid IHardwareAccessor::setDeviceState(DeviceHandle handle, std::string const& state) {
    log().trace("HardwareAccessor.setDeviceState");
    CRV_FORWARD(ResultVoid, setDeviceState(record.descriptor, state));
}

ResultVoid IHardwareAccessor::activateBootloader(DeviceHandle handle) {
    CRV_FORWARD(ResultVoid, activateBootloader(record.descriptor));
}

ResultVoid IHardwareAccessor::sendBootloaderCmdWithoutResponse(DeviceHandle handle, std::vector<uint8_t> const& command,
                                                               uint32_t timeoutMs, bool waitForExecution) {
    CRV_FORWARD(ResultVoid, sendBootloaderCmdWithoutResponse(record.descriptor, BootloaderCommandBlock(command, 0),
                                                             timeoutMs, waitForExecution));
}

ResultArrayByte IHardwareAccessor::sendBootloaderCmd(DeviceHandle handle, std::vector<uint8_t> const& command,
                                                     uint32_t timeoutMs) {
    ResultDeviceRecord const found = validateDeviceHandle(handle);
    if (found.hasError()) return ResultArrayByte(found);
    DeviceRecord& record = *found.getResult();
    ResultBootloaderCommandBlock const answer =
        record.hardware->sendBootloaderCmd(record.descriptor, BootloaderCommandBlock(command, 0), timeoutMs);
    if (answer.hasError()) return ResultArrayByte(answer);
    return ResultArrayByte(answer.getResult().getContent());
}

// What the application's call that needs the drive's firmware answers without touching the bus, or success.
// A device in bootloader communication belongs to the work that began it (an upload; only that work's
// callback can call here then, the core lock serialising every other call): cszDeviceInBootloader, which
// leaves the work's link alone. A device connected to its bootloader otherwise: the bus's refusal, since its
// link carries bootloader command blocks only.
namespace {
ResultVoid firmwareGate(IBusHardware const& bus, DeviceDescriptor const& device, IBusHardware::FirmwareCall call) {
    if (IBusHardware::inBootloaderWork(device)) {
        return ResultVoid(CrvErrorCode::InvalidOperation, IBusHardware::cszDeviceInBootloader);
    }
    return bus.refuseWithoutFirmware(device, call);
}
}  // namespace

// The application's object access, through the gate.
#define CRV_OBJECT_ACCESS(ResultType, call)                                                                       \
    ResultDeviceRecord const found = validateDeviceHandle(handle);                                                \
    if (found.hasError()) return ResultType(found);                                                               \
    DeviceRecord& record = *found.getResult();                                                                    \
    if (ResultVoid const refused =                                                                                \
            firmwareGate(*record.hardware, record.descriptor, IBusHardware::FirmwareCall::ObjectAccess);          \
        refused.hasError()) {                                                                                     \
        return ResultType(refused);                                                                               \
    }                                                                                                             \
    return record.hardware->call

ResultInt IHardwareAccessor::readNumber(DeviceHandle handle, OdIndex odIndex) {
    CRV_OBJECT_ACCESS(ResultInt, readNumber(record.descriptor, odIndex));
}
ResultString IHardwareAccessor::readString(DeviceHandle handle, OdIndex odIndex) {
    CRV_OBJECT_ACCESS(ResultString, readString(record.descriptor, odIndex));
}
ResultArrayByte IHardwareAccessor::readBytes(DeviceHandle handle, OdIndex odIndex) {
    CRV_OBJECT_ACCESS(ResultArrayByte, readBytes(record.descriptor, odIndex));
}
ResultVoid IHardwareAccessor::writeNumber(DeviceHandle handle, int64_t value, OdIndex odIndex, uint32_t bitLength) {
    CRV_OBJECT_ACCESS(ResultVoid, writeNumber(record.descriptor, value, odIndex, bitLength));
}
ResultVoid IHardwareAccessor::writeBytes(DeviceHandle handle, std::vector<uint8_t> const& data, OdIndex odIndex) {
    CRV_OBJECT_ACCESS(ResultVoid, writeBytes(record.descriptor, data, odIndex));
}
ResultArrayInt IHardwareAccessor::readNumberArray(DeviceHandle handle, uint16_t index) {
    CRV_OBJECT_ACCESS(ResultArrayInt, readNumberArray(record.descriptor, index));
}
// Every upload: the bus gets the framework's callback in place of the application's, which decides again
// after each report (see IBusHardware::TransferCallback). A device that the application released during the
// upload (or whose bus it closed) answers the release, whatever the bus's steps answered, and is left as the
// application left it; after any other failed upload that had reached the drive the bus settles the device's
// connection (IBusHardware::settleAfterFailedUpload). An exception of the application's callback goes on from
// here, once all that is done. The call holds the record, which a callback may have removed.
// An upload under way holds its device until its last Finished report is delivered, or its call returns (the
// mark of its TransferCallback), and only code it runs can call here meanwhile (the core lock serialises
// every other call): another upload of the device, of whatever kind, is refused before anything is sent or
// reported, and the upload under way goes on. While the upload holds the device's bootloader, the refusal
// is its object access's there (cszDeviceInBootloader); elsewhere cszUploadUnderWay. From the last Finished
// report the device's next upload may begin. A Strix program runs in the firmware: past these refusals, a device
// connected to its bootloader answers the firmware gate at once, with no report and nothing sent.
template <typename Step>
ResultVoid IHardwareAccessor::upload(DeviceHandle handle, CrvDataTransferCallback* callback, Step&& step,
                                     bool needsFirmware) {
    ResultDeviceRecord const found = validateDeviceHandle(handle);
    if (found.hasError()) return ResultVoid(found);
    DeviceRecord& record = *found.getResult();
    if (IBusHardware::inBootloaderWork(record.descriptor)) {
        return ResultVoid(CrvErrorCode::InvalidOperation, IBusHardware::cszDeviceInBootloader);
    }
    if (record.descriptor.uploadUnderWay) {
        return ResultVoid(CrvErrorCode::InvalidOperation, IBusHardware::cszUploadUnderWay);
    }
    if (needsFirmware) {
        ResultVoid const refused =
            record.hardware->refuseWithoutFirmware(record.descriptor, IBusHardware::FirmwareCall::StrixUpload);
        if (refused.hasError()) return refused;
    }
    IBusHardware::TransferCallback guarded(*record.hardware, record.descriptor, callback);
    ResultVoid const answer = step(*record.hardware, record.descriptor, &guarded);
    ResultVoid const held = guarded.stillHeld();
    if (!held.hasError() && answer.hasError() && guarded.reachedTheDrive()) {
        record.hardware->settleAfterFailedUpload(record.descriptor);
    }
    guarded.passOnRaised();
    return held.hasError() ? held : answer;
}

ResultVoid IHardwareAccessor::firmwareUpload(DeviceHandle handle, std::vector<uint8_t> const& firmware,
                                             CrvDataTransferCallback* callback) {
    return upload(handle, callback, [&](IBusHardware& bus, DeviceDescriptor& device, CrvDataTransferCallback* guarded) {
        return bus.firmwareUpload(device, firmware, guarded);
    });
}
ResultVoid IHardwareAccessor::bootloaderUpload(DeviceHandle handle, std::vector<uint8_t> const& bootloader,
                                               CrvDataTransferCallback* callback) {
    return upload(handle, callback, [&](IBusHardware& bus, DeviceDescriptor& device, CrvDataTransferCallback* guarded) {
        return bus.bootloaderUpload(device, bootloader, guarded);
    });
}
ResultVoid IHardwareAccessor::bootloaderFirmwareUpload(DeviceHandle handle, std::vector<uint8_t> const& bootloader,
                                                       std::vector<uint8_t> const& firmware,
                                                       CrvDataTransferCallback* callback) {
    return upload(handle, callback, [&](IBusHardware& bus, DeviceDescriptor& device, CrvDataTransferCallback* guarded) {
        return bus.bootloaderFirmwareUpload(device, bootloader, firmware, guarded);
    });
}
ResultVoid IHardwareAccessor::strixUpload(DeviceHandle handle, std::vector<uint8_t> const& program,
                                          CrvDataTransferCallback* callback) {
    return upload(
        handle, callback,
        [&](IBusHardware& bus, DeviceDescriptor& device, CrvDataTransferCallback* guarded) {
            return bus.strixUpload(device, program, guarded);
        },
        true);
}

#undef CRV_FORWARD
#undef CRV_STORED
#undef CRV_OBJECT_ACCESS

// ---------------------------------------------------------------------------------------------------
// Sampler forwarding

ResultVoid IHardwareAccessor::getSamplerInterface(SamplerInterface*& samplerInterface,
                                                  RootAccessorLock& rootAccessorLock) {
    if (!samplerImplementation.setRootAccessorLock(&rootAccessorLock)) {
        samplerInterface = nullptr;
        return ResultVoid(CrvErrorCode::InvalidArguments, "Invalid lock reference.");
    }
    samplerInterface = &samplerImplementation;
    return ResultVoid();
}

IHardwareAccessor::SamplerImplementation::SamplerImplementation(IHardwareAccessor& accessor) : accessor(accessor) {}
IHardwareAccessor::SamplerImplementation::~SamplerImplementation() = default;

bool IHardwareAccessor::SamplerImplementation::setRootAccessorLock(RootAccessorLock* lock) {
    if (lock == nullptr || rootAccessorLock == nullptr || lock == rootAccessorLock) {
        rootAccessorLock = lock;
        return true;
    }
    return false;
}

ResultVoid IHardwareAccessor::SamplerImplementation::hold(Held& held, DeviceHandle deviceHandle) {
    ResultDeviceRecord const found = accessor.validateDeviceHandle(deviceHandle);
    if (found.hasError()) return ResultVoid(found);
    held.record = found.getRecord();
    held.bus = held.record->hardware;
    return held.bus->getSampler(held.sampler, held.record->sharedDescriptor, rootAccessorLock);
}

ResultVoid IHardwareAccessor::SamplerImplementation::getSamplerInterface(OdSamplerInterface*& samplerInterface,
                                                                         DeviceHandle deviceHandle) {
    Held held;
    ResultVoid const fetched = hold(held, deviceHandle);
    samplerInterface = held.sampler.get();  // the bus keeps it
    return fetched;
}

ResultVoid IHardwareAccessor::SamplerImplementation::configure(DeviceHandle deviceHandle,
                                                               SamplerConfiguration const& samplerConfiguration) {
    Held held;
    ResultVoid const fetched = hold(held, deviceHandle);
    if (fetched.hasError() || !held.sampler) return fetched;
    return held.sampler->configure(samplerConfiguration);
}

ResultVoid IHardwareAccessor::SamplerImplementation::start(DeviceHandle deviceHandle, SamplerNotify* samplerNotify,
                                                           int64_t applicationData) {
    Held held;
    ResultVoid const fetched = hold(held, deviceHandle);
    if (fetched.hasError() || !held.sampler) return fetched;
    return held.sampler->start(samplerNotify, applicationData);
}

ResultSampleDataArray IHardwareAccessor::SamplerImplementation::getData(DeviceHandle deviceHandle) {
    Held held;
    ResultVoid const fetched = hold(held, deviceHandle);
    if (fetched.hasError()) return ResultSampleDataArray(fetched);
    if (!held.sampler) return ResultSampleDataArray();
    return held.sampler->getData();
}

ResultVoid IHardwareAccessor::SamplerImplementation::stop(DeviceHandle deviceHandle) {
    Held held;
    ResultVoid const fetched = hold(held, deviceHandle);
    if (fetched.hasError() || !held.sampler) return fetched;
    return held.sampler->stop();
}

ResultSamplerState IHardwareAccessor::SamplerImplementation::getState(DeviceHandle deviceHandle) {
    Held held;
    ResultVoid const fetched = hold(held, deviceHandle);
    if (fetched.hasError()) return ResultSamplerState(fetched);
    if (!held.sampler) return ResultSamplerState(SamplerState::Unconfigured);
    return held.sampler->getState();
}

ResultVoid IHardwareAccessor::SamplerImplementation::getLastError(DeviceHandle deviceHandle) {
    Held held;
    ResultVoid const fetched = hold(held, deviceHandle);
    if (fetched.hasError() || !held.sampler) return fetched;
    return held.sampler->getLastError();
}

}  // namespace crv
