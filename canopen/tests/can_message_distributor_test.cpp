// Dispatch of received frames by COB-ID, registration and removal, and the adapter's weak hold on the
// distributor.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "canopen/src/can_message_distributor.hpp"
#include "canopen/tests/support/fake_can_adapter.hpp"
#include "common/exceptions.hpp"

namespace crv {
namespace {

using test::FakeCanAdapter;
using test::frame;

// Records what it receives under a name, into a log shared by several recorders.
class Recorder : public ICanMessageObserver {
public:
    // The log and its mutex are kept by reference and must outlive the recorder; only the name is
    // owned.
    Recorder(std::string name, std::vector<std::string>& log, std::mutex& logMutex)
        : name(std::move(name)), log(log), logMutex(logMutex) {}
    void update(CanMessage const& message) override {
        // Frames arrive on the adapter's receive thread while the test's thread reads the same
        // log.
        std::lock_guard<std::mutex> lock(logMutex);
        // The id is written in decimal, so a frame on 0x585 received by "a" is logged as "a:1413".
        log.push_back(name + ":" + std::to_string(message.cobId));
    }

private:
    std::string name;
    std::vector<std::string>& log;
    std::mutex& logMutex;
};

// One fake adapter, one distributor on it and one log for all recorders of a test. The adapter is
// not yet told of the distributor: a test that wants frames dispatched has to call setObserver
// itself.
class DistributorTest : public ::testing::Test {
protected:
    std::shared_ptr<Recorder> recorder(std::string name) { return std::make_shared<Recorder>(name, log, logMutex); }
    std::vector<std::string> received() {
        // Waits for the queued frames before the log is read. The lock is taken only afterwards,
        // because a recorder needs the same mutex to finish its delivery and the wait would
        // otherwise block it.
        EXPECT_TRUE(adapter->drain());
        std::lock_guard<std::mutex> lock(logMutex);
        return log;
    }

    // Declared before the distributor and so destroyed after it, since registered recorders still
    // refer to the log and the mutex.
    std::vector<std::string> log;
    std::mutex logMutex;
    std::shared_ptr<FakeCanAdapter> adapter = std::make_shared<FakeCanAdapter>();
    std::shared_ptr<CanMessageDistributor> distributor = std::make_shared<CanMessageDistributor>(adapter);
};

TEST_F(DistributorTest, FramesReachTheObserversOfTheirCobIdInRegistrationOrder) {
    adapter->setObserver(distributor);
    distributor->addObserver(recorder("a"), 0x585);
    distributor->addObserver(recorder("b"), 0x705);
    distributor->addObserver(recorder("c"), 0x585);
    adapter->receive(frame(0x585, {1}));
    adapter->receive(frame(0x181, {1}));  // nobody's
    adapter->receive(frame(0x705, {5}));
    // Frames are handled in order of arrival, and within one frame the observers in order of
    // registration: 0x585 (1413) reaches a and c before 0x705 (1797) reaches b, although b
    // registered before c.
    EXPECT_EQ(received(), (std::vector<std::string>{"a:1413", "c:1413", "b:1797"}));
}

TEST_F(DistributorTest, RemovalTakesEveryEntryOfTheObserverAndRefusesUnknownOnes) {
    auto twice = recorder("t");
    auto other = recorder("o");
    distributor->addObserver(twice, 0x581);
    // The same observer and COB-ID again is a second entry, not a duplicate to ignore: one frame
    // is then delivered twice.
    distributor->addObserver(twice, 0x581);
    distributor->addObserver(other, 0x701);
    distributor->addObserver(twice, 0x701);
    EXPECT_EQ(distributor->getNumberOfListeners(), 4u);

    adapter->setObserver(distributor);
    adapter->receive(frame(0x581, {}));
    EXPECT_EQ(received(), (std::vector<std::string>{"t:1409", "t:1409"}));

    // Takes the observer's two entries at 0x581 and the one at 0x701 together, so the count falls
    // from 4 to 1.
    distributor->removeObserver(twice);
    EXPECT_EQ(distributor->getNumberOfListeners(), 1u);
    try {
        distributor->removeObserver(twice);
        FAIL() << "second removal accepted";
    } catch (const InvalidArgumentException& e) {
        EXPECT_EQ(e.getErrorCode(), CrvErrorCode::InvalidArguments);
        EXPECT_STREQ(e.what(), "observer for removing not found");
    }
    EXPECT_EQ(distributor->getNumberOfListeners(), 1u);
    distributor->removeObserver(other);
    EXPECT_THROW(distributor->removeObserver(other), InvalidArgumentException);
    // The mutex was released by the refusal: registering still works.
    distributor->addObserver(other, 1);
    EXPECT_EQ(distributor->getNumberOfListeners(), 1u);
}

TEST_F(DistributorTest, SendGoesToTheAdapterAndAnswersItsResult) {
    EXPECT_FALSE(distributor->sendMessage(frame(0x605, {0x40})).hasError());
    adapter->sendResult = ResultVoid(CrvErrorCode::CommunicationError, "cable pulled");
    const auto result = distributor->sendMessage(frame(0x605, {0x40}));
    EXPECT_EQ(result.getErrorCode(), CrvErrorCode::CommunicationError);
    EXPECT_EQ(result.getError(), "cable pulled");
    // The fake records the frame whose send it answered with an error too, hence two.
    ASSERT_EQ(adapter->sentFrames().size(), 2u);
    EXPECT_EQ(adapter->sentFrames()[0].cobId, 0x605u);
}

TEST_F(DistributorTest, AFailingObserverSkipsTheRestOfThatWalkOnly) {
    class Thrower : public ICanMessageObserver {
        void update(CanMessage const&) override { throw LogicException("bad state"); }
    };
    adapter->setObserver(distributor);
    distributor->addObserver(std::make_shared<Thrower>(), 0x705);
    distributor->addObserver(recorder("after"), 0x705);
    adapter->receive(frame(0x705, {1}));
    adapter->receive(frame(0x706, {1}));
    // The first 0x706 frame must be through before "late" registers. If it were still queued, it
    // would reach the new observer as well and the log would hold two entries.
    ASSERT_TRUE(adapter->drain());
    distributor->addObserver(recorder("late"), 0x706);
    adapter->receive(frame(0x706, {1}));
    // "after" is missing because the exception ended the walk for its frame, while the later frame
    // on 0x706 was still dispatched.
    EXPECT_EQ(received(), (std::vector<std::string>{"late:1798"}));
    EXPECT_EQ(adapter->deliveryFailures(), 1);
}

TEST_F(DistributorTest, AdapterHoldsTheDistributorOnlyWeakly) {
    adapter->setObserver(distributor);
    auto watcher = recorder("w");
    distributor->addObserver(watcher, 0x701);
    std::weak_ptr<CanMessageDistributor> weak = distributor;
    // Drops the fixture's own reference. A strong one kept by the adapter would keep the
    // distributor alive, and the weak pointer would not expire.
    distributor.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(watcher.use_count(), 1);  // the list let go of it
    adapter->receive(frame(0x701, {5}));
    EXPECT_TRUE(received().empty());
    // A frame that finds no distributor is dropped quietly and does not count as a failed
    // delivery.
    EXPECT_EQ(adapter->deliveryFailures(), 0);
}

}  // namespace
}  // namespace crv
