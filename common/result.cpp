/*
 * Builds the error part that the result classes share and holds the destructors they declare.
 */
#include "common/result.hpp"

namespace crv {

// The extended code stays 0 from its member initializer.
Result::Result(std::string const& text) : errorText(text), errorCode(CrvErrorCode::GeneralError) {}

Result::Result(CrvErrorCode code, uint32_t exCode, std::string const& text)
    : errorText(text), errorCode(code), exErrorCode(exCode) {}

// Pure virtual in the header, yet a body is required: every derived destructor calls it, and
// linking would fail without it.
Result::~Result() = default;

ResultVoid::~ResultVoid() = default;
ResultInt::~ResultInt() = default;
ResultString::~ResultString() = default;
ResultArrayByte::~ResultArrayByte() = default;
ResultArrayInt::~ResultArrayInt() = default;
ResultBusHwIds::~ResultBusHwIds() = default;
ResultDeviceId::~ResultDeviceId() = default;
ResultDeviceIds::~ResultDeviceIds() = default;
ResultDeviceHandle::~ResultDeviceHandle() = default;
ResultConnectionState::~ResultConnectionState() = default;
ResultSamplerState::~ResultSamplerState() = default;
ResultSampleDataArray::~ResultSampleDataArray() = default;
ResultByte::~ResultByte() = default;
ResultUInt16::~ResultUInt16() = default;

}  // namespace crv
