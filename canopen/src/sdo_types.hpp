#pragma once

#include <cstdint>

// The kind of an SDO exchange, whatever its direction: a request and its response carry the same value,
// while the 3-bit code on the wire differs between client and server (see Coder::setCommandSpecifier).
enum class CommandSpecifier : int32_t {
    None = 0,  // wire code 7, which names no exchange
    InitiateDownload = 1,
    DownloadSegment = 2,
    InitiateUpload = 3,
    UploadSegment = 4,
    BlockDownload = 5,
    BlockUpload = 6,
    Abort = 7,
};

// The client subcommand of a block transfer (two bits).
enum class SubCommandSpecifier : uint8_t {
    Initiate = 0,
    End = 1,
    Response = 2,
    Start = 3,
};

// The expedited frames told apart by their command byte alone.
enum class SdoMessageType : int32_t {
    ExpeditedDownloadRequest = 0,   // 0x23, 0x27, 0x2B, 0x2F
    DownloadResponse = 1,           // 0x60
    Abort = 2,                      // 0x80
    UploadRequest = 3,              // 0x40
    ExpeditedUploadResponse = 4,    // 0x43, 0x47, 0x4B, 0x4F
};

namespace crv {
// The CANopen plug-in's own, kept apart from the Modbus plug-in's type of the same name.
inline namespace canopen {

// Bytes of an expedited SDO value.
enum class MessageLength : uint8_t {
    OneByte = 1,
    TwoBytes = 2,
    ThreeBytes = 3,
    FourBytes = 4,
};

}  // namespace canopen

}  // namespace crv
