#include "core/plugin_manager.hpp"

#include <regex>
#include <stdexcept>
#include <system_error>

#include <boost/dll/shared_library.hpp>
#include <spdlog/spdlog.h>

#include "common/logger.hpp"
#include "common/process_end.hpp"

namespace crv {

namespace fs = std::filesystem;

namespace {

constexpr size_t RESERVED_PLUGINS = 255;

std::shared_ptr<spdlog::logger> coreLogger() {
    return cvlog::Logger::getLogger(cvlog::CORVANE_CORE);
}

}  // namespace

// --- PluginLoader ---

PluginLoader::PluginLoader(std::shared_ptr<spdlog::logger> log, int32_t requiredVersion)
    : logger(std::move(log)), requiredHeaderVersion(requiredVersion) {}

std::shared_ptr<void> PluginLoader::loadSymbol(const fs::path& folder, const std::string& stem,
                                               const std::string& exportedName) {
    // Every fetch loads the library anew; the loader counts the loads, and the library stays mapped while
    // any pointer handed out here lives.
    auto library = std::make_shared<boost::dll::shared_library>(boost::dll::fs::path((folder / stem).string()),
                                                                boost::dll::load_mode::append_decorations);
    void* object = &library->get<char>(exportedName);
    return std::shared_ptr<void>(object, [library](void*) mutable { library.reset(); });
}

template <class T>
bool PluginLoader::loadClass(const fs::path& folder, const std::string& stem, std::shared_ptr<T>& out,
                             const std::string& exportedName) {
    logger->debug("Loading class {} of plugin {}", exportedName, stem);
    try {
        std::shared_ptr<void> object = loadSymbol(folder, stem, exportedName);
        out = std::shared_ptr<T>(object, static_cast<T*>(object.get()));
        return true;
    } catch (const std::exception& e) {
        logger->error("Error loading Plugin: {}", e.what());
        return false;
    }
}

void PluginLoader::loadModule(const fs::path& folder, const std::string& stem, std::shared_ptr<IPluginMeta>& meta,
                              std::shared_ptr<IPluginApi>& api, std::shared_ptr<IPluginOd>& od) {
    const std::string modulePath = folder.string() + "/" + stem;
    if (!loadClass(folder, stem, meta, "pluginMeta")) {
        throw std::invalid_argument("Module " + modulePath + " management could not be loaded.");
    }
    if (meta->getModuleHeaderVersion() != requiredHeaderVersion) {
        throw std::invalid_argument("Wrong module header version");
    }
    if (!loadClass(folder, stem, api, "pluginApi")) {
        throw std::invalid_argument("Module " + modulePath + " working could not be loaded.");
    }
    if (!loadClass(folder, stem, od, "pluginOd")) {
        throw std::invalid_argument("Module " + modulePath + " od could not be loaded.");
    }
}

std::shared_ptr<IPluginEnd> PluginLoader::loadEnd(const fs::path& folder, const std::string& stem) {
    try {
        boost::dll::shared_library library(boost::dll::fs::path((folder / stem).string()),
                                           boost::dll::load_mode::append_decorations);
        if (!library.has("pluginEnd")) {
            logger->debug("Plugin {} has no end entry", stem);
            return nullptr;
        }
        std::shared_ptr<void> object = loadSymbol(folder, stem, "pluginEnd");
        return std::shared_ptr<IPluginEnd>(object, static_cast<IPluginEnd*>(object.get()));
    } catch (const std::exception& e) {
        logger->error("Error loading Plugin: {}", e.what());
        return nullptr;
    }
}

// --- PluginModule ---

PluginModule::PluginModule(fs::path dir, std::string name)
    : folder(std::move(dir)), stem(std::move(name)), logger(coreLogger()) {}

bool PluginModule::load() {
    PluginLoader loader(logger, MODULE_HEADER_VERSION);
    try {
        loader.loadModule(folder, stem, meta, api, od);
        end = loader.loadEnd(folder, stem);
        loaded = true;
        return true;
    } catch (const std::exception& e) {
        logger->debug("Loading plugin failed, Path: {}, DLL: {}, Reason: {}", folder.string(), stem, e.what());
        loaded = false;
        return false;
    }
}

std::string PluginModule::toString() const {
    if (!loaded) {
        return "Plugin [not loaded]";
    }
    return "Plugin [path: " + folder.string() + ", name: " + stem + ", Version: " +
           std::to_string(meta->getMajorVersion()) + "." + std::to_string(meta->getMinorVersion()) + "." +
           std::to_string(meta->getBugfixVersion()) + ", hardware: " + meta->getBusHardware().getResult() +
           ", protocol: " + meta->getProtocol().getResult() + "]";
}

// --- PluginManager ---

PluginManager::PluginManager() : logger(coreLogger()) {}

bool PluginManager::isPluginFileName(const std::string& fileName) {
    // The whole name must match: "libcorvanem_modbus.so.bak" or "old.libcorvanem_modbus.so" is no plug-in.
    // Kept at the end of the process (common/process_end.hpp): a loading that the end's wait for the
    // accessor's lock gave up on may still read the folder while the exit destroys the core's static objects.
    static const processEnd::Kept<std::regex> pattern(R"(libcorvanem_[A-Za-z0-9_\-]+\.so)", std::regex::ECMAScript);
    return std::regex_match(fileName, *pattern);
}

size_t PluginManager::loadPlugins(const std::string& folder) {
    {
        std::lock_guard<std::mutex> guard(modulesMutex);
        if (!modules.empty()) {
            logger->error("Internal list of plugins should be empty at this point!");
            return 0;
        }
        if (modules.capacity() < RESERVED_PLUGINS) {
            modules.reserve(RESERVED_PLUGINS);
        }
    }
    std::error_code ec;
    fs::path dir(folder);
    if (folder.empty() || !fs::is_directory(dir, ec)) {
        logger->error("Given directory '{}' is not a valid path", folder);
        return 0;
    }

    std::vector<fs::path> candidates;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!isPluginFileName(it->path().filename().string())) {
            continue;
        }
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) {  // follows symbolic links
            continue;
        }
        candidates.push_back(it->path());
    }
    if (ec) {
        logger->error("Listing the directory '{}' failed: {}", folder, ec.message());
    }

    std::lock_guard<std::mutex> loading(mutex);
    for (const auto& path : candidates) {
        logger->debug("Going to load from path {}", path.string());
        loadPlugin(path);
    }
    std::lock_guard<std::mutex> guard(modulesMutex);
    return modules.size();
}

