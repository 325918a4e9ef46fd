#pragma once

// An upload's callback that throws in one report does what a refusal of that report does, then the exception
// reaches the caller: a test runs the upload once per report of a whole run, refused there and throwing
// there, and compares what each run left (its traffic, reboots, state, the drive's mode). Any bus's tests
// use it with a bench of their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/callbacks.hpp"
#include "common/result.hpp"

namespace crv::test {

// Refuses, or throws, at its nth report (counted from 1; 0: never) and at no other; keeps every report.
class OneReportDoor : public CrvDataTransferCallback {
public:
    OneReportDoor(size_t at, bool throws) : at(at), throws(throws) {}
    ResultVoid callback(DataTransferInfo info, int32_t data) override {
        reports.emplace_back(info, data);
        if (reports.size() != at) return ResultVoid();
        if (throws) throw std::runtime_error("callback broke");
        return ResultVoid(CrvErrorCode::GeneralError, "stop it");
    }
    // Runs the upload; an exception of this callback that reaches here is kept in `thrown`.
    ResultVoid through(std::function<ResultVoid()> const& upload) {
        try {
            return upload();
        } catch (std::runtime_error const& e) {
            thrown = e.what();
            return ResultVoid(CrvErrorCode::GeneralError, "the upload threw");
        }
    }

    size_t const at;
    bool const throws;
    std::vector<std::pair<DataTransferInfo, int32_t>> reports;
    std::string thrown;
};

// `run` makes a fresh bench, uploads through door.through(...) and answers what the upload left there, one
// fact a line. For each report of a whole run: the run that throws there hears the same reports up to it
// and none after it, leaves the same facts as the run that refuses that report alone, and raises; the
// refusing run raises nothing. Answers the number of reports of the whole run.
inline size_t expectEachRaiseToDoAsItsRefusal(std::function<std::vector<std::string>(OneReportDoor&)> const& run) {
    OneReportDoor whole(0, false);
    (void)run(whole);
    EXPECT_EQ(whole.thrown, "");
    size_t const count = whole.reports.size();
    EXPECT_GT(count, 0U) << "the upload made no report";
    for (size_t at = 1; at <= count; ++at) {
        SCOPED_TRACE("report " + std::to_string(at) + " of " + std::to_string(count) + " (" +
                     std::to_string(static_cast<int>(whole.reports[at - 1].first)) + ", " +
                     std::to_string(whole.reports[at - 1].second) + ")");
        OneReportDoor refusing(at, false);
        OneReportDoor throwing(at, true);
        std::vector<std::string> const refused = run(refusing);
        std::vector<std::string> const thrown = run(throwing);
        EXPECT_EQ(refusing.thrown, "");
        EXPECT_EQ(throwing.thrown, "callback broke") << "the exception did not reach the caller";
        EXPECT_GE(refusing.reports.size(), at) << "the report never came";
        EXPECT_EQ(throwing.reports.size(), at) << "the application was called after it threw";
        auto const untilTheDoor = [at](OneReportDoor const& door) {
            return std::vector<std::pair<DataTransferInfo, int32_t>>(
                door.reports.begin(), door.reports.begin() + static_cast<std::ptrdiff_t>(std::min(at, door.reports.size())));
        };
        EXPECT_EQ(untilTheDoor(throwing), untilTheDoor(refusing)) << "other reports until the raise than until the refusal";
        EXPECT_EQ(thrown, refused) << "the raise left the drive otherwise than the refusal of its report";
    }
    return count;
}

}  // namespace crv::test
