#pragma once

// Helpers of the object-dictionary tests: small XML dictionary texts, a fake device behind a device
// dictionary, and a scratch folder.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/od/od_device_access.hpp"

namespace crv::test {

inline std::vector<uint8_t> bytes(std::string const& text) { return {text.begin(), text.end()}; }

// A dictionary file around the given entry elements.
inline std::string odXml(std::string const& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<objectDictionary version=\"1\">\n" + entries +
           "</objectDictionary>\n";
}

// One entry element with one sub-entry per element of subEntries (each the inner XML of a subEntry).
inline std::string entryXml(std::string const& index, std::string const& objectCode, std::string const& dataType,
                            std::vector<std::string> const& subEntries, std::string const& name = "Object",
                            std::string const& saveable = "NO", std::string const& privateFlag = "false") {
    std::string text = "  <entry index=\"" + index + "\" private=\"" + privateFlag + "\">\n    <name>" + name +
                       "</name>\n    <dataType>" + dataType + "</dataType>\n    <objectCode>" + objectCode +
                       "</objectCode>\n    <saveable>" + saveable + "</saveable>\n";
    for (auto const& subEntry : subEntries) text += "    <subEntry>" + subEntry + "</subEntry>\n";
    return text + "  </entry>\n";
}

inline std::string subEntryXml(std::string const& dataType, std::string const& defaults = "",
                               std::string const& name = "Sub", std::string const& access = "READ/WRITE",
                               std::string const& pdoMapping = "RX/TX") {
    return "<name>" + name + "</name><dataType>" + dataType + "</dataType><access>" + access +
           "</access><pdoMapping>" + pdoMapping + "</pdoMapping>" + defaults;
}

// A dictionary that names the firmware of the device variant: object 0x100A sub-index 0 holds firmware as
// the default value of the variant, written as the drives' files write it (single quotes).
inline std::string firmwareFile(std::string const& device, std::string const& firmware,
                                std::string const& extraEntries = "") {
    return odXml(entryXml("0x100A", "VARIABLE", "VISIBLE_STRING",
                          {subEntryXml("VISIBLE_STRING",
                                       "<defaultValue variant='" + device + "'>" + firmware + "</defaultValue>",
                                       "Manufacturer software version", "READ ONLY", "NO")},
                          "Manufacturer software version") +
                 extraEntries);
}

inline void writeFile(std::string const& path, std::string const& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A fresh folder under the temporary folder, removed with its contents at the end.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-od-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    ScratchFolder(ScratchFolder const&) = delete;
    ScratchFolder& operator=(ScratchFolder const&) = delete;

    std::string path() const { return root; }
    std::string operator/(std::string const& name) const { return root + "/" + name; }

private:
    std::string root;
};

// An in-process device: numbers, byte strings and DEFSTRUCT layouts by address, with an SDO-style abort
// code for every address it does not hold. Counts the requests it serves.
class FakeDevice final : public IOdDeviceAccess {
public:
    static constexpr uint32_t ABORT_OBJECT_DOES_NOT_EXIST = 0x06020000;

    ResultInt readNumber(DeviceHandle handle, OdIndex odIndex) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++requests;
        lastHandle = handle;
        if (auto const abort = abortFor(odIndex)) return ResultInt(CrvErrorCode::ODDoesNotExist, *abort, "abort");
        auto const found = numbers.find(odIndex);
        if (found == numbers.end()) return missing<ResultInt>();
        return ResultInt(found->second);
    }
    ResultString readString(DeviceHandle handle, OdIndex odIndex) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++requests;
        lastHandle = handle;
        auto const found = strings.find(odIndex);
        if (found == strings.end()) return missing<ResultString>();
        return ResultString(found->second, false);
    }
    ResultArrayByte readBytes(DeviceHandle handle, OdIndex odIndex) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++requests;
        lastHandle = handle;
        if (auto const abort = abortFor(odIndex)) return ResultArrayByte(CrvErrorCode::ODDoesNotExist, *abort, "abort");
        auto const found = strings.find(odIndex);
        if (found == strings.end()) return missing<ResultArrayByte>();
        return ResultArrayByte(bytes(found->second));
    }
    ResultVoid writeNumber(DeviceHandle handle, int64_t value, OdIndex odIndex, unsigned int bitLength) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++requests;
        lastHandle = handle;
        numbers[odIndex] = value;
        lastBitLength = bitLength;
        return ResultVoid();
    }
    ResultVoid writeBytes(DeviceHandle handle, std::vector<uint8_t> const& data, OdIndex odIndex) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++requests;
        lastHandle = handle;
        strings[odIndex] = std::string(data.begin(), data.end());
        return ResultVoid();
    }
    ResultArrayInt readNumberArray(DeviceHandle handle, uint16_t index) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++requests;
        lastHandle = handle;
        auto const found = layouts.find(index);
        if (found == layouts.end()) return missing<ResultArrayInt>();
        return ResultArrayInt(found->second);
    }

    // The structure word at sub-index 0xFF: object code in bits 0-7, data type in bits 8-23.
    void structure(uint16_t index, uint8_t objectCode, uint16_t dataType) {
        numbers[OdIndex(index, 0xFF)] = (static_cast<int64_t>(dataType) << 8) | objectCode;
    }

    std::map<OdIndex, int64_t> numbers;
    std::map<OdIndex, std::string> strings;
    std::map<uint16_t, std::vector<int64_t>> layouts;
    std::map<OdIndex, uint32_t> aborts;  // addresses that answer with an abort code
    int requests = 0;
    unsigned int lastBitLength = 0;
    DeviceHandle lastHandle;

private:
    template <class R>
    static R missing() {
        return R(CrvErrorCode::ODDoesNotExist, ABORT_OBJECT_DOES_NOT_EXIST, "Object does not exist");
    }
    std::optional<uint32_t> abortFor(OdIndex odIndex) const {
        auto const found = aborts.find(odIndex);
        return found == aborts.end() ? std::nullopt : std::optional<uint32_t>(found->second);
    }

    std::mutex mutex;
};

}  // namespace crv::test
