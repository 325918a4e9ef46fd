#pragma once

// Test support of the mass-storage plug-in: a volume folder that stands for a mounted drive, an
// in-process drive that answers the interface file from a table of objects, INFO.BIN images, and a
// clock that advances by itself so that time-outs and long pauses cost no real time.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/callbacks.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace crv::test {

using Bytes = std::vector<uint8_t>;

// A temporary folder removed with the object.
class TempFolder {
public:
    explicit TempFolder(std::string const& tag = "corvane-msc") {
        std::string pattern = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
        root = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;

    std::string path() const { return root.string(); }
    std::string file(std::string const& name) const { return (root / name).string(); }
    void write(std::string const& name, Bytes const& data) const {
        std::ofstream(root / name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                           static_cast<std::streamsize>(data.size()));
    }
    void writeText(std::string const& name, std::string const& text) const { std::ofstream(root / name) << text; }
    Bytes read(std::string const& name) const { return readFile((root / name).string()); }
    static Bytes readFile(std::string const& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    bool exists(std::string const& name) const { return std::filesystem::exists(std::filesystem::symlink_status(root / name)); }

    std::filesystem::path root;
};

// A full-layout INFO.BIN image (160 bytes).
struct InfoBinImage {
    std::string shortName = "SimDrive";
    std::string serial = "SN0001";
    uint32_t productCode = 1234;
    uint32_t additional = 7;
    uint32_t hardwareVersionCode = (2u << 16) | 1;
    uint32_t bootloaderVersion = (4u << 16) | 1;
    std::string deviceName = "Corvane SimDrive Long";
    std::string hardwareVersion = "W002b";
    std::string softwareVersion = "FW-1.0";
    Bytes uid = Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    uint32_t hardwareGroup = 0x42;

    Bytes bytes() const {
        Bytes out(160, 0);
        auto text = [&out](size_t at, size_t width, std::string const& s) {
            for (size_t i = 0; i < s.size() && i < width; ++i) out[at + i] = static_cast<uint8_t>(s[i]);
        };
        auto number = [&out](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
        };
        text(0, 16, shortName);
        text(16, 32, serial);
        number(48, productCode);
        number(52, additional);
        number(56, hardwareVersionCode);
        number(60, bootloaderVersion);
        text(64, 32, deviceName);
        text(100, 8, hardwareVersion);
        text(112, 32, softwareVersion);
        for (size_t i = 0; i < 12 && i < uid.size(); ++i) out[144 + i] = uid[i];
        number(156, hardwareGroup);
        return out;
    }
};

// A drive that answers the interface file of a volume folder: read commands from its table (or with an
// abort code), write commands into its table without an answer; every command it took is kept. Polls the
// file on its own thread, so of two commands written back to back without waiting it may see only the
// second; tests of such sequences use the simulated drive of tests/sim.
class FakeDrive {
public:
    explicit FakeDrive(std::string const& folder) : file(folder + "/DEBUG123.TXT") {
        worker = std::thread([this] { run(); });
    }
    ~FakeDrive() {
        stop = true;
        worker.join();
    }
    FakeDrive(FakeDrive const&) = delete;
    FakeDrive& operator=(FakeDrive const&) = delete;

    void set(uint16_t index, uint8_t sub, int64_t value) {
        std::lock_guard lock(mutex);
        objects[{index, sub}] = value;
    }
    void abortWith(uint16_t index, uint8_t sub, uint32_t code) {
        std::lock_guard lock(mutex);
        aborts[{index, sub}] = code;
    }
    // A string object: sub-index 0 the length (or lengthValue), then one character per sub-index.
    void setText(uint16_t index, std::string const& text, int64_t lengthValue = -1) {
        set(index, 0, lengthValue >= 0 ? lengthValue : static_cast<int64_t>(text.size()));
        for (size_t i = 0; i < text.size(); ++i) set(index, static_cast<uint8_t>(i + 1), static_cast<uint8_t>(text[i]));
    }
    std::vector<std::string> commands() {
        std::lock_guard lock(mutex);
        return taken;
    }
    int64_t value(uint16_t index, uint8_t sub) {
        std::lock_guard lock(mutex);
        return objects[{index, sub}];
    }
    std::atomic<bool> silent{false};
    // Bytes of an answer written verbatim in place of the real one (empty: the real one).
    void answerWith(Bytes const& raw) {
        std::lock_guard lock(mutex);
        rawAnswer = raw;
    }

    static Bytes valueAnswer(uint64_t value, int n = 8) {
        Bytes out(512, 0);
        out[0] = '<';
        out[1] = static_cast<uint8_t>(n);
        for (int i = 0; i < n && i < 8; ++i) out[2 + i] = static_cast<uint8_t>(value >> (8 * i));
        return out;
    }
    static Bytes abortAnswer(uint32_t code) {
        Bytes out(512, 0);
        out[0] = '<';
        for (int i = 0; i < 4; ++i) out[2 + i] = static_cast<uint8_t>(code >> (8 * i));
        return out;
    }

private:
    void run() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!stop && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::ifstream in(file, std::ios::binary);
            if (!in) continue;
            Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            in.close();
            if (data.size() != 512 || data[0] == '<' || data[0] == 0) continue;
            // Up to the first zero byte, and never past the record: a record may fill all of it.
            const auto* text = reinterpret_cast<const char*>(data.data());
            std::string command(text, ::strnlen(text, data.size()));
            Bytes answer;
            {
                std::lock_guard lock(mutex);
                if (!taken.empty() && taken.back() == command && lastAnswered == data) continue;
                taken.push_back(command);
                lastAnswered = data;
                if (silent) continue;
                answer = handle(command);
            }
            if (answer.empty()) continue;  // a write: its answer is never collected
            std::ofstream(file, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(answer.data()), static_cast<std::streamsize>(answer.size()));
        }
    }
    Bytes handle(std::string const& command) {
        if (!rawAnswer.empty()) return rawAnswer;
        const unsigned index = std::stoul(command.substr(0, 4), nullptr, 16);
        const unsigned sub = std::stoul(command.substr(5, 2), nullptr, 16);
        const std::pair<uint16_t, uint8_t> key{static_cast<uint16_t>(index), static_cast<uint8_t>(sub)};
        if (command.size() > 8 && command[7] == '=') {
            objects[key] = std::stoll(command.substr(8));
            return {};
        }
        if (auto it = aborts.find(key); it != aborts.end()) return abortAnswer(it->second);
        if (auto it = objects.find(key); it != objects.end()) return valueAnswer(static_cast<uint64_t>(it->second));
        return abortAnswer(0x06020000);
    }

