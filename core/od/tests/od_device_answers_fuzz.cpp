// A device dictionary that builds its entries from a device's own answers: the structure word at
// sub-index 0xFF (VAR, ARRAY, DEFTYPE, DEFSTRUCT, RECORD), the DEFSTRUCT layouts and the probes of an
// array's elements. The device is a table of answers from the input; a few lookups go through the
// dictionary as a program makes them.
// Input: byte 0 the number of lookups (1 to 4), three bytes each (index high, low, sub-index); then the
// device's objects, each index (2 bytes), sub-index, kind and value: kind 0 a number (4 bytes, signed),
// 1 a byte string (length, bytes), 2 a DEFSTRUCT layout at the index (count, 4 bytes signed each; bit 7 of
// the kind: element 0 made the highest sub-index, as the device gives it), 3 the abort "no data
// available". Everything else answers "object does not exist".
// Checked: nothing crashes or throws through the dictionary; an object found is in the dictionary with
// the sub-index asked; a RECORD built from the device has its DEFSTRUCT's members; the device is asked a
// bounded number of times.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/od/object_dictionary_core.hpp"
#include "core/od/od_device_access.hpp"

namespace {

using crv::CrvErrorCode;
using crv::DeviceHandle;
using crv::OdIndex;

constexpr uint32_t ABORT_NO_DATA = 0x08000024;
constexpr uint32_t ABORT_DOES_NOT_EXIST = 0x06020000;

class TableDevice final : public crv::IOdDeviceAccess {
public:
    crv::ResultInt readNumber(DeviceHandle, OdIndex odIndex) override {
        ++requests;
        if (noData.count(key(odIndex)) != 0) return crv::ResultInt(CrvErrorCode::GeneralError, ABORT_NO_DATA, "no data");
        auto const found = numbers.find(key(odIndex));
        if (found == numbers.end()) return crv::ResultInt(CrvErrorCode::ODDoesNotExist, ABORT_DOES_NOT_EXIST, "none");
        return crv::ResultInt(found->second);
    }
    crv::ResultString readString(DeviceHandle, OdIndex odIndex) override {
        ++requests;
        auto const found = strings.find(key(odIndex));
        if (found == strings.end()) return crv::ResultString(CrvErrorCode::ODDoesNotExist, ABORT_DOES_NOT_EXIST, "none");
        return crv::ResultString(found->second, false);
    }
    crv::ResultArrayByte readBytes(DeviceHandle, OdIndex odIndex) override {
        ++requests;
        if (noData.count(key(odIndex)) != 0) {
            return crv::ResultArrayByte(CrvErrorCode::GeneralError, ABORT_NO_DATA, "no data");
        }
        auto const found = strings.find(key(odIndex));
        if (found == strings.end()) {
            return crv::ResultArrayByte(CrvErrorCode::ODDoesNotExist, ABORT_DOES_NOT_EXIST, "none");
        }
        return crv::ResultArrayByte(std::vector<uint8_t>(found->second.begin(), found->second.end()));
    }
    crv::ResultVoid writeNumber(DeviceHandle, int64_t, OdIndex, unsigned int) override {
        ++requests;
        return crv::ResultVoid();
    }
    crv::ResultVoid writeBytes(DeviceHandle, std::vector<uint8_t> const&, OdIndex) override {
        ++requests;
        return crv::ResultVoid();
    }
    crv::ResultArrayInt readNumberArray(DeviceHandle, uint16_t index) override {
        ++requests;
        auto const found = layouts.find(index);
        if (found == layouts.end()) return crv::ResultArrayInt(CrvErrorCode::ODDoesNotExist, "none");
        return crv::ResultArrayInt(found->second);
    }

    static uint32_t key(OdIndex odIndex) { return (uint32_t{odIndex.getIndex()} << 8) | odIndex.getSubIndex(); }

    std::map<uint32_t, int64_t> numbers;
    std::map<uint32_t, std::string> strings;
    std::map<uint32_t, bool> noData;
    std::map<uint16_t, std::vector<int64_t>> layouts;
    long requests = 0;
};

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool left(size_t n) const { return size - at >= n; }
    uint8_t byte() { return data[at++]; }
    int64_t int32() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = (value << 8) | byte();
        return static_cast<int32_t>(value);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    Input in{data, size};
    std::vector<OdIndex> lookups;
    for (int n = 1 + (in.byte() & 3); n > 0 && in.left(3); --n) {
        const uint16_t index = static_cast<uint16_t>((in.byte() << 8) | in.byte());
        lookups.emplace_back(index, in.byte());
    }
    TableDevice device;
    while (in.left(4)) {
        const uint16_t index = static_cast<uint16_t>((in.byte() << 8) | in.byte());
        const uint8_t subIndex = in.byte();
        const uint8_t kind = in.byte();
        const uint32_t key = TableDevice::key(OdIndex(index, subIndex));
        switch (kind & 3) {
            case 0:
                if (!in.left(4)) break;
                device.numbers[key] = in.int32();
                break;
            case 1: {
                if (!in.left(1)) break;
                const uint8_t asked = in.byte();
                const size_t length = std::min<size_t>(asked, in.size - in.at);
                device.strings[key] = std::string(reinterpret_cast<const char*>(in.data + in.at), length);
                in.at += length;
                break;
            }
            case 2: {
                if (!in.left(1)) break;
                const uint8_t asked = in.byte();
                const size_t count = std::min<size_t>(asked, (in.size - in.at) / 4);
                std::vector<int64_t> layout;
                for (size_t i = 0; i < count; ++i) layout.push_back(in.int32());
                if ((kind & 0x80) != 0 && !layout.empty()) layout[0] = static_cast<int64_t>(layout.size()) - 1;
                device.layouts[index] = layout;
                break;
            }
            default: device.noData[key] = true; break;
        }
    }

    auto dictionary = std::make_shared<crv::ObjectDictionaryCore>(crv::DeviceLink{DeviceHandle(0x10002), &device});
    for (OdIndex const& lookup : lookups) {
        const long before = device.requests;
        auto const object = dictionary->getObject(lookup);
        // One lookup: a structure word or two, a layout, up to 254 element probes, for each of the few
        // entries it may build (the entry, its type, the type's definition).
        if (device.requests - before > 1000) std::abort();
        if (object.hasError()) continue;
        auto* entry = dictionary->findEntry(lookup.getIndex());
        if (entry == nullptr) std::abort();
        if (object.getResult().getSubIndex() != lookup.getSubIndex()) std::abort();
        (void)object.getResult().readNumber();
        (void)object.getResult().readBytes();
        (void)object.getResult().getDefaultValueAsString("");
        if (entry->getObjectCode() == crv::ObjectCode::Record && lookup.getIndex() >= 0x1000) {
            // A RECORD from the device has the members of the DEFSTRUCT its structure word names.
            auto const word = device.numbers.find(TableDevice::key(OdIndex(lookup.getIndex(), 0xFF)));
            if (word == device.numbers.end()) continue;  // from an earlier lookup's chain: not checked here
            auto const* layout = dictionary->findEntry(static_cast<uint16_t>((word->second >> 8) & 0xFFFF));
            if (layout != nullptr && layout->getObjectCode() == crv::ObjectCode::Defstruct &&
                layout->getMaxSubIndex() != entry->getMaxSubIndex()) {
                std::abort();
            }
        }
    }
    return 0;
}
