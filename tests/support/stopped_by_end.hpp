#pragma once

// Whether work was stopped by the end of the process at one of its waits: the waits for a drive to come
// back throw the end's stop (OstrelException with OperationAborted and the end's text), which the
// plug-in's boundary answers as the operation's result. Work that finishes instead, or throws anything
// else, fails the check with what it did.

#include <exception>
#include <string>

#include <gtest/gtest.h>

#include "common/exceptions.hpp"
#include "common/process_end.hpp"

namespace test_support {

template <class Work>
::testing::AssertionResult stoppedByTheEnd(Work&& work) {
    try {
        (void)work();
    } catch (crv::OstrelException const& e) {
        if (e.getErrorCode() == crv::CrvErrorCode::OperationAborted &&
            std::string(e.what()) == crv::processEnd::STOPPED_TEXT) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "threw error " << static_cast<int>(e.getErrorCode()) << ": " << e.what();
    } catch (std::exception const& e) {
        return ::testing::AssertionFailure() << "threw " << e.what();
    }
    return ::testing::AssertionFailure() << "was not stopped: it finished";
}

}  // namespace test_support