    std::string file;
    std::thread worker;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::map<std::pair<uint16_t, uint8_t>, int64_t> objects;
    std::map<std::pair<uint16_t, uint8_t>, uint32_t> aborts;
    std::vector<std::string> taken;
    Bytes lastAnswered;
    Bytes rawAnswer;
};

// Time that moves 1 ms with every look at it and by the whole amount of every sleep, without real waits.
class SteppingClock : public IFrameworkClock {
public:
    SteppingClock() { setFrameworkClock(this); }
    ~SteppingClock() override { setFrameworkClock(nullptr); }
    uint64_t getRelativeTimeAsUsec() override { return now += 1000; }
    void sleepUsec(uint64_t usec) override {
        now += usec;
        slept += usec;
        std::this_thread::yield();
    }
    std::atomic<uint64_t> now{1000000};
    std::atomic<uint64_t> slept{0};
};

// Another process that holds the lock file at path (as another instance of the library would) until the
// object goes.
class ForeignLockHolder {
public:
    explicit ForeignLockHolder(std::string const& path) {
        if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
        child = ::fork();
        if (child == 0) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
            const char ok = (fd >= 0 && ::lockf(fd, F_TLOCK, 0) == 0) ? 'y' : 'n';
            (void)::write(ready[1], &ok, 1);
            char c;
            (void)::read(release[0], &c, 1);
            ::_exit(0);
        }
        char ok = 0;
        held = child > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    }
    ~ForeignLockHolder() {
        if (child > 0) {
            (void)::write(release[1], "x", 1);
            int status = 0;
            ::waitpid(child, &status, 0);
        }
        for (int fd : {ready[0], ready[1], release[0], release[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }
    ForeignLockHolder(ForeignLockHolder const&) = delete;
    ForeignLockHolder& operator=(ForeignLockHolder const&) = delete;

    bool held = false;

private:
    int ready[2] = {-1, -1};
    int release[2] = {-1, -1};
    pid_t child = -1;
};

// Every report of an upload, in order.
class TransferRecorder : public CrvDataTransferCallback {
public:
    ResultVoid callback(DataTransferInfo info, int32_t data) override {
        calls.emplace_back(info, data);
        return ResultVoid();
    }
    std::vector<std::pair<DataTransferInfo, int32_t>> calls;
};

}  // namespace crv::test
