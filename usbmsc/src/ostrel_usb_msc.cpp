#include "usbmsc/src/ostrel_usb_msc.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/canopen_errorcode_util.hpp"
#include "common/logger.hpp"
#include "common/os_error.hpp"
#include "common/process_end.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace crv {

const std::shared_ptr<spdlog::logger>& OstrelUsbMsc::logger = cvlog::Logger::getLogger(cvlog::CORVANE_USB);

namespace {

constexpr uint32_t kParameterTooShort = 0x06070013;
constexpr int64_t kDefaultElementLimit = 253;
constexpr int64_t kLongFormElements = 254;

size_t roundedSize(size_t size) { return (size + OstrelUsbMsc::recordSize - 1) / OstrelUsbMsc::recordSize * OstrelUsbMsc::recordSize; }

// A 512-byte aligned buffer that frees itself.
struct AlignedBuffer {
    explicit AlignedBuffer(size_t size) {
        if (size == 0) size = OstrelUsbMsc::recordSize;
        error = ::posix_memalign(&data, OstrelUsbMsc::recordSize, size);
        if (error != 0) data = nullptr;
    }
    ~AlignedBuffer() { std::free(data); }
    AlignedBuffer(AlignedBuffer const&) = delete;
    AlignedBuffer& operator=(AlignedBuffer const&) = delete;
    void* data = nullptr;
    int error = 0;
};

// A file descriptor that closes itself.
struct FileHandle {
    explicit FileHandle(int fd) : fd(fd) {}
    ~FileHandle() {
        if (fd >= 0) ::close(fd);
    }
    FileHandle(FileHandle const&) = delete;
    FileHandle& operator=(FileHandle const&) = delete;
    int fd;
};

ResultVoid invalidName(std::string const& mountPath, std::string const& fileName) {
    return ResultVoid(CrvErrorCode::InvalidArguments,
                      fmt::format("Invalid file name \"{}\" on the drive at \"{}\"", fileName, mountPath));
}

// Sleeps the settle time of a program file change; the framework clock resumes after signals. The end of
// the process cuts it short and is the answer: the drive may not have taken the change yet.
ResultVoid settleAfterProgramChange() {
    if (frameworkSleepMsUnlessEnding(OstrelUsbMsc::programSettleMs)) return ResultVoid();
    OstrelUsbMsc::logger->debug("The end of the process stops the wait for the drive to take its program");
    return processEnd::stopped();
}

// What a change of the drive's files answers once the end of the process has begun.
ResultVoid fileStoppedByTheEnd(std::string const& path, size_t done, size_t size) {
    OstrelUsbMsc::logger->debug("The end of the process stops the write of {} after {} of {} bytes", path, done, size);
    return processEnd::stopped();
}

}  // namespace

std::string getFilePath(std::string const& mountPath, std::string const& fileName) {
    if (mountPath.empty() || fileName.empty() || fileName == "." || fileName == ".." ||
        fileName.find('/') != std::string::npos || fileName.find('\0') != std::string::npos) {
        return {};
    }
    if (mountPath.back() == '/') return mountPath + fileName;
    return mountPath + "/" + fileName;
}

// --- records ---------------------------------------------------------------------------------------------

std::string OstrelUsbMsc::readCommand(uint16_t index, uint8_t subIndex) {
    return fmt::format("{:04X}:{:02X}", index, subIndex);
}

std::string OstrelUsbMsc::writeCommand(uint16_t index, uint8_t subIndex, int64_t value) {
    return fmt::format("{:04X}:{:02X}={:d}", index, subIndex, value);
}

std::vector<uint8_t> OstrelUsbMsc::commandRecord(std::string const& command) {
    std::vector<uint8_t> record(recordSize, 0);
    std::memcpy(record.data(), command.data(), std::min(command.size(), recordSize));
    return record;
}

bool OstrelUsbMsc::isAnswerRecord(std::vector<uint8_t> const& data) {
    return data.size() == recordSize && data[0] == '<';
}

