/*
 * Fixes the binary contract between this program and a library bound by symbol name at run time.
 * The library fills or reads the records through plain pointers, the constants travel as channel
 * handles, parameters, statuses and frame types, and the function types give the bound addresses
 * their signatures. Nothing compares these declarations with the loaded library, so a changed
 * field width or argument type would corrupt data instead of breaking the build.
 */
#pragma once

// The records, values and function types of PEAK's PCAN-Basic interface as the PEAK driver manager uses
// them (the library "libpcanbasic.so" is loaded at run time). Layouts and numbers are those that
// PCAN-Basic publishes.

#include <cstdint>

namespace crv::pcan {

using TPCANHandle = uint16_t;
using TPCANStatus = uint32_t;
using TPCANParameter = uint8_t;
using TPCANBaudrate = uint16_t;
using TPCANType = uint8_t;
using TPCANMessageType = uint8_t;
using TPCANMode = uint8_t;

// LEN counts the valid bytes of DATA; the manager caps it at 8 both on receiving and on sending.
struct TPCANMsg {
    uint32_t ID;
    TPCANMessageType MSGTYPE;
    uint8_t LEN;
    uint8_t DATA[8];
};

// millis_overflow counts the wraps of the 32-bit millis, so the two form one longer millisecond
// count; the manager leaves micros out.
struct TPCANTimestamp {
    uint32_t millis;
    uint16_t millis_overflow;
    uint16_t micros;
};

struct TPCANChannelInformation {
    TPCANHandle channel_handle;
    uint8_t device_type;
    uint8_t controller_number;
    uint32_t device_features;
    char device_name[33];
    uint32_t device_id;
    uint32_t channel_condition;
};
// The fields take 2 + 1 + 1 + 4 + 33 = 41 bytes, 3 bytes of padding align device_id at 44, and two
// 4-byte fields end at 52.
static_assert(sizeof(TPCANChannelInformation) == 52, "PCAN-Basic channel record");

// A PCAN-FD frame; the FD functions are bound but not called.
struct TPCANMsgFD {
    uint32_t ID;
    TPCANMessageType MSGTYPE;
    uint8_t DLC;
    uint8_t DATA[64];
};
using TPCANTimestampFD = uint64_t;

inline constexpr TPCANHandle PCAN_NONEBUS = 0x00;
inline constexpr uint8_t PCAN_USB = 0x05;
// PCAN-View's 3 is 1 and 2 together. The scan clears bit 2 and compares with 1, so 1 and 3 pass
// while 2 becomes 0 and is left out.
inline constexpr uint32_t PCAN_CHANNEL_AVAILABLE = 0x01;
inline constexpr uint32_t PCAN_CHANNEL_OCCUPIED = 0x02;
inline constexpr uint32_t PCAN_CHANNEL_PCANVIEW = 0x03;

inline constexpr TPCANParameter PCAN_RECEIVE_EVENT = 0x03;
inline constexpr TPCANParameter PCAN_BUSOFF_AUTORESET = 0x07;
inline constexpr TPCANParameter PCAN_BITRATE_ADAPTING = 0x17;
inline constexpr TPCANParameter PCAN_BUSSPEED_NOMINAL = 0x1A;
inline constexpr TPCANParameter PCAN_ALLOW_ERROR_FRAMES = 0x20;
inline constexpr TPCANParameter PCAN_ATTACHED_CHANNELS_COUNT = 0x2A;
inline constexpr TPCANParameter PCAN_ATTACHED_CHANNELS = 0x2B;
inline constexpr TPCANParameter PCAN_ALLOW_ECHO_FRAMES = 0x2C;
inline constexpr TPCANParameter PCAN_DEVICE_PART_NUMBER = 0x2D;

// The manager also returns PCAN_ERROR_ILLCLIENT itself when the exit gate refuses or no channel is
// open, so that status does not prove that the library was called.
inline constexpr TPCANStatus PCAN_ERROR_OK = 0x00000;
inline constexpr TPCANStatus PCAN_ERROR_BUSHEAVY = 0x00008;
inline constexpr TPCANStatus PCAN_ERROR_BUSOFF = 0x00010;
inline constexpr TPCANStatus PCAN_ERROR_QRCVEMPTY = 0x00020;
inline constexpr TPCANStatus PCAN_ERROR_QXMTFULL = 0x00080;
inline constexpr TPCANStatus PCAN_ERROR_ILLCLIENT = 0x01C00;
inline constexpr TPCANStatus PCAN_ERROR_CAUTION = 0x2000000;

inline constexpr TPCANMessageType PCAN_MESSAGE_STANDARD = 0x00;
inline constexpr TPCANMessageType PCAN_MESSAGE_RTR = 0x01;
inline constexpr TPCANMessageType PCAN_MESSAGE_EXTENDED = 0x02;
inline constexpr TPCANMessageType PCAN_MESSAGE_ECHO = 0x20;
inline constexpr TPCANMessageType PCAN_MESSAGE_ERRFRAME = 0x40;
inline constexpr TPCANMessageType PCAN_MESSAGE_STATUS = 0x80;

// Codes for CAN_Initialize, not rates to calculate with. A further rate needs a constant here and
// a row in the table of openPeakDevice.
inline constexpr TPCANBaudrate PCAN_BAUD_1M = 0x0014;
inline constexpr TPCANBaudrate PCAN_BAUD_800K = 0x0016;
inline constexpr TPCANBaudrate PCAN_BAUD_500K = 0x001C;
inline constexpr TPCANBaudrate PCAN_BAUD_250K = 0x011C;
inline constexpr TPCANBaudrate PCAN_BAUD_125K = 0x031C;
inline constexpr TPCANBaudrate PCAN_BAUD_100K = 0x432F;
inline constexpr TPCANBaudrate PCAN_BAUD_50K = 0x472F;
inline constexpr TPCANBaudrate PCAN_BAUD_20K = 0x532F;
inline constexpr TPCANBaudrate PCAN_BAUD_10K = 0x672F;

// The size of the part-number buffer and of one error text.
inline constexpr uint32_t PCAN_TEXT_SIZE = 260;
// CAN_GetErrorText is not told the buffer's length, so this size must not fall below what the
// library may write.
inline constexpr uint32_t PCAN_ERROR_TEXT_SIZE = 256;

extern "C" {
using CAN_Initialize_t = TPCANStatus (*)(TPCANHandle, TPCANBaudrate, TPCANType, uint32_t, uint16_t);
using CAN_InitializeFD_t = TPCANStatus (*)(TPCANHandle, char*);
using CAN_Uninitialize_t = TPCANStatus (*)(TPCANHandle);
using CAN_Reset_t = TPCANStatus (*)(TPCANHandle);
using CAN_GetStatus_t = TPCANStatus (*)(TPCANHandle);
using CAN_Read_t = TPCANStatus (*)(TPCANHandle, TPCANMsg*, TPCANTimestamp*);
using CAN_ReadFD_t = TPCANStatus (*)(TPCANHandle, TPCANMsgFD*, TPCANTimestampFD*);
using CAN_Write_t = TPCANStatus (*)(TPCANHandle, TPCANMsg*);
using CAN_WriteFD_t = TPCANStatus (*)(TPCANHandle, TPCANMsgFD*);
using CAN_FilterMessages_t = TPCANStatus (*)(TPCANHandle, uint32_t, uint32_t, TPCANMode);
using CAN_GetValue_t = TPCANStatus (*)(TPCANHandle, TPCANParameter, void*, uint32_t);
using CAN_SetValue_t = TPCANStatus (*)(TPCANHandle, TPCANParameter, void*, uint32_t);
using CAN_GetErrorText_t = TPCANStatus (*)(TPCANStatus, uint16_t, char*);
using CAN_LookUpChannel_t = TPCANStatus (*)(char*, TPCANHandle*);
}

}  // namespace crv::pcan
