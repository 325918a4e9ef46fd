// The plug-in's socket client and the timer initialisation, without a host: how failed statuses become
// results. (With a host: core/platform/tests/socket_object_test.cpp.)

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "common/socket_object.hpp"
#include "common/usec_timers.hpp"

namespace {

TEST(SocketObject, FailedStatusesBecomeResults) {
    struct Case {
        int32_t status;
        crv::CrvErrorCode code;
    };
    // Both errno-based and direct statuses are covered: the three permission failures share
    // AccessDenied, and the last two rows expect CommunicationError.
    const Case cases[] = {
        {cvStatusFromErrno(EACCES), crv::CrvErrorCode::AccessDenied},
        {cvStatusFromErrno(EPERM), crv::CrvErrorCode::AccessDenied},
        {E_ACCESSDENIED, crv::CrvErrorCode::AccessDenied},
        {cvStatusFromErrno(98), crv::CrvErrorCode::CommunicationError},
        {E_HANDLE, crv::CrvErrorCode::CommunicationError},
    };
    crv::SocketObject object(nullptr);  // no logger: nothing is logged
    for (const auto& c : cases) {
        const auto result = object.handleError("Failed to bind the socket.", c.status);
        // The status is printed on failure because the rows share this line.
        EXPECT_EQ(result.getErrorCode(), c.code) << c.status;
        // The original status survives as the extended code, so EACCES and EPERM stay
        // distinguishable although they share one error code. The cast keeps the bits: -1 would
        // become 4294967295.
        EXPECT_EQ(result.getExErrorCode(), static_cast<uint32_t>(c.status));
        EXPECT_EQ(result.getError(), "Failed to bind the socket.");
    }
}

// The variable is cleared first so that a value inherited from the environment cannot lead to a
// host.
TEST(SocketObject, WithoutAHostNothingIsCreatedAndTheFailureIsLogged) {
    ::unsetenv("CvGetClassObject");
    // The sink keeps a reference to this stream, so the stream is declared before the logger and
    // outlives it.
    std::ostringstream log;
    auto logger = std::make_shared<spdlog::logger>("socket_object_test",
                                                   std::make_shared<spdlog::sinks::ostream_sink_st>(log));
    logger->set_pattern("%v");
    crv::SocketObject object(logger);
    const auto result = object.createObject();
    EXPECT_EQ(result.getErrorCode(), crv::CrvErrorCode::ResourceUnavailable);  // not 200
    EXPECT_EQ(result.getExErrorCode(), static_cast<uint32_t>(CV_E_NOT_DEFINED));
    EXPECT_EQ(result.getError(), "Failed to create socket object.");
    EXPECT_NE(log.str().find("Failed to create socket object."), std::string::npos);
    // strerrordesc_np gives the untranslated description, so the comparison does not depend on the
    // locale.
    EXPECT_NE(log.str().find(strerrordesc_np(EBADFD)), std::string::npos);  // the status text first

    // Every operation of an object without a component fails cleanly.
    EXPECT_EQ(object.getHandle(), UINT64_MAX);
    EXPECT_TRUE(object.create(2, 2, 0).hasError());
    int value = 0;
    uint32_t length = sizeof value;
    // The first two arguments must reappear in the text as 1::4.
    EXPECT_EQ(object.getOption(1, 4, &value, &length).getError(), "Failed to get option 1::4 on the socket.");
    EXPECT_EQ(object.control(35157, nullptr).getError(), "Failed to control (35157) the socket.");
    // Starts as true so that the last check proves checkStatus writes false even when it fails.
    bool readable = true;
    EXPECT_EQ(object.checkStatus(&readable, nullptr, nullptr, 10).getError(), "Failed to check status of the socket.");
    EXPECT_FALSE(readable);
}

TEST(UsecTimersClient, WithoutAHostInitialisationFailsWithTheStatusText) {
    ::unsetenv("CvGetClassObject");
    const auto result = crv::initializeUsecTimers();
    EXPECT_EQ(result.getErrorCode(), crv::CrvErrorCode::ResourceUnavailable);
    EXPECT_EQ(result.getExErrorCode(), static_cast<uint32_t>(CV_E_NOT_DEFINED));
    // Exact equality also pins the single space between the sentence and the status text.
    EXPECT_EQ(result.getError(), std::string("Failed to initialize microsecond timers. ") + strerrordesc_np(EBADFD));
    // No reference was taken, so finalising fails too. dereferenceUsecTimers reports E_INVALIDARG
    // as CV_E_NOT_DEFINED, which lets both calls end in the same status text.
    const auto finalized = crv::finalizeUsecTimers();
    EXPECT_EQ(finalized.getError(), std::string("Failed to finalize microsecond timers. ") + strerrordesc_np(EBADFD));
}

}  // namespace
