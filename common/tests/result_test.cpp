/*
 * Pins down how the result classes behave: the numbers behind the error codes, how each
 * constructor form fills the code, the extended code, the text and the payload, and what survives
 * conversion, copying and assignment. The tests build small results in place and pass them to
 * expectFields, which compares the error side in one go, while payloads are compared separately
 * through getResult. They share no state, so they can run in any order.
 */
#include "common/result.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace crv {
namespace {

// Takes the abstract base by const reference, so one helper serves the different result classes,
// temporaries included. The expected hasError follows from the code alone: a text or an extended
// code next to Success must not count as an error.
void expectFields(const Result& result, CrvErrorCode code, uint32_t exCode, const std::string& text) {
    EXPECT_EQ(result.getErrorCode(), code);
    EXPECT_EQ(result.getExErrorCode(), exCode);
    EXPECT_EQ(result.getError(), text);
    EXPECT_EQ(result.hasError(), code != CrvErrorCode::Success);
}

TEST(CrvErrorCode, ValuesAreTheFixedNumbers) {
    // The numbers are written out rather than taken from the enum, so inserting or reordering
    // enumerators fails here. A new code is covered only once it has a row.
    const std::pair<CrvErrorCode, int> table[] = {
        {CrvErrorCode::Success, 0},
        {CrvErrorCode::GeneralError, 1},
        {CrvErrorCode::BusUnavailable, 100},
        {CrvErrorCode::CommunicationError, 200},
        {CrvErrorCode::ProtocolError, 300},
        {CrvErrorCode::ODDoesNotExist, 400},
        {CrvErrorCode::ODInvalidAccess, 401},
        {CrvErrorCode::ODTypeMismatch, 402},
        {CrvErrorCode::OperationAborted, 500},
        {CrvErrorCode::OperationNotSupported, 600},
        {CrvErrorCode::InvalidOperation, 601},
        {CrvErrorCode::InvalidArguments, 602},
        {CrvErrorCode::AccessDenied, 603},
        {CrvErrorCode::ResourceNotFound, 604},
        {CrvErrorCode::ResourceUnavailable, 605},
        {CrvErrorCode::OutOfMemory, 606},
        {CrvErrorCode::TimeoutError, 607},
    };
    for (const auto& [code, value] : table) EXPECT_EQ(static_cast<int>(code), value);
    // The casts to int above would hide a change of the underlying type, so its width and sign are
    // checked on the type itself, at compile time.
    static_assert(sizeof(CrvErrorCode) == 4 && std::is_signed_v<std::underlying_type_t<CrvErrorCode>>);
    EXPECT_EQ(static_cast<int>(DeviceConnectionStateInfo::Disconnected), 0);
    EXPECT_EQ(static_cast<int>(DeviceConnectionStateInfo::Connected), 1);
    EXPECT_EQ(static_cast<int>(DeviceConnectionStateInfo::ConnectedBootloader), 2);
    static_assert(sizeof(DeviceConnectionStateInfo) == 4);
}

TEST(Result, IsAbstractAndEveryClassDerivesFromItAlone) {
    static_assert(std::is_abstract_v<Result>);
    static_assert(std::has_virtual_destructor_v<Result>);
    static_assert(std::is_base_of_v<Result, ResultVoid> && std::is_base_of_v<Result, ResultSampleDataArray>);
    // Conversions between classes are explicit, so that a payload is never dropped unnoticed.
    static_assert(!std::is_convertible_v<ResultInt, ResultString>);
    // is_convertible sees only implicit conversions. The explicit form exists and is used below,
    // as in ResultVoid(failure).
    static_assert(!std::is_convertible_v<ResultInt, ResultVoid>);
    // A lone text builds a GeneralError, so an implicit conversion would let a plain string
    // silently become a failure.
    static_assert(!std::is_convertible_v<std::string, ResultVoid>);
}

TEST(Result, DefaultVoidIsASuccessWithoutText) {
    expectFields(ResultVoid(), CrvErrorCode::Success, 0, "");
    expectFields(ResultSampleDataArray(), CrvErrorCode::Success, 0, "");
    EXPECT_TRUE(ResultSampleDataArray().getResult().empty());
}

TEST(Result, PayloadFormsAreSuccesses) {
    ResultInt number(-42);
    expectFields(number, CrvErrorCode::Success, 0, "");
    EXPECT_EQ(number.getResult(), -42);
    // 255 and INT64_MIN sit at the ends of their element types, so narrowing or a change of sign
    // on the way through would show.
    EXPECT_EQ(ResultArrayByte(std::vector<uint8_t>{1, 2, 255}).getResult(), (std::vector<uint8_t>{1, 2, 255}));
    EXPECT_EQ(ResultArrayInt(std::vector<int64_t>{INT64_MIN, 7}).getResult(), (std::vector<int64_t>{INT64_MIN, 7}));
    EXPECT_EQ(ResultConnectionState(DeviceConnectionStateInfo::ConnectedBootloader).getResult(),
              DeviceConnectionStateInfo::ConnectedBootloader);
    EXPECT_EQ(ResultSamplerState(SamplerState::Running).getResult(), SamplerState::Running);
    EXPECT_EQ(ResultByte(uint8_t{0xAB}).getResult(), 0xAB);
    EXPECT_EQ(ResultUInt16(uint16_t{0xBEEF}).getResult(), 0xBEEF);
    DeviceHandle handle;
    handle.value = 0x10003;
    EXPECT_TRUE(ResultDeviceHandle(handle).getResult().equals(handle));
    BusHardwareId bus("Serial Port", "MODBUS RTU", "/dev/ttyUSB0", "ttyUSB0");
    ResultBusHwIds ids(std::vector<BusHardwareId>{bus});
    ASSERT_EQ(ids.getResult().size(), 1u);
    EXPECT_TRUE(ids.getResult()[0].equals(bus));
    DeviceId device(bus, 5, "drive");
    EXPECT_TRUE(ResultDeviceId(device).getResult().equals(device));
    EXPECT_EQ(ResultDeviceIds(std::vector<DeviceId>{device, device}).getResult().size(), 2u);
}

// The three error forms of the code-first classes, checked on every one of them.
template <typename R>
void checkCodeFirstErrorForms() {
    // Names the instantiation in a failure message; the lines reported are otherwise the same for
    // every R.
    SCOPED_TRACE(typeid(R).name());
    expectFields(R(std::string("broken")), CrvErrorCode::GeneralError, 0, "broken");
    expectFields(R(CrvErrorCode::TimeoutError, "late"), CrvErrorCode::TimeoutError, 0, "late");
    // The extended code stands between code and text here, whereas the sampler results take it
    // last, after text and code.
    expectFields(R(CrvErrorCode::CommunicationError, 0x08000020u, "abort"), CrvErrorCode::CommunicationError,
                 0x08000020u, "abort");
    // The error forms do not look at their arguments.
    expectFields(R(CrvErrorCode::Success, "only a note"), CrvErrorCode::Success, 0, "only a note");
}

// The list is kept by hand: a new class with these forms is checked only after it is added. The
// two sampler results are absent because their forms put the text first, and have a test of their
// own.
TEST(Result, CodeFirstErrorForms) {
    checkCodeFirstErrorForms<ResultVoid>();
    checkCodeFirstErrorForms<ResultInt>();
    checkCodeFirstErrorForms<ResultArrayByte>();
    checkCodeFirstErrorForms<ResultArrayInt>();
    checkCodeFirstErrorForms<ResultBusHwIds>();
    checkCodeFirstErrorForms<ResultDeviceId>();
    checkCodeFirstErrorForms<ResultDeviceIds>();
    checkCodeFirstErrorForms<ResultDeviceHandle>();
    checkCodeFirstErrorForms<ResultConnectionState>();
    checkCodeFirstErrorForms<ResultByte>();
    checkCodeFirstErrorForms<ResultUInt16>();
    // ResultString has no (text) form; its code forms behave alike.
    expectFields(ResultString(CrvErrorCode::ResourceNotFound, "gone"), CrvErrorCode::ResourceNotFound, 0, "gone");
    expectFields(ResultString(CrvErrorCode::AccessDenied, 13u, "no"), CrvErrorCode::AccessDenied, 13, "no");
}

// getResult stays callable on a failure and answers an ordinary value, so a caller must look at
// hasError first: the 0 of a failed ResultInt looks just like a real 0.
TEST(Result, ErrorFormsCarryTheDefaultPayload) {
    EXPECT_EQ(ResultInt(CrvErrorCode::GeneralError, "x").getResult(), 0);
    EXPECT_TRUE(ResultArrayByte(std::string("x")).getResult().empty());
    EXPECT_EQ(ResultDeviceHandle(std::string("x")).getResult().value, 0u);
    EXPECT_EQ(ResultConnectionState(std::string("x")).getResult(), DeviceConnectionStateInfo::Disconnected);
    EXPECT_EQ(ResultDeviceId(std::string("x")).getResult().getDeviceId(), 0u);
    EXPECT_EQ(ResultSamplerState(std::string("x")).getResult(), SamplerState::Unconfigured);
    EXPECT_TRUE(ResultSampleDataArray(std::string("x")).getResult().empty());
}

TEST(Result, TextFirstErrorFormsOfTheSamplerResults) {
    expectFields(ResultSamplerState("failed"), CrvErrorCode::GeneralError, 0, "failed");
    // Arguments left out fall back to GeneralError and to the extended code 0.
    expectFields(ResultSamplerState("busy", CrvErrorCode::InvalidOperation), CrvErrorCode::InvalidOperation, 0, "busy");
    expectFields(ResultSamplerState("late", CrvErrorCode::TimeoutError, 9), CrvErrorCode::TimeoutError, 9, "late");
    expectFields(ResultSampleDataArray("failed"), CrvErrorCode::GeneralError, 0, "failed");
    expectFields(ResultSampleDataArray("bad", CrvErrorCode::InvalidArguments, 3), CrvErrorCode::InvalidArguments, 3,
                 "bad");
}

// Payload and error text are both strings here, so the flag decides which of the two the first
// argument becomes; the other stays empty.
TEST(Result, StringTakesAnErrorFlagInPlaceOfTheTextForm) {
    ResultString success("payload", false);
    expectFields(success, CrvErrorCode::Success, 0, "");
    EXPECT_EQ(success.getResult(), "payload");
    ResultString failure("what went wrong", true);
    expectFields(failure, CrvErrorCode::GeneralError, 0, "what went wrong");
    EXPECT_EQ(failure.getResult(), "");
}

// Code, extended code and text all cross over to the target class, so a caller can hand on a
// failure from a lower call whatever payload type it returns itself.
TEST(Result, ConversionPassesAFailureUpwardUnchanged) {
    ResultInt failure(CrvErrorCode::TimeoutError, 5, "no answer");
    expectFields(ResultVoid(failure), CrvErrorCode::TimeoutError, 5, "no answer");
    ResultString asText(failure);
    expectFields(asText, CrvErrorCode::TimeoutError, 5, "no answer");
    EXPECT_EQ(asText.getResult(), "");
    expectFields(ResultSamplerState(failure), CrvErrorCode::TimeoutError, 5, "no answer");
    expectFields(ResultSampleDataArray(failure), CrvErrorCode::TimeoutError, 5, "no answer");
    // Two steps: the text makes a ResultVoid with GeneralError, then the conversion carries that
    // over.
    expectFields(ResultDeviceIds(ResultVoid("x")), CrvErrorCode::GeneralError, 0, "x");
}

TEST(Result, ConvertingASuccessGivesASuccessWithTheDefaultPayload) {
    // The 42 is dropped, not turned into the text "42": a conversion never carries a payload
    // between different classes.
    ResultString converted{ResultInt(42)};
    expectFields(converted, CrvErrorCode::Success, 0, "");
    EXPECT_EQ(converted.getResult(), "");
    EXPECT_EQ(ResultInt{ResultInt(42)}.getResult(), 42);  // the copy, not the conversion
    expectFields(ResultVoid(ResultInt(42)), CrvErrorCode::Success, 0, "");
}

TEST(Result, CopiesAreDeepAndAssignmentReplacesEverything) {
    SampleData sample;
    sample.iterationNumber = 3;
    sample.sampledValues.push_back({-7, 1000});
    ResultSampleDataArray original(std::vector<SampleData>{sample});
    ResultSampleDataArray copy(original);
    ASSERT_EQ(copy.getResult().size(), 1u);
    // Different addresses show that the copy has a payload of its own; the nested -7 below shows
    // that the inner samples came along.
    EXPECT_NE(&copy.getResult(), &original.getResult());
    EXPECT_EQ(copy.getResult()[0].sampledValues[0].value, -7);

    // The target goes from payload 1 to a failure and on to payload 9. The failure must not keep
    // the old 1, and the last success must not keep the extended code 2 or the text "bad reply".
    ResultInt target(1);
    target = ResultInt(CrvErrorCode::ProtocolError, 2, "bad reply");
    expectFields(target, CrvErrorCode::ProtocolError, 2, "bad reply");
    EXPECT_EQ(target.getResult(), 0);
    target = ResultInt(9);
    expectFields(target, CrvErrorCode::Success, 0, "");
    EXPECT_EQ(target.getResult(), 9);
}

}  // namespace
}  // namespace crv
