#pragma once

#include <array>
#include <cstdint>

// The numbers of PROFINET DCP (IEC 61158-6-10) that this system writes and reads, in one place.
namespace crv::dcp {

constexpr uint16_t ETHER_TYPE = 0x8892;
constexpr uint16_t ETHER_TYPE_VLAN = 0x8100;

constexpr uint16_t FRAME_ID_SET = 0xFEFD;               // Set request and Set response
constexpr uint16_t FRAME_ID_IDENTIFY_REQUEST = 0xFEFE;  // Identify request (multicast)
constexpr uint16_t FRAME_ID_IDENTIFY_RESPONSE = 0xFEFF;

constexpr uint8_t SERVICE_ID_SET = 4;
constexpr uint8_t SERVICE_ID_IDENTIFY = 5;

constexpr uint8_t SERVICE_TYPE_REQUEST = 0;
constexpr uint8_t SERVICE_TYPE_RESPONSE = 1;

constexpr uint8_t OPTION_IP = 0x01;
constexpr uint8_t SUBOPTION_IP_PARAMETER = 0x02;  // IP address, subnet mask, standard gateway
constexpr uint8_t OPTION_DEVICE = 0x02;
constexpr uint8_t SUBOPTION_DEVICE_VENDOR = 0x01;  // type of station
constexpr uint8_t SUBOPTION_NAME_OF_STATION = 0x02;
constexpr uint8_t OPTION_CONTROL = 0x05;
constexpr uint8_t SUBOPTION_CONTROL_END_TRANSACTION = 0x02;
constexpr uint8_t SUBOPTION_CONTROL_SIGNAL = 0x03;
constexpr uint8_t SUBOPTION_CONTROL_RESPONSE = 0x04;  // answer of a Set: option, suboption, block error
constexpr uint8_t SUBOPTION_CONTROL_FACTORY_RESET = 0x05;
constexpr uint8_t OPTION_ALL_SELECTOR = 0xFF;
constexpr uint8_t SUBOPTION_ALL_SELECTOR = 0xFF;

constexpr uint16_t QUALIFIER_TEMPORARY = 0x0000;
constexpr uint16_t QUALIFIER_PERMANENT = 0x0001;
constexpr uint16_t SIGNAL_VALUE_FLASH = 0x0100;

constexpr uint16_t RESPONSE_DELAY = 1;

// Frame layout.
constexpr size_t OFFSET_DESTINATION = 0;
constexpr size_t OFFSET_SOURCE = 6;
constexpr size_t OFFSET_ETHER_TYPE = 12;
constexpr size_t OFFSET_FRAME_ID = 14;
constexpr size_t OFFSET_SERVICE_ID = 16;
constexpr size_t OFFSET_SERVICE_TYPE = 17;
constexpr size_t OFFSET_XID = 18;
constexpr size_t OFFSET_RESPONSE_DELAY = 22;
constexpr size_t OFFSET_DATA_LENGTH = 24;
constexpr size_t HEADER_SIZE = 26;
constexpr size_t BLOCK_HEADER_SIZE = 4;  // option, suboption, DCPBlockLength
constexpr size_t BLOCK_INFO_SIZE = 2;    // BlockQualifier or BlockInfo
constexpr size_t MAX_DATA_LENGTH = 0xFFFF;
constexpr size_t MAX_BLOCK_DATA_LENGTH = 0xFFF9;

constexpr std::array<uint8_t, 6> MULTICAST_ADDRESS = {0x01, 0x0E, 0xCF, 0x00, 0x00, 0x00};

}  // namespace crv::dcp
