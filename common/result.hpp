#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/bus_hardware_id.hpp"
#include "common/connection_state.hpp"
#include "common/device_handle.hpp"
#include "common/device_id.hpp"
#include "common/error_code.hpp"
#include "common/sampler_types.hpp"

namespace crv {

// The base of every result: an error text, an error code and an extended code (an operating-system
// error number, an SDO abort value, a component status). No public operation throws; each answers a
// result, and callers read the payload only after hasError() returned false.
//
// Every result class follows one pattern, so that results convert into each other the same way and the
// Python binding sees the same constructor forms everywhere. A result class:
//   - derives publicly from Result alone and adds exactly one private payload member;
//   - declares its destructor (defined out of line, so that the class has one home for its vtable);
//   - offers getResult() const: a copy of the payload, or a constant reference for large lists;
//   - declares its constructors in this order (the "code first" group, used by nearly every class):
//
//     class ResultFoo : public Result {
//     public:
//         ResultFoo(Foo const& value) : result(value) {}                        // success
//         explicit ResultFoo(std::string const& text) : Result(text) {}          // GeneralError
//         ResultFoo(CrvErrorCode const& code, std::string const& text) : Result(code, 0, text) {}
//         ResultFoo(CrvErrorCode const& code, uint32_t const exCode, std::string const& text)
//             : Result(code, exCode, text) {}
//         explicit ResultFoo(Result const& other) : Result(other) {}            // pass a failure upward
//         ~ResultFoo() override;
//         Foo getResult() const { return result; }
//     private:
//         Foo result{};                                                          // the error payload
//     };
//
//   The "text first" group (ResultSamplerState, ResultSampleDataArray, ResultProfinetDevices) replaces
//   the three error forms by one with defaults:
//         explicit ResultFoo(std::string const& text, CrvErrorCode const code = CrvErrorCode::GeneralError,
//                            uint32_t const exCode = 0)
//             : Result(code, exCode, text) {}
//
// The (Result const&) form copies the text and both codes of any result and leaves the payload at its
// default; it does not look at the source, so convert only after hasError() returned true:
//     ResultInt value = readNumber(...);
//     if (value.hasError()) return ResultString(value);
// The error forms do not look at their arguments either: (Success, "text") reports no error.
class Result {
public:
    virtual ~Result() = 0;

    bool hasError() const { return errorCode != CrvErrorCode::Success; }
    std::string getError() const { return errorText; }
    CrvErrorCode getErrorCode() const { return errorCode; }
    uint32_t getExErrorCode() const { return exErrorCode; }

protected:
    Result() = default;
    explicit Result(std::string const& text);  // GeneralError with that text
    Result(CrvErrorCode code, uint32_t exCode, std::string const& text);
    Result(Result const& other) = default;
#if !defined(SWIG)
    Result& operator=(Result const& other) = default;
#endif

private:
    std::string errorText;
    CrvErrorCode errorCode = CrvErrorCode::Success;
    uint32_t exErrorCode = 0;
};

// The outcome of an operation without a value.
class ResultVoid : public Result {
public:
    ResultVoid() = default;
    explicit ResultVoid(std::string const& text) : Result(text) {}
    ResultVoid(CrvErrorCode const& code, std::string const& text) : Result(code, 0, text) {}
    ResultVoid(CrvErrorCode const& code, uint32_t const exCode, std::string const& text)
        : Result(code, exCode, text) {}
    explicit ResultVoid(Result const& other) : Result(other) {}
    ~ResultVoid() override;
};

// A number: numeric object reads, identity numbers.
class ResultInt : public Result {
public:
    ResultInt(int64_t value) : result(value) {}
    explicit ResultInt(std::string const& text) : Result(text) {}
    ResultInt(CrvErrorCode const& code, std::string const& text) : Result(code, 0, text) {}
    ResultInt(CrvErrorCode const& code, uint32_t const exCode, std::string const& text)
        : Result(code, exCode, text) {}
    explicit ResultInt(Result const& other) : Result(other) {}
    ~ResultInt() override;

