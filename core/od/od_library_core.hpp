#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/od/od_library.hpp"

namespace spdlog {
class logger;
}

namespace crv {

class CorvaneAccessorCore;
class ObjectDictionaryCore;

// The library behind OdLibrary, embedded in the accessor core. Besides the public operations it finds the
// dictionary that fits a device: first among the stored dictionaries, then by a breadth-first search of
// a folder tree for a file that names the device's firmware.
class OdLibraryCore final : public OdLibrary {
public:
    // accessorCore: the accessor that embeds the library (not owned; may be null where there is none).
    explicit OdLibraryCore(CorvaneAccessorCore* accessorCore);
    ~OdLibraryCore() override;

    uint32_t getObjectDictionaryCount() const override;
    ResultObjectDictionary getObjectDictionary(uint32_t position) override;
    ResultObjectDictionary addObjectDictionaryFromFile(std::string const& path) override;
    ResultObjectDictionary addObjectDictionary(std::vector<uint8_t> const& data, std::string const& name) override;

    // The dictionary whose object 0x100A sub-index 0 holds firmwareBuildId as the default value of the
    // variant deviceName: a stored one, else one loaded from the first fitting file under folder ("."
    // when empty). Folders are visited breadth-first, each folder's entries in name order; a folder
    // reached again through a link is not visited twice.
    ResultObjectDictionary findCompatibleObjectDictionary(std::string const& deviceName,
                                                          std::string const& firmwareBuildId,
                                                          std::string const& folder);

    static bool isCompatibleObjectDictionary(ObjectDictionaryCore& dictionary, std::string const& deviceName,
                                             std::string const& firmwareBuildId);

    // The text test that decides, without parsing, whether a file names the device's firmware (a
    // defaultValue start tag with variant='<device name>' whose text is the firmware build id); only a
    // file that passes is loaded. Fails with ResourceNotFound and an empty text.
    ResultObjectDictionary loadIfCompatible(uint8_t const* data, size_t length, std::string const& deviceName,
                                            std::string const& firmwareBuildId, std::string const& path);

private:
    ResultObjectDictionary loadObjectDictionary(uint8_t const* data, size_t length, std::string const& name);
    ResultObjectDictionary findLoadedObjectDictionary(std::string const& deviceName,
                                                      std::string const& firmwareBuildId,
                                                      std::vector<std::string>& fileNames);
    ResultObjectDictionary scanDirectoryForObjectDictionary(std::string const& deviceName,
                                                            std::string const& firmwareBuildId,
                                                            std::string const& folder,
                                                            std::vector<std::string> const& fileNames);

    CorvaneAccessorCore* accessorCore;
    // Each dictionary is allocated on its own, so references handed out stay valid as the list grows.
    std::vector<std::shared_ptr<ObjectDictionaryCore>> dictionaries;
    mutable std::mutex mutex;
    std::shared_ptr<spdlog::logger> logger;
    std::atomic<uint32_t> count{0};
};

}  // namespace crv