ResultInt OstrelUsbMsc::decodeAnswerRecord(std::vector<uint8_t> const& data, std::string const& command) {
    if (!isAnswerRecord(data)) return ResultInt(CrvErrorCode::ProtocolError, "Not an answer record");
    const size_t count = data[1];
    if (count == 0) {
        const uint32_t abort = static_cast<uint32_t>(data[2]) | (static_cast<uint32_t>(data[3]) << 8) |
                               (static_cast<uint32_t>(data[4]) << 16) | (static_cast<uint32_t>(data[5]) << 24);
        const auto text = fmt::format("The command \"{0}\" was aborted via abort code: 0x{1:08X}", command, abort);
        logger->error(text);
        return ResultInt(ErrorCodeUtil::getResultErrorCode(abort), abort, text);
    }
    // n is at most 255 and the record 512 bytes long: every value byte lies inside the record.
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) value |= static_cast<uint64_t>(data[2 + i]) << (8 * (i % 8));
    return ResultInt(static_cast<int64_t>(value));
}

// --- the command exchange ---------------------------------------------------------------------------------

namespace {

ResultInt stoppedByTheEnd(std::string const& command) {
    OstrelUsbMsc::logger->debug("The end of the process stops the command \"{}\"", command);
    return ResultInt(processEnd::stopped());
}

}  // namespace

ResultInt OstrelUsbMsc::executeMscCommand(std::string const& mountPath, std::string const& command,
                                          bool waitForAnswer) {
    if (command.size() > recordSize) {
        logger->error("Command is too long");
        return ResultInt(CrvErrorCode::GeneralError, "Command is too long");
    }
    // At the end of the process no command goes out: a string or byte read, up to 254 exchanges, ends at
    // its next element with the end's stop.
    if (processEnd::begun()) return stoppedByTheEnd(command);
    const auto record = commandRecord(command);
    const bool hadProgram = isFileExists(mountPath, vmmProgramFile);
    ResultVoid written = writeFile(mountPath, interfaceFile, record);
    if (written.hasError() && hadProgram && !processEnd::begun()) {
        // A running program may keep the drive from taking commands: it goes, and the command once more.
        logger->warn("First attempt to write command {} failed.", command);
        (void)removeFile(mountPath, vmmProgramFile);
        written = writeFile(mountPath, interfaceFile, record);
    }
    if (written.hasError()) {
        // The end of the process began while the command went out: the write stopped there.
        if (processEnd::begun()) return stoppedByTheEnd(command);
        logger->error("Error in writing the command \"{}\" to the inteface file.", command);
        return ResultInt(written);
    }
    if (!waitForAnswer) return ResultInt(0);

    const uint64_t start = frameworkTimeMs();
    for (;;) {
        const ResultArrayByte answer = readFile(mountPath, interfaceFile);
        if (answer.hasError()) return ResultInt(answer);
        const auto& bytes = answer.getResult();
        if (isAnswerRecord(bytes)) {
            // An answer read after the end of the process began is not taken, however quickly the drive
            // gave it: the command that the end met answers the end's stop.
            if (processEnd::begun()) return stoppedByTheEnd(command);
            return decodeAnswerRecord(bytes, command);
        }
        if (frameworkTimeMs() - start >= answerTimeoutMs) {
            logger->error("Timeout while waiting for a result");
            return ResultInt(CrvErrorCode::TimeoutError, "Timeout while waiting for a result");
        }
        // A pause between two reads, so that a drive that is slow to answer does not keep a core busy (the
        // host's sleep spins through waits shorter than a few milliseconds). The end of the process ends
        // the wait for the answer there.
        if (!frameworkSleepMsUnlessEnding(answerPollPauseMs)) return stoppedByTheEnd(command);
    }
}

ResultInt OstrelUsbMsc::readRawNumber(std::string const& mountPath, uint16_t index, uint8_t subIndex) {
    return executeMscCommand(mountPath, readCommand(index, subIndex), true);
}

ResultVoid OstrelUsbMsc::writeRawNumber(std::string const& mountPath, uint16_t index, uint8_t subIndex,
                                        int64_t value) {
    const ResultInt sent = executeMscCommand(mountPath, writeCommand(index, subIndex, value), false);
    if (sent.hasError()) return ResultVoid(sent);
    return ResultVoid();
}

void MscStringRead::fail(ResultInt const& answer) {
    failure = answer;
    next = -1;
}

