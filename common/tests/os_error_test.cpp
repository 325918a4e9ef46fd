/*
 * Checks how system error numbers and caught exceptions are turned into CrvErrorCode values and
 * result objects. The OsError tests go from the number to its code and text, then to a result that
 * carries both along with the number. The Exceptions tests throw different types and expect the
 * same kind of result from the handler.
 */
#include "common/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "common/exceptions.hpp"

using crv::CrvErrorCode;
using crv::OsError;

// Numbers without a mapping of their own, EBUSY and EAGAIN among them, end as GeneralError. The
// sign counts: -22 is not taken for EINVAL.
TEST(OsError, ErrorNumbersMapToErrorCodes) {
    const std::pair<int, CrvErrorCode> cases[] = {
        {0, CrvErrorCode::Success},
        {EPERM, CrvErrorCode::AccessDenied},
        {ENOENT, CrvErrorCode::ResourceNotFound},
        {ENXIO, CrvErrorCode::ResourceNotFound},
        {ENOMEM, CrvErrorCode::OutOfMemory},
        {EACCES, CrvErrorCode::AccessDenied},
        {ENODEV, CrvErrorCode::ResourceNotFound},
        {EINVAL, CrvErrorCode::InvalidArguments},
        {ETXTBSY, CrvErrorCode::ResourceUnavailable},
        {ETIMEDOUT, CrvErrorCode::TimeoutError},
        {EBUSY, CrvErrorCode::GeneralError},
        {EAGAIN, CrvErrorCode::GeneralError},
        {EEXIST, CrvErrorCode::GeneralError},
        {-1, CrvErrorCode::GeneralError},
        {-22, CrvErrorCode::GeneralError},
        {100000, CrvErrorCode::GeneralError},
    };
    for (const auto& [error, code] : cases) EXPECT_EQ(OsError::castOsErrorToErrorCode(error), code) << error;
    // The numbers themselves are this system's.
    EXPECT_EQ(ETXTBSY, 26);
    // Both values are the usual Linux ones, so a platform with other numbers fails here.
    EXPECT_EQ(ETIMEDOUT, 110);
}

TEST(OsError, TextsAreTheSystemsAndNeverEmpty) {
    for (int error : {EPERM, ENOENT, ETXTBSY, ETIMEDOUT, EINVAL}) {
        EXPECT_EQ(OsError::getOsErrorText(error), std::strerror(error)) << error;
    }
    // The loop above compares with strerror and follows the locale, whereas this literal needs
    // English messages.
    EXPECT_EQ(OsError::getOsErrorText(ETXTBSY), "Text file busy");
    for (int error : {-1, 0, 4095, 100000}) EXPECT_FALSE(OsError::getOsErrorText(error).empty()) << error;
}

TEST(OsError, LastErrorIsErrno) {
    // Set directly before the read, since a library call in between could change errno.
    errno = ENODEV;
    EXPECT_EQ(OsError::getLastError(), ENODEV);
    errno = ETIMEDOUT;
    EXPECT_EQ(OsError::getLastNetworkError(), ETIMEDOUT);
}

// Zero gives a result without error and with an empty text, although getOsErrorText(0) itself is
// not empty.
TEST(OsError, ErrorNumberToResult) {
    const auto success = OsError::castOsErrorToResult(0);
    EXPECT_FALSE(success.hasError());
    EXPECT_EQ(success.getError(), "");
    EXPECT_EQ(success.getExErrorCode(), 0u);

    const struct {
        int error;
        CrvErrorCode code;
    } cases[] = {{ETXTBSY, CrvErrorCode::ResourceUnavailable}, {EACCES, CrvErrorCode::AccessDenied},
                 {EBUSY, CrvErrorCode::GeneralError}, {-5, CrvErrorCode::GeneralError}};
    for (const auto& c : cases) {
        const auto result = OsError::castOsErrorToResult(c.error);
        EXPECT_TRUE(result.hasError()) << c.error;
        EXPECT_EQ(result.getErrorCode(), c.code) << c.error;
        // The number is kept as unsigned: -5 is expected as 4294967291.
        EXPECT_EQ(result.getExErrorCode(), static_cast<uint32_t>(c.error)) << c.error;
        EXPECT_EQ(result.getError(), OsError::getOsErrorText(c.error)) << c.error;
    }
}

TEST(Exceptions, CaughtExceptionsBecomeResults) {
    const struct {
        // Wrapping each throw in a function delays it until the loop calls it inside the try
        // block.
        std::function<void()> thrower;
        CrvErrorCode code;
        // Only the OstrelException with 14 sets a nonzero extended code; the other cases expect 0.
        uint32_t exCode;
        const char* text;
    } cases[] = {
        {[] { throw crv::TimeoutException("No answer received: Timeout"); }, CrvErrorCode::TimeoutError, 0,
         "No answer received: Timeout"},
        {[] { throw crv::InvalidArgumentException("Unsupported protocol"); }, CrvErrorCode::InvalidArguments, 0,
         "Unsupported protocol"},
        {[] { throw crv::LogicException("bad state"); }, CrvErrorCode::GeneralError, 0, "bad state"},
        {[] { throw crv::ProtocolException("no handler"); }, CrvErrorCode::ProtocolError, 0, "no handler"},
        {[] { throw crv::OstrelException("not well-formed", CrvErrorCode::GeneralError, 14); },
         CrvErrorCode::GeneralError, 14, "not well-formed"},
        {[] { throw crv::OstrelException("receive thread ended", CrvErrorCode::BusUnavailable, 0); },
         CrvErrorCode::BusUnavailable, 0, "receive thread ended"},
        {[] { throw std::runtime_error("IO"); }, CrvErrorCode::GeneralError, 0, "IO"},
        {[] { throw 42; }, CrvErrorCode::GeneralError, 0, "Unknown exception"},
    };
    for (const auto& c : cases) {
        // Starts at 7, so that the 0 expected below shows the value was replaced along with the
        // error.
        crv::ResultInt result(7);
        try {
            c.thrower();
        } catch (...) {
            // It gets no argument and depends on the exception being handled, so it has to be
            // called inside the handler. This also covers the thrown int, which has no what() and
            // becomes "Unknown exception".
            result = crv::resultFromCurrentException<crv::ResultInt>();
        }
        EXPECT_EQ(result.getErrorCode(), c.code) << c.text;
        EXPECT_EQ(result.getExErrorCode(), c.exCode) << c.text;
        EXPECT_EQ(result.getError(), c.text);
        EXPECT_EQ(result.getResult(), 0) << c.text;
    }

    // Catching by the standard base shows that generic handlers get the message too.
    try {
        throw crv::InvalidArgumentException("an entry without sub-entries");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "an entry without sub-entries");
    }
    try {
        throw crv::TimeoutException("late");
    } catch (const crv::OstrelException& e) {
        // Here the exception is passed in through its base type, and the TimeoutError code has to
        // survive that.
        const auto result = crv::resultFromException(e);
        EXPECT_EQ(result.getErrorCode(), CrvErrorCode::TimeoutError);
        EXPECT_EQ(result.getError(), "late");
    }
}
