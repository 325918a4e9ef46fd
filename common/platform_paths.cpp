#include "common/platform_paths.hpp"

#include <array>
#include <cstdlib>
#include <mutex>

#include "common/process_end.hpp"

namespace crv::paths {
namespace {

constexpr std::array<const char*, 5> kDefaults = {"/var/tmp/Ostrel/", "/tmp/", "/sys/", "/proc/", "/dev/"};

#if defined(CORVANE_TEST_HOOKS)
// Test builds also read a redirection from the environment, so that a test can point every deliverable
// of one process (each holds its own copy of this table) at the same fixture tree.
constexpr std::array<const char*, 5> kEnvironment = {
    "CORVANE_TEST_LOG_FOLDER", "CORVANE_TEST_LOCK_FOLDER", "CORVANE_TEST_SYS", "CORVANE_TEST_PROC", "CORVANE_TEST_DEV"};
#endif

std::string withSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/') folder.push_back('/');
    return folder;
}

struct Table {
    std::mutex mutex;
    std::array<std::string, 5> folders;
    Table() {
        for (size_t i = 0; i < folders.size(); ++i) {
            folders[i] = kDefaults[i];
#if defined(CORVANE_TEST_HOOKS)
            if (const char* value = std::getenv(kEnvironment[i]); value != nullptr && *value != '\0') {
                folders[i] = withSlash(value);
            }
#endif
        }
    }
};

// Kept at the end of the process (common/process_end.hpp): a plug-in's thread may still ask for a folder.
Table& table() {
    static processEnd::Kept<Table> instance;
    return *instance;
}

}  // namespace

std::string folder(Location location) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    return t.folders[static_cast<size_t>(location)];
}

std::string path(Location location, const std::string& relative) { return folder(location) + relative; }

void redirect(Location location, const std::string& folder) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    const auto i = static_cast<size_t>(location);
    t.folders[i] = folder.empty() ? std::string(kDefaults[i]) : withSlash(folder);
}

}  // namespace crv::paths
