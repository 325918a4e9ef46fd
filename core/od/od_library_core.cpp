// The dictionary library: dictionaries loaded from files and bytes, and the search for the dictionary
// that fits a device, among the stored ones and then in a folder tree.
#include "core/od/od_library_core.hpp"

#include <algorithm>
#include <deque>
#include <new>
#include <set>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/exceptions.hpp"
#include "common/logger.hpp"
#include "common/os_error.hpp"
#include "core/od/mapped_file.hpp"
#include "core/od/object_dictionary_core.hpp"
#include "core/od/od_xml_reader.hpp"

namespace crv {

namespace {

// Keeps the dictionaries it has loaded in a list that only grows, and finds the one that fits a
// device name and firmware build id. Files, byte buffers and files picked by the search all end in
// loadObjectDictionary, which parses without the mutex and takes it only to append and publish the
// count. The search goes through the stored dictionaries first and collects their file names, so
// that the folder scan can pass those files over. A file met in the scan is parsed only after a
// cheap test of its raw text.
constexpr uint16_t FIRMWARE_BUILD_ID_INDEX = 0x100A;
constexpr char PATH_SEPARATOR = '/';
char const* const NOT_ENOUGH_MEMORY = "Not enough memory.";

// The text is empty because this result only tells the search to go on: the folder scan puts its
// own code and message in its place when nothing fits.
ResultObjectDictionary notFound() { return ResultObjectDictionary(CrvErrorCode::ResourceNotFound, ""); }

// White space of the text test: any byte of value 0x20 or below.
bool isBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Compares only as many characters as expected has, so callers must check for themselves what
// follows the match. Only the letters A to Z are folded; other bytes must be equal.
bool equalsIgnoringCase(std::string_view text, size_t position, std::string_view expected) {
    // The position is checked first because the unsigned subtraction would wrap around for a
    // position past the end.
    if (position > text.size() || text.size() - position < expected.size()) return false;
    for (size_t i = 0; i < expected.size(); ++i) {
        char a = text[position + i];
        char b = expected[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// Whether the quoted device name at position stands as the variant of a defaultValue start tag whose
// text is exactly the firmware build id: <defaultValue variant='NAME'>FIRMWARE</defaultValue>.
bool isCandidate(std::string_view text, size_t regionStart, size_t position, size_t quotedLength,
                 std::string_view firmwareBuildId) {
    // The shortest start that can pass, such as "<defaultValue a=", takes 16 characters. The check
    // also keeps the steps back from position inside the region.
    if (position < regionStart + 16) return false;
    size_t equals = position - 1;
    while (equals > regionStart && isBlank(text[equals])) --equals;
    if (text[equals] != '=' || equals == regionStart) return false;
    // The nearest '<' before the equals sign has to open the tag that holds the name. One before
    // regionStart belongs to text already dealt with and does not count.
    size_t const open = text.rfind('<', equals - 1);
    if (open == std::string_view::npos || open < regionStart) return false;
    // "<defaultValue" has 13 characters, so the character at open + 13 must be blank; otherwise a
    // longer tag name that merely begins the same way would pass.
    if (!equalsIgnoringCase(text, open, "<defaultValue") || open + 13 >= text.size() || !isBlank(text[open + 13])) {
        return false;
    }
    // Searching on from the end of the name lets further attributes stand between it and the end
    // of the tag.
    size_t const close = text.find('>', position + quotedLength);
    if (close == std::string_view::npos) return false;
    size_t value = close + 1;
    while (value < text.size() && isBlank(text[value])) ++value;
    // The 15 is the length of "</defaultValue>". The build id is compared with case, unlike the
    // tag names.
    if (text.size() - value < firmwareBuildId.size() + 15 || text.compare(value, firmwareBuildId.size(), firmwareBuildId) != 0) {
        return false;
    }
    size_t end = value + firmwareBuildId.size();
    while (end < text.size() && isBlank(text[end])) ++end;
    // Requiring the end tag straight after the id and any blanks makes the match exact: for the id
    // "F1", the text "F12" stops at the '2' and is refused.
    return text.size() - end >= 15 && equalsIgnoringCase(text, end, "</defaultValue>");
}

// Only the last dot counts: "a.XML" passes with 5 - 1 == 4, while "a.xml.bak" does not.
bool hasXmlExtension(std::string const& name) {
    auto const dot = name.rfind('.');
    return dot != std::string::npos && name.size() - dot == 4 && equalsIgnoringCase(name, dot + 1, "xml");
}

struct FolderEntry {
    std::string name;
    bool isFolder;
};

// The folder's sub-folders and files, sorted by name so that every run visits them in the same order.
// False when the folder cannot be listed.
bool listFolder(std::string const& folder, std::vector<FolderEntry>& entries) {
    entries.clear();
    DIR* const directory = opendir(folder.c_str());
    if (directory == nullptr) return false;
    while (auto const* item = readdir(directory)) {
        std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        bool isFolder = item->d_type == DT_DIR;
        // Some file systems report no type, and a link reports only that it is a link. stat
        // follows the link, so a linked folder counts as a folder; if stat fails, the entry is
        // treated as a file.
        if (item->d_type == DT_UNKNOWN || item->d_type == DT_LNK) {
            struct stat status {};
            // Name and folder are simply joined, so folder must already end with the separator.
            isFolder = stat((folder + name).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
        }
        if (isFolder || hasXmlExtension(name)) entries.push_back({std::move(name), isFolder});
    }
    closedir(directory);
    std::sort(entries.begin(), entries.end(), [](auto const& a, auto const& b) { return a.name < b.name; });
    return true;
}

}  // namespace

OdLibraryCore::OdLibraryCore(CorvaneAccessorCore* accessorCore)
    : accessorCore(accessorCore), logger(cvlog::Logger::getLogger(cvlog::CORVANE_CORE)) {}

OdLibraryCore::~OdLibraryCore() = default;

// Reads without the mutex. The release store follows the append, so a caller that sees a count of
// n can fetch positions 0 to n - 1.
uint32_t OdLibraryCore::getObjectDictionaryCount() const { return count.load(std::memory_order_acquire); }

ResultObjectDictionary OdLibraryCore::getObjectDictionary(uint32_t position) {
    std::lock_guard<std::mutex> lock(mutex);
    if (position >= dictionaries.size()) {
        return ResultObjectDictionary(CrvErrorCode::ResourceNotFound, "Dictionary doesn't exist");
    }
    return ResultObjectDictionary(std::shared_ptr<ObjectDictionary>(dictionaries[position]));
}

ResultObjectDictionary OdLibraryCore::addObjectDictionaryFromFile(std::string const& path) {
    if (path.empty()) return ResultObjectDictionary(CrvErrorCode::InvalidArguments, "The specified path is invalid.");
    try {
        MappedFile file(logger);
        // A failure is an operating system error number. The result carries it unchanged as the
        // extended code, next to the library code derived from it.
        int const error = file.map(path);
        if (error != 0) {
            return ResultObjectDictionary(OsError::castOsErrorToErrorCode(error), static_cast<uint32_t>(error),
                                          fmt::format("Failed to load the file \"{}\".", path));
        }
        // The path becomes the dictionary's file name, which later searches use to skip this file.
        // The mapped file object is local and lives until the load has returned.
        return loadObjectDictionary(file.getView(), file.getSize(), path);
    } catch (std::bad_alloc const&) {
        return ResultObjectDictionary(CrvErrorCode::OutOfMemory, NOT_ENOUGH_MEMORY);
    } catch (std::exception const& e) {
        return ResultObjectDictionary(CrvErrorCode::GeneralError, e.what());
    }
}

// An empty vector is refused by the length check in loadObjectDictionary, which also turns
// exceptions into results.
ResultObjectDictionary OdLibraryCore::addObjectDictionary(std::vector<uint8_t> const& data, std::string const& name) {
    return loadObjectDictionary(data.data(), data.size(), name);
}

// The common end of every load. Nothing is compared with the stored dictionaries, so loading the
// same data twice stores two of them.
ResultObjectDictionary OdLibraryCore::loadObjectDictionary(uint8_t const* data, size_t length,
                                                           std::string const& name) {
    if (data == nullptr || length == 0) return ResultObjectDictionary(CrvErrorCode::InvalidArguments, "The data is invalid.");
    try {
        auto dictionary = std::make_shared<ObjectDictionaryCore>();
        // Parsing comes before the lock, so a long parse does not hold up other callers, and a
        // parse that throws leaves the list and count untouched.
        parseObjectDictionary(logger, *dictionary, data, length);
        if (!name.empty()) dictionary->setXmlFileName(name);
        std::lock_guard<std::mutex> lock(mutex);
        dictionaries.push_back(dictionary);
        // Stored after the append and still under the mutex, so the count never runs ahead of the
        // list.
        count.store(static_cast<uint32_t>(dictionaries.size()), std::memory_order_release);
        return ResultObjectDictionary(std::shared_ptr<ObjectDictionary>(std::move(dictionary)));
    } catch (OstrelException const& e) {
        // Keeps the reader's codes; for malformed XML the extended code is the tinyxml2 error
        // number.
        return ResultObjectDictionary(e.getErrorCode(), e.getExErrorCode(), e.what());
    } catch (std::bad_alloc const&) {
        return ResultObjectDictionary(CrvErrorCode::OutOfMemory, NOT_ENOUGH_MEMORY);
    } catch (std::exception const& e) {
        // Reached, for example, by the std::invalid_argument or std::out_of_range that the XML
        // reader throws for a bad entry index.
        return ResultObjectDictionary(CrvErrorCode::GeneralError, e.what());
    }
}

ResultObjectDictionary OdLibraryCore::findCompatibleObjectDictionary(std::string const& deviceName,
                                                                     std::string const& firmwareBuildId,
                                                                     std::string const& folder) {
    std::vector<std::string> fileNames;
    // Besides looking for a match, this fills fileNames for the scan below, so the order of the
    // two calls matters.
    auto loaded = findLoadedObjectDictionary(deviceName, firmwareBuildId, fileNames);
    if (!loaded.hasError()) return loaded;
    return scanDirectoryForObjectDictionary(deviceName, firmwareBuildId, folder, fileNames);
}

bool OdLibraryCore::isCompatibleObjectDictionary(ObjectDictionaryCore& dictionary, std::string const& deviceName,
                                                 std::string const& firmwareBuildId) {
    // An empty build id must be refused here, because a default value that cannot be read is
    // treated as empty text below and would otherwise count as a match.
    if (deviceName.empty() || firmwareBuildId.empty()) return false;
    auto* const entry = dictionary.findEntry(FIRMWARE_BUILD_ID_INDEX);
    if (entry == nullptr || entry->getSubEntryCount() == 0) return false;
    auto const value = entry->getSubEntry(0).getDefaultValueAsString(deviceName);
    return (value.hasError() ? std::string() : value.getResult()) == firmwareBuildId;
}

// Returns the first match in the order of loading. fileNames is an output: after a miss it holds
// the known file names of the stored dictionaries, after a match it is empty.
ResultObjectDictionary OdLibraryCore::findLoadedObjectDictionary(std::string const& deviceName,
                                                                 std::string const& firmwareBuildId,
                                                                 std::vector<std::string>& fileNames) {
    logger->trace("Searching for already loaded Object Dictionary compatible with device {} (firmware: {}).",
                  deviceName, firmwareBuildId);
    fileNames.clear();
    {
        // Held for the whole walk, so that no load can grow the list while it is iterated.
        std::lock_guard<std::mutex> lock(mutex);
        for (auto const& dictionary : dictionaries) {
            auto const fileName = dictionary->getXmlFileName();
            std::string const name = fileName.hasError() ? std::string() : fileName.getResult();
            if (isCompatibleObjectDictionary(*dictionary, deviceName, firmwareBuildId)) {
                fileNames.clear();
                logger->trace("Found loaded from the file \"{}\" Object Dictionary compatible with device {} "
                              "(firmware: {}).",
                              name, deviceName, firmwareBuildId);
                return ResultObjectDictionary(std::shared_ptr<ObjectDictionary>(dictionary));
            }
            // Dictionaries added from bytes without a name have nothing to contribute to the
            // scan's skip list.
            if (!name.empty()) fileNames.push_back(name);
        }
    }
    logger->trace("There is not loaded Object Dictionary compatible with device {} (firmware: {}).", deviceName,
                  firmwareBuildId);
    return notFound();
}

ResultObjectDictionary OdLibraryCore::scanDirectoryForObjectDictionary(std::string const& deviceName,
                                                                       std::string const& firmwareBuildId,
                                                                       std::string const& folder,
                                                                       std::vector<std::string> const& fileNames) {
    try {
        std::string const start = folder.empty() ? std::string(".") : folder;
        logger->trace("Scanning directory \"{}\" for device {} (firmware: {}) compatible Object Dictionary xml file.",
                      start, deviceName, firmwareBuildId);
        std::deque<std::string> queue{start};
        // Folders already visited, by device and inode: a link that leads back up the tree is not followed
        // a second time.
        std::set<std::pair<dev_t, ino_t>> visited;
        // Remembers that some file could not be opened. It matters only if the whole scan finds
        // nothing, where it turns "not found" into "unavailable".
        bool accessFailure = false;
        std::vector<FolderEntry> entries;
        MappedFile file(logger);

        while (!queue.empty()) {
            std::string current = std::move(queue.front());
            queue.pop_front();
            // listFolder and the path below append names directly, so "od" has to become "od/" to
            // give "od/a.xml".
            if (current.empty() || current.back() != PATH_SEPARATOR) current += PATH_SEPARATOR;
            struct stat status {};
            // The folder is recorded only if stat succeeded, since the device and inode are not
            // valid otherwise.
            if (stat(current.c_str(), &status) != 0 || !visited.emplace(status.st_dev, status.st_ino).second) continue;
            if (!listFolder(current, entries) || entries.empty()) continue;
            logger->trace("Scanning directory \"{}\".", current);

            for (auto const& entry : entries) {
                std::string path = current + entry.name;
                if (entry.isFolder) {
                    // Sub-folders wait at the end of the queue while files are tested at once, so
                    // the file "b.xml" comes before anything in a sibling folder "a".
                    queue.push_back(std::move(path));
                    continue;
                }
                // Paths are compared as text, so a file is skipped only if it was loaded under the
                // same spelling: "./a.xml" does not equal "a.xml".
                if (std::find(fileNames.begin(), fileNames.end(), path) != fileNames.end()) continue;
                int const error = file.map(path);
                if (error != 0) {
                    auto const code = OsError::castOsErrorToErrorCode(error);
                    if (code == CrvErrorCode::AccessDenied || code == CrvErrorCode::ResourceUnavailable) {
                        accessFailure = true;
                    }
                    continue;
                }
                auto loaded = loadIfCompatible(file.getView(), file.getSize(), deviceName, firmwareBuildId, path);
                // Any error moves on to the next file, whether the text test failed or the file
                // passed it and then could not be parsed.
                if (!loaded.hasError()) {
                    logger->trace("Loaded compatible with device {} (firmware: {}) Object Dictionary from the file "
                                  "\"{}\".",
                                  deviceName, firmwareBuildId, path);
                    return loaded;
                }
            }
        }

        if (accessFailure) {
            logger->trace("No xml files accessible for device {} (firmware: {}).", deviceName, firmwareBuildId);
            return ResultObjectDictionary(CrvErrorCode::ResourceUnavailable, "No accessible files found.");
        }
        logger->trace("No xml files found for device {} (firmware: {}).", deviceName, firmwareBuildId);
        return ResultObjectDictionary(CrvErrorCode::ResourceNotFound, "No files found.");
    } catch (std::bad_alloc const&) {
        return ResultObjectDictionary(CrvErrorCode::OutOfMemory, NOT_ENOUGH_MEMORY);
    } catch (std::exception const& e) {
        return ResultObjectDictionary(CrvErrorCode::GeneralError, e.what());
    }
}

ResultObjectDictionary OdLibraryCore::loadIfCompatible(uint8_t const* data, size_t length,
                                                       std::string const& deviceName,
                                                       std::string const& firmwareBuildId, std::string const& path) {
    constexpr std::string_view ROOT = "<objectDictionary";
    if (data == nullptr || length < ROOT.size()) return notFound();
    std::string_view const text(reinterpret_cast<char const*>(data), length);
    auto const root = text.find(ROOT);
    if (root == std::string_view::npos) return notFound();
    // The search for the name starts behind the root's start tag, so the root's own attributes
    // cannot match.
    auto const rootEnd = text.find('>', root + ROOT.size());
    if (rootEnd == std::string_view::npos) return notFound();

    // The test works on raw bytes: the name must stand in single quotes, and entities are not
    // decoded.
    std::string const quoted = "'" + deviceName + "'";
    // The 32 is 16 characters before the name plus 16 after it for '>' and the 15 of the end tag.
    // For the name AB and the id F1 that makes 2 + 32 + 4 = 38, the length of "<defaultValue
    // a='AB'>F1</defaultValue>".
    size_t const needed = firmwareBuildId.size() + 32 + quoted.size();
    size_t region = rootEnd + 1;
    if (length - region < needed) return notFound();
    while (true) {
        auto const position = text.find(quoted, region);
        if (position == std::string_view::npos) return notFound();
        size_t const after = length - (position + quoted.size());
        // Later occurrences would have even less text behind them, so the search can end here.
        if (after < firmwareBuildId.size() + 16) return notFound();
        if (isCandidate(text, region, position, quoted.size(), firmwareBuildId)) {
            return loadObjectDictionary(data, length, path);
        }
        // The next search starts behind this name, which also becomes the limit for isCandidate's
        // look backwards. The quotes alone make the step at least two characters, so the loop
        // ends.
        region = position + quoted.size();
        if (length - region < needed) return notFound();
    }
}

}  // namespace crv
