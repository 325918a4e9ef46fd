/*
 * Result types that hold a serial setting or an error. The value constructors default-construct
 * the Result base; the others fill the base and leave the setting at its initializer. getResult
 * does not look at the error state, so callers check hasError first.
 */
#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "plugin-libs/serial/serial.hpp"

namespace crv {

// A parity setting converted from an option text; none on error.
class ResultParity : public Result {
public:
    ResultParity(serial::parity_t const& value) : result(value) {}
    explicit ResultParity(std::string const& text) : Result(text) {}
    ResultParity(CrvErrorCode const& code, std::string const& text) : Result(code, 0, text) {}
    ResultParity(CrvErrorCode const& code, uint32_t const exCode, std::string const& text)
        : Result(code, exCode, text) {}
    // Passes on the outcome of another kind of result; only the base part is taken, and the parity
    // stays none.
    explicit ResultParity(Result const& other) : Result(other) {}
    ~ResultParity() override;

    serial::parity_t getResult() const { return result; }

private:
    serial::parity_t result = serial::parity_t::none;
};

// The stop bits that go with a parity; one on error.
class ResultStopBits : public Result {
public:
    // Not explicit, so a plain stop bits value converts to a result, whereas a text must be
    // wrapped by name.
    ResultStopBits(serial::stopbits_t const& value) : result(value) {}
    explicit ResultStopBits(std::string const& text) : Result(text) {}
    ResultStopBits(CrvErrorCode const& code, std::string const& text) : Result(code, 0, text) {}
    ResultStopBits(CrvErrorCode const& code, uint32_t const exCode, std::string const& text)
        : Result(code, exCode, text) {}
    explicit ResultStopBits(Result const& other) : Result(other) {}
    ~ResultStopBits() override;

    serial::stopbits_t getResult() const { return result; }

private:
    serial::stopbits_t result = serial::stopbits_t::one;
};

}  // namespace crv
