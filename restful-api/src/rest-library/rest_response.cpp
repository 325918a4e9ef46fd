/*
 * Turns the drive's HTTP answer into an error code, an extended code and one text. processResponse
 * judges the last line of the answer and hands the verdict to setup, which overwrites all three
 * fields together. The text is the value after a success and the message after a failure, so
 * getString, getByteArray and getErrorMessage look at the code first.
 */
#include "restful-api/src/rest-library/rest_response.hpp"

#include <stdexcept>
#include <utility>

#include "restful-api/src/rest-library/str_utils.hpp"

namespace crv {

namespace {

struct RefusalRow {
    const char* text;
    CrvErrorCode code;
    uint32_t abortCode;
};

// What a 400 answer names, first match deciding, with the SDO abort code of the same meaning.
constexpr RefusalRow kRefusals[] = {
    {"Read-only entry", CrvErrorCode::ODInvalidAccess, 0x06010002},
    {"Write-only entry", CrvErrorCode::ODInvalidAccess, 0x06010001},
    {"No data available", CrvErrorCode::GeneralError, 0x08000024},
    {"Too less data", CrvErrorCode::ODTypeMismatch, 0x06070013},
    {"Too much data", CrvErrorCode::ODTypeMismatch, 0x06070012},
    {"Invalid index", CrvErrorCode::ODDoesNotExist, 0x06020000},
    {"Invalid subindex", CrvErrorCode::ODDoesNotExist, 0x06090011},
    {"Error writing entry", CrvErrorCode::InvalidArguments, 0x06040043},
    {"Error reading entry", CrvErrorCode::InvalidArguments, 0x06040043},
};

}  // namespace

RESTResponse::RESTResponse(CrvErrorCode code, std::string const& text) { setup(code, 0, text); }

void RESTResponse::reset() {
    errorCode = CrvErrorCode::CommunicationError;
    text.clear();
}

bool RESTResponse::setup(CrvErrorCode code, uint32_t exCode, std::string const& newText) {
    errorCode = code;
    exErrorCode = exCode;
    text = newText;
    return errorCode == CrvErrorCode::Success;
}

bool RESTResponse::processResponse(bool requestHasBody, unsigned status, std::istream& answer) {
    reset();
    std::string kept;
    // Leaves in kept what follows the last line feed, which drops the header; an answer that ends
    // with a line feed leaves it empty.
    while (std::getline(answer, kept)) {
    }
    if (requestHasBody) StrUtils::trimRight(kept);

    if (status == 200) {
        if (requestHasBody) {
            if (kept.empty()) return setup(CrvErrorCode::Success, 0, std::string());
            return setup(CrvErrorCode::ProtocolError, 0, kept);
        }
        if (kept.empty()) return setup(CrvErrorCode::ProtocolError, 0, "Unexpected response.");
        // Has to come before the quote tests: a lone quote would pass both of them, and size() - 2
        // would wrap around.
        if (kept.size() == 1) return setup(CrvErrorCode::TimeoutError, 0, TIMEOUT_TEXT);
        if (kept.front() != '"') return setup(CrvErrorCode::GeneralError, 0, kept);
        // An opening quote without its closing one counts as an answer cut short. With both,
        // "1A2B" gives 1A2B and "" gives an empty value.
        if (kept.back() != '"') return setup(CrvErrorCode::TimeoutError, 0, TIMEOUT_TEXT);
        return setup(CrvErrorCode::Success, 0, kept.substr(1, kept.size() - 2));
    }
    if (status == 400 && !kept.empty()) {
        // The search is case-sensitive and may hit anywhere in the line: "Invalid subindex" gives
        // ODDoesNotExist with 0x06090011. Without a hit the 400 ends as ProtocolError below.
        for (RefusalRow const& row : kRefusals) {
            if (kept.find(row.text) != std::string::npos) return setup(row.code, row.abortCode, kept);
        }
    }
    return setup(CrvErrorCode::ProtocolError, 0, kept);
}

void RESTResponse::throwInvalidFunction() { throw std::logic_error("Incorrect function."); }

void RESTResponse::checkValue() const {
    if (errorCode != CrvErrorCode::Success) throwInvalidFunction();
}

std::string RESTResponse::getString() const {
    checkValue();
    return text;
}

std::vector<uint8_t> RESTResponse::getByteArray() const {
    checkValue();
    if (text.empty() || text.size() % 2 != 0) StrUtils::throwConvertError();
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    // The even length checked above keeps each pair inside the text: "1A2B" gives 0x1A, 0x2B.
    for (size_t i = 0; i < text.size(); i += 2) bytes.push_back(StrUtils::castHexPairToByte(text.data() + i));
    return bytes;
}

std::string RESTResponse::getErrorMessage() const {
    return errorCode != CrvErrorCode::Success ? text : std::string();
}

}  // namespace crv
