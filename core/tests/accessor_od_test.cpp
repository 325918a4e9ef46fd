// Object writes with their range checks, the uploads from files with their FileOpen report, and the
// sampler that forwards to the device's plug-in.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/tests/core_test_fixture.hpp"

namespace crv::test {
namespace {

// These tests drive the accessor core against a fake plug-in and check two things for each call:
// the result handed back, and what did or did not reach the plug-in. A test gets a handle from
// addDevice, calls the core, then reads the call counts and last arguments that the fake recorded.
// Those records add up within a test until the fake is reset, so the order of calls matters. The
// upload tests also put real files in a folder and pass callbacks that record, abort, throw or
// probe the core lock, which shows at which stage an upload ends.
class AccessorOdTest : public CoreFixture {};

// One call serves signed and unsigned objects, so a width of n bits accepts -2^(n-1) up to 2^n -
// 1. For 8 bits that is -128 to 255.
TEST_F(AccessorOdTest, WriteNumberAcceptsTheSignedAndUnsignedRangeOfItsWidth) {
    DeviceHandle handle = addDevice(1);
    struct Case {
        int64_t value;
        unsigned int bits;
        const char* error;  // nullptr: accepted
    };
    // The rows pair the last accepted value with the first refused one on both sides. INT64_MIN
    // and INT64_MAX would become 0 and -1 if cut to 32 bits, so they show that the range is
    // checked on the full value. The width rows write 1, which fits in 24 or 64 bits, so there the
    // width itself is what is refused.
    const Case cases[] = {
        {255, 8, nullptr},          {-128, 8, nullptr},           {256, 8, "Invalid value"},
        {-129, 8, "Invalid value"}, {65535, 16, nullptr},         {-32768, 16, nullptr},
        {65536, 16, "Invalid value"}, {-32769, 16, "Invalid value"}, {4294967295, 32, nullptr},
        {-2147483648LL, 32, nullptr}, {4294967296LL, 32, "Invalid value"}, {-2147483649LL, 32, "Invalid value"},
        {INT64_MIN, 32, "Invalid value"}, {INT64_MAX, 32, "Invalid value"},
        {1, 64, "Invalid bit length"}, {1, 0, "Invalid bit length"}, {1, 24, "Invalid bit length"},
    };
    for (const auto& c : cases) {
        // Clears the calls recorded for the row before. Without it, the zero count expected for a
        // refused value would include earlier accepted writes.
        fake->reset();
        ResultVoid written = core->writeNumber(handle, c.value, od(0x6040, 0), c.bits);
        if (c.error == nullptr) {
            EXPECT_FALSE(written.hasError()) << c.value << "/" << c.bits;
            // A negative value has to arrive with its sign, -128 as -128 and not as the bit
            // pattern 128.
            EXPECT_EQ(fake->lastValue, c.value);
            EXPECT_EQ(fake->lastBitLength, c.bits);
        } else {
            EXPECT_EQ(written.getErrorCode(), CrvErrorCode::InvalidArguments) << c.value << "/" << c.bits;
            EXPECT_EQ(written.getError(), c.error) << c.value << "/" << c.bits;
            EXPECT_EQ(fake->count("writeNumber"), 0u);
        }
    }
    // The device check comes first.
    DeviceHandle unconnected = addDevice(2, false);
    // A width of 64 alone gives InvalidArguments, as in the table, so InvalidOperation can come
    // only from the connection check.
    EXPECT_EQ(core->writeNumber(unconnected, 1, od(0x6040, 0), 64).getErrorCode(), CrvErrorCode::InvalidOperation);
}

// Keeps the reports of an upload; answers an error, or throws, at one report when asked to.
class TransferRecorder : public CrvDataTransferCallback {
public:
    ResultVoid callback(DataTransferInfo info, int32_t data) override {
        // Stored before the throw or abort below, so the report that ends an upload is itself the
        // last entry.
        reports.emplace_back(info, data);
        if (throwAt && *throwAt == info) {
            throw std::runtime_error("callback broke");
        }
        if (abortAt && *abortAt == info) {
            return ResultVoid(CrvErrorCode::OperationAborted, 0,
                              "The operation has been aborted by a request from the application.");
        }
        return ResultVoid();
    }
    // While both optionals are empty, every report is accepted. If both name the same report, the
    // exception wins because it is tested first.
    std::optional<DataTransferInfo> abortAt;
    std::optional<DataTransferInfo> throwAt;
    std::vector<std::pair<DataTransferInfo, int32_t>> reports;
};

class AccessorUploadTest : public CoreFixture {
protected:
    std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::string path = folder.file(name);
        // Opening creates the file even for an empty vector. The stream is closed and flushed when
        // the function returns, so the bytes are in place before the core opens the path.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
};

TEST_F(AccessorUploadTest, FileVariantsReportFileOpenThenHandTheWholeFileToThePlugin) {
    DeviceHandle handle = addDevice(1);
    // The 0 inside the image would cut it short if the content were handled as a C string.
    std::string firmware = writeFile("fw.bin", {1, 2, 3, 0, 255});
    std::string bootloader = writeFile("bl.bin", {9, 9});
    std::string empty = writeFile("empty.bin", {});

    TransferRecorder recorder;
    ASSERT_FALSE(core->uploadFirmwareFromFile(handle, firmware, &recorder).hasError());
    EXPECT_EQ(fake->lastImage, (std::vector<uint8_t>{1, 2, 3, 0, 255}));
    // Guards the indexing below. The number of reports between Init and Finished is left open.
    ASSERT_GE(recorder.reports.size(), 3u);
    // The number sent with FileOpen tells which file is meant: 0 for the firmware, 1 for the
    // bootloader.
    EXPECT_EQ(recorder.reports[0], std::make_pair(DataTransferInfo::FileOpen, 0));
    EXPECT_EQ(recorder.reports[1].first, DataTransferInfo::Init);
    EXPECT_EQ(recorder.reports.back().first, DataTransferInfo::Finished);

    // The recorder appends, so without this reports[0] would still be the FileOpen of the previous
    // upload.
    recorder.reports.clear();
    ASSERT_FALSE(core->uploadBootloaderFromFile(handle, bootloader, &recorder).hasError());
    EXPECT_EQ(recorder.reports[0], std::make_pair(DataTransferInfo::FileOpen, 1));
    EXPECT_EQ(fake->lastBootloaderImage, (std::vector<uint8_t>{9, 9}));

    recorder.reports.clear();
    ASSERT_FALSE(core->uploadBootloaderFirmwareFromFile(handle, bootloader, firmware, &recorder).hasError());
    // The firmware is reported first although the bootloader is the first path argument.
    EXPECT_EQ(recorder.reports[0], std::make_pair(DataTransferInfo::FileOpen, 0));
    EXPECT_EQ(recorder.reports[1], std::make_pair(DataTransferInfo::FileOpen, 1));
    EXPECT_EQ(fake->lastBootloaderImage, (std::vector<uint8_t>{9, 9}));
    EXPECT_EQ(fake->lastImage, (std::vector<uint8_t>{1, 2, 3, 0, 255}));

    // An empty file is a valid image and still reaches the plug-in. The image recorded before had
    // five bytes, so an empty one now proves that it was replaced.
    ASSERT_FALSE(core->uploadStrixFromFile(handle, empty, nullptr).hasError());
    EXPECT_TRUE(fake->lastImage.empty());
    EXPECT_EQ(fake->count("strixUpload"), 1u);
}

TEST_F(AccessorUploadTest, AMissingFileIsReportedBeforeTheHandleIsLookedAt) {
    DeviceHandle handle = addDevice(1);
    std::string missing = folder.file("missing.bin");
    std::string present = writeFile("fw.bin", {1});
    DeviceHandle invalid(0x70007);

    // Both the handle and the file are bad here, and the file's error is the one that comes back.
    ResultVoid r = core->uploadFirmwareFromFile(invalid, missing, nullptr);
    EXPECT_EQ(r.getErrorCode(), CrvErrorCode::ResourceUnavailable);
    EXPECT_EQ(r.getError(), "Error while opening file " + missing);
    // A directory can be opened for reading on POSIX systems, so a successful open alone would not
    // be enough to refuse it.
    r = core->uploadFirmwareFromFile(handle, folder.path, nullptr);
    EXPECT_EQ(r.getError(), "Error while opening file " + folder.path);
    EXPECT_EQ(fake->count("firmwareUpload"), 0u);
    // With a readable file the same handle gets as far as the handle check.
    r = core->uploadFirmwareFromFile(invalid, present, nullptr);
    EXPECT_EQ(r.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(r.getError(), "Invalid device handle");

    // The Strix variant checks the device first and neither reports nor reads.
    TransferRecorder recorder;
    r = core->uploadStrixFromFile(invalid, missing, &recorder);
    EXPECT_EQ(r.getError(), "Invalid device handle");
    EXPECT_TRUE(recorder.reports.empty());

    // A missing firmware file ends the combined upload after its one report.
    r = core->uploadBootloaderFirmwareFromFile(handle, present, missing, &recorder);
    EXPECT_EQ(r.getError(), "Error while opening file " + missing);
    ASSERT_EQ(recorder.reports.size(), 1u);
    // The report precedes the attempt to open, so even a missing file has one. The bootloader,
    // though present, is not reported because the firmware comes first.
    EXPECT_EQ(recorder.reports[0], std::make_pair(DataTransferInfo::FileOpen, 0));
    EXPECT_EQ(fake->count("bootloaderFirmwareUpload"), 0u);
}

// Only a regular file of a size an upload can carry is read, and it is read without the core lock: a FIFO
// (whose open would wait for a writer), a device that never ends and an oversized file are refused at
// once, and another thread can take the core lock while a file variant is busy with its file.
TEST_F(AccessorUploadTest, OnlyRegularFilesOfAnUploadableSizeAreReadAndNotUnderTheCoreLock) {
    DeviceHandle handle = addDevice(1);
    const std::string fifo = folder.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = folder.file("huge.bin");
    {
        // truncate needs an existing file, and the block closes the stream before the size is
        // changed.
        std::ofstream create(huge, std::ios::binary);
    }
    // Extends the file to one byte over the limit, the smallest size refused, without writing that
    // much data.
    ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(CorvaneAccessorCore::MAX_UPLOAD_FILE_BYTES + 1)), 0);
    const std::string atLimitText = "File " + huge + " is larger than an upload can carry (" +
                                    std::to_string(CorvaneAccessorCore::MAX_UPLOAD_FILE_BYTES) + " bytes at most)";
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {fifo, "Error while opening file " + fifo},
        {"/dev/zero", "Error while opening file /dev/zero"},
        {folder.path, "Error while opening file " + folder.path},
        {huge, atLimitText},
    };
    for (const auto& c : cases) {
        for (int variant = 0; variant < 4; ++variant) {
            // The handle is valid, so the Strix variant, which checks the device first, also gets
            // as far as the file.
            ResultVoid r = variant == 0   ? core->uploadFirmwareFromFile(handle, c.path, nullptr)
                           : variant == 1 ? core->uploadBootloaderFromFile(handle, c.path, nullptr)
                           : variant == 2 ? core->uploadBootloaderFirmwareFromFile(handle, c.path, c.path, nullptr)
                                          : core->uploadStrixFromFile(handle, c.path, nullptr);
            EXPECT_EQ(r.getErrorCode(), CrvErrorCode::ResourceUnavailable) << c.path << " " << variant;
            EXPECT_EQ(r.getError(), c.error) << variant;
        }
    }
    // No reset happens in the loop, so these counts cover all sixteen refused calls.
    for (const char* upload : {"firmwareUpload", "bootloaderUpload", "bootloaderFirmwareUpload", "strixUpload"}) {
        EXPECT_EQ(fake->count(upload), 0u) << upload;
    }

