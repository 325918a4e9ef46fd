// The drive's command file and files: command and answer records, the exchange with a drive that answers,
// is silent or garbles its answer, string and byte-array reads, the file operations (also against links
// planted on the volume), firmware files and the firmware/bootloader test.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

#include "common/os_error.hpp"
#include "common/process_end.hpp"
#include "common/tests/process_end_guard.hpp"
#include "usbmsc/src/ostrel_usb_msc.hpp"
#include "usbmsc/tests/drive_file_hooks.hpp"
#include "usbmsc/tests/msc_test_support.hpp"
#include "tests/support/log_capture.hpp"

namespace crv::test {
namespace {

using Msc = OstrelUsbMsc;
using driveFiles::fsyncError;

TEST(CommandRecord, TextsAndRecords) {
    EXPECT_EQ(Msc::readCommand(0x1018, 1), "1018:01");
    EXPECT_EQ(Msc::writeCommand(0x2300, 0, 0), "2300:00=0");
    EXPECT_EQ(Msc::writeCommand(0x6040, 0xAB, -1), "6040:AB=-1");
    EXPECT_EQ(Msc::writeCommand(0xFFFF, 0xFF, INT64_MIN), "FFFF:FF=-9223372036854775808");
    EXPECT_EQ(Msc::commandRecord(""), Bytes(512, 0));
    const Bytes record = Msc::commandRecord("1018:01");
    ASSERT_EQ(record.size(), 512u);
    EXPECT_EQ(std::string(record.begin(), record.begin() + 7), "1018:01");
    EXPECT_EQ(record[7], 0);
    const std::string full(512, 'A');
    EXPECT_EQ(Msc::commandRecord(full), Bytes(512, 'A'));
}

TEST(CommandRecord, AnswerDecoding) {
    struct Case {
        Bytes answer;
        bool isAnswer;
        CrvErrorCode code;
        uint32_t exCode;
        int64_t value;
    };
    Bytes folded = FakeDrive::valueAnswer(0, 9);
    folded[2] = 0x01;
    folded[10] = 0x10;  // the ninth byte folds onto the first
    Bytes notAnswer = FakeDrive::valueAnswer(5);
    notAnswer[0] = '>';
    const std::vector<Case> cases = {
        {FakeDrive::valueAnswer(0x1234, 2), true, CrvErrorCode::Success, 0, 0x1234},
        {FakeDrive::valueAnswer(0xFFFFFFFFFFFFFFFFull, 8), true, CrvErrorCode::Success, 0, -1},
        {folded, true, CrvErrorCode::Success, 0, 0x11},
        {FakeDrive::abortAnswer(0x06020000), true, CrvErrorCode::ODDoesNotExist, 0x06020000, 0},
        {FakeDrive::abortAnswer(0x05040000), true, CrvErrorCode::TimeoutError, 0x05040000, 0},
        {FakeDrive::abortAnswer(0x06090011), true, CrvErrorCode::ODDoesNotExist, 0x06090011, 0},
        {FakeDrive::abortAnswer(0x06040043), true, CrvErrorCode::InvalidArguments, 0x06040043, 0},
        {FakeDrive::abortAnswer(0x08000021), true, CrvErrorCode::InvalidOperation, 0x08000021, 0},
        {FakeDrive::abortAnswer(0x06040042), true, CrvErrorCode::ProtocolError, 0x06040042, 0},
        {FakeDrive::abortAnswer(0xFFFFFFFF), true, CrvErrorCode::GeneralError, 0xFFFFFFFF, 0},
        {FakeDrive::abortAnswer(0x12345678), true, CrvErrorCode::ProtocolError, 0x12345678, 0},
        {Bytes(511, '<'), false, CrvErrorCode::ProtocolError, 0, 0},
        {Bytes(513, '<'), false, CrvErrorCode::ProtocolError, 0, 0},
        {notAnswer, false, CrvErrorCode::ProtocolError, 0, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(Msc::isAnswerRecord(c.answer), c.isAnswer) << i;
        const ResultInt decoded = Msc::decodeAnswerRecord(c.answer, "1018:01");
        EXPECT_EQ(decoded.getErrorCode(), c.code) << i;
        EXPECT_EQ(decoded.getExErrorCode(), c.exCode) << i;
        EXPECT_EQ(decoded.getResult(), c.value) << i;
    }
    EXPECT_EQ(Msc::decodeAnswerRecord(FakeDrive::abortAnswer(0x06020000), "1018:01").getError(),
              "The command \"1018:01\" was aborted via abort code: 0x06020000");
}

class CommandExchange : public ::testing::Test {
protected:
    TempFolder volume;
};

TEST_F(CommandExchange, ReadsAnswerAndWritesWithoutWaiting) {
    FakeDrive drive(volume.path());
    drive.set(0x6041, 0, 0x0250);
    drive.abortWith(0x1018, 1, 0x06020000);
    const ResultInt value = Msc::readRawNumber(volume.path(), 0x6041, 0);
    ASSERT_FALSE(value.hasError()) << value.getError();
    EXPECT_EQ(value.getResult(), 0x0250);
    const ResultInt aborted = Msc::readRawNumber(volume.path(), 0x1018, 1);
    EXPECT_EQ(aborted.getErrorCode(), CrvErrorCode::ODDoesNotExist);
    EXPECT_EQ(aborted.getExErrorCode(), 0x06020000u);
    EXPECT_NE(aborted.getError().find("\"1018:01\""), std::string::npos);

    // A write is done when its record is written; the drive's answer to it is never read.
    drive.silent = true;
    ASSERT_FALSE(Msc::writeRawNumber(volume.path(), 0x6040, 0, -1).hasError());
    const Bytes record = volume.read("DEBUG123.TXT");
    ASSERT_EQ(record.size(), 512u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data())), "6040:00=-1");
}

TEST_F(CommandExchange, TooLongCommandTouchesNothing) {
    const ResultInt refused = Msc::executeMscCommand(volume.path(), std::string(513, '1'), false);
    EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(refused.getError(), "Command is too long");
    EXPECT_FALSE(volume.exists("DEBUG123.TXT"));
    ASSERT_FALSE(Msc::executeMscCommand(volume.path(), std::string(512, '1'), false).hasError());
    EXPECT_EQ(volume.read("DEBUG123.TXT"), Bytes(512, '1'));
}

TEST_F(CommandExchange, SilentOrGarbledDriveTimesOutWithoutRealWait) {
    SteppingClock clock;
    for (const Bytes& garbled : {Bytes(), Bytes(511, '<'), Bytes(513, '<'), Bytes(512, 'x')}) {
        FakeDrive drive(volume.path());
        if (garbled.empty()) {
            drive.silent = true;
        } else {
            drive.answerWith(garbled);
        }
        const ResultInt value = Msc::readRawNumber(volume.path(), 0x6041, 0);
        EXPECT_EQ(value.getErrorCode(), CrvErrorCode::TimeoutError) << garbled.size();
        EXPECT_EQ(value.getError(), "Timeout while waiting for a result");
    }
}

// Time that moves only by sleeps: a poll without pauses would look at it without end (after 100,000 looks
// it jumps ahead, so that such a fault fails instead of hanging).
class SleepOnlyClock : public IFrameworkClock {
public:
    SleepOnlyClock() { setFrameworkClock(this); }
    ~SleepOnlyClock() override { setFrameworkClock(nullptr); }
    uint64_t getRelativeTimeAsUsec() override {
        if (++looks > 100000) now += 1000000;
        return now;
    }
    void sleepUsec(uint64_t usec) override {
        now += usec;
        ++sleeps;
        longest = std::max<uint64_t>(longest, usec);
    }
    std::atomic<uint64_t> now{1000000};
    std::atomic<uint64_t> looks{0};
    std::atomic<uint64_t> sleeps{0};
    std::atomic<uint64_t> longest{0};
};

TEST_F(CommandExchange, TheAnswerPollPausesBriefly) {
    FakeDrive drive(volume.path());
    drive.silent = true;
    SleepOnlyClock clock;
    const ResultInt value = Msc::readRawNumber(volume.path(), 0x6041, 0);
    EXPECT_EQ(value.getErrorCode(), CrvErrorCode::TimeoutError);
    EXPECT_EQ(value.getError(), "Timeout while waiting for a result");
    EXPECT_LT(clock.looks.load(), 1000u);    // no spinning until the time-out
    EXPECT_GE(clock.sleeps.load(), 50u);     // many polls within the 500 ms
    EXPECT_LE(clock.longest.load(), 5000u);  // each pause short, so that an answer is seen soon
}

TEST_F(CommandExchange, MissingFileIsAReadError) {
    const ResultArrayByte missing = Msc::readFile(volume.path(), "DEBUG123.TXT");
    EXPECT_EQ(missing.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(missing.getExErrorCode(), 0u);
    EXPECT_EQ(missing.getError(), "File " + volume.path() + "/DEBUG123.TXT doesn't exists");
}

TEST_F(CommandExchange, FailedWriteRemovesTheProgramAndTriesOnce) {
    // A directory in place of the interface file makes every write fail.
    std::filesystem::create_directory(volume.root / "DEBUG123.TXT");
    volume.write("VMMCODE.USR", Bytes(10, 1));
    const ResultInt withProgram = Msc::executeMscCommand(volume.path(), "6041:00", true);
    EXPECT_EQ(withProgram.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(withProgram.getExErrorCode(), static_cast<uint32_t>(EISDIR));
    EXPECT_FALSE(volume.exists("VMMCODE.USR"));
    const ResultInt withoutProgram = Msc::executeMscCommand(volume.path(), "6041:00", true);
    EXPECT_EQ(withoutProgram.getErrorCode(), CrvErrorCode::BusUnavailable);
}

TEST_F(CommandExchange, StringReads) {
    FakeDrive drive(volume.path());
    drive.setText(0x1008, "abc");
    drive.set(0x1008, 4, 'Z');  // beyond the length: not read
    drive.setText(0x2000, std::string("hi\0x", 4), 0);  // length 0: read up to the first 0
    drive.setText(0x2001, "AB");
    drive.set(0x2001, 1, 0xC1);            // cut to 7 bits: 'A'
    drive.abortWith(0x2002, 0, 0x12345678);  // ProtocolError: up to 253 characters
    drive.set(0x2002, 1, 'Q');
    drive.abortWith(0x2002, 2, 0x12345678);
    drive.abortWith(0x2003, 0, 0x06020000);
    drive.set(0x2004, 0, -5);
    struct Case {
        uint16_t index;
        CrvErrorCode code;
        std::string text;
    };
    for (const Case& c : {Case{0x1008, CrvErrorCode::Success, "abc"}, Case{0x2000, CrvErrorCode::Success, "hi"},
                          Case{0x2001, CrvErrorCode::Success, "AB"}, Case{0x2002, CrvErrorCode::Success, "Q"},
                          Case{0x2003, CrvErrorCode::ODDoesNotExist, ""}, Case{0x2004, CrvErrorCode::Success, ""}}) {
        const ResultString read = Msc::readString(volume.path(), c.index);
        EXPECT_EQ(read.getErrorCode(), c.code) << std::hex << c.index << " " << read.getError();
        EXPECT_EQ(read.getResult(), c.text) << std::hex << c.index;
    }
}

TEST_F(CommandExchange, ByteArrayReadsKeepZeros) {
    FakeDrive drive(volume.path());
    drive.set(0x1F50, 0, 3);
    drive.set(0x1F50, 1, 0x00);
    drive.set(0x1F50, 2, 0x1FF);  // low 8 bits
    drive.set(0x1F50, 3, 0x00);
    const ResultArrayByte read = Msc::readOctedString(volume.path(), 0x1F50);
    ASSERT_FALSE(read.hasError()) << read.getError();
    EXPECT_EQ(read.getResult(), (Bytes{0x00, 0xFF, 0x00}));
    // Sub-index 0 answered "too short": the read goes on, and a missing element fails the whole read.
    drive.abortWith(0x4041, 0, 0x06070013);
    drive.set(0x4041, 1, 7);
    const ResultArrayByte partial = Msc::readOctedString(volume.path(), 0x4041);
    EXPECT_EQ(partial.getErrorCode(), CrvErrorCode::ODDoesNotExist);
    EXPECT_TRUE(partial.getResult().empty());
}

// Time that stands still and sleeps nothing; at each look, once the drive has taken `endAfter` commands,
// it begins the end of the process (on the reading thread, so the read meets it at its next step).
class EndAfterCommandsClock : public IFrameworkClock {
public:
    EndAfterCommandsClock(FakeDrive& drive, size_t endAfter, ProcessEndGuard& end)
        : drive(drive), endAfter(endAfter), end(end) {
        setFrameworkClock(this);
    }
    ~EndAfterCommandsClock() override { setFrameworkClock(nullptr); }
    uint64_t getRelativeTimeAsUsec() override {
        if (drive.commands().size() >= endAfter) end.begin();
        return 1000000;
    }
    void sleepUsec(uint64_t) override { std::this_thread::yield(); }

private:
    FakeDrive& drive;
    size_t endAfter;
    ProcessEndGuard& end;
};

// A string or byte read of up to 254 element exchanges ends at its next step once the end of the process
// has begun: the poll for the answer in flight ends at its pause, and no further command goes out. The
// read answers the end's stop, never the elements read so far; a write is not sent at all.
TEST_F(CommandExchange, TheEndOfTheProcessStopsAStringOrByteReadAtItsNextElement) {
    FakeDrive drive(volume.path());
    drive.setText(0x2100, std::string(200, 'x'));
    drive.set(0x2101, 0, 200);
    for (int sub = 1; sub <= 200; ++sub) drive.set(0x2101, static_cast<uint8_t>(sub), sub);
    for (bool bytes : {false, true}) {
        ProcessEndGuard end;
        const size_t before = drive.commands().size();
        EndAfterCommandsClock clock(drive, before + 3, end);
        const ResultVoid read = bytes ? ResultVoid(Msc::readOctedString(volume.path(), 0x2101))
                                      : ResultVoid(Msc::readString(volume.path(), 0x2100));
        EXPECT_EQ(read.getErrorCode(), CrvErrorCode::OperationAborted) << bytes << ": " << read.getError();
        EXPECT_EQ(read.getError(), processEnd::STOPPED_TEXT) << bytes;
        // The command in flight when the end began, and at most the one written before the read saw it.
        EXPECT_LE(drive.commands().size() - before, 5u) << bytes;
    }
    ProcessEndGuard end;
    end.begin();
    const ResultVoid write = Msc::writeRawNumber(volume.path(), 0x6040, 0, 6);
    EXPECT_EQ(write.getErrorCode(), CrvErrorCode::OperationAborted);
    const Bytes record = volume.read("DEBUG123.TXT");
    EXPECT_NE(std::string(record.begin(), record.end()).rfind("6040:00=6", 0), 0u) << "nothing is written once the end has begun";
}

// Time that moves only by sleeps; the nth pause begins the end of the process.
class EndAtPauseClock : public IFrameworkClock {
public:
    EndAtPauseClock(int endAtPause, ProcessEndGuard& end) : endAtPause(endAtPause), end(end) {
        setFrameworkClock(this);
    }
    ~EndAtPauseClock() override { setFrameworkClock(nullptr); }
    uint64_t getRelativeTimeAsUsec() override { return now; }
    void sleepUsec(uint64_t usec) override {
        now += usec;
        if (++pauses == endAtPause) end.begin();
    }
    std::atomic<uint64_t> now{1000000};
    std::atomic<int> pauses{0};

private:
    int endAtPause;
    ProcessEndGuard& end;
};

// A drive that never answers: once the end of the process has begun, the poll for the answer ends at its
// next pause with the end's stop, long before the time-out, and looks at the file no more.
TEST_F(CommandExchange, TheEndOfTheProcessEndsThePollOfADriveThatNeverAnswers) {
    FakeDrive drive(volume.path());
    drive.silent = true;
    ProcessEndGuard end;
    EndAtPauseClock clock(3, end);
    const ResultInt value = Msc::readRawNumber(volume.path(), 0x6041, 0);
    EXPECT_EQ(value.getErrorCode(), CrvErrorCode::OperationAborted) << value.getError();
    EXPECT_EQ(value.getError(), processEnd::STOPPED_TEXT);
    EXPECT_EQ(clock.pauses.load(), 3);
}

// Time that stands still and sleeps nothing; at the first look after the command's record was written (the
// exchange's first look, before its first read) it waits (bounded, for the drive's thread) until the drive's
// answer lies in the command file, then begins the end of the process: the exchange then reads an answer
// that came after the end began.
class EndOnAnswerClock : public IFrameworkClock {
public:
    EndOnAnswerClock(std::string file, ProcessEndGuard& end) : file(std::move(file)), end(end) {
        setFrameworkClock(this);
    }
    ~EndOnAnswerClock() override { setFrameworkClock(nullptr); }
    uint64_t getRelativeTimeAsUsec() override {
        if (!began && std::filesystem::exists(file)) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!answered() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            sawAnswer = answered();
            began = true;
            end.begin();
        }
        return 1000000;
    }
    void sleepUsec(uint64_t) override { std::this_thread::yield(); }
    bool sawAnswer = false;

private:
    bool answered() const {
        std::ifstream in(file, std::ios::binary);
        const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return data.size() == 512 && data[0] == '<';
    }
    std::string file;
    ProcessEndGuard& end;
    bool began = false;
};

// A command whose answer the drive gave after the end of the process began answers the end's stop, also
// when the answer is there at the first read: work that the end met never answers success.
TEST_F(CommandExchange, AnAnswerThatCameAfterTheEndBeganIsNotTaken) {
    FakeDrive drive(volume.path());
    drive.set(0x6041, 0, 0x0250);
    ProcessEndGuard end;
    EndOnAnswerClock clock(volume.file("DEBUG123.TXT"), end);
    const ResultInt value = Msc::readRawNumber(volume.path(), 0x6041, 0);
    ASSERT_TRUE(clock.sawAnswer) << "the drive did not answer";
    EXPECT_EQ(value.getErrorCode(), CrvErrorCode::OperationAborted) << value.getError();
    EXPECT_EQ(value.getError(), processEnd::STOPPED_TEXT);
}

// Begins the end of the process when the module logs a message that holds `cue`.
class EndAtLogSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    EndAtLogSink(std::string cue, ProcessEndGuard& end) : cue(std::move(cue)), end(end) {}

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override {
        if (std::string_view(msg.payload.data(), msg.payload.size()).find(cue) != std::string_view::npos) end.begin();
    }
    void flush_() override {}

private:
    std::string cue;
    ProcessEndGuard& end;
};

// A command that the end of the process meets after its first look at the end and before its record goes
// out answers the end's stop and says so, as at the other steps of the exchange: no record is written and
// no failed write is reported.
TEST_F(CommandExchange, TheEndOfTheProcessJustBeforeACommandsWriteStopsTheCommand) {
    test_support::LogCapture log(cvlog::CORVANE_USB);
    ProcessEndGuard end;
    auto& sinks = Msc::logger->sinks();
    // The look for a program on the drive comes right before the record is written.
    const auto trigger = std::make_shared<EndAtLogSink>(volume.file("VMMCODE.USR"), end);
    sinks.push_back(trigger);
    const ResultInt value = Msc::readRawNumber(volume.path(), 0x6041, 0);
    sinks.erase(std::remove(sinks.begin(), sinks.end(), trigger), sinks.end());
    EXPECT_EQ(value.getErrorCode(), CrvErrorCode::OperationAborted) << value.getError();
    EXPECT_EQ(value.getError(), processEnd::STOPPED_TEXT);
    EXPECT_TRUE(log.contains("The end of the process stops the command \"6041:00\"")) << log.str();
    EXPECT_FALSE(log.contains("Error in writing the command")) << log.str();
    EXPECT_FALSE(volume.exists("DEBUG123.TXT"));
}

// An image in which every 512-byte record differs from the others.
Bytes patternedImage(size_t size) {
    Bytes image(size);
    for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>((i * 31 + i / 512) & 0xFF);
    return image;
}

// A file goes to the drive in pieces, and the end of the process is looked at before each and before the
// flush: a file that the end meets holds what was written before it began and is not flushed, and the
// write answers the end's stop. Once the end has begun no file is written, emptied or removed.
TEST_F(CommandExchange, TheEndOfTheProcessStopsAFileBetweenItsPiecesAndBeforeItsFlush) {
    const Bytes image = patternedImage(5 * Msc::writePieceSize + 700);
    const size_t whole = 5 * Msc::writePieceSize + 1024;  // in whole records
    struct Case {
        uint64_t endAtBytes;
        bool completed;
    };
    for (const Case& c : {Case{1, false}, Case{3 * Msc::writePieceSize - 100, false}, Case{whole, true}}) {
        std::filesystem::remove(volume.root / "FIRMWARE.FW");
        ProcessEndGuard end;
        driveFiles::FileWatch watch("FIRMWARE.FW", c.endAtBytes);
        const ResultVoid written = Msc::writeFile(volume.path(), "FIRMWARE.FW", image);
        EXPECT_EQ(written.getErrorCode(), CrvErrorCode::OperationAborted) << c.endAtBytes << ": " << written.getError();
        EXPECT_EQ(written.getError(), processEnd::STOPPED_TEXT) << c.endAtBytes;
        const driveFiles::Watched seen = driveFiles::watched();
        EXPECT_EQ(seen.writesAfterEnd, 0) << c.endAtBytes;
        EXPECT_EQ(seen.flushesAfterEnd, 0) << c.endAtBytes;
        EXPECT_EQ(seen.bytesBeforeEnd == whole, c.completed) << c.endAtBytes << ": " << seen.bytesBeforeEnd;
        Bytes expected(image);
        expected.resize(whole, 0);
        expected.resize(std::min<size_t>(seen.bytesBeforeEnd, whole));
        EXPECT_EQ(volume.read("FIRMWARE.FW"), expected) << c.endAtBytes;
    }

    volume.write("VMMCODE.USR", Bytes(10, 1));
    ProcessEndGuard end;
    end.begin();
    EXPECT_EQ(Msc::writeFile(volume.path(), "VMMCODE.USR", image).getError(), processEnd::STOPPED_TEXT);
    EXPECT_EQ(Msc::removeFile(volume.path(), "VMMCODE.USR").getError(), processEnd::STOPPED_TEXT);
    EXPECT_EQ(Msc::uploadVmmProgram(volume.path(), image).getError(), processEnd::STOPPED_TEXT);
    EXPECT_EQ(volume.read("VMMCODE.USR"), Bytes(10, 1));
}

TEST_F(CommandExchange, FilesAreWrittenInWholeRecordsAndReadAtTheirSize) {
    ASSERT_FALSE(Msc::writeFile(volume.path(), "A.BIN", Bytes(700, 7)).hasError());
    Bytes expected(1024, 0);
    std::fill(expected.begin(), expected.begin() + 700, 7);
    EXPECT_EQ(volume.read("A.BIN"), expected);
    struct stat info {};
    ASSERT_EQ(::stat(volume.file("A.BIN").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    volume.write("INFO.BIN", Bytes(160, 3));
    const ResultArrayByte odd = Msc::readFile(volume.path(), "INFO.BIN");
    ASSERT_FALSE(odd.hasError()) << odd.getError();
    EXPECT_EQ(odd.getResult(), Bytes(160, 3));
    volume.write("EMPTY", Bytes());
    EXPECT_TRUE(Msc::readFile(volume.path(), "EMPTY").getResult().empty());
    EXPECT_FALSE(Msc::removeFile(volume.path(), "NOTHERE").hasError());
    EXPECT_FALSE(Msc::removeFile(volume.path(), "A.BIN").hasError());
    EXPECT_FALSE(volume.exists("A.BIN"));
}

// A file that the volume takes only in part, or whose flush fails, is a failed write with the write's text,
// whatever file it is: a firmware image, or the record of a command that is then never confirmed.
TEST_F(CommandExchange, AFileCutShortOrNotFlushedIsAFailedWrite) {
    volume.write("BOOTMODE.!!!", Bytes());
    volume.writeText("INFO.TXT", "Drive V5.1\nSoftware: BL\n");
    const auto writeText = [&](int error, std::string const& name) {
        return fmt::format("Error {}({:d}) while writing file {}", OsError::getOsErrorText(error), error,
                           volume.file(name));
    };

    // The process's file-size limit below the image's size: the volume takes the first megabyte only.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = std::min<rlim_t>(saved.rlim_cur, rlim_t{1} << 20);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const ResultVoid cut = Msc::uploadFirmware(volume.path(), Bytes(size_t{3} << 20, 0x5A));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(cut.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(cut.getExErrorCode(), static_cast<uint32_t>(EFBIG));
    EXPECT_EQ(cut.getError(), writeText(EFBIG, "FIRMWARE.FW"));

    fsyncError = EIO;
    const ResultVoid unflushed = Msc::writeRawNumber(volume.path(), 0x2300, 0, 0);
    const ResultVoid unflushedProgram = Msc::uploadVmmProgram(volume.path(), Bytes(600, 5));
    fsyncError = 0;
    EXPECT_EQ(unflushed.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(unflushed.getExErrorCode(), static_cast<uint32_t>(EIO));
    EXPECT_EQ(unflushed.getError(), writeText(EIO, "DEBUG123.TXT"));
    EXPECT_EQ(unflushedProgram.getError(), writeText(EIO, "VMMCODE.USR"));

    // Flushed again: the same writes succeed.
    EXPECT_FALSE(Msc::writeRawNumber(volume.path(), 0x2300, 0, 0).hasError());
}

TEST_F(CommandExchange, NamesAndLinksNeverLeadOutOfTheVolume) {
    TempFolder outside("corvane-msc-outside");
    outside.write("target", Bytes(4, 9));
    std::filesystem::create_symlink(outside.file("target"), volume.root / "FIRMWARE.BIN");
    std::filesystem::create_symlink(outside.file("target"), volume.root / "INFO.BIN");
    const ResultVoid written = Msc::writeFile(volume.path(), "FIRMWARE.BIN", Bytes(10, 1));
    EXPECT_EQ(written.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(written.getExErrorCode(), static_cast<uint32_t>(ELOOP));
    EXPECT_EQ(Msc::readFile(volume.path(), "INFO.BIN").getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(outside.read("target"), Bytes(4, 9));
    EXPECT_TRUE(Msc::isFileExists(volume.path(), "INFO.BIN"));  // the link itself is an entry
    EXPECT_FALSE(Msc::removeFile(volume.path(), "INFO.BIN").hasError());
    EXPECT_TRUE(std::filesystem::exists(outside.file("target")));

    for (const std::string name : {"../target", "", ".", "..", "a/b"}) {
        EXPECT_EQ(getFilePath(volume.path(), name), "") << name;
        EXPECT_EQ(Msc::writeFile(volume.path(), name, Bytes(1, 1)).getErrorCode(), CrvErrorCode::InvalidArguments);
    }
    EXPECT_EQ(getFilePath("", "INFO.BIN"), "");
    EXPECT_EQ(getFilePath("/media/x/", "INFO.BIN"), "/media/x/INFO.BIN");
    EXPECT_EQ(getFilePath("/media/x", "INFO.BIN"), "/media/x/INFO.BIN");
}

TEST_F(CommandExchange, ProgramFiles) {
    SteppingClock clock;
    volume.write("DEBUG123.TXT", Bytes(512, 0));
    ASSERT_FALSE(Msc::uploadVmmProgram(volume.path(), Bytes(600, 5)).hasError());
    EXPECT_FALSE(volume.exists("DEBUG123.TXT"));
    EXPECT_EQ(volume.read("VMMCODE.USR").size(), 1024u);
    EXPECT_GE(clock.slept.load(), 2500000u);
    const ResultArrayByte program = Msc::ReadVmmProgram(volume.path());
    EXPECT_EQ(program.getResult().size(), 1024u);
    ASSERT_FALSE(Msc::removeVmmProgram(volume.path()).hasError());
    EXPECT_FALSE(volume.exists("VMMCODE.USR"));
    EXPECT_FALSE(volume.exists("DEBUG123.TXT"));
}

TEST_F(CommandExchange, FirmwareFilesByInfoFile) {
    const Bytes image(1000, 0xAB);
    EXPECT_EQ(Msc::uploadFirmware(volume.path(), image).getError(),
              "Invalid MSC device path or device not in bootloader mode");
    volume.write("INFO.BIN", Bytes(160, 1));
    EXPECT_EQ(Msc::uploadFirmware(volume.path(), image).getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_FALSE(volume.exists("FIRMWARE.BIN"));
    volume.write("BOOTMODE.!!!", Bytes());
    ASSERT_FALSE(Msc::uploadFirmware(volume.path(), image).hasError());
    EXPECT_EQ(volume.read("FIRMWARE.BIN").size(), 1024u);
    std::filesystem::remove(volume.root / "INFO.BIN");
    volume.writeText("INFO.TXT", "Drive V5.1\nSoftware: BL\n");
    ASSERT_FALSE(Msc::uploadFirmware(volume.path(), image).hasError());
    EXPECT_EQ(volume.read("FIRMWARE.FW").size(), 1024u);
    EXPECT_TRUE(Msc::isBootloaderGt50(volume.path()));
}

TEST_F(CommandExchange, ConnectionStateFromTheFiles) {
    const ResultConnectionState none = Msc::checkMscDeviceConnectionState(volume.path());
    EXPECT_EQ(none.getError(), "Invalid device path");
    volume.writeText("INFO.TXT", "x");
    EXPECT_EQ(Msc::checkMscDeviceConnectionState(volume.path()).getResult(), DeviceConnectionStateInfo::Connected);
    volume.write("BOOTMODE.!!!", Bytes());
    EXPECT_EQ(Msc::checkMscDeviceConnectionState(volume.path()).getResult(),
              DeviceConnectionStateInfo::ConnectedBootloader);
    EXPECT_EQ(Msc::checkMscDeviceConnectionState("").getErrorCode(), CrvErrorCode::GeneralError);
}

}  // namespace
}  // namespace crv::test
