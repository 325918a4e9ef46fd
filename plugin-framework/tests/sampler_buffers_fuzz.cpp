// The firmware sampler's reading of the drive's sample buffers with answers from the input: how far each
// buffer is filled (sub-index 0: full, partly, negative, far beyond a buffer), the sampled values and
// failed reads, in the order the sampler asks. The configuration comes from the first input bytes, within
// what the sampler's validation lets through (1 to 12 objects, at most 3,048 samples and 12 buffers).
// The sampler is asked again as its harvester would, until the samples are all read or no read
// progresses; what it hands back on success must be exactly the samples it counts as read, in time order.
#include <cstdlib>
#include <vector>

#include "plugin-framework/sampler_implementation.hpp"
#include "plugin-framework/tests/fake_bus_hardware.hpp"

namespace {

using OdSamplerImplementation = crv::IBusHardware::OdSamplerImplementation;

class Input {
public:
    Input(const uint8_t* data, size_t size) : data(data), size(size) {}
    bool empty() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    int64_t wide() {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value = (value << 8) | byte();
        return static_cast<int64_t>(value);
    }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

// A drive whose every answer is the next piece of the input; an exhausted input answers no more.
class InputDrive : public crv::test::FakeBusHardware {
public:
    InputDrive(crv::BusHardwareId id, Input& input) : FakeBusHardware(std::move(id)), input(input) {}
    crv::ResultInt readNumber(crv::DeviceDescriptor const&, crv::OdIndex at) override {
        ++reads;
        if (input.empty()) return crv::ResultInt(crv::CrvErrorCode::TimeoutError, "No answer");
        const uint8_t choice = input.byte();
        if (choice % 16 == 0) return crv::ResultInt(crv::CrvErrorCode::ODDoesNotExist, "No such object");
        if (at.getSubIndex() == 0) {
            switch (choice % 4) {
            case 0: return crv::ResultInt(OdSamplerImplementation::FW_SAMPLES_PER_BUFFER);
            case 1: return crv::ResultInt(input.byte());
            case 2: return crv::ResultInt(input.wide());
            default: return crv::ResultInt(-static_cast<int64_t>(input.byte()));
            }
        }
        return crv::ResultInt(choice % 2 == 0 ? input.wide() : static_cast<int64_t>(input.byte()));
    }
    size_t reads = 0;

private:
    Input& input;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(data, size);
    const uint32_t objects = 1u + input.byte() % crv::SamplerConfiguration::MAX_TRACKED_ADDRESSES;
    const uint32_t perChannelBuffers = OdSamplerImplementation::FW_BUFFER_COUNT / objects;
    uint32_t most = OdSamplerImplementation::FW_TOTAL_SAMPLES / objects;
    if (most > perChannelBuffers * OdSamplerImplementation::FW_SAMPLES_PER_BUFFER) {
        most = perChannelBuffers * OdSamplerImplementation::FW_SAMPLES_PER_BUFFER;
    }
    const uint32_t first = input.byte();
    const uint32_t samples = 1u + ((first << 8) | input.byte()) % most;

    crv::SamplerConfiguration configuration;
    configuration.periodMilliseconds = static_cast<uint16_t>(1 + input.byte() % 50);
    configuration.durationMilliseconds = (samples - 1) * configuration.periodMilliseconds;
    for (uint32_t i = 0; i < objects; ++i) configuration.trackedAddresses.emplace_back(0x6000 + i, 0);
    if (OdSamplerImplementation::samplesPerChannel(configuration) != samples ||
        objects * OdSamplerImplementation::buffersPerChannel(configuration) > OdSamplerImplementation::FW_BUFFER_COUNT) {
        std::abort();  // the harness's own arithmetic
    }

    const crv::BusHardwareId bus("Fuzz", "fuzz", "fuzz", "fuzz");
    InputDrive drive(bus, input);
    crv::DeviceDescriptor device(crv::DeviceId(bus, 1, ""));
    uint16_t read = 0;
    std::vector<crv::SampledValue> values;
    for (int round = 0; round < 64 && read < samples; ++round) {
        const uint16_t before = read;
        const size_t readsBefore = drive.reads;
        const crv::ResultVoid result =
            drive.readSampledValues(values, static_cast<uint16_t>(samples), read, device, configuration);
        if (read < before || read > samples) std::abort();
        // The samples counted as read, and on a failed read (which the harvester hands on to no one) at
        // most the part of one more sample that was read before it.
        const size_t counted = static_cast<size_t>(read - before) * objects;
        if (values.size() < counted || values.size() > counted + (result.hasError() ? objects - 1 : 0)) std::abort();
        for (size_t k = 0; k < values.size(); ++k) {
            const uint64_t sample = before + k / objects;
            if (values[k].collectTimeMsec != sample * configuration.periodMilliseconds) std::abort();
        }
        // Each sample costs the drive at most one fill count and one read per object.
        if (drive.reads - readsBefore > static_cast<size_t>(read - before + 1) * (objects + 1)) std::abort();
        if (result.hasError() || read == before) break;
    }
    return 0;
}
