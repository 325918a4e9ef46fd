/*
 * Builds the request texts that RESTService::Transact sends and holds the upload position between
 * them. An object command gives one GET or POST through makeCommandText; a file command gives one
 * POST per call of makeNextFilePortionCommandText until that answers empty. Value, file data and
 * callback are kept as bare pointers, so they must outlive the command.
 */
#include "restful-api/src/rest-library/rest_command.hpp"

#include <algorithm>
#include <stdexcept>

#include "restful-api/src/rest-library/str_utils.hpp"

namespace crv {

RESTCommand::RESTCommand(OdIndex const& index, const char* value)
    : path("/od/" + StrUtils::castIntToHex<uint16_t>(index.getIndex()) + "/" +
           StrUtils::castIntToHex<uint8_t>(index.getSubIndex())),
      value(value != nullptr && *value != '\0' ? value : nullptr) {}

RESTCommand::RESTCommand(std::string const& fileName, std::vector<uint8_t> const& data,
                         CrvDataTransferCallback* callback) {
    // On refusal path and fileData stay unset, so makeCommandText passes its own check and the
    // empty path makes composeCommandText throw.
    if (!data.empty() && isValidFileName(fileName)) {
        path = "/fs/" + fileName;
        fileData = &data;
        this->callback = callback;
    }
}

bool RESTCommand::isValidFileName(std::string const& name) {
    if (name.empty()) return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '?' || c == '#' || c == '%' || c == '\\') return false;
    }
    // No segment may climb out of the drive's file area.
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        // Refuses a segment that is exactly "..": "a/../b" fails, while "a/..b" passes.
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

void RESTCommand::checkCommandArguments(bool invalid) const {
    if (invalid) throw std::invalid_argument(INVALID_ARGUMENTS_TEXT);
}

std::string RESTCommand::makeCommandText() const {
    checkCommandArguments(fileData != nullptr);
    if (value != nullptr) {
        const std::string body = std::string("\"") + value + "\"";
        return composeCommandText(&body);
    }
    return composeCommandText(nullptr);
}

std::string RESTCommand::makeNextFilePortionCommandText() const {
    checkCommandArguments(fileData == nullptr);
    const size_t size = fileData->size();
    // 1200 bytes go out as 512, 512 and 176 at offsets 0, 512 and 1024; the fourth call answers
    // empty, which ends the loop in Transact.
    if (offset >= size) return std::string();
    const size_t length = std::min(FILE_PORTION_SIZE, size - offset);
    std::string body = "offset:" + StrUtils::castIntToHex<uint32_t>(static_cast<uint32_t>(offset)) +
                       ",length:" + StrUtils::castIntToHex<uint16_t>(static_cast<uint16_t>(length)) +
                       ",data:;base64," + StrUtils::encodeBase64(fileData->data() + offset, length);
    // The offset moves on when the text is built, not when the drive accepts it, so
    // callUploadCallback already counts this portion.
    offset += length;
    return composeCommandText(&body);
}

std::string RESTCommand::composeCommandText(std::string const* body) const {
    checkCommandArguments(path.empty());
    std::string text;
    if (body != nullptr) {
        text = "POST " + path + " HTTP/1.0\r\n";
        text += "Content-Type: application/x-www-form-urlencoded\r\n";
        text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
        text += "\r\n";
        text += *body;
    } else {
        text = "GET " + path + " HTTP/1.0\r\n\r\n";
    }
    return text;
}

ResultVoid RESTCommand::callUploadCallback() const {
    if (fileData == nullptr) return ResultVoid(CrvErrorCode::InvalidOperation, "Invalid function.");
    if (callback == nullptr) return ResultVoid();
    // The constructor keeps only non-empty data, so the divisor is not zero while the caller
    // leaves the vector alone. With 1200 bytes the reports are 42, 85 and 100.
    const auto percent = static_cast<int32_t>(offset * 100 / fileData->size());
    return callback->callback(DataTransferInfo::Progress, percent);
}

}  // namespace crv
