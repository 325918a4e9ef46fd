#pragma once

// The records and functions of the Ixxat ECI driver library for USB devices
// ("libeci113DriverLinux-usb-1.0.so.1", loaded at run time) as the Ixxat driver manager uses them: the
// parts it sets or reads and nothing more. Results are ECI result codes, 0 for success.

#include <cstdint>

namespace crv::eci {

inline constexpr uint32_t ECI_OK = 0;
inline constexpr uint32_t ECI_HW_CLASS_USB = 3;
inline constexpr uint32_t ECI_SETTINGS_FLAG = 1;
inline constexpr uint32_t ECI_CTRL_CLASS_CAN = 1;
inline constexpr uint32_t ECI_MAX_CTRLS = 8;
inline constexpr uint32_t ECI_MAX_HW = 4;
inline constexpr uint8_t ECI_CAN_OPMODE_STANDARD_EXTENDED_ERRFRAME = 0x07;
inline constexpr uint32_t ECI_STOP_MODE = 7;
// Low 16 bits of the result codes the manager tells apart.
inline constexpr uint32_t ECI_ERR_NO_MORE_DATA = 0x0013;
inline constexpr uint32_t ECI_ERR_NOT_FOUND = 0x000E;

// Message types and the fields of the message-information word.
inline constexpr uint32_t ECI_CAN_MSGTYPE_DATA = 0;
inline constexpr uint32_t ECI_CAN_MSGTYPE_INFO = 1;
inline constexpr uint32_t ECI_CAN_MSGTYPE_ERROR = 2;
inline constexpr uint16_t MSGINFO_TYPE_MASK = 0x0007;
inline constexpr uint16_t MSGINFO_DLC_SHIFT = 3;
inline constexpr uint16_t MSGINFO_DLC_MASK = 0x0078;
inline constexpr uint16_t MSGINFO_SRR = 0x0080;
inline constexpr uint16_t MSGINFO_RTR = 0x0100;
inline constexpr uint16_t MSGINFO_EXT = 0x0200;

#pragma pack(push, 1)

struct ECI_HW_PARA {
    uint32_t hwClass;
    uint32_t flags;
    uint8_t reserved[24];
};

struct ECI_HW_INFO {
    uint32_t version;
    char serialNumber[32];
    uint32_t ctrlCount;
    uint32_t ctrlClass[ECI_MAX_CTRLS];
};

struct ECI_CTRL_CONFIG {
    uint32_t ctrlClass;
    uint32_t version;
    uint8_t opMode;
    uint8_t btr0;
    uint8_t btr1;
    uint8_t reserved[21];
};

struct ECI_CTRL_STATUS {
    uint8_t bOpMode;
    uint8_t bBusLoad;
    uint8_t bBtReg0;
    uint8_t bBtReg1;
    uint32_t dwStatus;
};

struct ECI_CTRL_MESSAGE {
    uint32_t ctrlClass;
    uint32_t version;
    uint32_t timestamp;
    uint32_t msgId;
    uint16_t msgInfo;
    uint8_t data[64];
};

#pragma pack(pop)

static_assert(sizeof(ECI_CTRL_MESSAGE) == 82, "one controller message");

extern "C" {
using ECI113_Initialize_t = uint32_t (*)(uint32_t count, ECI_HW_PARA const* parameters);
using ECI113_Release_t = uint32_t (*)();
using ECI113_GetInfo_t = uint32_t (*)(uint32_t hwIndex, ECI_HW_INFO* info);
using ECI113_GetErrorString_t = const char* (*)(uint32_t code);
using ECI113_CtrlOpen_t = uint32_t (*)(uint32_t* handle, uint32_t hwIndex, uint32_t ctrlIndex,
                                      ECI_CTRL_CONFIG const* config);
using ECI113_CtrlClose_t = uint32_t (*)(uint32_t handle);
using ECI113_CtrlStart_t = uint32_t (*)(uint32_t handle);
using ECI113_CtrlStop_t = uint32_t (*)(uint32_t handle, uint32_t mode);
using ECI113_CtrlGetStatus_t = uint32_t (*)(uint32_t handle, ECI_CTRL_STATUS* status);
using ECI113_CtrlSend_t = uint32_t (*)(uint32_t handle, ECI_CTRL_MESSAGE const* message, uint32_t timeout);
using ECI113_CtrlReceive_t = uint32_t (*)(uint32_t handle, uint32_t* count, ECI_CTRL_MESSAGE* messages,
                                         uint32_t timeout);
}

}  // namespace crv::eci
