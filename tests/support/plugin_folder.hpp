#pragma once

// A folder of this process that holds a copy of one plug-in only, so that a core started on it loads
// nothing else; removed with the object.

#include <unistd.h>

#include <filesystem>
#include <string>

namespace crv::test {

class PluginFolder {
public:
    // name: the folder's name (the process id is added); plugin: the plug-in's bus name, as in
    // libcorvanem_<plugin>.so in pluginDir.
    PluginFolder(const std::string& name, const std::filesystem::path& pluginDir, const std::string& plugin = "modbus")
        : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        const std::string library = "libcorvanem_" + plugin + ".so";
        std::filesystem::create_directories(path);
        std::filesystem::copy_file(pluginDir / library, path / library, std::filesystem::copy_options::overwrite_existing);
    }
    ~PluginFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    PluginFolder(const PluginFolder&) = delete;
    PluginFolder& operator=(const PluginFolder&) = delete;

    const std::filesystem::path path;
};

}  // namespace crv::test