    int64_t getResult() const { return result; }

private:
    int64_t result = 0;
};

// A text: string reads, names, file names. In place of the (text) form it takes (text, isError): true
// gives a GeneralError with that text, false a success whose payload is the text.
class ResultString : public Result {
public:
    ResultString(std::string const& text, bool isError)
        : Result(isError ? CrvErrorCode::GeneralError : CrvErrorCode::Success, 0, isError ? text : std::string()),
          result(isError ? std::string() : text) {}
    ResultString(CrvErrorCode const& code, std::string const& text) : Result(code, 0, text) {}
    ResultString(CrvErrorCode const& code, uint32_t const exCode, std::string const& text)
        : Result(code, exCode, text) {}
    explicit ResultString(Result const& other) : Result(other) {}
    ~ResultString() override;

    std::string getResult() const { return result; }

private:
    std::string result;
};

// Bytes: byte reads, UIDs, bootloader responses.
class ResultArrayByte : public Result {
public:
    ResultArrayByte(std::vector<uint8_t> const& value) : result(value) {}
    explicit ResultArrayByte(std::string const& text) : Result(text) {}
    ResultArrayByte(CrvErrorCode const& code, std::string const& text) : Result(code, 0, text) {}
    ResultArrayByte(CrvErrorCode const& code, uint32_t const exCode, std::string const& text)
        : Result(code, exCode, text) {}
    explicit ResultArrayByte(Result const& other) : Result(other) {}
    ~ResultArrayByte() override;

    std::vector<uint8_t> getResult() const { return result; }

private:
    std::vector<uint8_t> result;
};

// Numbers: the values of an array object.
class ResultArrayInt : public Result {
public:
    ResultArrayInt(std::vector<int64_t> const& value) : result(value) {}
    explicit ResultArrayInt(std::string const& text) : Result(text) {}
    ResultArrayInt(CrvErrorCode const& code, std::string const& text) : Result(code, 0, text) {}
    ResultArrayInt(CrvErrorCode const& code, uint32_t const exCode, std::string const& text)
        : Result(code, exCode, text) {}
    explicit ResultArrayInt(Result const& other) : Result(other) {}
    ~ResultArrayInt() override;

    std::vector<int64_t> getResult() const { return result; }

private:
    std::vector<int64_t> result;
};

// The bus hardware that the machine offers.
class ResultBusHwIds : public Result {
public:
    ResultBusHwIds(std::vector<BusHardwareId> const& value) : result(value) {}
    explicit ResultBusHwIds(std::string const& text) : Result(text) {}
    ResultBusHwIds(CrvErrorCode const& code, std::string const& text) : Result(code, 0, text) {}
    ResultBusHwIds(CrvErrorCode const& code, uint32_t const exCode, std::string const& text)
        : Result(code, exCode, text) {}
    explicit ResultBusHwIds(Result const& other) : Result(other) {}
    ~ResultBusHwIds() override;

    std::vector<BusHardwareId> getResult() const { return result; }

private:
    std::vector<BusHardwareId> result;
};

// One device id.
class ResultDeviceId : public Result {
public:
    ResultDeviceId(DeviceId const& value) : result(value) {}
    explicit ResultDeviceId(std::string const& text) : Result(text) {}
    ResultDeviceId(CrvErrorCode const& code, std::string const& text) : Result(code, 0, text) {}
    ResultDeviceId(CrvErrorCode const& code, uint32_t const exCode, std::string const& text)
        : Result(code, exCode, text) {}
    explicit ResultDeviceId(Result const& other) : Result(other) {}
    ~ResultDeviceId() override;

    DeviceId getResult() const { return result; }

private:
    DeviceId result;
};

// A list of devices.
class ResultDeviceIds : public Result {
public:
    ResultDeviceIds(std::vector<DeviceId> const& value) : result(value) {}
    explicit ResultDeviceIds(std::string const& text) : Result(text) {}
    ResultDeviceIds(CrvErrorCode const& code, std::string const& text) : Result(code, 0, text) {}
    ResultDeviceIds(CrvErrorCode const& code, uint32_t const exCode, std::string const& text)
        : Result(code, exCode, text) {}
    explicit ResultDeviceIds(Result const& other) : Result(other) {}
    ~ResultDeviceIds() override;

