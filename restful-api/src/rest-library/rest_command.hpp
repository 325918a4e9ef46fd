#pragma once

// One request of the drive's HTTP/1.0 interface: an object read (GET /od/IIII/SS), an object write
// (POST with the value in double quotes) or the portions of a file upload (POST /fs/<name>, at most 512
// bytes each, Base64 in the body), and the progress report of an upload.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/callbacks.hpp"
#include "common/od_index.hpp"
#include "common/result.hpp"

namespace crv {

class RESTCommand {
public:
    static constexpr size_t FILE_PORTION_SIZE = 512;
    static constexpr char INVALID_ARGUMENTS_TEXT[] = "Invalid RESTful command arguments.";

    // An object command; an empty value text counts as none (a read). The text is not copied.
    RESTCommand(OdIndex const& index, const char* value);
    // A file command: with a name that may stand in a request line and bytes, the "/fs/" path of the
    // name; otherwise a command that every request-building operation refuses. Nothing is copied.
    RESTCommand(std::string const& fileName, std::vector<uint8_t> const& data, CrvDataTransferCallback* callback);

    // The request of an object command; throws std::invalid_argument for a file command.
    std::string makeCommandText() const;
    // The request of the next file portion, advancing the offset; empty once all bytes went out. Throws
    // std::invalid_argument without file data.
    std::string makeNextFilePortionCommandText() const;
    // The whole request with the body (POST) or without (GET, body null).
    std::string composeCommandText(std::string const* body) const;
    // Throws std::invalid_argument "Invalid RESTful command arguments." when invalid is true.
    void checkCommandArguments(bool invalid) const;
    // Progress after a portion: the callback's answer to Progress with offset * 100 / size.
    ResultVoid callUploadCallback() const;

    bool hasFileData() const { return fileData != nullptr; }
    bool hasValue() const { return value != nullptr; }
    std::string const& getPath() const { return path; }

    // Whether a file name can stand in the request line as it is: not empty, printable ASCII without
    // blanks, no "?" or "#", and no ".." segment.
    static bool isValidFileName(std::string const& name);

private:
    std::string path;
    const char* value = nullptr;
    std::vector<uint8_t> const* fileData = nullptr;
    mutable size_t offset = 0;
    CrvDataTransferCallback* callback = nullptr;
};

}  // namespace crv