    // While a file variant reports FileOpen (and then reads), the core lock is free for other threads.
    class LockProbe : public CrvDataTransferCallback {
    public:
        explicit LockProbe(RootAccessorLock& lock) : lock(lock) {}
        ResultVoid callback(DataTransferInfo info, int32_t) override {
            if (info == DataTransferInfo::FileOpen) {
                // The attempt needs a second thread: a recursive lock would let its owner in
                // again, and try_lock by the owner of a plain mutex is undefined. Joining at once
                // lets the counter be read without further synchronisation.
                std::thread([this] {
                    if (lock.try_lock()) {
                        ++free;
                        lock.unlock();
                    }
                }).join();
                ++opened;
            }
            return ResultVoid();
        }
        RootAccessorLock& lock;
        int opened = 0;
        int free = 0;
    };
    const std::string firmware = writeFile("fw.bin", {1, 2});
    LockProbe probe(core->getCoreLock());
    EXPECT_FALSE(core->uploadFirmwareFromFile(handle, firmware, &probe).hasError());
    EXPECT_FALSE(core->uploadBootloaderFromFile(handle, firmware, &probe).hasError());
    EXPECT_FALSE(core->uploadBootloaderFirmwareFromFile(handle, firmware, firmware, &probe).hasError());
    EXPECT_FALSE(core->uploadStrixFromFile(handle, firmware, &probe).hasError());
    // One report each from the firmware, bootloader and Strix uploads and two from the combined
    // one make five. An equal free count means the lock was available at each of them.
    EXPECT_EQ(probe.opened, 5);
    EXPECT_EQ(probe.free, 5);
}

