#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace crv {

// A whole file mapped read-only into memory, so that the XML reader parses it without reading it into a
// buffer first. Maps at most one file at a time; mapping again or destroying releases the previous one.
class MappedFile {
public:
    // logger may be empty: then nothing is logged.
    explicit MappedFile(std::shared_ptr<spdlog::logger> logger);
    ~MappedFile();
    MappedFile(MappedFile const&) = delete;
    MappedFile& operator=(MappedFile const&) = delete;

    // 0, or the operating system's error number. An empty file gives 4306 (an empty medium); a file that
    // is no regular file (a folder, a device, a pipe) is refused with EISDIR or EINVAL before it is read.
    int map(std::string const& path);

    uint64_t getSize() const { return size; }
    uint8_t const* getView() const { return static_cast<uint8_t const*>(view); }

private:
    void release();

    uint64_t size = 0;
    void* view = nullptr;
    int file = -1;
    std::shared_ptr<spdlog::logger> logger;
};

}  // namespace crv
