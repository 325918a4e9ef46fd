// The bus hardware's side of the device samplers: one sampler per connected device, created on first
// use and dropped when the device disconnects, reboots or leaves its firmware; and the default reading
// of the drive's sampler buffers.
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <new>

#include "common/logger.hpp"
#include "plugin-framework/i_bus_hardware.hpp"
#include "plugin-framework/sampler_implementation.hpp"
#include "plugin-framework/sampler_misc.hpp"

namespace crv {

namespace {

int64_t samplerKey(DeviceDescriptor const& device) {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(&device));
}

}  // namespace

ResultVoid IBusHardware::getSamplerInterface(OdSamplerInterface*& samplerInterface,
                                             std::shared_ptr<DeviceDescriptor const> const& device,
                                             RootAccessorLock* rootAccessorLock) {
    std::shared_ptr<OdSamplerInterface> held;
    ResultVoid const got = getSampler(held, device, rootAccessorLock);
    samplerInterface = held.get();
    return got;
}

ResultVoid IBusHardware::getSampler(std::shared_ptr<OdSamplerInterface>& samplerInterface,
                                    std::shared_ptr<DeviceDescriptor const> const& device,
                                    RootAccessorLock* rootAccessorLock) {
    samplerInterface.reset();
    if (!device || device->stateInfo.connectionState != DeviceConnectionStateInfo::Connected) {
        return ResultVoid(CrvErrorCode::InvalidArguments, "The device is not connected to the firmware.");
    }
    auto const found = samplers.find(samplerKey(*device));
    if (found != samplers.end()) {
        samplerInterface = found->second;
        return ResultVoid();
    }
    // A device on its way out gets no new sampler: the call that takes it away has stopped the one it had.
    if (isDeparting(*device)) return ResultVoid(CrvErrorCode::InvalidOperation, cszDeviceNotConnected);
    // The sampler's threads take the host's core lock around every device access; without it none can run.
    if (rootAccessorLock == nullptr) {
        return ResultVoid(CrvErrorCode::InvalidOperation, "The sampler needs the host's lock.");
    }
    std::shared_ptr<spdlog::logger> const samplerLogger = logger ? logger : cvlog::Logger::getLogger(cvlog::CORVANE_UNKNOWN);
    try {
        samplerLogger->trace("Creating sampler interface for the device {}.", device->id.toString());
        auto sampler = std::make_shared<OdSamplerImplementation>(*rootAccessorLock, *this, device, samplerLogger);
        samplers.emplace(samplerKey(*device), sampler);
        samplerInterface = std::move(sampler);
        return ResultVoid();
    } catch (std::bad_alloc const& e) {
        return ResultVoid(CrvErrorCode::OutOfMemory, e.what());
    } catch (std::exception const& e) {
        return SamplerMisc::logAndReturnError(
            CrvErrorCode::GeneralError,
            fmt::format("Creating sampler interface for the device {} failed. {}", device->id.toString(), e.what()),
            samplerLogger);
    }
}

void IBusHardware::stopDeviceSampler(DeviceDescriptor const& device) {
    auto const found = samplers.find(samplerKey(device));
    if (found == samplers.end()) return;
    // Taken out of the map first, so that a notification delivered while it stops finds it gone. A call
    // that is still inside it (this drop came from one of the notifications it delivers) holds it on;
    // the last holder destroys it.
    std::shared_ptr<OdSamplerImplementation> const sampler = std::move(found->second);
    samplers.erase(found);
    sampler->drop();
}

bool IBusHardware::hasSampler(DeviceDescriptor const& device) const {
    return samplers.find(samplerKey(device)) != samplers.end();
}

void IBusHardware::stopSamplersUntilNone(DeviceDescriptor const& device) {
    // A device on its way out takes no new run, so a second pass finds none; the bound is only a guard.
    constexpr int MAX_PASSES = 8;
    for (int pass = 0; pass < MAX_PASSES && hasSampler(device); ++pass) stopDeviceSampler(device);
}

bool IBusHardware::isDeparting(DeviceDescriptor const& device) const { return closing || device.departures != 0; }

IBusHardware::Departure::Departure(DeviceDescriptor& device) : device(device), releasesBefore(device.releases) {
    ++device.departures;
}

IBusHardware::Departure::~Departure() { --device.departures; }

ResultVoid IBusHardware::Departure::stillHeld() const {
    if (device.releases == releasesBefore) return ResultVoid();
    return ResultVoid(CrvErrorCode::InvalidOperation, cszDeviceReleased);
}

ResultVoid IBusHardware::readSampledValues(std::vector<SampledValue>& values, uint16_t count, uint16_t& read,
                                           DeviceDescriptor const& device, SamplerConfiguration const& configuration) {
    using Sampler = OdSamplerImplementation;
    values.clear();
    size_t const n = configuration.trackedAddresses.size();
    if (n == 0 || read >= count) return ResultVoid();
    uint32_t const buffers = Sampler::buffersPerChannel(configuration);
    uint32_t i = read + 1u;
    uint32_t block = Sampler::FW_BUFFER_FIRST + read / Sampler::FW_SAMPLES_PER_BUFFER;
    uint32_t j = read % Sampler::FW_SAMPLES_PER_BUFFER + 1u;
    int64_t filled = 0;
    for (;;) {
        if (filled < static_cast<int64_t>(j)) {
            ResultInt const stored =
                readNumber(device, OdIndex(static_cast<uint16_t>(block + buffers * (n - 1)), 0));
            if (stored.hasError()) return ResultVoid();
            filled = stored.getResult();
            if (filled < static_cast<int64_t>(j)) return ResultVoid();
        }
        for (size_t c = 0; c < n; ++c) {
            ResultInt const sample =
                readNumber(device, OdIndex(static_cast<uint16_t>(block + c * buffers), static_cast<uint8_t>(j)));
            if (sample.hasError()) return ResultVoid(sample);
            values.push_back(SampledValue{sample.getResult(),
                                          static_cast<uint64_t>(configuration.periodMilliseconds) * (i - 1)});
        }
        read = static_cast<uint16_t>(i);
        if (i >= count) return ResultVoid();
        if (++j > Sampler::FW_SAMPLES_PER_BUFFER) {
            ++block;
            filled = 0;
            j = 1;
        }
        ++i;
    }
}

}  // namespace crv