TEST_F(AccessorUploadTest, TheCallbackCanStopAnUploadAtFileOpenOrLater) {
    DeviceHandle handle = addDevice(1);
    std::string firmware = writeFile("fw.bin", {1, 2});

    TransferRecorder atOpen;
    atOpen.abortAt = DataTransferInfo::FileOpen;
    ResultVoid r = core->uploadFirmwareFromFile(handle, firmware, &atOpen);
    EXPECT_EQ(r.getErrorCode(), CrvErrorCode::OperationAborted);
    EXPECT_EQ(r.getError(), "The operation has been aborted by a request from the application.");
    EXPECT_EQ(fake->count("firmwareUpload"), 0u);

    TransferRecorder inProgress;
    inProgress.abortAt = DataTransferInfo::Progress;
    r = core->uploadFirmwareFromFile(handle, firmware, &inProgress);
    EXPECT_EQ(r.getErrorCode(), CrvErrorCode::OperationAborted);
    // Nothing follows the refused report, so an aborted upload does not announce Finished.
    EXPECT_EQ(inProgress.reports.back().first, DataTransferInfo::Progress);

    TransferRecorder throwing;
    throwing.throwAt = DataTransferInfo::FileOpen;
    r = core->uploadFirmwareFromFile(handle, firmware, &throwing);
    EXPECT_EQ(r.getErrorCode(), CrvErrorCode::ResourceUnavailable);
    // An exception during the file stage becomes a result with its text embedded. The firmware
    // variant says "firmware file", the bootloader variant just "file".
    EXPECT_EQ(r.getError(), "Error callback broke while reading firmware file " + firmware);
    r = core->uploadBootloaderFromFile(handle, firmware, &throwing);
    EXPECT_EQ(r.getError(), "Error callback broke while reading file " + firmware);

    // A callback that throws inside the plug-in's upload gets a result, not an exception.
    TransferRecorder throwingLater;
    throwingLater.throwAt = DataTransferInfo::Init;
    // The bytes are passed directly, so no file stage is involved. The exception's text then comes
    // back alone, under GeneralError.
    r = core->uploadFirmware(handle, {1}, &throwingLater);
    EXPECT_EQ(r.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(r.getError(), "callback broke");
}

// Ignores whatever it is given. The test needs only its address, to compare with the pointer the
// plug-in received.
class CountingNotify : public SamplerNotify {
public:
    void notify(const ResultVoid&, SamplerState, const std::vector<SampleData>&, int64_t) override {}
};

TEST_F(AccessorOdTest, TheSamplerForwardsWithThePluginHandleAndTheCoreLock) {
    DeviceHandle handle = addDevice(1);
    DeviceHandle unconnected = addDevice(2, false);
    // The plug-in knows the device by its own handle, so the sampler has to translate the
    // DeviceHandle it is given.
    uint32_t pluginHandle = fake->devices.begin()->first;
    SamplerInterface& sampler = core->getSamplerInterface();
    EXPECT_EQ(&sampler, &core->getSamplerInterface());

    CountingNotify notify;
    SamplerConfiguration configuration;
    ASSERT_FALSE(sampler.configure(handle, configuration).hasError());
    ASSERT_FALSE(sampler.start(handle, &notify, -77).hasError());
    EXPECT_EQ(fake->lastNotify, &notify);
    EXPECT_EQ(fake->lastApplicationData, -77);
    EXPECT_EQ(sampler.getState(handle).getResult(), SamplerState::Running);
    EXPECT_EQ(sampler.getData(handle).getResult().size(), 1u);
    ASSERT_FALSE(sampler.stop(handle).hasError());
    ASSERT_FALSE(sampler.getLastError(handle).hasError());
    // Compared by address: the plug-in's sampler must share the core's own lock, not use another
    // one.
    EXPECT_EQ(fake->samplerLock, &core->getCoreLock());
    EXPECT_EQ(fake->handles.back(), pluginHandle);

    ResultSamplerState stale = sampler.getState(DeviceHandle(0x50000));
    EXPECT_EQ(stale.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(stale.getError(), "The handle of the device is invalid.");
    // A failed result still carries a usable value, Unconfigured here and an empty array for
    // getData below.
    EXPECT_EQ(stale.getResult(), SamplerState::Unconfigured);
    ResultSampleDataArray notConnected = sampler.getData(unconnected);
    EXPECT_EQ(notConnected.getErrorCode(), CrvErrorCode::InvalidOperation);
    EXPECT_EQ(notConnected.getError(), "The device is not connected.");
    EXPECT_TRUE(notConnected.getResult().empty());

    // Earlier calls succeeded through the same sampler reference, so this failure shows that stop
    // asks the plug-in for its sampler again.
    failWith("getSamplerInterface", CrvErrorCode::InvalidArguments, 0, "Invalid lock reference.");
    ResultVoid refused = sampler.stop(handle);
    EXPECT_EQ(refused.getError(), "Invalid lock reference.");
    // Removes the failure set above, which would otherwise end configure before the plug-in's
    // sampler is reached.
    fake->reset();
    failWith("sampler.configure", CrvErrorCode::InvalidArguments, 0, "Invalid sampling period");
    EXPECT_EQ(sampler.configure(handle, configuration).getError(), "Invalid sampling period");
}

}  // namespace
}  // namespace crv::test
