#pragma once

// A drive's identity from the info file on its volume: "INFO.BIN" (binary, bootloaders up to 5.0) or the
// two-line "INFO.TXT" (newer bootloaders).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// Every value is absent until the parser sets it.
struct InfoBinData {
    std::optional<uint32_t> productCode;
    std::optional<uint32_t> additionalNumber;
    std::optional<uint32_t> hardwareVersionCode;  // number << 16 | revision
    std::optional<uint32_t> bootloaderVersion;    // major << 16 | minor
    std::optional<uint32_t> hardwareGroup;
    std::optional<std::string> shortName;
    std::optional<std::string> serialNumber;
    std::optional<std::string> deviceName;
    std::optional<std::string> hardwareVersion;
    std::optional<std::string> softwareVersion;
    std::optional<std::vector<uint8_t>> uid;
};

class InfoBinParser {
public:
    InfoBinParser() = delete;

    static ResultVoid parseInfoFile(std::string const& mountPath, InfoBinData& data);
    static ResultVoid parseInfoBinFile(std::string const& mountPath, InfoBinData& data);
    static ResultArrayByte readInfoBinFile(std::string const& mountPath);
    static ResultVoid parseInfoTxtFile(std::string const& mountPath, InfoBinData& data);

    // INFO.BIN's bytes into the record (the layouts by length); the parsing half of parseInfoBinFile.
    static ResultVoid parseInfoBinBytes(std::vector<uint8_t> const& bytes, InfoBinData& data);
    // INFO.TXT's text into the record; raises the format errors that parseInfoTxtFile reports.
    static void parseInfoTxtText(std::string const& text, std::string const& path, InfoBinData& data);

    static uint32_t readNumber(uint8_t const* first, uint8_t const* end);
    static std::string readPrintableString(uint8_t const* first, uint8_t const* end);

    static std::string trim(std::string const& text);
    static bool trimStrLeft(std::string& text);
    static bool trimStrRight(std::string& text);
    static bool trimStr(std::string& text);
    [[noreturn]] static void throwBadFileFormat(std::string const& path);

    static const std::shared_ptr<spdlog::logger>& logger;
};

}  // namespace crv
