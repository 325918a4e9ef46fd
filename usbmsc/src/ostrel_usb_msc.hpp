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

    static ResultInt executeMscCommand(std::string const& mountPath, std::string const& command, bool waitForAnswer);
    static ResultInt readRawNumber(std::string const& mountPath, uint16_t index, uint8_t subIndex);
    static ResultVoid writeRawNumber(std::string const& mountPath, uint16_t index, uint8_t subIndex, int64_t value);
    static ResultString readString(std::string const& mountPath, uint16_t index);
    static ResultArrayByte readOctedString(std::string const& mountPath, uint16_t index);

    static ResultVoid writeFile(std::string const& mountPath, std::string const& fileName,
                                std::vector<uint8_t> const& data);
    static ResultArrayByte readFile(std::string const& mountPath, std::string const& fileName);
    static ResultVoid removeFile(std::string const& mountPath, std::string const& fileName);
    static ResultVoid removeInterfaceFile(std::string const& mountPath);
    static bool isFileExists(std::string const& mountPath, std::string const& fileName);

    static ResultArrayByte ReadVmmProgram(std::string const& mountPath);
    static ResultVoid uploadVmmProgram(std::string const& mountPath, std::vector<uint8_t> const& program);
    static ResultVoid removeVmmProgram(std::string const& mountPath);
    static bool isBootloaderGt50(std::string const& mountPath);
    static ResultVoid uploadFirmware(std::string const& mountPath, std::vector<uint8_t> const& image);
    static ResultConnectionState checkMscDeviceConnectionState(std::string const& mountPath);

    static std::shared_ptr<spdlog::logger> logger;
};

}  // namespace crv
