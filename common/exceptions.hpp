#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "common/error_code.hpp"
#include "common/result.hpp"

namespace crv {

// A failure inside a plug-in or the object-dictionary library. It travels upward until the layer that
// answers the operation turns it into a result (resultFromException); it never crosses the public
// interface.
class OstrelException : public std::exception {
public:
    OstrelException(const std::string& message, CrvErrorCode errorCode, uint32_t exErrorCode)
        : message(message), errorCode(errorCode), exErrorCode(exErrorCode) {}
    ~OstrelException() override = default;

    const char* what() const noexcept override { return message.c_str(); }
    CrvErrorCode getErrorCode() const { return errorCode; }
    uint32_t getExErrorCode() const { return exErrorCode; }

private:
    std::string message;
    CrvErrorCode errorCode;
    uint32_t exErrorCode;
};

class InvalidArgumentException : public OstrelException {
public:
    explicit InvalidArgumentException(const std::string& message)
        : OstrelException(message, CrvErrorCode::InvalidArguments, 0) {}
};

class LogicException : public OstrelException {
public:
    explicit LogicException(const std::string& message) : OstrelException(message, CrvErrorCode::GeneralError, 0) {}
};

class ProtocolException : public OstrelException {
public:
    explicit ProtocolException(const std::string& message) : OstrelException(message, CrvErrorCode::ProtocolError, 0) {}
};

class TimeoutException : public OstrelException {
public:
    explicit TimeoutException(const std::string& message) : OstrelException(message, CrvErrorCode::TimeoutError, 0) {}
};

// The failed result of class R that a caught exception stands for: its text, error code and extended
// code.
template <class R = ResultVoid>
R resultFromException(const OstrelException& e) {
    return R(ResultVoid(e.getErrorCode(), e.getExErrorCode(), e.what()));
}

// The same for the exception being handled, to be called inside a catch block: an OstrelException as
// above; any other std::exception with its text and otherCode; anything else with otherCode and
// "Unknown exception".
template <class R = ResultVoid>
R resultFromCurrentException(CrvErrorCode otherCode = CrvErrorCode::GeneralError) {
    try {
        throw;
    } catch (const OstrelException& e) {
        return resultFromException<R>(e);
    } catch (const std::exception& e) {
        return R(ResultVoid(otherCode, 0, e.what()));
    } catch (...) {
        return R(ResultVoid(otherCode, 0, "Unknown exception"));
    }
}

}  // namespace crv
