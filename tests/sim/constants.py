"""Protocol constants of the simulated drive.

Every value that the drives and the library must share lives here, in one place. The C++ side keeps its
own copy in its protocol-constants header; the two must agree value for value. When one of them
changes, change the other in the same commit.
"""

# --- Bootloader command blocks -------------------------------------------------------------------

# The bootloader answers command X with a block whose command is X ^ BOOTLOADER_ANSWER_MASK.
BOOTLOADER_ANSWER_MASK = 0x8000

OKAY = b"OKAY"
FAILED = b"FAILED"

CMD_MAGIC = 0x2085
CMD_REBOOT = 0xCBE1
CMD_GET_VERSION = 0xB5A4
CMD_GET_VERSION2 = 0xB5A7
CMD_SERIAL_NUMBER = 0x4828
CMD_UID = 0xB5A6
CMD_ERASE_SECTOR = 0xAF52
CMD_DATA_1K = 0xDFCC
CMD_NO_DATA = (0xDFDF, 0xDFEB, 0xDFEE)
# Information blocks of image files; a bootloader never receives them.
INFO_COMMANDS = (0x6056, 0x6057, 0x6058, 0x6059, 0x733D)

HEADER_VERSIONS = (0x0100, 0x0200, 0x0201, 0x0202, 0x0300)
LITTLE_ENDIAN_VERSIONS = (0x0201, 0x0202)
HEADER_TEMPLATES = {
    0x0100: bytes.fromhex("0008010000000000"),
    0x0200: bytes.fromhex("0008020000000000"),
    0x0201: bytes.fromhex("1400010200000000000020087856341200000000"),
    0x0202: bytes.fromhex("1400020200000000000020087856341200000000"),
    0x0300: bytes.fromhex("00100300000000000000000000000000"),
}

# Length of the three text fields in the serial-number answer and their offsets in its data,
# in the order in which the library looks at them.
SERIAL_FIELD_LENGTH = 28
SERIAL_FIELD_OFFSETS = (104, 44, 16)
SERIAL_ANSWER_LENGTH = 192

# --- Reboot and device identity ---------------------------------------------------------------------

# Written to 0x2800:01 to restart the drive: the ASCII letters "rbot", first letter in the low byte.
REBOOT_COMMAND_WORD = 0x746F6272
# What a drive's bootloader reports as its device type (0x1000:00): "boot", first letter low.
BOOTLOADER_DEVICE_TYPE = 0x746F6F62
FIRMWARE_DEVICE_TYPE = 0x00020192

VENDOR_ID = 985

# Product codes of the drive models whose old bootloader (version 0x00010000) reports the product code
# byte-reversed on Modbus RTU and whose erase answers the library does not check.
QUIRK_PRODUCT_CODES = (0x00C0FFE1, 0x00C0FFE2, 0x00C0FFE3)
QUIRK_BOOTLOADER_VERSION = 0x00010000

DEFAULT_PRODUCT_CODE = 0x00C0A5E1
DEFAULT_HARDWARE_GROUP = 0x00000042
DEFAULT_BOOTLOADER_FIELDBUS = 0x00000004
# Bootloader versions 4.x or below take the block update, 5.x the file update.
DEFAULT_BOOTLOADER_VERSION = 0x00040002

# --- Program download objects ---------------------------------------------------------------------

PROG_CMD_STRIX_PREPARE = 0x10
PROG_CMD_BEGIN = 0x11
PROG_CMD_TAKE = 0x12
PROG_CMD_CLOSE = 0x13
PROG_CMD_EXECUTE_BLOCK = 5
PROG_CMD_START_BOOTLOADER = 0x80
PROG_CMD_PREPARE_REBOOT = 255

PROG_STATUS_DONE = 0
PROG_STATUS_BUSY = 3

# --- Modbus object access --------------------------------------------------------------------------

FC_EIT = 0x2B
FC_EIT_EXCEPTION = 0xAB
MEI_CANOPEN = 0x0D
EXT_EXCEPTION_PROTOCOL = 0xAE
EXT_EXCEPTION_SERVICE = 0xCE

OPT_WRITE = 0x01
OPT_ENCODED = 0x02
OPT_NETWORK_ID = 0x04
OPT_COUNTER = 0x20
OPT_EXTRA = 0x40
OPT_MORE = 0x80
SUPPORTED_OPTIONS = (0x00, 0x01, 0x20, 0xA0, 0x21, 0xA1)

MAX_PDU = 253
MAX_PLAIN_DATA = 241   # data bytes of a read answer without counter byte
CHUNK_DATA = 240       # data bytes of one chunk

ABORT_TOGGLE = 0x05030000
ABORT_UNSUPPORTED_ACCESS = 0x06010000
ABORT_WRITE_ONLY = 0x06010001
ABORT_READ_ONLY = 0x06010002
ABORT_NO_OBJECT = 0x06020000
ABORT_LENGTH_MISMATCH = 0x06070010
ABORT_NO_SUBINDEX = 0x06090011
ABORT_VALUE_RANGE = 0x06090030
ABORT_GENERAL = 0x08000000
ABORT_STATE = 0x08000022
ABORT_TOO_LARGE = 0xFFFF001E

STD_EXCEPTION_ILLEGAL_FUNCTION = 0x01
STD_EXCEPTION_ILLEGAL_DATA_VALUE = 0x03

# --- Transports ----------------------------------------------------------------------------------

MODBUS_TCP_PORT = 502
BOOTLOADER_UDP_PORT = 4711
OL_MAGIC = b"OL"
OL_MAX_PAYLOAD = 4095
VCP_SLAVE_ADDRESS = 5
BITS_PER_CHARACTER = 11

# --- Drive-side sampler -----------------------------------------------------------------------------

SAMPLER_BUFFER_FIRST = 0x5000
SAMPLER_BUFFER_COUNT = 12
SAMPLER_CHANNEL_FIRST = 0x5010
SAMPLER_TIMEBASE = 0x5020
SAMPLER_ENABLE = 0x5030
SAMPLER_STATUS = 0x5031
SAMPLER_CONFIG_TYPE = 66      # record type of 0x5010.. in the old interface
SAMPLER_TIMEBASE_TYPE = 67    # record type of 0x5020.. in the old interface
SAMPLER_PERIOD_UNITS = 32     # 0x5020:01 holds the period in ms times this
SAMPLES_PER_BUFFER = 254
# Two status bits per channel in 0x5031.
SAMPLER_CHANNEL_RECORDING = 0b01
SAMPLER_CHANNEL_COMPLETE = 0b10

# CANopen object codes and data types.
OBJ_DEFTYPE = 5
OBJ_DEFSTRUCT = 6
OBJ_VAR = 7
OBJ_ARRAY = 8
OBJ_RECORD = 9

T_BOOLEAN = 0x01
T_INT8 = 0x02
T_INT16 = 0x03
T_INT32 = 0x04
T_UINT8 = 0x05
T_UINT16 = 0x06
T_UINT32 = 0x07
T_REAL32 = 0x08
T_VISIBLE_STRING = 0x09
T_OCTET_STRING = 0x0A
T_DOMAIN = 0x0F
T_INT24 = 0x10
T_UINT24 = 0x16
T_INT64 = 0x15
T_UINT64 = 0x1B
