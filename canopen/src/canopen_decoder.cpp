/*
 * Reads the fields of received SDO frames and the node state out of NMT frames, without changing
 * the message. Three kinds of failure need telling apart: frames that don't qualify mostly give an
 * empty optional, data that is too short raises std::out_of_range, and getSdoValue throws when
 * byte 0 names no value length. The command specifier, segment and block readers do not check the
 * COB-ID, so their caller must know what frame it holds.
 */
#include "canopen/src/canopen_decoder.hpp"

#include <fmt/format.h>

#include "canopen/src/canopen_log.hpp"
#include "common/canopen_errorcode_util.hpp"
#include "common/exceptions.hpp"

namespace crv {
namespace {

// CommandSpecifier of each wire code 0..7, read as a client code and as a server code.
constexpr CommandSpecifier kFromRequestCode[8] = {
    CommandSpecifier::DownloadSegment, CommandSpecifier::InitiateDownload, CommandSpecifier::InitiateUpload,
    CommandSpecifier::UploadSegment,   CommandSpecifier::Abort,            CommandSpecifier::BlockUpload,
    CommandSpecifier::BlockDownload,   CommandSpecifier::None};
// The direction matters: code 5 is a block upload in a request but a block download in a response,
// and 6 is the reverse.
constexpr CommandSpecifier kFromResponseCode[8] = {
    CommandSpecifier::UploadSegment, CommandSpecifier::DownloadSegment, CommandSpecifier::InitiateUpload,
    CommandSpecifier::InitiateDownload, CommandSpecifier::Abort,        CommandSpecifier::BlockDownload,
    CommandSpecifier::BlockUpload,   CommandSpecifier::None};

uint32_t littleEndian32(CanMessage const& message, std::size_t first) {
    // Checks the last byte needed, so the unchecked accesses below stay inside the data.
    message.data.at(first + 3);
    uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        value |= static_cast<uint32_t>(message.data[first + k]) << (8 * k);
    }
    return value;
}

}  // namespace

bool Decoder::isInSdoWindow(CanMessage const& message) {
    return message.cobId >= SDO_WINDOW_FIRST && message.cobId <= SDO_WINDOW_LAST;
}

std::optional<MessageLength> Decoder::getDataLengthFromMessageInfo(CanMessage const& message) {
    if (!isInSdoWindow(message)) {
        return std::nullopt;
    }
    // Matches whole byte values, so only expedited frames with an indicated size have a length. In
    // 0x2B bits 3-2 hold 2 unused bytes, which leaves 4 - 2 = 2 bytes.
    switch (message.data.at(0)) {
        case 0x23:
        case 0x43:
            return MessageLength::FourBytes;
        case 0x27:
        case 0x47:
            return MessageLength::ThreeBytes;
        case 0x2B:
        case 0x4B:
            return MessageLength::TwoBytes;
        case 0x2F:
        case 0x4F:
            return MessageLength::OneByte;
        default:
            return std::nullopt;
    }
}

std::optional<SdoMessageType> Decoder::getSdoMessageType(CanMessage const& message) {
    if (!isInSdoWindow(message)) {
        return std::nullopt;
    }
    switch (message.data.at(0)) {
        case 0x23:
        case 0x27:
        case 0x2B:
        case 0x2F:
            return SdoMessageType::ExpeditedDownloadRequest;
        case 0x60:
            return SdoMessageType::DownloadResponse;
        case 0x80:
            return SdoMessageType::Abort;
        case 0x40:
            return SdoMessageType::UploadRequest;
        case 0x43:
        case 0x47:
        case 0x4B:
        case 0x4F:
            return SdoMessageType::ExpeditedUploadResponse;
        default:
            return std::nullopt;
    }
}

