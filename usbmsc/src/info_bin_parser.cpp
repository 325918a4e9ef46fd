/*
 * Reads a drive's identity from INFO.BIN or, if that is absent, INFO.TXT in the mount directory,
 * and puts it into an InfoBinData. For the binary file, length and one mark byte select a short or
 * a full layout with fixed offsets. The text file is read up to a limit and parsed line by line;
 * its parser throws on bad input, and parseInfoTxtFile() turns that into an error result. Fields
 * that a format lacks are not touched, so callers should pass a fresh InfoBinData.
 */
#include "usbmsc/src/info_bin_parser.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sstream>
#include <stdexcept>

#include "common/logger.hpp"
#include "usbmsc/src/ostrel_usb_msc.hpp"

namespace crv {

const std::shared_ptr<spdlog::logger>& InfoBinParser::logger = cvlog::Logger::getLogger(cvlog::CORVANE_USB);

namespace {

// The minimums are the ends of the last fields read: byte 88 for the short layout's second serial
// text, byte 160 for the full layout's hardware group. A length from 113 to 159 is accepted only
// with the mark.
constexpr size_t kShortLayoutMinimum = 88;
constexpr size_t kShortLayoutMaximum = 112;
constexpr size_t kFullLayoutMinimum = 160;
constexpr size_t kLayoutMark = 112;      // 0xFF here: the short layout whatever the length
constexpr size_t kInfoTxtLimit = 65536;  // the two lines of INFO.TXT; anything longer is not read

// std::isspace is undefined for negative values, which a plain char above 0x7F can have, hence the
// cast.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The text of an INFO.TXT opened without following links; throws when it cannot be opened or read.
std::string readInfoText(std::string const& path) {
    const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(fmt::format("Failed to open the file \"{}.\"", path));
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
        // Tested after the append, so the text can pass the limit by less than one buffer; the
        // rest of a longer file is cut off, not refused.
        if (text.size() >= kInfoTxtLimit) break;
    }
    ::close(fd);
    return text;
}

}  // namespace

// Little-endian, and bounded by end: bytes 00 00 05 00 give 0x00050000, and bytes beyond end count
// as zero.
uint32_t InfoBinParser::readNumber(uint8_t const* first, uint8_t const* end) {
    uint32_t value = 0;
    for (int i = 0; i < 4 && first + i < end; ++i) value |= static_cast<uint32_t>(first[i]) << (8 * i);
    return value;
}

// A 0x00 or 0xFF byte ends the text, so a field filled with either gives an empty string. Other
// unprintable bytes stay visible: 'A', 0x01, 'B' becomes "A[0x01]B".
std::string InfoBinParser::readPrintableString(uint8_t const* first, uint8_t const* end) {
    std::string text;
    for (auto it = first; it < end; ++it) {
        const uint8_t byte = *it;
        if (byte == 0x00 || byte == 0xFF) break;
        if (byte >= 0x20 && byte <= 0x7E) {
            text.push_back(static_cast<char>(byte));
        } else {
            text += fmt::format("[0x{:02X}]", byte);
        }
    }
    return trim(text);
}

bool InfoBinParser::trimStrLeft(std::string& text) {
    size_t first = 0;
    while (first < text.size() && isSpace(text[first])) ++first;
    text.erase(0, first);
    return !text.empty();
}

bool InfoBinParser::trimStrRight(std::string& text) {
    while (!text.empty() && isSpace(text.back())) text.pop_back();
    return !text.empty();
}

bool InfoBinParser::trimStr(std::string& text) {
    trimStrRight(text);
    return trimStrLeft(text);
}

std::string InfoBinParser::trim(std::string const& text) {
    std::string copy = text;
    trimStr(copy);
    return copy;
}

void InfoBinParser::throwBadFileFormat(std::string const& path) {
    throw std::runtime_error(fmt::format("The file \"{}\" is in an unrecognized format.", path));
}

ResultVoid InfoBinParser::parseInfoFile(std::string const& mountPath, InfoBinData& data) {
    // The existence of INFO.BIN decides: if it is there but invalid, its error is returned and
    // INFO.TXT is not tried.
    if (OstrelUsbMsc::isFileExists(mountPath, OstrelUsbMsc::infoBinFile)) return parseInfoBinFile(mountPath, data);
    if (OstrelUsbMsc::isFileExists(mountPath, OstrelUsbMsc::infoTxtFile)) return parseInfoTxtFile(mountPath, data);
    logger->error("INFO file not found");
    return ResultVoid(CrvErrorCode::ResourceNotFound, "INFO file not found");
}

ResultArrayByte InfoBinParser::readInfoBinFile(std::string const& mountPath) {
    if (!OstrelUsbMsc::isFileExists(mountPath, OstrelUsbMsc::infoBinFile)) {
        return ResultArrayByte(CrvErrorCode::ResourceNotFound, "INFO.BIN not found");
    }
    return OstrelUsbMsc::readFile(mountPath, OstrelUsbMsc::infoBinFile);
}

ResultVoid InfoBinParser::parseInfoBinFile(std::string const& mountPath, InfoBinData& data) {
    const ResultArrayByte bytes = readInfoBinFile(mountPath);
    if (bytes.hasError()) return ResultVoid(bytes);
    return parseInfoBinBytes(bytes.getResult(), data);
}