void PluginManager::loadPlugin(const fs::path& file) {
    PluginModule module(file.parent_path(), file.stem().string());
    if (!module.load()) {
        // The record goes with the loader's last handle; the library stays mapped (plug-ins link with
        // -z nodelete) and was never called, so its end need not begin.
        return;
    }
    logger->debug("loaded library successful: {}", module.toString());
    auto level = static_cast<LogLevel>(logger->level());
    logger->info("Setting default logging level \"{}\" to plugin \"{}\".", LogLevelConverter::toString(level),
                 module.stem);
    module.meta->setLoggingLevel(level);
    // The level only: a logging callback set before the plug-ins were loaded reached none of them, and a
    // plug-in loaded now starts without one.
    std::lock_guard<std::mutex> guard(modulesMutex);
    modules.push_back(std::move(module));
}

std::vector<PluginModule> PluginManager::snapshot() const {
    std::lock_guard<std::mutex> guard(modulesMutex);
    return modules;
}

std::vector<std::string> PluginManager::loadedStems() const {
    std::vector<std::string> stems;
    for (const auto& module : snapshot()) {
        stems.push_back(module.stem);
    }
    return stems;
}

std::vector<BusHardwareId> PluginManager::getBusHardwareIds() {
    busHardwareIds.clear();
    for (const auto& module : snapshot()) {
        std::shared_ptr<IPluginApi> api = module.api;
        ResultBusHwIds ids = api->getBusHardwareIds();
        if (ids.hasError()) {
            logger->error("Unable to get Bus Hardware Ids from: {}, error is {}", module.stem, ids.getError());
            continue;
        }
        for (const auto& id : ids.getResult()) {
            if (logger->should_log(spdlog::level::trace)) {
                logger->trace("Adding hardware: {}", id.toString());
            }
            busHardwareIds.push_back(id);
        }
    }
    return busHardwareIds;
}

std::optional<PluginObjects> PluginManager::findPlugin(const BusHardwareId& busHwId) {
    for (const auto& module : snapshot()) {
        std::shared_ptr<IPluginApi> api = module.api;
        ResultBusHwIds ids = api->getBusHardwareIds();
        if (ids.hasError()) {
            continue;
        }
        for (const auto& id : ids.getResult()) {
            if (id.equals(busHwId)) {
                return PluginObjects{module.api, module.meta, module.od};
            }
        }
    }
    logger->error("Plugin not found for {}", busHwId.toString());
    return std::nullopt;
}

void PluginManager::endOfProcess() {
    // A plug-in whose end has begun stays loaded for good: a thread of it that the end did not reach in
    // time may still run in its code, and what it uses is kept from then on (common/process_end.hpp), in
    // the plug-in's static storage. The plug-ins link with -z nodelete; the list also holds a pointer that
    // keeps each library mapped (a library built without it, such as a test's stand-in), and is never
    // destroyed.
    static auto* const ended = new std::vector<std::shared_ptr<IPluginEnd>>();
    static std::mutex endedLock;
    for (const auto& module : snapshot()) {
        if (module.end) {
            {
                std::lock_guard<std::mutex> guard(endedLock);
                ended->push_back(module.end);
            }
            module.end->endOfProcess();
        }
    }
}

void PluginManager::setLoggingCallback(CrvLoggingCallback* callback, const LogModule& module) {
    for (const auto& record : snapshot()) {
        std::shared_ptr<IPluginMeta> meta = record.meta;
        meta->setLoggingCallback(callback, module);
    }
}

void PluginManager::unsetLoggingCallback() {
    for (const auto& record : snapshot()) {
        std::shared_ptr<IPluginMeta> meta = record.meta;
        meta->unsetLoggingCallback();
    }
}

void PluginManager::setLoggingLevel(LogLevel level) {
    for (const auto& record : snapshot()) {
        logger->info("Setting logging level \"{}\" to plugin \"{}\".", LogLevelConverter::toString(level),
                     record.stem);
        std::shared_ptr<IPluginMeta> meta = record.meta;
        meta->setLoggingLevel(level);
    }
}

}  // namespace crv
