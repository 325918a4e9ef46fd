#pragma once

// The file interface of one mounted mass-storage drive. The drive is reached only through files in the
// directory at which its volume is mounted: an object access is a text command written to the interface
// file, which the drive replaces with its answer; programs and firmware images are files written to the
// volume.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// The mount path joined with a file name of the drive; empty when the name is not a plain file name
// (empty, ".", "..", or holding a '/'), so that no name can lead out of the volume.
std::string getFilePath(std::string const& mountPath, std::string const& fileName);

// The steps of reading a text or a byte string element by element, over the drive's answers only: the
// answer of sub-index 0 (the length, or an abort after which the elements are still read), then one
// element per sub-index until the length, a zero character of a text, or an abort ends the string.
// readString and readOctedString make the reads; so does the fuzz target of the answers.
class MscStringRead {
public:
    enum class Kind { Text, Bytes };

    explicit MscStringRead(Kind kind) : kind(kind) {}
    // The sub-index whose answer is needed next; -1 once the string is read.
    int nextSubIndex() const { return next; }
    // The answer of the read of nextSubIndex().
    void take(ResultInt const& answer);
    // The string read, or the failure of the answer that ended it.
    ResultString text() const;
    ResultArrayByte bytes() const;

private:
    void fail(ResultInt const& answer);

    Kind kind;
    int next = 0;
    int64_t limit = 0;
    std::vector<uint8_t> elements;
    ResultInt failure{0};
};

class OstrelUsbMsc {
public:
    OstrelUsbMsc() = delete;

    static constexpr char interfaceFile[] = "DEBUG123.TXT";
    static constexpr char vmmProgramFile[] = "VMMCODE.USR";
    static constexpr char infoBinFile[] = "INFO.BIN";
    static constexpr char infoTxtFile[] = "INFO.TXT";
    static constexpr char bootModeFile[] = "BOOTMODE.!!!";
    static constexpr char firmwareBinFile[] = "FIRMWARE.BIN";
    static constexpr char firmwareFwFile[] = "FIRMWARE.FW";

    static constexpr size_t recordSize = 512;           // command and answer records, write granularity
    static constexpr size_t writePieceSize = 64 * 1024;  // a file goes to the drive in pieces of this size
    static constexpr uint64_t answerTimeoutMs = 500;    // polls of the interface file for an answer
    static constexpr uint64_t answerPollPauseMs = 5;    // between two polls: short, and long enough to sleep
    static constexpr uint64_t programSettleMs = 2500;   // after a program file is written or removed

    // The command texts: "1018:01" and "2300:00=0".
    static std::string readCommand(uint16_t index, uint8_t subIndex);
    static std::string writeCommand(uint16_t index, uint8_t subIndex, int64_t value);
    // The 512-byte record of a command (at most 512 characters).
    static std::vector<uint8_t> commandRecord(std::string const& command);
    // Whether the interface file's bytes are an answer: 512 bytes beginning with '<'.
    static bool isAnswerRecord(std::vector<uint8_t> const& data);
    // The value or abort of an answer record: the value with success, or the abort text, error code and
    // abort code as extended code.
    static ResultInt decodeAnswerRecord(std::vector<uint8_t> const& data, std::string const& command);

    // Writes the command's record and, when asked, polls for the answer (answerTimeoutMs, answerPollPauseMs
    // apart). Once the end of the process has begun no command is written and a poll ends at its next pause:
    // both answer the end's stop (OperationAborted, processEnd::STOPPED_TEXT), which ends a string or byte
    // read at its next element.
    static ResultInt executeMscCommand(std::string const& mountPath, std::string const& command, bool waitForAnswer);
    static ResultInt readRawNumber(std::string const& mountPath, uint16_t index, uint8_t subIndex);
    static ResultVoid writeRawNumber(std::string const& mountPath, uint16_t index, uint8_t subIndex, int64_t value);
    static ResultString readString(std::string const& mountPath, uint16_t index);
    static ResultArrayByte readOctedString(std::string const& mountPath, uint16_t index);

    // Writes the file in whole records (the last one padded with zeros), writePieceSize at a time, each piece
    // on the drive when its write returns, then flushes it. Once the end of the process has begun no file is
    // written, emptied or removed: a write answers the end's stop (OperationAborted, processEnd::STOPPED_TEXT)
    // before its open, before its next piece or before its flush, and leaves what it wrote before the end as
    // it is; so does a removal.
    static ResultVoid writeFile(std::string const& mountPath, std::string const& fileName,
                                std::vector<uint8_t> const& data);
    static ResultArrayByte readFile(std::string const& mountPath, std::string const& fileName);
    static ResultVoid removeFile(std::string const& mountPath, std::string const& fileName);
    static ResultVoid removeInterfaceFile(std::string const& mountPath);
    static bool isFileExists(std::string const& mountPath, std::string const& fileName);

    static ResultArrayByte ReadVmmProgram(std::string const& mountPath);
    // The program file's removal or upload, then programSettleMs for the drive to take the change; the end of
    // the process stops the upload, the removal or the settle time with the end's stop, never with success.
    static ResultVoid uploadVmmProgram(std::string const& mountPath, std::vector<uint8_t> const& program);
    static ResultVoid removeVmmProgram(std::string const& mountPath);
    static bool isBootloaderGt50(std::string const& mountPath);
    static ResultVoid uploadFirmware(std::string const& mountPath, std::vector<uint8_t> const& image);
    static ResultConnectionState checkMscDeviceConnectionState(std::string const& mountPath);

    static const std::shared_ptr<spdlog::logger>& logger;
};

}  // namespace crv
