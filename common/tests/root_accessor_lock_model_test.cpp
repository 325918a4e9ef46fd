// The core lock's rules (detail::LoanLedger, which RootAccessorLock drives) run through every order of the
// steps of a few threads' small scripts: taking and letting go of the lock (nested), a try, a wait for
// another thread through a Loan that ends by its event or early (its bound, or a circle seen), and its
// end. A depth-first search over the states reached (each seen once) checks in every state that no two
// threads run under the lock and that every thread that believes it holds the lock does, at the levels it
// took; and that no state is stuck: a thread not done while no step of any thread can run.

#include "common/detail/loan_ledger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/tests/hang_bound.hpp"

namespace {

using Ledger = crv::detail::LoanLedger<int>;  // threads 1 to 4; 0 is none

// A walk along the waits that never ends (a circle) would hang the search: each test ends the program
// failed past this bound instead (the search itself takes well under a second).
constexpr std::chrono::seconds kModelBound(10);

struct Op {
    enum class Kind { Lock, Unlock, Work, TryWork, Wait, Signal };
    Kind kind;
    int target = 0;     // Wait: the thread waited for
    int flag = -1;      // Wait: the event that ends it (none: -1); Signal: the event
    bool early = false; // Wait: it may also end at any moment (a bound, or a circle seen)
};

Op lock() { return {Op::Kind::Lock}; }
Op unlock() { return {Op::Kind::Unlock}; }
// A step of a call under the lock.
Op work() { return {Op::Kind::Work}; }
// try_lock: when it is admitted, a step under the lock and let go; otherwise nothing.
Op tryWork() { return {Op::Kind::TryWork}; }
// A wait for `target` that ends when `flag` is signalled (and, if `early`, at any moment before).
Op waitFor(int target, int flag, bool early) { return {Op::Kind::Wait, target, flag, early}; }
Op signal(int flag) { return {Op::Kind::Signal, 0, flag}; }

using Script = std::vector<Op>;

// Where a thread is in its script.
struct Place {
    size_t pc = 0;
    enum class Phase : uint8_t { AtOp, Waiting, GivingBack } phase = Phase::AtOp;
    Ledger::Ticket ticket = 0;
    uint32_t held = 0;  // the levels it took and has not let go of (its own view)
};

struct State {
    Ledger ledger;
    std::vector<Place> places;  // index 0 unused
    uint32_t flags = 0;
};

// The rule by which a loan whose wait has ended goes back to its lender.
enum class GiveBack {
    Ledger,      // the ledger's own (canGiveBack)
    OnlyFromTop  // the former rule: only the latest loan out goes back, once nobody holds the lock
};

struct Verdict {
    std::string fault;  // empty when every order passed
    size_t states = 0;
    bool exhausted = false;  // the state bound was reached
};

class Explorer {
public:
    Explorer(std::vector<Script> scripts, GiveBack rule, size_t stateBound)
        : scripts(std::move(scripts)), rule(rule), stateBound(stateBound) {}

    Verdict run() {
        State start;
        start.places.resize(scripts.size() + 1);
        std::vector<std::string> path;
        explore(start, path);
        return Verdict{fault, seen.size(), exhausted};
    }

private:
    bool done(State const& s, int t) const { return s.places[t].pc >= scripts[t - 1].size(); }
    int threads() const { return static_cast<int>(scripts.size()); }

    bool isTop(Ledger const& ledger, Ledger::Ticket ticket) const {
        Ledger::Ticket top = 0;
        ledger.forEachWait([&](Ledger::Ticket k, int, int, bool, bool lent, uint32_t) {
            if (lent) top = k;
        });
        return top == ticket;
    }
    bool canGiveBack(Ledger const& ledger, Ledger::Ticket ticket) const {
        if (rule == GiveBack::OnlyFromTop) return ledger.holder() == 0 && isTop(ledger, ticket);
        return ledger.canGiveBack(ticket);
    }

