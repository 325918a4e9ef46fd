#pragma once

// Finds the bus plug-ins in a folder, loads them with Boost.DLL, checks them against the plug-in contract
// and answers which bus hardware they offer and which plug-in serves a bus hardware id.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/plugin_api_meta.hpp"

namespace crv {

// The three entry objects of one plug-in. Each pointer keeps the plug-in's library loaded; none deletes
// its object.
struct PluginObjects {
    std::shared_ptr<IPluginApi> api;
    std::shared_ptr<IPluginMeta> meta;
    std::shared_ptr<IPluginOd> od;
};

// Fetches and checks the exported objects of one plug-in file.
class PluginLoader {
public:
    PluginLoader(std::shared_ptr<spdlog::logger> logger, int32_t requiredHeaderVersion);

    // Fetches "pluginMeta", checks its header version, then fetches "pluginApi" and "pluginOd".
    // Throws std::invalid_argument naming the first failure.
    void loadModule(const std::filesystem::path& folder, const std::string& stem, std::shared_ptr<IPluginMeta>& meta,
                    std::shared_ptr<IPluginApi>& api, std::shared_ptr<IPluginOd>& od);

    // Loads folder/stem (with the platform's decorations) and fetches one exported object. Leaves `out`
    // unchanged and returns false on failure.
    // Fetches the optional "pluginEnd"; null when the plug-in has none.
    std::shared_ptr<IPluginEnd> loadEnd(const std::filesystem::path& folder, const std::string& stem);

    template <class T>
    bool loadClass(const std::filesystem::path& folder, const std::string& stem, std::shared_ptr<T>& out,
                   const std::string& exportedName);

private:
    std::shared_ptr<void> loadSymbol(const std::filesystem::path& folder, const std::string& stem,
                                     const std::string& exportedName);

    std::shared_ptr<spdlog::logger> logger;
    int32_t requiredHeaderVersion;
};

// One loaded (or loading) plug-in.
class PluginModule {
public:
    PluginModule(std::filesystem::path folder, std::string stem);

    bool load();
    std::string toString() const;

    std::filesystem::path folder;
    std::string stem;
    std::shared_ptr<IPluginMeta> meta;
    std::shared_ptr<IPluginApi> api;
    std::shared_ptr<IPluginOd> od;
    std::shared_ptr<IPluginEnd> end;
    bool loaded = false;
    std::shared_ptr<spdlog::logger> logger;
};

class PluginManager {
public:
    PluginManager();

    // Loads every plug-in file of the folder; returns the number of plug-ins held afterwards.
    size_t loadPlugins(const std::string& folder);
    void loadPlugin(const std::filesystem::path& file);

    // Every loaded plug-in's bus hardware ids, in plug-in order; asked afresh at every call.
    std::vector<BusHardwareId> getBusHardwareIds();
    // The first loaded plug-in that lists the id (the readable name is not compared).
    std::optional<PluginObjects> findPlugin(const BusHardwareId& busHwId);

    // Tells every loaded plug-in that has an end entry that the process is ending (IPluginEnd).
    void endOfProcess();

    // The logging fan-out to the plug-ins loaded now. The manager keeps no callback: each plug-in attaches
    // one only for its own module, and one loaded later gets the core logger's level but no callback, so a
    // callback set before the plug-ins were loaded reaches none of them.
    void setLoggingCallback(CrvLoggingCallback* callback, const LogModule& module);
    void unsetLoggingCallback();
    void setLoggingLevel(LogLevel level);

    // Whether a file name is a plug-in file: exactly "libcorvanem_<name>.so".
    static bool isPluginFileName(const std::string& fileName);

    // The stems of the loaded plug-ins, in load order.
    std::vector<std::string> loadedStems() const;

private:
    std::vector<PluginModule> snapshot() const;

    std::vector<PluginModule> modules;
    std::vector<BusHardwareId> busHardwareIds;
    std::mutex mutex;
    // Guards `modules` itself: the logging fan-out may run without the core lock.
    mutable std::mutex modulesMutex;
    std::shared_ptr<spdlog::logger> logger;
};

}  // namespace crv