ResultVoid InfoBinParser::parseInfoBinBytes(std::vector<uint8_t> const& bytes, InfoBinData& data) {
    const size_t length = bytes.size();
    const uint8_t* b = bytes.data();
    bool shortLayout = false;
    if (length < kShortLayoutMinimum) return ResultVoid(CrvErrorCode::GeneralError, "Invalid INFO.BIN file");
    if (length <= kShortLayoutMaximum) {
        // Lengths up to 112 are settled here, so the mark at offset 112 is read only when that
        // byte exists.
        shortLayout = true;
    } else if (bytes[kLayoutMark] == 0xFF) {
        shortLayout = true;
    } else if (length < kFullLayoutMinimum) {
        return ResultVoid(CrvErrorCode::GeneralError, "Invalid INFO.BIN file");
    }
    if (shortLayout) {
        const std::string name = readPrintableString(b, b + 16);
        // The short layout has one text for both the short name and the software version.
        data.shortName = name;
        data.softwareVersion = name;
        const std::string a = readPrintableString(b + 32, b + 60);
        const std::string second = readPrintableString(b + 60, b + 88);
        // The second serial text wins over the first; if both are empty, the serial number stays
        // unset.
        if (!second.empty()) {
            data.serialNumber = second;
        } else if (!a.empty()) {
            data.serialNumber = a;
        }
        return ResultVoid();
    }
    // Needs all 160 bytes, which the checks above ensure. Bytes 96 to 99 and 108 to 111 are
    // skipped. Text fields are set even when empty, unlike the short layout's serial number.
    data.shortName = readPrintableString(b, b + 16);
    data.serialNumber = readPrintableString(b + 16, b + 48);
    data.productCode = readNumber(b + 48, b + 52);
    data.additionalNumber = readNumber(b + 52, b + 56);
    data.hardwareVersionCode = readNumber(b + 56, b + 60);
    data.bootloaderVersion = readNumber(b + 60, b + 64);
    data.deviceName = readPrintableString(b + 64, b + 96);
    data.hardwareVersion = readPrintableString(b + 100, b + 108);
    data.softwareVersion = readPrintableString(b + 112, b + 144);
    data.uid = std::vector<uint8_t>(b + 144, b + 156);
    data.hardwareGroup = readNumber(b + 156, b + 160);
    return ResultVoid();
}

// Expects a name with a version, then a software line. "DRIVE V5.2" followed by "Software: abc"
// gives the name "DRIVE", version 0x00050002 and software "abc".
void InfoBinParser::parseInfoTxtText(std::string const& text, std::string const& path, InfoBinData& data) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line)) throwBadFileFormat(path);
    if (!trimStrLeft(line)) throwBadFileFormat(path);
    // The last 'V' is taken because the name may contain one too, as in "DRIVE V5.2". A digit must
    // follow it, so std::stoul gets no sign or blank there.
    const size_t mark = line.rfind('V');
    if (mark == std::string::npos || mark == 0 || mark + 1 >= line.size() || !isDigit(line[mark + 1])) {
        throwBadFileFormat(path);
    }
    std::string name = line.substr(0, mark);
    if (!trimStrRight(name)) throwBadFileFormat(path);
    const std::string version = line.substr(mark + 1);
    size_t used = 0;
    const unsigned long major = std::stoul(version, &used);
    unsigned long minor = 0;
    // The minor part is optional: "V5" means 5.0.
    if (used < version.size()) {
        if (version[used] != '.') throwBadFileFormat(path);
        minor = std::stoul(version.substr(used + 1));
    }
    // Both parts are packed into 16 bits each, so a larger one would spill over or be lost.
    if (major > 0xFFFF || minor > 0xFFFF) throwBadFileFormat(path);

    std::string software;
    if (!std::getline(in, software)) throwBadFileFormat(path);
    trimStrLeft(software);
    static constexpr char key[] = "Software:";
    if (software.rfind(key, 0) != 0) throwBadFileFormat(path);
    // sizeof counts the terminating null, hence the minus 1.
    software.erase(0, sizeof key - 1);
    if (!trimStr(software)) throwBadFileFormat(path);

    // Assigned only after every check has passed, so a rejected file leaves data unchanged.
    data.bootloaderVersion = static_cast<uint32_t>(major << 16 | minor);
    data.shortName = name;
    data.softwareVersion = software;
}

ResultVoid InfoBinParser::parseInfoTxtFile(std::string const& mountPath, InfoBinData& data) {
    if (!OstrelUsbMsc::isFileExists(mountPath, OstrelUsbMsc::infoTxtFile)) {
        return ResultVoid(CrvErrorCode::ResourceNotFound, "INFO.TXT not found");
    }
    const std::string path = getFilePath(mountPath, OstrelUsbMsc::infoTxtFile);
    try {
        parseInfoTxtText(readInfoText(path), path, data);
    } catch (std::exception const& e) {
        logger->error("Unable to parse INFO.TXT: {}", e.what());
        return ResultVoid(CrvErrorCode::GeneralError, e.what());
    }
    return ResultVoid();
}

}  // namespace crv