    // Runs thread t's next step if it can run now; answers whether it ran, and what it did.
    bool step(State& s, int t, std::string& what, std::string& broken) const {
        Place& p = s.places[t];
        Op const& op = scripts[t - 1][p.pc];
        Ledger& ledger = s.ledger;
        std::string const me = "thread " + std::to_string(t);
        auto holdsAsItThinks = [&](char const* when) {
            if (ledger.holder() != t || ledger.levels() != p.held) {
                broken = me + " " + when + " believes it holds " + std::to_string(p.held) +
                         " level(s), the lock says holder " + std::to_string(ledger.holder()) + " at " +
                         std::to_string(ledger.levels());
            }
        };
        switch (op.kind) {
            case Op::Kind::Lock:
                if (!ledger.canLock(t)) return false;
                ledger.lock(t);
                ++p.held;
                holdsAsItThinks("after lock");
                what = me + " lock";
                ++p.pc;
                return true;
            case Op::Kind::Unlock:
                holdsAsItThinks("at unlock");
                ledger.unlock(t);
                --p.held;
                what = me + " unlock";
                ++p.pc;
                return true;
            case Op::Kind::Work:
                holdsAsItThinks("at work under the lock");
                what = me + " work";
                ++p.pc;
                return true;
            case Op::Kind::TryWork:
                if (ledger.canLock(t)) {
                    ledger.lock(t);
                    ++p.held;
                    holdsAsItThinks("after try_lock");
                    ledger.unlock(t);
                    --p.held;
                    what = me + " try_lock taken";
                } else {
                    what = me + " try_lock refused";
                }
                ++p.pc;
                return true;
            case Op::Kind::Signal:
                s.flags |= 1u << op.flag;
                what = me + " signal " + std::to_string(op.flag);
                ++p.pc;
                return true;
            case Op::Kind::Wait:
                switch (p.phase) {
                    case Place::Phase::AtOp:
                        p.ticket = ledger.beginWait(t, op.target);
                        p.phase = Place::Phase::Waiting;
                        what = me + " waits for " + std::to_string(op.target) +
                               (ledger.lent(p.ticket) ? " (lends)" : "");
                        return true;
                    case Place::Phase::Waiting: {
                        bool const event = op.flag >= 0 && (s.flags & (1u << op.flag)) != 0;
                        if (!event && !op.early) return false;
                        what = me + (event ? " wait ends" : " wait ends early");
                        if (ledger.endWait(p.ticket)) {
                            p.phase = Place::Phase::GivingBack;
                        } else {
                            p.phase = Place::Phase::AtOp;
                            p.ticket = 0;
                            ++p.pc;
                        }
                        return true;
                    }
                    case Place::Phase::GivingBack:
                        if (!canGiveBack(ledger, p.ticket)) return false;
                        ledger.giveBack(p.ticket);
                        holdsAsItThinks("given the lock back");
                        what = me + " has the lock back";
                        p.phase = Place::Phase::AtOp;
                        p.ticket = 0;
                        ++p.pc;
                        return true;
                }
        }
        return false;
    }

    // No thread runs under the lock but its holder: a thread that believes it holds it and is not inside
    // a wait (where its levels are lent, or given up) is the holder.
    std::string exclusion(State const& s) const {
        for (int t = 1; t <= threads(); ++t) {
            Place const& p = s.places[t];
            bool const running = p.held != 0 && p.phase == Place::Phase::AtOp;
            if (running && s.ledger.holder() != t) {
                return "thread " + std::to_string(t) + " runs with " + std::to_string(p.held) +
                       " level(s) of the lock, held by " + std::to_string(s.ledger.holder());
            }
        }
        return {};
    }

    // The state, with each wait named by its place among the ledger's waits rather than by its ticket.
    std::string key(State const& s) const {
        std::ostringstream out;
        out << s.flags << '|' << s.ledger.holder() << ':' << s.ledger.levels() << '|';
        std::vector<Ledger::Ticket> order;
        s.ledger.forEachWait([&](Ledger::Ticket k, int waiter, int waitedFor, bool waiting, bool lent, uint32_t saved) {
            order.push_back(k);
            out << waiter << '>' << waitedFor << (waiting ? 'w' : '-') << (lent ? 'l' : '-') << saved << ',';
        });
        out << '|';
        for (int t = 1; t <= threads(); ++t) {
            Place const& p = s.places[t];
            long at = -1;
            for (size_t i = 0; i < order.size(); ++i) {
                if (order[i] == p.ticket) at = static_cast<long>(i);
            }
            out << p.pc << '.' << static_cast<int>(p.phase) << '.' << p.held << '.' << at << ';';
        }
        return out.str();
    }

