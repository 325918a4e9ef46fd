/*
 * Tests the module loggers and the sink that hands log records to an application's callback. A
 * static object redirects the log folder before main runs the tests; tests that need files of
 * their own drop the registered logger and build another in a separate folder. spdlog's registry
 * belongs to the whole process, so a name registered or a level set in one test carries over to
 * the next unless it is put back. Child processes cover missing write access and the end of the
 * process. The callback tests log on some threads, observe on a delivery thread and fix the order
 * with condition variables.
 */
#include "common/logger.hpp"

#include <dlfcn.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/detail/logging_callback_sink.hpp"
#include "common/platform_paths.hpp"
#include "common/tests/test_folder.hpp"

namespace fs = std::filesystem;
using crv::paths::Location;
using crv::test::TestFolder;

namespace {

// Every logger of this program writes into its own folder.
TestFolder& logRoot() {
    // Built on the first call, which the constructor of redirectLogs makes, so the folder exists
    // before its path is handed on.
    static TestFolder folder("corvane-logger");
    return folder;
}

// The constructor of the static object does the work, so a logger first asked for inside a test
// already finds the redirected folder.
struct RedirectLogs {
    RedirectLogs() {
        crv::paths::redirect(Location::LogFolder, logRoot().path());
        // The stand-in plug-ins read the redirection from the environment when they first need it.
        ::setenv("CORVANE_TEST_LOG_FOLDER", logRoot().path().c_str(), 1);
    }
} redirectLogs;

// Binary mode keeps the bytes as written. A file that cannot be opened gives an empty text, so the
// caller's search fails instead of throwing.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A module logger built afresh in folder, as the first image of a process would build it.
std::shared_ptr<spdlog::logger> buildFresh(const std::string& name, const std::string& folder) {
    // The redirection only has to last while the logger is built; it is put back before returning
    // so that later lookups write to the shared folder again.
    crv::paths::redirect(Location::LogFolder, folder);
    // The name must be free first: a logger already registered is adopted as it stands and would
    // keep the sinks of its earlier folder.
    spdlog::drop(name);
    cvlog::Logger wrapper(name);
    crv::paths::redirect(Location::LogFolder, logRoot().path());
    return wrapper.get();
}

// Relies on the console sink standing first in the list. Only that sink is silenced; the file sink
// still gets what the logger's level lets through.
void quietConsole(const std::shared_ptr<spdlog::logger>& logger) { logger->sinks().front()->set_level(spdlog::level::off); }

}  // namespace

TEST(Logger, ModuleLoggerHasConsoleThenRotatingFileSinkAndFixedPattern) {
    TestFolder folder;
    auto logger = buildFresh(cvlog::CORVANE_TEST, folder.path());
    ASSERT_EQ(logger->sinks().size(), 2u);
    EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::stdout_sink_mt>(logger->sinks()[0]), nullptr);
    auto file = std::dynamic_pointer_cast<spdlog::sinks::rotating_file_sink_mt>(logger->sinks()[1]);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->filename(), folder / "corvane_test.log");
    EXPECT_EQ(logger->flush_level(), spdlog::level::err);
    EXPECT_EQ(spdlog::get("corvane_test"), logger);

    quietConsole(logger);
    // Opens the logger down to the lowest level, so that each of the six severities leaves a line
    // in the file.
    logger->set_level(spdlog::level::trace);
    logger->trace("t {}", 1);
    logger->debug("d");
    logger->info("i");
    logger->warn("w");
    logger->error("e");  // flushes everything before it
    // Critical lies above the flush level err, so this line reaches the file without an explicit
    // flush.
    logger->critical("c");
    const std::string text = readFile(folder / "corvane_test.log");
    // Six lines and nothing else, since regex_match must consume the whole file: the time with six
    // decimals, the level's letter and a one-letter message. Only "t 1" uses the optional
    // argument.
    const std::regex line(R"((\[\d\d:\d\d:\d\d\.\d{6}\] \[[TDIWEC]\] [a-z]( 1)?\n){6})");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    for (const char* letterAndMessage : {"[T] t 1\n", "[D] d\n", "[I] i\n", "[W] w\n", "[E] e\n", "[C] c\n"}) {
        EXPECT_NE(text.find(letterAndMessage), std::string::npos) << letterAndMessage;
    }
}