void MscStringRead::take(ResultInt const& answer) {
    if (next < 0) return;
    if (next == 0) {
        // A text is read on after any protocol error of its length, a byte string also after "too short".
        const bool readOn = answer.getErrorCode() == CrvErrorCode::ProtocolError ||
                            (kind == Kind::Bytes && answer.getExErrorCode() == kParameterTooShort);
        if (answer.hasError() && !readOn) return fail(answer);
        limit = kDefaultElementLimit;
        if (!answer.hasError()) {
            const int64_t value = answer.getResult();
            if (value < 0) {
                next = -1;
                return;
            }
            if (value > 255) {
                // The long form: the length word carries the first element in its low byte.
                elements.push_back(static_cast<uint8_t>(value & (kind == Kind::Text ? 0x7F : 0xFF)));
                limit = kLongFormElements;
            } else if (value > 0) {
                limit = value;
            }
        }
        next = limit >= 1 ? 1 : -1;
        return;
    }
    if (answer.hasError()) {
        // A text whose next element is refused ends there, once it holds a character.
        if (kind == Kind::Text && answer.getErrorCode() == CrvErrorCode::ProtocolError && !elements.empty()) {
            next = -1;
            return;
        }
        return fail(answer);
    }
    if (kind == Kind::Text) {
        if (answer.getResult() == 0) {
            next = -1;
            return;
        }
        elements.push_back(static_cast<uint8_t>(answer.getResult() & 0x7F));
    } else {
        elements.push_back(static_cast<uint8_t>(answer.getResult() & 0xFF));
    }
    next = next < limit ? next + 1 : -1;
}

ResultString MscStringRead::text() const {
    if (failure.hasError()) return ResultString(failure);
    return ResultString(std::string(elements.begin(), elements.end()), false);
}

ResultArrayByte MscStringRead::bytes() const {
    if (failure.hasError()) return ResultArrayByte(failure);
    return ResultArrayByte(elements);
}

ResultString OstrelUsbMsc::readString(std::string const& mountPath, uint16_t index) {
    MscStringRead read(MscStringRead::Kind::Text);
    for (int sub = read.nextSubIndex(); sub >= 0; sub = read.nextSubIndex()) {
        read.take(readRawNumber(mountPath, index, static_cast<uint8_t>(sub)));
    }
    return read.text();
}

ResultArrayByte OstrelUsbMsc::readOctedString(std::string const& mountPath, uint16_t index) {
    MscStringRead read(MscStringRead::Kind::Bytes);
    for (int sub = read.nextSubIndex(); sub >= 0; sub = read.nextSubIndex()) {
        read.take(readRawNumber(mountPath, index, static_cast<uint8_t>(sub)));
    }
    return read.bytes();
}

// --- files -----------------------------------------------------------------------------------------------

ResultVoid OstrelUsbMsc::writeFile(std::string const& mountPath, std::string const& fileName,
                                   std::vector<uint8_t> const& data) {
    const std::string path = getFilePath(mountPath, fileName);
    if (path.empty()) return invalidName(mountPath, fileName);
    const size_t size = roundedSize(data.size());
    // Once the end of the process has begun nothing on the drive changes, not even by the open's truncation.
    if (processEnd::begun()) return fileStoppedByTheEnd(path, 0, size);
    // O_NOFOLLOW: a link planted on the volume must not lead a write elsewhere.
    FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_DIRECT | O_NOFOLLOW | O_CLOEXEC,
                           0700));
    if (file.fd < 0) {
        const int error = errno;
        const auto text = fmt::format("Error {} while opening file {} for writing", OsError::getOsErrorText(error), path);
        logger->error(text);
        return ResultVoid(CrvErrorCode::BusUnavailable, static_cast<uint32_t>(error), text);
    }
    // One piece in memory at a time, the last one padded with zeros to whole records.
    AlignedBuffer buffer(std::min(size, writePieceSize));
    if (buffer.data == nullptr) {
        const auto text = fmt::format("Error {} while allocating write buffer for file {}",
                                      OsError::getOsErrorText(buffer.error), path);
        logger->error(text);
        return ResultVoid(CrvErrorCode::BusUnavailable, static_cast<uint32_t>(buffer.error), text);
    }
    const auto writeError = [&path](int error) {
        const auto text =
            fmt::format("Error {}({:d}) while writing file {}", OsError::getOsErrorText(error), error, path);
        logger->error(text);
        return ResultVoid(CrvErrorCode::BusUnavailable, static_cast<uint32_t>(error), text);
    };
    // Piece by piece, each on the drive when its write returns (O_SYNC), so that the end of the process,
    // looked at before each piece, stops a large image on slow flash within one piece. Should the drive take
    // only a part of a piece, the rest is written on, which either completes the file or gives the reason
    // why it cannot be: a file cut short is never success.
    auto* bytes = static_cast<uint8_t*>(buffer.data);
    for (size_t offset = 0; offset < size;) {
        if (processEnd::begun()) return fileStoppedByTheEnd(path, offset, size);
        const size_t piece = std::min(writePieceSize, size - offset);
        const size_t fromData = offset < data.size() ? std::min(piece, data.size() - offset) : 0;
        if (fromData != 0) std::memcpy(bytes, data.data() + offset, fromData);
        std::memset(bytes + fromData, 0, piece - fromData);
        for (size_t done = 0; done < piece;) {
            const ssize_t wrote = ::write(file.fd, bytes + done, piece - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0) return writeError(errno);
            // A write that takes nothing and names no error: the volume has no room left.
            if (wrote == 0) return writeError(ENOSPC);
            done += static_cast<size_t>(wrote);
        }
        offset += piece;
    }
    // The data are on the drive only when the flush says so; a file that the end met is left unflushed.
    if (processEnd::begun()) return fileStoppedByTheEnd(path, size, size);
    if (::fsync(file.fd) != 0) return writeError(errno);
    return ResultVoid();
}