    static std::string trace(std::vector<std::string> const& path) {
        std::string text;
        for (std::string const& step : path) text += "\n  " + step;
        return text;
    }

    void explore(State const& s, std::vector<std::string>& path) {
        if (!fault.empty() || exhausted) return;
        if (!seen.insert(key(s)).second) return;
        if (seen.size() > stateBound) {
            exhausted = true;
            return;
        }
        if (std::string const broken = exclusion(s); !broken.empty()) {
            fault = broken + trace(path);
            return;
        }
        bool anyRan = false;
        bool allDone = true;
        for (int t = 1; t <= threads(); ++t) {
            if (done(s, t)) continue;
            allDone = false;
            State next = s;
            std::string what;
            std::string broken;
            if (!step(next, t, what, broken)) continue;
            anyRan = true;
            path.push_back(what);
            if (!broken.empty()) {
                fault = broken + trace(path);
                return;
            }
            explore(next, path);
            path.pop_back();
            if (!fault.empty() || exhausted) return;
        }
        if (!anyRan && !allDone) {
            std::string stuck;
            for (int t = 1; t <= threads(); ++t) {
                if (!done(s, t)) stuck += " " + std::to_string(t);
            }
            fault = "stuck: no step can run, threads not done:" + stuck + trace(path);
        }
    }

    std::vector<Script> const scripts;
    GiveBack const rule;
    size_t const stateBound;
    std::unordered_set<std::string> seen;
    std::string fault;
    bool exhausted = false;
};

constexpr size_t kStateBound = 2000000;

Verdict explore(std::vector<Script> const& scripts, GiveBack rule = GiveBack::Ledger) {
    return Explorer(scripts, rule, kStateBound).run();
}

// The events of the scripts below.
enum Flag : int { kNotificationReturned, kCallReturned, kFlagA, kFlagB, kFlagC, kFlagD };

// A logging callback's call (thread 1, its delivery thread) stops a sampler, which waits for the
// notification in progress on the herald thread (thread 2), lending it the lock; the stop sees a circle or
// its bound and ends its wait early. The notification makes a call under the lock (`heraldCall`) whose
// callback sets a new logging callback: the set waits, with no bound, for the first callback's call to
// return, lending the lock on. Another thread (3) calls the accessor.
std::vector<Script> issueChain(Script heraldCall) {
    Script delivery = {lock(),   work(),   waitFor(2, kNotificationReturned, true),
                       work(),   unlock(), signal(kCallReturned)};
    Script herald = std::move(heraldCall);
    herald.push_back(signal(kNotificationReturned));
    Script other = {lock(), work(), unlock()};
    return {delivery, herald, other};
}

}  // namespace