TEST(Logger, FileRotatesAt512000BytesKeepingThreeFiles) {
    TestFolder folder;
    auto logger = buildFresh(cvlog::CORVANE_TEST, folder.path());
    // Keeps more than 2 MB of payload out of the test's output.
    quietConsole(logger);
    const std::string payload(1000, 'x');
    // About 4.5 times the file size: the current file and three rotated ones are left, the oldest dropped.
    for (int i = 0; i < 2300; ++i) logger->info("{} {}", i, payload);
    // Info lies below the flush level, so without this the last lines could still sit in the
    // stream's buffer and be missing from the checks below.
    logger->flush();

    for (const char* name : {"corvane_test.log", "corvane_test.1.log", "corvane_test.2.log", "corvane_test.3.log"}) {
        const auto path = folder / name;
        ASSERT_TRUE(fs::exists(path)) << name;
        EXPECT_LE(fs::file_size(path), cvlog::LOG_FILE_MAX_SIZE) << name;
    }
    // A line has at most 1028 bytes: 22 for time and letter, up to four digits, a space, 1000 of
    // payload and the line end. A file is rotated when the next line would not fit, so a full one
    // misses the limit by less than one line, which 1100 covers.
    EXPECT_GT(fs::file_size(folder / "corvane_test.1.log"), cvlog::LOG_FILE_MAX_SIZE - 1100);
    EXPECT_FALSE(fs::exists(folder / "corvane_test.4.log"));
    // The newest lines are in the current file, older ones in .1.
    EXPECT_NE(readFile(folder / "corvane_test.log").find("] [I] 2299 x"), std::string::npos);
    // The bracket and letter in front tie the number to the start of a message, so digits
    // elsewhere in a line cannot match.
    EXPECT_EQ(readFile(folder / "corvane_test.1.log").find("] [I] 2299 x"), std::string::npos);
}

TEST(Logger, LookupServesOneLoggerPerModuleAndUnknownNamesTheUnknownModule) {
    // Names are compared whole and with their case, so "modbus" and "CORVANE_MODBUS" both miss and
    // end at the unknown module.
    const struct {
        std::string asked;
        std::string served;
    } cases[] = {
        {"corvane_modbus", "corvane_modbus"}, {"corvane_canopen", "corvane_canopen"},
        {"corvane_test", "corvane_test"},     {"modbus", "corvane_unknown"},
        {"", "corvane_unknown"},              {"CORVANE_MODBUS", "corvane_unknown"},
    };
    for (const auto& c : cases) {
        auto first = cvlog::Logger::getLogger(c.asked);
        ASSERT_NE(first, nullptr) << c.asked;
        EXPECT_EQ(first->name(), c.served) << c.asked;
        // A second lookup must return the same object; a new one would open the same log file
        // twice.
        EXPECT_EQ(cvlog::Logger::getLogger(c.asked), first) << c.asked;
        EXPECT_EQ(spdlog::get(c.served), first) << c.asked;
    }
    // Two different unknown names share one logger rather than getting one each.
    EXPECT_EQ(cvlog::Logger::getLogger("modbus"), cvlog::Logger::getLogger("no such module"));
    EXPECT_TRUE(fs::exists(logRoot() / "corvane_unknown.log"));
}

