// The end of the process as a plug-in sees it: what a stopped piece of work answers, and the objects kept
// for threads that still run while the exit handlers destroy the static objects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/exceptions.hpp"
#include "common/process_end.hpp"
#include "common/tests/process_end_guard.hpp"

namespace crv {
namespace {

TEST(ProcessEnd, StoppedWorkAnswersTheEndsError) {
    test::ProcessEndGuard end;
    EXPECT_FALSE(processEnd::begun());
    EXPECT_NO_THROW(processEnd::throwIfBegun());
    end.begin();
    EXPECT_TRUE(processEnd::begun());
    const ResultVoid stopped = processEnd::stopped();
    EXPECT_EQ(stopped.getErrorCode(), CrvErrorCode::OperationAborted);
    EXPECT_EQ(stopped.getError(), processEnd::STOPPED_TEXT);
    try {
        processEnd::throwIfBegun();
        FAIL() << "nothing thrown once the end has begun";
    } catch (const OstrelException& e) {
        EXPECT_EQ(e.getErrorCode(), CrvErrorCode::OperationAborted);
        EXPECT_STREQ(e.what(), processEnd::STOPPED_TEXT);
    }
}

// Tells by its destructor whether it was destroyed.
struct Probe {
    bool alive = true;
    ~Probe() { alive = false; }
};

const processEnd::Kept<Probe>* keptProbe = nullptr;

void lookAfterTheStaticObjects() { std::_Exit((*keptProbe)->alive ? 3 : 4); }

// The end steps run once, when the end begins and not before, in the order they were added, each once
// however often it was added, and see the end begun.
std::string endStepsRun;
void firstStep() { endStepsRun += processEnd::begun() ? "1" : "x"; }
void secondStep() { endStepsRun += processEnd::begun() ? "2" : "x"; }

TEST(ProcessEnd, TheEndStepsRunOnceWhenTheEndBegins) {
    test::ProcessEndGuard end;
    endStepsRun.clear();
    ASSERT_TRUE(processEnd::atBegin(&firstStep));
    ASSERT_TRUE(processEnd::atBegin(&secondStep));
    ASSERT_TRUE(processEnd::atBegin(&firstStep));
    EXPECT_EQ(endStepsRun, "");
    end.begin();
    EXPECT_EQ(endStepsRun, "12");
    processEnd::begin();
    EXPECT_EQ(endStepsRun, "12");
}

TEST(ProcessEnd, AKeptObjectOutlivesTheStaticObjectsOnlyOnceTheEndHasBegun) {
    // The exit handler is registered before the object is built, so it runs after the exit has destroyed
    // the static objects; it tells whether the object is still whole, as a plug-in's thread would use it.
    // Without the end (a plug-in unloaded during the process, a program without an end) it goes as usual.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        bool endBegun;
        int exitCode;
    };
    for (const Case c : {Case{true, 3}, Case{false, 4}}) {
        EXPECT_EXIT(
            {
                std::atexit(&lookAfterTheStaticObjects);
                static const processEnd::Kept<Probe> probe;
                keptProbe = &probe;
                if (c.endBegun) processEnd::begin();
                std::exit(0);
            },
            ::testing::ExitedWithCode(c.exitCode), "")
            << "end begun: " << c.endBegun;
    }
}

TEST(ProcessEnd, AKeptObjectIsTheObjectAtItsOwnAddress) {
    // The host takes an exported entry object's address as the object's.
    static const processEnd::Kept<Probe> probe;
    EXPECT_EQ(static_cast<const void*>(&probe), static_cast<const void*>(&*probe));
    EXPECT_TRUE(probe->alive);
}

}  // namespace
}  // namespace crv