// The chain of waits in which a loan whose wait ended early had to wait for a loan made after it (lent
// back to its own lender) ends in every order, and the former rule, under which a loan goes back only from
// the top, is stuck in it.
TEST(RootAccessorLockModelTest, AWaitThatEndsEarlyGivesTheLockBackWhateverTheLoansMadeAfterIt) {
    crv::test::HangBound const bound(kModelBound);
    struct Case {
        const char* name;
        Script heraldCall;
        bool formerRuleStuck;
    };
    const std::vector<Case> cases = {
        // An upload, a scan or a second sampler's stop holds the lock across its callback; the set takes a
        // level and lets go of it before its wait.
        {"a call that holds the lock across the set's wait",
         {lock(), work(), lock(), unlock(), waitFor(1, kCallReturned, false), work(), unlock()}, true},
        {"two levels held across the set's wait",
         {lock(), lock(), work(), waitFor(1, kCallReturned, false), work(), unlock(), unlock()}, true},
        // The set made with the lock let go (a notification without a call around it): its wait lends
        // nothing, so the former rule passed too.
        {"a set without the lock", {lock(), work(), unlock(), waitFor(1, kCallReturned, false)}, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Script> const scripts = issueChain(c.heraldCall);
        Verdict const now = explore(scripts);
        EXPECT_TRUE(now.fault.empty()) << now.fault;
        EXPECT_FALSE(now.exhausted);
        Verdict const former = explore(scripts, GiveBack::OnlyFromTop);
        EXPECT_EQ(former.fault.find("stuck") != std::string::npos, c.formerRuleStuck)
            << "the former rule, only from the top: " << former.fault;
    }
}

// Chains and circles of loans, with every wait of the kind that may end early, and the thread waits the
// host makes without a bound (a registry's settle, for a later thread only): every order ends, the calls
// under the lock never overlap, and each lender has its levels back.
TEST(RootAccessorLockModelTest, LoansLentOnAndCirclesEndInEveryOrder) {
    crv::test::HangBound const bound(kModelBound);
    struct Case {
        const char* name;
        std::vector<Script> scripts;
    };
    const std::vector<Case> cases = {
        {"lent on down a chain, each wait may end early, an outsider tries and takes the lock",
         {{lock(), lock(), work(), waitFor(2, kFlagB, true), work(), unlock(), unlock()},
          {lock(), work(), waitFor(3, kFlagC, true), work(), unlock(), signal(kFlagB)},
          {lock(), work(), unlock(), signal(kFlagC)},
          {tryWork(), lock(), work(), unlock()}}},
        // Thread 3 waits for thread 1 without the lock, so once 1's wait has ended 1 is the heir: it has
        // the lock back while 2's loan is still out, then lends it again, to 4.
        {"a lender back while a loan made after it is out lends again",
         {{lock(), waitFor(2, kFlagB, true), work(), waitFor(4, kFlagD, true), work(), unlock(), signal(kFlagA)},
          {lock(), work(), waitFor(3, kFlagC, true), work(), unlock(), signal(kFlagB)},
          {lock(), work(), unlock(), waitFor(1, kFlagA, false), lock(), work(), unlock(), signal(kFlagC)},
          {lock(), work(), unlock(), signal(kFlagD)}}},
        {"a circle of three stops, each under the lock",
         {{lock(), work(), waitFor(2, kFlagB, true), unlock(), signal(kFlagA)},
          {lock(), work(), waitFor(3, kFlagC, true), unlock(), signal(kFlagB)},
          {lock(), work(), waitFor(1, kFlagA, true), unlock(), signal(kFlagC)}}},
        // Two settles down the callbacks' order from a call under the lock, each delivery thread's call
        // taking the lock, one of them stopping a sampler whose herald thread waits back for the first.
        {"settles down the callbacks' order and a stop back up",
         {{lock(), work(), waitFor(2, kFlagB, false), work(), unlock()},
          {lock(), unlock(), waitFor(3, kFlagC, false), lock(), work(), waitFor(4, kFlagD, true), unlock(),
           signal(kFlagB)},
          {lock(), work(), unlock(), signal(kFlagC)},
          {lock(), work(), waitFor(1, kFlagA, true), work(), unlock(), signal(kFlagD)}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Verdict const v = explore(c.scripts);
        EXPECT_TRUE(v.fault.empty()) << v.fault;
        EXPECT_FALSE(v.exhausted) << v.states << " states";
    }
}

namespace {

// A random script of balanced, nested locks, steps under them, tries, and waits: a wait for a later
// thread may have no bound (as a settle waits for a later callback's delivery thread), one for an earlier
// thread ends early too (as a stop's wait does). Each thread signals its end; every wait is for that.
Script randomScript(std::mt19937& random, int me, int threads) {
    Script script;
    uint32_t held = 0;
    int const steps = 4 + static_cast<int>(random() % 4);
    for (int i = 0; i < steps; ++i) {
        switch (random() % 5) {
            case 0:
            case 1:
                if (held < 2) {
                    script.push_back(lock());
                    ++held;
                } else {
                    script.push_back(unlock());
                    --held;
                }
                break;
            case 2:
                if (held > 0) {
                    script.push_back(random() % 2 == 0 ? work() : unlock());
                    if (script.back().kind == Op::Kind::Unlock) --held;
                } else {
                    script.push_back(tryWork());
                }
                break;
            default: {
                int target = 1 + static_cast<int>(random() % (threads - 1));
                if (target >= me) ++target;
                bool const early = target < me || random() % 3 == 0;
                script.push_back(waitFor(target, target, early));
                break;
            }
        }
    }
    while (held-- > 0) script.push_back(unlock());
    script.push_back(signal(me));
    return script;
}

}  // namespace

// Random small scripts for three and four threads, each run through every order of their steps.
TEST(RootAccessorLockModelTest, RandomScriptsEndInEveryOrder) {
    crv::test::HangBound const bound(kModelBound);
    std::mt19937 random(67);
    size_t states = 0;
    for (int round = 0; round < 60; ++round) {
        int const threads = round % 3 == 0 ? 4 : 3;
        std::vector<Script> scripts;
        for (int t = 1; t <= threads; ++t) scripts.push_back(randomScript(random, t, threads));
        Verdict const v = explore(scripts);
        ASSERT_TRUE(v.fault.empty()) << "round " << round << ": " << v.fault;
        ASSERT_FALSE(v.exhausted) << "round " << round;
        states += v.states;
    }
    RecordProperty("states", static_cast<int>(states));
}

// The walks along the waits (whom a thread waits for, the heir) in a circle of waits, which only a wait that
// may end early makes: each question is answered, within the number of waits recorded.
TEST(LoanLedgerTest, ACircleOfWaitsLeavesEveryQuestionAnswered) {
    crv::test::HangBound const bound(std::chrono::seconds(5));
    Ledger ledger;
    ledger.lock(1);
    Ledger::Ticket const loan = ledger.beginWait(1, 2);  // lent to 2
    ASSERT_TRUE(ledger.lent(loan));
    ASSERT_NE(ledger.beginWait(2, 3), 0u);
    ASSERT_NE(ledger.beginWait(3, 2), 0u);  // the circle 2 -> 3 -> 2
    int const heir = ledger.heir();
    EXPECT_TRUE(heir == 2 || heir == 3) << heir;
    EXPECT_TRUE(ledger.waitsFor(1, 3));
    EXPECT_TRUE(ledger.waitsFor(2, 2));
    EXPECT_FALSE(ledger.waitsFor(2, 4));
    EXPECT_FALSE(ledger.waitsFor(3, 1));
    EXPECT_FALSE(ledger.canLock(4));
    EXPECT_FALSE(ledger.canLock(1));
    EXPECT_TRUE(ledger.canLock(heir));
}

// A wait that lent nothing (its thread did not hold the lock) is forgotten at its end, in whatever order
// such waits end beside a loan that is out: the ledger does not grow with them.
TEST(LoanLedgerTest, AWaitThatLentNothingIsForgottenAtItsEnd) {
    Ledger ledger;
    auto const recorded = [&ledger] {
        size_t count = 0;
        ledger.forEachWait([&count](auto&&...) { ++count; });
        return count;
    };
    ledger.lock(1);
    Ledger::Ticket const loan = ledger.beginWait(1, 2);
    ASSERT_EQ(recorded(), 1u);
    for (int round = 0; round < 1000; ++round) {
        Ledger::Ticket const first = ledger.beginWait(3, 2);
        Ledger::Ticket const second = ledger.beginWait(4, 3);
        ASSERT_FALSE(ledger.lent(first) || ledger.lent(second));
        ASSERT_EQ(recorded(), 3u);
        bool const inOrder = round % 2 == 0;
        EXPECT_FALSE(ledger.endWait(inOrder ? first : second));
        EXPECT_FALSE(ledger.endWait(inOrder ? second : first));
    }
    EXPECT_EQ(recorded(), 1u);
    EXPECT_EQ(ledger.loans(), 1u);
    EXPECT_EQ(ledger.heir(), 2);
    ASSERT_TRUE(ledger.endWait(loan));
    ASSERT_TRUE(ledger.canGiveBack(loan));
    ledger.giveBack(loan);
    EXPECT_EQ(recorded(), 0u);
    EXPECT_EQ(ledger.holder(), 1);
}