TEST(Logger, CoreBecomesDefaultLoggerAndLaterModulesStartAtItsLevel) {
    auto core = cvlog::Logger::getLogger(cvlog::CORVANE_CORE);
    EXPECT_EQ(spdlog::default_logger(), core);
    EXPECT_EQ(core->level(), spdlog::level::info);
    EXPECT_EQ(spdlog::get("corvane_core"), core);

    // Moves the core off its starting level, so that a new logger at debug can only have taken
    // that level from the core.
    core->set_level(spdlog::level::debug);
    TestFolder folder;
    // The level is taken over when a logger is built, so each level tried needs a fresh logger.
    EXPECT_EQ(buildFresh(cvlog::CORVANE_ETHERCAT, folder.path())->level(), spdlog::level::debug);
    core->set_level(spdlog::level::critical);
    EXPECT_EQ(buildFresh(cvlog::CORVANE_ETHERCAT, folder.path())->level(), spdlog::level::critical);
    // The core is the default logger of the whole process, and its level would pass to modules
    // built by later tests.
    core->set_level(spdlog::level::info);
    // The last logger built writes into this test's own folder; with its name dropped, no later
    // lookup can adopt it.
    spdlog::drop(cvlog::CORVANE_ETHERCAT);
}

TEST(Logger, AdoptsARegisteredLoggerUntouched) {
    // One null sink and the level critical mark this logger: a rebuilt one would have two sinks,
    // an altered one another level.
    auto mine = std::make_shared<spdlog::logger>(cvlog::CORVANE_USB, std::make_shared<spdlog::sinks::null_sink_mt>());
    mine->set_level(spdlog::level::critical);
    spdlog::register_logger(mine);
    auto adopted = cvlog::Logger::getLogger(cvlog::CORVANE_USB);
    EXPECT_EQ(adopted, mine);
    EXPECT_EQ(adopted->sinks().size(), 1u);
    EXPECT_EQ(adopted->level(), spdlog::level::critical);
    // No log file means that the registry was consulted before a file sink was opened. This holds
    // only while nothing else in the program looks this module up earlier.
    EXPECT_FALSE(fs::exists(logRoot() / "corvane_usbmsc.log"));
}

