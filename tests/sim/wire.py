"""Byte-level formats as the drive sees them: CRC-16, RTU, OL and MBAP frames, object-access requests
and answers, and bootloader command blocks."""

from __future__ import annotations

import struct
from dataclasses import dataclass

from . import constants as C


# --- CRC-16 (Modbus: reflected polynomial 0xA001, start 0xFFFF) -------------------------------------

def crc16(data: bytes) -> int:
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def crc_bytes(data: bytes) -> bytes:
    """The two CRC bytes as a frame carries them: low byte first."""
    return struct.pack("<H", crc16(data))


def rtu_frame(address: int, pdu: bytes) -> bytes:
    body = bytes([address]) + pdu
    return body + crc_bytes(body)


def rtu_crc_ok(frame: bytes) -> bool:
    return len(frame) >= 4 and crc_bytes(frame[:-2]) == frame[-2:]


def ol_frame(payload: bytes) -> bytes:
    return C.OL_MAGIC + struct.pack(">H", len(payload)) + payload


def mbap_frame(pdu: bytes, transaction: int = 0, unit: int = 0) -> bytes:
    return struct.pack(">HHHB", transaction, 0, len(pdu) + 1, unit) + pdu


# --- Object-access PDU (function 0x2B, MEI type 0x0D) -------------------------------------------------

def optional_byte_count(options: int) -> int:
    return sum(1 for bit in (C.OPT_ENCODED, C.OPT_NETWORK_ID, C.OPT_COUNTER, C.OPT_EXTRA) if options & bit)


def eit_request_length(buf: bytes, pos: int = 0) -> int | None:
    """Length of the object-access request that starts at pos, or None while it cannot be told yet."""
    if len(buf) < pos + 3:
        return None
    k = optional_byte_count(buf[pos + 2])
    header = 12 + k
    if len(buf) < pos + header:
        return None
    return header + struct.unpack_from(">H", buf, pos + header - 2)[0]


@dataclass
class Request:
    options: int
    k: int
    counter: int | None
    index: int
    sub: int
    start: int
    data: bytes
    header: bytes  # bytes 0 .. 9+k, echoed by every answer

    @property
    def is_write(self) -> bool:
        return bool(self.options & C.OPT_WRITE)

    @property
    def more(self) -> bool:
        return bool(self.options & C.OPT_MORE)


class RequestError(Exception):
    def __init__(self, exception_code: int):
        super().__init__(f"bad request (exception {exception_code})")
        self.exception_code = exception_code


def parse_request(pdu: bytes) -> Request:
    if len(pdu) < 2 or pdu[0] != C.FC_EIT:
        raise RequestError(C.STD_EXCEPTION_ILLEGAL_FUNCTION)
    if pdu[1] != C.MEI_CANOPEN or len(pdu) < 3:
        raise RequestError(C.STD_EXCEPTION_ILLEGAL_DATA_VALUE)
    options = pdu[2]
    k = optional_byte_count(options)
    if len(pdu) < 12 + k:
        raise RequestError(C.STD_EXCEPTION_ILLEGAL_DATA_VALUE)
    counter = None
    if options & C.OPT_COUNTER:
        counter = pdu[4 + (1 if options & C.OPT_EXTRA else 0)]
    index, sub, start, count = struct.unpack_from(">HBHH", pdu, 5 + k)
    data = bytes(pdu[12 + k:])
    if len(data) != count:
        raise RequestError(C.STD_EXCEPTION_ILLEGAL_DATA_VALUE)
    return Request(options, k, counter, index, sub, start, data, bytes(pdu[:10 + k]))


def read_answer(req: Request, data: bytes) -> bytes:
    return req.header + struct.pack(">H", len(data)) + data


def write_answer(req: Request) -> bytes:
    return req.header + b"\x00\x00"


def standard_exception(code: int) -> bytes:
    return bytes([C.FC_EIT_EXCEPTION, code])


def service_exception(abort_code: int, object_length: int | None = None) -> bytes:
    data = struct.pack("<I", abort_code)
    if object_length is not None:
        data += struct.pack("<I", object_length)
    return extended_exception(C.EXT_EXCEPTION_SERVICE, data)


def protocol_exception(supported: bytes = bytes(C.SUPPORTED_OPTIONS)) -> bytes:
    return extended_exception(C.EXT_EXCEPTION_PROTOCOL, supported)


def extended_exception(code: int, data: bytes) -> bytes:
    return bytes([C.FC_EIT_EXCEPTION, 0xFF]) + struct.pack(">H", len(data) + 2) + bytes([C.MEI_CANOPEN, code]) + data


def answer_length(buf: bytes, pos: int = 0) -> int | None:
    """PDU length of an answer (the drive's own frames, for the self-tests and the benchmark clients)."""
    if len(buf) < pos + 2:
        return None
    fc = buf[pos]
    if fc & 0x80:
        if buf[pos + 1] != 0xFF:
            return 2
        if len(buf) < pos + 4:
            return None
        return 4 + struct.unpack_from(">H", buf, pos + 2)[0]
    if fc == C.FC_EIT:
        return eit_request_length(buf, pos)
    return None


# --- Bootloader command blocks --------------------------------------------------------------------

@dataclass
class Block:
    version: int
    command: int
    data: bytes
    header: bytes

    @property
    def little_endian(self) -> bool:
        return self.version in C.LITTLE_ENDIAN_VERSIONS

    def u32(self, offset: int) -> int:
        return struct.unpack_from("<I" if self.little_endian else ">I", self.data, offset)[0]


def detect_version(buf: bytes) -> int:
    if len(buf) < 8:
        return 0
    stored = (buf[2] << 8) | buf[3]
    if stored in (0x0100, 0x0200, 0x0202, 0x0300):
        return stored
    if stored == 0x0102:
        return 0x0201
    return 0


def parse_block(buf: bytes) -> Block | None:
    """One block at the start of buf; None when the bytes do not make a whole block."""
    version = detect_version(buf)
    if version == 0:
        return None
    le = version in C.LITTLE_ENDIAN_VERSIONS
    fmt = "<H" if le else ">H"
    header_size = buf[0] if le else buf[1]
    command = struct.unpack_from(fmt, buf, 4)[0]
    if version == 0x0100 or (version == 0x0200 and command in (C.CMD_DATA_1K,) + C.CMD_NO_DATA):
        data_size = 1024 if command == C.CMD_DATA_1K else 0
    else:
        data_size = struct.unpack_from(fmt, buf, 6)[0]
    if header_size < 8 or len(buf) < header_size + data_size:
        return None
    return Block(version, command, bytes(buf[header_size:header_size + data_size]), bytes(buf[:header_size]))


def build_block(command: int, version: int, data: bytes = b"") -> bytes:
    header = bytearray(C.HEADER_TEMPLATES[version])
    fmt = "<H" if version in C.LITTLE_ENDIAN_VERSIONS else ">H"
    struct.pack_into(fmt, header, 4, command)
    struct.pack_into(fmt, header, 6, len(data))
    return bytes(header) + data


def pack_u32(version: int, *values: int) -> bytes:
    fmt = "<" if version in C.LITTLE_ENDIAN_VERSIONS else ">"
    return struct.pack(fmt + "I" * len(values), *values)