    std::vector<DeviceId> getResult() const { return result; }

private:
    std::vector<DeviceId> result;
};

// The handle of an added device; handle 0 on error.
class ResultDeviceHandle : public Result {
public:
    ResultDeviceHandle(DeviceHandle const& value) : result(value) {}
    explicit ResultDeviceHandle(std::string const& text) : Result(text) {}
    ResultDeviceHandle(CrvErrorCode const& code, std::string const& text) : Result(code, 0, text) {}
    ResultDeviceHandle(CrvErrorCode const& code, uint32_t const exCode, std::string const& text)
        : Result(code, exCode, text) {}
    explicit ResultDeviceHandle(Result const& other) : Result(other) {}
    ~ResultDeviceHandle() override;

    DeviceHandle getResult() const { return result; }

private:
    DeviceHandle result;
};

// A device's connection state; Disconnected on error.
class ResultConnectionState : public Result {
public:
    ResultConnectionState(DeviceConnectionStateInfo const& value) : result(value) {}
    explicit ResultConnectionState(std::string const& text) : Result(text) {}
    ResultConnectionState(CrvErrorCode const& code, std::string const& text) : Result(code, 0, text) {}
    ResultConnectionState(CrvErrorCode const& code, uint32_t const exCode, std::string const& text)
        : Result(code, exCode, text) {}
    explicit ResultConnectionState(Result const& other) : Result(other) {}
    ~ResultConnectionState() override;

    DeviceConnectionStateInfo getResult() const { return result; }

private:
    DeviceConnectionStateInfo result = DeviceConnectionStateInfo::Disconnected;
};

// A sampler's state; Unconfigured on error. Error forms take the text first.
class ResultSamplerState : public Result {
public:
    ResultSamplerState(SamplerState const value) : result(value) {}
    explicit ResultSamplerState(std::string const& text, CrvErrorCode const code = CrvErrorCode::GeneralError,
                                uint32_t const exCode = 0)
        : Result(code, exCode, text) {}
    ResultSamplerState(ResultSamplerState const& other) = default;
    explicit ResultSamplerState(Result const& other) : Result(other) {}
    ~ResultSamplerState() override;
#if !defined(SWIG)
    ResultSamplerState& operator=(ResultSamplerState const& other) = default;
#endif

    SamplerState getResult() const { return result; }

private:
    SamplerState result = SamplerState::Unconfigured;
};

// The sampled data of a device's sampler. getResult hands out the list held in the result, without a
// copy. Error forms take the text first.
class ResultSampleDataArray : public Result {
public:
    ResultSampleDataArray() = default;
    ResultSampleDataArray(std::vector<SampleData> const& value) : result(value) {}
    explicit ResultSampleDataArray(std::string const& text,
                                   CrvErrorCode const code = CrvErrorCode::GeneralError,
                                   uint32_t const exCode = 0)
        : Result(code, exCode, text) {}
    ResultSampleDataArray(ResultSampleDataArray const& other) = default;
    explicit ResultSampleDataArray(Result const& other) : Result(other) {}
    ~ResultSampleDataArray() override;
#if !defined(SWIG)
    ResultSampleDataArray& operator=(ResultSampleDataArray const& other) = default;
#endif

    std::vector<SampleData> const& getResult() const { return result; }

private:
    std::vector<SampleData> result;
};

// One byte and one 16-bit word: the plug-ins' response decoding.
class ResultByte : public Result {
public:
    ResultByte(uint8_t value) : result(value) {}
    explicit ResultByte(std::string const& text) : Result(text) {}
    ResultByte(CrvErrorCode const& code, std::string const& text) : Result(code, 0, text) {}
    ResultByte(CrvErrorCode const& code, uint32_t const exCode, std::string const& text)
        : Result(code, exCode, text) {}
    explicit ResultByte(Result const& other) : Result(other) {}
    ~ResultByte() override;

    uint8_t getResult() const { return result; }

private:
    uint8_t result = 0;
};

class ResultUInt16 : public Result {
public:
    ResultUInt16(uint16_t value) : result(value) {}
    explicit ResultUInt16(std::string const& text) : Result(text) {}
    ResultUInt16(CrvErrorCode const& code, std::string const& text) : Result(code, 0, text) {}
    ResultUInt16(CrvErrorCode const& code, uint32_t const exCode, std::string const& text)
        : Result(code, exCode, text) {}
    explicit ResultUInt16(Result const& other) : Result(other) {}
    ~ResultUInt16() override;

    uint16_t getResult() const { return result; }

private:
    uint16_t result = 0;
};

}  // namespace crv
