// Read-only memory mapping of a whole file (POSIX).
#include "core/od/mapped_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "common/os_error.hpp"

namespace crv {

namespace {

// The error number with which an empty file is refused: the Windows number for an empty medium, which the
// error conversion reports as a general error.
constexpr int EMPTY_FILE_ERROR = 4306;

}  // namespace

MappedFile::MappedFile(std::shared_ptr<spdlog::logger> logger) : logger(std::move(logger)) {}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() {
    if (view != nullptr) munmap(view, static_cast<size_t>(size));
    if (file >= 0) close(file);
    view = nullptr;
    file = -1;
    size = 0;
}

int MappedFile::map(std::string const& path) {
    release();
    if (logger) logger->trace("Trying to map the file \"{}\".", path);

    // Non-blocking, so that a pipe planted under a file name cannot stall the caller in open().
    file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file < 0) {
        int const error = OsError::getLastError();
        if (logger) logger->error("Failed to open the file \"{}\". Error: {} {}", path, error, OsError::getOsErrorText(error));
        return error;
    }

    struct stat status {};
    if (fstat(file, &status) != 0) {
        int const error = OsError::getLastError();
        if (logger) {
            logger->error("Failed to determine size of the file \"{}\". Error: {} {}", path, error,
                          OsError::getOsErrorText(error));
        }
        release();
        return error;
    }
    if (!S_ISREG(status.st_mode)) {
        int const error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        if (logger) logger->error("The file \"{}\" is not a regular file and cannot be mapped.", path);
        release();
        return error;
    }
    if (status.st_size == 0) {
        if (logger) logger->error("The file \"{}\" cannot be mapped because it is empty.", path);
        release();
        return EMPTY_FILE_ERROR;
    }

    auto const length = static_cast<uint64_t>(status.st_size);
    void* const mapped = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE, file, 0);
    if (mapped == MAP_FAILED) {
        int const error = OsError::getLastError();
        if (logger) logger->error("Failed to map the file \"{}\". Error: {} {}", path, error, OsError::getOsErrorText(error));
        release();
        return error;
    }
    view = mapped;
    size = length;
    if (logger) logger->trace("{} byte(s) from the file \"{}\" mapped at {}.", size, path, view);
    return 0;
}

}  // namespace crv