ResultArrayByte OstrelUsbMsc::readFile(std::string const& mountPath, std::string const& fileName) {
    const std::string path = getFilePath(mountPath, fileName);
    if (path.empty()) return ResultArrayByte(invalidName(mountPath, fileName));
    if (!isFileExists(mountPath, fileName)) {
        const auto text = fmt::format("File {} doesn't exists", path);
        logger->error(text);
        return ResultArrayByte(CrvErrorCode::BusUnavailable, text);
    }
    boost::system::error_code sizeError;
    const auto fileSize = boost::filesystem::file_size(path, sizeError);
    if (sizeError) {
        const auto text = fmt::format("Error {} while checking size of file {}", sizeError.message(), path);
        logger->error(text);
        return ResultArrayByte(CrvErrorCode::BusUnavailable, text);
    }
    FileHandle file(::open(path.c_str(), O_RDONLY | O_DIRECT | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd < 0) {
        const auto text =
            fmt::format("Error {} while opening file {} for reading", OsError::getOsErrorText(errno), path);
        logger->error(text);
        return ResultArrayByte(CrvErrorCode::BusUnavailable, text);
    }
    const size_t size = static_cast<size_t>(fileSize);
    AlignedBuffer buffer(roundedSize(size));
    if (buffer.data == nullptr) {
        const auto text = fmt::format("Error {} while reading file {}", OsError::getOsErrorText(buffer.error), path);
        logger->error(text);
        return ResultArrayByte(CrvErrorCode::BusUnavailable, static_cast<uint32_t>(buffer.error), text);
    }
    // One read of the file's size. Direct reads of a length that is not a multiple of 512 are refused by
    // most file systems (EINVAL); then the rounded length is read, which ends at the end of the file.
    ssize_t got = size == 0 ? 0 : ::read(file.fd, buffer.data, size);
    if (got < 0 && errno == EINVAL && size % recordSize != 0) got = ::read(file.fd, buffer.data, roundedSize(size));
    if (got < 0) {
        const int error = errno;
        const auto text = fmt::format("Error {} while reading file {}", OsError::getOsErrorText(error), path);
        logger->error(text);
        return ResultArrayByte(CrvErrorCode::BusUnavailable, static_cast<uint32_t>(error), text);
    }
    const size_t kept = std::min(size, static_cast<size_t>(got));
    const auto* first = static_cast<const uint8_t*>(buffer.data);
    return ResultArrayByte(std::vector<uint8_t>(first, first + kept));
}

ResultVoid OstrelUsbMsc::removeFile(std::string const& mountPath, std::string const& fileName) {
    const std::string path = getFilePath(mountPath, fileName);
    if (path.empty()) return invalidName(mountPath, fileName);
    if (!isFileExists(mountPath, fileName)) return ResultVoid();
    if (processEnd::begun()) {
        logger->debug("The end of the process stops the removal of {}", path);
        return processEnd::stopped();
    }
    boost::system::error_code error;
    boost::filesystem::remove(path, error);
    if (error) return ResultVoid(CrvErrorCode::BusUnavailable, error.message());
    return ResultVoid();
}

ResultVoid OstrelUsbMsc::removeInterfaceFile(std::string const& mountPath) { return removeFile(mountPath, interfaceFile); }

bool OstrelUsbMsc::isFileExists(std::string const& mountPath, std::string const& fileName) {
    const std::string path = getFilePath(mountPath, fileName);
    if (path.empty()) return false;
    logger->trace("Checking existence of file {}", path);
    boost::system::error_code error;
    // symlink_status: a link on the volume is an entry of the volume; it is never followed.
    const auto status = boost::filesystem::symlink_status(path, error);
    if (error) return false;
    return boost::filesystem::exists(status);
}

// --- programs and firmware ---------------------------------------------------------------------------------

ResultArrayByte OstrelUsbMsc::ReadVmmProgram(std::string const& mountPath) { return readFile(mountPath, vmmProgramFile); }

ResultVoid OstrelUsbMsc::uploadVmmProgram(std::string const& mountPath, std::vector<uint8_t> const& program) {
    (void)removeInterfaceFile(mountPath);
    const ResultVoid written = writeFile(mountPath, vmmProgramFile, program);
    if (written.hasError()) return written;
    return settleAfterProgramChange();
}

ResultVoid OstrelUsbMsc::removeVmmProgram(std::string const& mountPath) {
    const ResultVoid stopped = writeRawNumber(mountPath, 0x2300, 0x00, 0);
    if (stopped.hasError()) return stopped;
    const ResultVoid halted = writeRawNumber(mountPath, 0x6040, 0x00, 0);
    if (halted.hasError()) return halted;
    (void)removeInterfaceFile(mountPath);
    const ResultVoid removed = removeFile(mountPath, vmmProgramFile);
    if (removed.hasError()) return removed;
    return settleAfterProgramChange();
}

bool OstrelUsbMsc::isBootloaderGt50(std::string const& mountPath) { return isFileExists(mountPath, infoTxtFile); }

ResultVoid OstrelUsbMsc::uploadFirmware(std::string const& mountPath, std::vector<uint8_t> const& image) {
    static constexpr char notInBootloader[] = "Invalid MSC device path or device not in bootloader mode";
    if (!isFileExists(mountPath, bootModeFile)) return ResultVoid(CrvErrorCode::GeneralError, notInBootloader);
    if (isFileExists(mountPath, infoBinFile)) {
        (void)removeFile(mountPath, firmwareBinFile);
        ResultVoid written = writeFile(mountPath, firmwareBinFile, image);
        if (written.getErrorCode() == CrvErrorCode::BusUnavailable && written.getExErrorCode() == EIO) {
            // The drive leaves the bus as soon as it has the whole image; the last write may see that.
            logger->info("Ignoring input/output error under Linux!");
            return ResultVoid();
        }
        return written;
    }
    if (isFileExists(mountPath, infoTxtFile)) {
        (void)removeFile(mountPath, firmwareFwFile);
        return writeFile(mountPath, firmwareFwFile, image);
    }
    return ResultVoid(CrvErrorCode::GeneralError, notInBootloader);
}

ResultConnectionState OstrelUsbMsc::checkMscDeviceConnectionState(std::string const& mountPath) {
    logger->debug("Checking connection state on device: {}", mountPath);
    if (!isFileExists(mountPath, infoBinFile) && !isFileExists(mountPath, infoTxtFile)) {
        logger->error("INFO.BIN/INFO.TXT not found on path {}", mountPath);
        return ResultConnectionState(CrvErrorCode::GeneralError, "Invalid device path");
    }
    if (isFileExists(mountPath, bootModeFile)) {
        logger->debug("{} device is in bootloader mode", mountPath);
        return ResultConnectionState(DeviceConnectionStateInfo::ConnectedBootloader);
    }
    logger->debug("{} device is in firmware mode", mountPath);
    return ResultConnectionState(DeviceConnectionStateInfo::Connected);
}

}  // namespace crv