std::optional<NmtState> Decoder::getNmtState(CanMessage const& message) {
    // Accepts one-byte frames from nodes 1 to 127 only, the node number being the COB-ID less
    // 0x700.
    if (message.data.size() != 1 || message.cobId < 0x701 || message.cobId > 0x77F) {
        return std::nullopt;
    }
    // Bit 7 is the toggle bit of node guarding, not part of the state: 0x85 and 0x05 both give
    // state 5.
    const int32_t state = message.data[0] & 0x7F;
    if (!NmtStateUtil::isValidState(state)) {
        return std::nullopt;
    }
    return static_cast<NmtState>(state);
}

CommandSpecifier Decoder::getCommandSpecifierRequest(CanMessage const& message) {
    // The top three bits are the code. Byte 0x60 has code 3, an upload segment here but an
    // initiated download when read as a response.
    return kFromRequestCode[(message.data.at(0) >> 5) & 0x07];
}

CommandSpecifier Decoder::getCommandSpecifierResponse(CanMessage const& message) {
    return kFromResponseCode[(message.data.at(0) >> 5) & 0x07];
}

// Bits 3-1 count the unused bytes of the seven in a segment: 0x00 means 7 bytes are used, 0x0D
// holds 6 and leaves 1.
int32_t Decoder::getSdoSegmentedLength(CanMessage const& message) { return 7 - ((message.data.at(0) >> 1) & 0x07); }

std::vector<uint8_t> Decoder::getSdoSegmentedValue(CanMessage const& message) {
    const auto length = static_cast<std::size_t>(getSdoSegmentedLength(message));
    // The segment's data starts at byte 1, so its last byte sits at index length. A length of 0
    // needs no check and gives an empty vector.
    if (length > 0) {
        message.data.at(length);
    }
    return std::vector<uint8_t>(message.data.begin() + 1, message.data.begin() + 1 + static_cast<long>(length));
}

uint32_t Decoder::getBlockSize(CanMessage const& message) { return littleEndian32(message, 4); }

// Bit 7 is masked off because it marks the last segment of a block: 0x83 is number 3.
int32_t Decoder::getBlockSequenceNumber(CanMessage const& message) { return message.data.at(0) & 0x7F; }

std::string Decoder::getSdoErrorDescription(CanMessage const& message) {
    const uint32_t code = littleEndian32(message, 4);
    // Two lookups lead from the abort code to its text; if either finds nothing, the fixed text
    // below is returned.
    if (auto key = ErrorCodeUtil::getErrorCodeFromValue(static_cast<int>(code))) {
        if (auto text = ErrorCodeUtil::getDesciptionFromErrorCode(*key)) {
            return *text;
        }
    }
    return "Unkown Error";
}

std::optional<uint16_t> Decoder::getIndex(CanMessage const& message) {
    if (!isInSdoWindow(message)) {
        return std::nullopt;
    }
    // The low byte comes first on the wire: 0x40 in byte 1 and 0x60 in byte 2 give 0x6040.
    const auto index = static_cast<uint16_t>(message.data.at(2) * 256 + message.data.at(1));
    canopenLog().trace("OD-Index: 0x{0:04X}", index);
    return index;
}

std::optional<uint8_t> Decoder::getSubindex(CanMessage const& message) {
    if (!isInSdoWindow(message)) {
        return std::nullopt;
    }
    const uint8_t subindex = message.data.at(3);
    canopenLog().trace("OD-Subindex: 0x{0:02X}", subindex);
    return subindex;
}

int64_t Decoder::getSdoValue(CanMessage const& message) {
    const auto length = getDataLengthFromMessageInfo(message);
    if (!length) {
        throw InvalidArgumentException("Message has not data length info: " + message.toString());
    }
    const auto bytes = static_cast<std::size_t>(*length);
    message.data.at(3 + bytes);
    uint64_t value = 0;
    for (std::size_t k = 0; k < bytes; ++k) {
        // Bytes are joined lowest first and the rest stays zero, without sign extension: FE FF in
        // a two-byte answer gives 65534, not -2.
        value |= static_cast<uint64_t>(message.data[4 + k]) << (8 * k);
    }
    canopenLog().trace("Sdo-Value: 0x{0:08X}", value);
    return static_cast<int64_t>(value);
}

}  // namespace crv