TEST(Logger, TwoSharedLibrariesShareTheModuleLogger) {
    // RTLD_LOCAL keeps each library's symbols out of the other's lookup, so both can define the
    // same function. Neither handle is closed, so loggers registered from a library stay usable
    // for the rest of the process.
    void* a = ::dlopen(CORVANE_LOGGER_PROBE_a, RTLD_NOW | RTLD_LOCAL);
    void* b = ::dlopen(CORVANE_LOGGER_PROBE_b, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(a, nullptr) << ::dlerror();
    ASSERT_NE(b, nullptr) << ::dlerror();
    using Probe = void* (*)(const char*);
    auto probeA = reinterpret_cast<Probe>(::dlsym(a, "corvaneLoggerProbe"));
    auto probeB = reinterpret_cast<Probe>(::dlsym(b, "corvaneLoggerProbe"));
    ASSERT_NE(probeA, nullptr);
    ASSERT_NE(probeB, nullptr);
    ASSERT_NE(probeA, probeB) << "each library must hold its own copy of the common library";

    void* fromA = probeA(cvlog::CORVANE_REST);
    void* fromB = probeB(cvlog::CORVANE_REST);
    EXPECT_EQ(fromA, fromB);
    auto here = cvlog::Logger::getLogger(cvlog::CORVANE_REST);
    EXPECT_EQ(here.get(), fromA);
    EXPECT_EQ(here->sinks().size(), 2u);  // one console and one file sink, not one per library
    // The probes log at info, which does not flush by itself, so the file is read only after this.
    here->flush();
    const std::string text = readFile(logRoot() / "corvane_restful_api.log");
    EXPECT_NE(text.find("] [I] probe a\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] [I] probe b\n"), std::string::npos) << text;

    // Both libraries asking at the same moment still end with one logger.
    std::atomic<int> ready{0};
    // Each thread writes only its own slot, and the slots are read after both joins, so they need
    // no lock.
    void* raced[2] = {nullptr, nullptr};
    auto ask = [&](Probe probe, int slot) {
        ++ready;
        // Spins until both threads have arrived, so that the two lookups overlap as closely as
        // possible.
        while (ready < 2) {
        }
        raced[slot] = probe(cvlog::CORVANE_CANOPEN);
    };
    std::thread first(ask, probeA, 0), second(ask, probeB, 1);
    first.join();
    second.join();
    EXPECT_EQ(raced[0], raced[1]);
    EXPECT_EQ(spdlog::get(cvlog::CORVANE_CANOPEN).get(), raced[0]);
}

TEST(Logger, SymbolicLinkAtTheLogPathIsNotFollowed) {
    TestFolder folder;
    TestFolder elsewhere;
    const std::string existing = elsewhere / "precious";
    { std::ofstream(existing) << "keep me\n"; }
    // The first target shows that nothing is written through the link, the second that nothing is
    // created through it.
    const struct {
        std::string target;
        bool exists;
    } cases[] = {{existing, true}, {elsewhere / "created-through-link", false}};
    for (const auto& c : cases) {
        // Removes the link itself, not its target. In the first round there is nothing to remove,
        // which is no error.
        fs::remove(folder / "corvane_test.log");
        fs::create_symlink(c.target, folder / "corvane_test.log");
        auto logger = buildFresh(cvlog::CORVANE_TEST, folder.path());
        ASSERT_EQ(logger->sinks().size(), 1u) << c.target;  // console only
        logger->error("must not reach {}", c.target);
        logger->flush();
        if (c.exists) {
            EXPECT_EQ(readFile(c.target), "keep me\n");
        } else {
            EXPECT_FALSE(fs::exists(c.target));
        }
        // The link must still be there: it was neither replaced by a regular file nor renamed by a
        // rotation.
        EXPECT_TRUE(fs::is_symlink(folder / "corvane_test.log"));
    }
    // The logger left registered has only a console sink, and a later lookup of this module would
    // adopt it.
    spdlog::drop(cvlog::CORVANE_TEST);
}

namespace {

// Runs body in a child process without write access to anything of this test (as user nobody when this
// runs as root) and answers its exit status and what it wrote to standard output.
std::pair<int, std::string> runUnprivileged(const std::function<void()>& body) {
    // Without a pipe the answer is -1, which no exit status can equal.
    int out[2];
    if (::pipe(out) != 0) return {-1, ""};
    // Text still buffered here would be copied by the fork, and the child would flush it into the
    // pipe as if it were its own.
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        // The order matters: once the user id is given up, the process may no longer change its
        // groups. The chain stops at the first failure, and status 90 keeps that apart from a
        // failure in the body.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
            ::_exit(90);
        }
        body();
        // _exit does not flush the streams, so this has to. It also skips the static destructors,
        // which would otherwise act on objects the parent still uses.
        std::fflush(stdout);
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    // Reads until the write end is closed everywhere, and before waiting for the child: a child
    // that filled the pipe would block, and the parent would wait for it forever.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal answers 128 plus its number, for example 139 for signal 11.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(Logger, UnwritableLogFolderLogsToTheConsoleOnlyAndSaysSoOnce) {
    // The child may run as another user, so the outer folder is opened for everyone to pass
    // through; the failure then comes only from the subfolders, made read-only after they are
    // created.
    TestFolder folder;
    ::chmod(folder.path().c_str(), 0755);
    fs::create_directory(folder / "readonly");
    fs::create_directory(folder / "parent");
    const struct {
        const char* what;
        std::string logFolder;
    } cases[] = {
        {"folder exists, not writable", folder / "readonly"},
        {"folder cannot be created", folder / "parent/Ostrel"},
    };
    ::chmod((folder / "readonly").c_str(), 0555);
    ::chmod((folder / "parent").c_str(), 0555);

    for (const auto& c : cases) {
        // The redirection and the drop happen in the forked child, so the parent's registry and
        // log folder stay as they are.
        auto [status, out] = runUnprivileged([&] {
            crv::paths::redirect(Location::LogFolder, c.logFolder);
            // This module's lookup is used nowhere else in this program, so the child builds it afresh.
            spdlog::drop(cvlog::CORVANE_ETHERCAT);
            auto logger = cvlog::Logger::getLogger(cvlog::CORVANE_ETHERCAT);
            logger->info("still logging");
            // A second lookup must serve the same logger without repeating the notice, which is
            // counted below.
            cvlog::Logger::getLogger(cvlog::CORVANE_ETHERCAT)->info("and again");
            logger->flush();
            // Comes after the flush, as _exit would discard buffered output. Status 3 stands for a
            // wrong number of sinks.
            if (logger->sinks().size() != 1) ::_exit(3);
        });
        EXPECT_EQ(status, 0) << c.what << "\n" << out;
        EXPECT_EQ(count(out, "logging to the console only"), 1u) << c.what << "\n" << out;
        EXPECT_NE(out.find("corvane_ethercat.log"), std::string::npos) << c.what << "\n" << out;
        EXPECT_NE(out.find("] [I] still logging\n"), std::string::npos) << c.what << "\n" << out;
        EXPECT_NE(out.find("] [I] and again\n"), std::string::npos) << c.what << "\n" << out;
        EXPECT_FALSE(fs::exists(c.logFolder + "/corvane_test.log")) << c.what;
    }
}

// Points at the very shared_ptr that getLogger returns by reference. A copy kept here would hold
// the logger alive by itself and the test would prove nothing.
const std::shared_ptr<spdlog::logger>* keptLogger = nullptr;

void logAfterTheStaticObjects() {
    (*keptLogger)->info("after the static objects");
    (*keptLogger)->flush();
    // Ends the process at once, so status 3 is reached only if both calls above have returned. A
    // crash there would end it by a signal instead.
    std::_Exit(3);
}

TEST(Logger, AModuleLoggerOutlivesTheProcesssStaticObjects) {
    // A plug-in's thread that nothing stopped may log while the process's static objects are destroyed.
    // The exit handler is registered before the module logger is first asked for, so it runs after every
    // static object built from then on has been destroyed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the program anew for the child and runs only this test, so no
    // earlier test has built the logger there. The exit(0) inside becomes 3 through the handler; a
    // 0 would mean that the handler never finished.
    EXPECT_EXIT(
        {
            std::atexit(&logAfterTheStaticObjects);
            keptLogger = &cvlog::Logger::getLogger(cvlog::CORVANE_TEST);
            quietConsole(*keptLogger);
            std::exit(0);
        },
        ::testing::ExitedWithCode(3), "");
}


// --- the sink of the application's logging callback ---

namespace {

using crv::detail::LoggingCallbackSink;

// threadId is the id the sink passes along for the thread that logged; calledOn is the thread on
// which the callback ran.
struct Delivered {
    std::string message;
    std::string line;
    unsigned int level;
    uint64_t threadId;
    std::thread::id calledOn;
};

// A logger with the callback sink only, and what its callback got.
struct CallbackLogger {
    CallbackLogger() : logger(std::make_shared<spdlog::logger>("corvane_sink_test")) {
        logger->set_level(spdlog::level::trace);
        sink = LoggingCallbackSink::install(logger);
    }
    // The attached function captures this and writes to lock and delivered, so it must be detached
    // before those members are destroyed.
    ~CallbackLogger() { sink->detach(); }
    void attach(std::function<void(Delivered const&)> also = {}) {
        sink->attach(
            [this, also](const std::string& message, const std::string& line, const std::string&, unsigned int level,
                         uint64_t, uint64_t threadId) {
                Delivered const record{message, line, level, threadId, std::this_thread::get_id()};
                // Runs before the record is stored and without the lock, so a test can block in
                // here while got() still answers.
                if (also) also(record);
                std::lock_guard<std::mutex> guard(lock);
                delivered.push_back(record);
            },
            spdlog::level::trace);
    }
    // The deadline is generous: it is there so that a stuck delivery fails the test rather than
    // hanging it.
    bool deliver() { return sink->deliverQueued(std::chrono::steady_clock::now() + std::chrono::seconds(30)); }
    // Returns a copy made under the lock, so the caller can walk through it while records may
    // still arrive.
    std::vector<Delivered> got() {
        std::lock_guard<std::mutex> guard(lock);
        return delivered;
    }

    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<LoggingCallbackSink> sink;
    std::mutex lock;
    std::vector<Delivered> delivered;
};

// What a callback's functions hold: it tells its probe (with lock, changed and gone) when it is destroyed,
// which is when the last function of the attachment has gone.
template <typename Probe>
struct HeldBy {
    explicit HeldBy(std::shared_ptr<Probe> p) : probe(std::move(p)) {}
    // The flag changes under the lock, so a waiter cannot miss it. The guard unlocks before the
    // member probe is released, so the mutex is never destroyed while locked.
    ~HeldBy() {
        std::lock_guard<std::mutex> guard(probe->lock);
        probe->gone = true;
        probe->changed.notify_all();
    }
    std::shared_ptr<Probe> probe;
};

}  // namespace

TEST(LoggingCallbackSink, RecordsOfEveryThreadArriveInOrderOneAtATimeOnTheDeliveryThread) {
    CallbackLogger log;
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    log.attach([&](Delivered const&) {
        int const now = ++inside;
        mostInside = std::max(mostInside.load(), now);
        // Gives other threads a chance to run while this call is still counted as inside, so that
        // overlapping calls would show.
        std::this_thread::yield();
        --inside;
    });
    constexpr int THREADS = 4;
    constexpr int RECORDS = 1000;
    std::vector<std::thread> threads;
    std::vector<uint64_t> ids(THREADS);
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Taken on the logging thread itself, for comparison with the id that arrives with its
            // records.
            ids[t] = spdlog::details::os::thread_id();
            for (int i = 0; i < RECORDS; ++i) log.logger->info("{} {}", t, i);
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(log.deliver());
    std::vector<Delivered> const got = log.got();
    ASSERT_EQ(got.size(), static_cast<size_t>(THREADS * RECORDS));
    EXPECT_EQ(mostInside.load(), 1);
    // Holds the number expected next from each thread. Only the order within one thread is fixed:
    // after "0 0", "1 0" and "0 1" it stands at 2 for thread 0 and 1 for thread 1.
    std::vector<int> next(THREADS, 0);
    for (auto const& record : got) {
        int t = 0;
        int i = 0;
        ASSERT_EQ(std::sscanf(record.message.c_str(), "%d %d", &t, &i), 2);
        EXPECT_EQ(i, next[t]++) << "thread " << t;
        EXPECT_EQ(record.threadId, ids[t]);
        EXPECT_EQ(record.calledOn, got.front().calledOn);
        EXPECT_NE(record.calledOn, std::this_thread::get_id());
    }
}

TEST(LoggingCallbackSink, RecordsDroppedForAFullQueueAreCountedInOneWarningOnceDeliveryCaughtUp) {
    CallbackLogger log;
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    log.attach([&](Delivered const& record) {
        if (record.message != "first") return;
        std::unique_lock<std::mutex> guard(lock);
        entered = true;
        changed.notify_all();
        // Holds the delivery thread inside the first record so that the queue behind it can fill.
        // The wait gives up the lock, and its limit keeps a failed test from blocking for good.
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return released; });
    });
    log.logger->info("first");
    {
        std::unique_lock<std::mutex> guard(lock);
        // The first record must have left the queue before the rest is logged; otherwise it would
        // take up a place and one more record would be dropped.
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return entered; }));
    }
    constexpr size_t EXTRA = 37;
    // Records 0 to MAX_QUEUED - 1 fill the queue and the last 37 find no room.
    for (size_t i = 0; i < LoggingCallbackSink::MAX_QUEUED + EXTRA; ++i) log.logger->info("record {}", i);
    {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
    ASSERT_TRUE(log.deliver());
    // The notice comes once the queue is empty, after what was queued: wait for it.
    for (int i = 0; i < 30000 && log.got().size() < LoggingCallbackSink::MAX_QUEUED + 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Logged only after the notice has arrived, so it is neither dropped nor counted and has to
    // come last.
    log.logger->info("later");
    ASSERT_TRUE(log.deliver());
    std::vector<Delivered> const got = log.got();
    // The first record, MAX_QUEUED queued ones, the notice and the later one. Record i therefore
    // stands at index i + 1 and the notice at MAX_QUEUED + 1.
    ASSERT_EQ(got.size(), LoggingCallbackSink::MAX_QUEUED + 3);
    EXPECT_EQ(got[LoggingCallbackSink::MAX_QUEUED].message,
              "record " + std::to_string(LoggingCallbackSink::MAX_QUEUED - 1));
    Delivered const& notice = got[LoggingCallbackSink::MAX_QUEUED + 1];
    EXPECT_EQ(notice.message, std::to_string(EXTRA) + " log messages were dropped: the logging callback did not keep up.");
    EXPECT_EQ(notice.level, 3U);
    EXPECT_NE(notice.line.find("] [W] " + notice.message + "\n"), std::string::npos) << notice.line;
    EXPECT_EQ(got.back().message, "later");
}

TEST(LoggingCallbackSink, ACallbackThatDetachesItselfIsTouchedNoMoreOnceThatCallReturned) {
    // The callback detaches itself at its first record; the batch it is in then ends without its end hook,
    // and no other record follows. What the attachment holds is let go once its delivery thread has ended.
    struct Probe {
        std::mutex lock;
        std::condition_variable changed;
        int calls = 0;
        int touchedAfterDetach = 0;
        bool detached = false;
        bool gone = false;
    };
    using Held = HeldBy<Probe>;
    auto const logger = std::make_shared<spdlog::logger>("corvane_sink_self_test");
    logger->set_level(spdlog::level::trace);
    auto const sink = LoggingCallbackSink::install(logger);
    auto const probe = std::make_shared<Probe>();
    auto held = std::make_shared<Held>(probe);
    // A raw pointer, because a shared_ptr captured by the callback would make the sink own itself
    // through its attachment. The local sink outlives the wait below.
    LoggingCallbackSink* const raw = sink.get();
    // Counts a touch after the detach; each function holds `held`, which goes with the attachment.
    auto const touchedFor = [](std::shared_ptr<Held> owner) {
        return [owner] {
            std::lock_guard<std::mutex> guard(owner->probe->lock);
            if (owner->probe->detached) ++owner->probe->touchedAfterDetach;
        };
    };
    sink->attach(
        [held, raw, touched = touchedFor(held)](const std::string&, const std::string&, const std::string&,
                                                unsigned int, uint64_t, uint64_t) {
            touched();
            {
                // The lock is given up again before detach is called: the batch hooks and the
                // destructor of HeldBy take the same mutex, which is not recursive.
                std::lock_guard<std::mutex> guard(held->probe->lock);
                ++held->probe->calls;
            }
            // This runs on the delivery thread, inside the very call that detach would otherwise
            // wait for, so it has to return without waiting.
            raw->detach();
            std::lock_guard<std::mutex> guard(held->probe->lock);
            held->probe->detached = true;
        },
        spdlog::level::trace, LoggingCallbackSink::Batch{touchedFor(held), touchedFor(held), {}, {}});
    // Lets go of the test's own reference; otherwise the destructor that sets gone could not run
    // while the test waits for it.
    held.reset();
    logger->info("one");
    // A second record gives the sink something it could still deliver wrongly after the detach.
    logger->info("two");
    std::unique_lock<std::mutex> guard(probe->lock);
    // Once gone is set, the last function of the attachment has been destroyed, so the two counts
    // can no longer change.
    ASSERT_TRUE(probe->changed.wait_for(guard, std::chrono::seconds(30), [&] { return probe->gone; }));
    EXPECT_EQ(probe->calls, 1);
    EXPECT_EQ(probe->touchedAfterDetach, 0);
}

TEST(LoggingCallbackSink, DetachWaitsForTheCallInProgressHoweverLongAndNothingOfTheCallbackFollows) {
    // The callback holds its first record until detach has returned, or for three seconds: a detach that
    // gave up waiting would return while that call runs, and the farewell record and the batch's end would
    // follow it. Once detach has returned, the callback's functions are touched no more and what they hold
    // is gone.
    struct Probe {
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false;
        bool detachReturned = false;
        bool gone = false;
        std::vector<std::string> afterDetach;
        std::vector<std::string> seen;
    };
    using Held = HeldBy<Probe>;
    auto const logger = std::make_shared<spdlog::logger>("corvane_sink_wait_test");
    logger->set_level(spdlog::level::trace);
    auto const sink = LoggingCallbackSink::install(logger);
    auto const probe = std::make_shared<Probe>();
    auto held = std::make_shared<Held>(probe);
    auto const touched = [](std::shared_ptr<Held> const& owner, std::string const& what) {
        std::lock_guard<std::mutex> guard(owner->probe->lock);
        if (owner->probe->detachReturned) owner->probe->afterDetach.push_back(what);
    };
    sink->attach(
        [held, touched](const std::string& message, const std::string&, const std::string&, unsigned int, uint64_t,
                        uint64_t) {
            // Must come before the guard below, since touched locks the same mutex.
            touched(held, message);
            std::unique_lock<std::mutex> guard(held->probe->lock);
            held->probe->seen.push_back(message);
            if (message != "held") return;
            held->probe->entered = true;
            held->probe->changed.notify_all();
            // detachReturned is set only after detach has waited for this call, so a correct run
            // spends the full three seconds here. The lock is free meanwhile, so the test thread
            // can go on.
            held->probe->changed.wait_for(guard, std::chrono::seconds(3), [&] { return held->probe->detachReturned; });
        },
        spdlog::level::trace,
        LoggingCallbackSink::Batch{[held, touched] { touched(held, "begins"); }, [held, touched] { touched(held, "ends"); },
                                   [held, touched] { touched(held, "over"); }, {}});
    held.reset();
    logger->info("held");
    {
        std::unique_lock<std::mutex> guard(probe->lock);
        // Detach must begin while the call is in progress, or there would be nothing for it to
        // wait for.
        ASSERT_TRUE(probe->changed.wait_for(guard, std::chrono::seconds(30), [&] { return probe->entered; }));
    }
    // Builds a backlog behind the held call. Only the first and the last record are checked
    // afterwards, not that all of these arrive.
    for (int i = 0; i < 100; ++i) logger->info("queued {}", i);
    logger->info("farewell");
    EXPECT_TRUE(sink->detach());
    {
        std::unique_lock<std::mutex> guard(probe->lock);
        // Set under the lock straight after detach has returned; from here on, each touch of the
        // callback or its hooks is noted in afterDetach.
        probe->detachReturned = true;
        probe->changed.notify_all();
        ASSERT_TRUE(probe->changed.wait_for(guard, std::chrono::seconds(30), [&] { return probe->gone; }));
        EXPECT_EQ(probe->afterDetach, std::vector<std::string>{}) << "touched after detach returned";
        ASSERT_FALSE(probe->seen.empty());
        EXPECT_EQ(probe->seen.front(), "held");
        EXPECT_EQ(probe->seen.back(), "farewell");
    }
    EXPECT_FALSE(sink->attached());
}
