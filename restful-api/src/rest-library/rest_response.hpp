#pragma once

// The outcome of one exchange with the drive's HTTP interface: an error code, an extended code (the SDO
// abort code of a refused object access) and a text (the value text of a read, or the message).

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "common/error_code.hpp"

namespace crv {

class RESTResponse {
public:
    static constexpr char TIMEOUT_TEXT[] = "This operation returned because the timeout period expired.";

    RESTResponse(CrvErrorCode code, std::string const& text);

    // CommunicationError with an empty text; the extended code stays.
    void reset();
    // Stores all three; answers whether the code is Success.
    bool setup(CrvErrorCode code, uint32_t exCode, std::string const& text);
    // Interprets the drive's answer: the HTTP status and the rest of the answer after the status code.
    bool processResponse(bool requestHasBody, unsigned status, std::istream& answer);

    // The value text; throws std::logic_error "Incorrect function." unless the code is Success.
    std::string getString() const;
    // The value text as pairs of hexadecimal digits; throws the conversion error for an empty text, one
    // of odd length or a non-digit.
    std::vector<uint8_t> getByteArray() const;
    // The text of a failure, else empty.
    std::string getErrorMessage() const;
    void checkValue() const;
    [[noreturn]] static void throwInvalidFunction();

    CrvErrorCode getErrorCode() const { return errorCode; }
    uint32_t getExErrorCode() const { return exErrorCode; }
    std::string const& getText() const { return text; }
    bool isSuccess() const { return errorCode == CrvErrorCode::Success; }

private:
    CrvErrorCode errorCode = CrvErrorCode::CommunicationError;
    uint32_t exErrorCode = 0;
    std::string text;
};

}  // namespace crv
