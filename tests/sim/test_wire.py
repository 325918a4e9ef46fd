"""The simulator's byte formats against hand-written bytes."""

import unittest

from sim import constants as C
from sim import wire


class CrcAndFrames(unittest.TestCase):
    def test_crc16_known_values(self):
        cases = [
            (b"123456789", bytes.fromhex("374B")),
            (bytes.fromhex("010300000001"), bytes.fromhex("840A")),
            (b"", bytes.fromhex("FFFF")),
        ]
        for data, expected in cases:
            with self.subTest(data=data):
                self.assertEqual(wire.crc_bytes(data), expected)

    def test_rtu_frame_and_check(self):
        frame = wire.rtu_frame(1, bytes.fromhex("0300000001"))
        self.assertEqual(frame, bytes.fromhex("010300000001840A"))
        self.assertTrue(wire.rtu_crc_ok(frame))
        self.assertFalse(wire.rtu_crc_ok(frame[:-1] + b"\x0B"))
        self.assertFalse(wire.rtu_crc_ok(b"\x01\x02\x03"))

    def test_ol_and_mbap_headers(self):
        pdu = bytes(16)
        self.assertEqual(wire.ol_frame(wire.rtu_frame(5, pdu))[:4], bytes.fromhex("4F4C0013"))
        self.assertEqual(wire.ol_frame(b""), bytes.fromhex("4F4C0000"))
        self.assertEqual(wire.mbap_frame(bytes(12)), bytes.fromhex("00000000000D00") + bytes(12))


class ObjectAccessPdu(unittest.TestCase):
    def test_request_lengths(self):
        cases = [
            ("2B0D0000016040000000", None),                      # header not complete
            ("2B0D000001604000000000", None),
            ("2B0D00000160400000000000", 12),
            ("2B0D0100016040000000000278", 14),                  # write of two bytes: length from header
            ("2B0D200000016040000000000000", 13),                 # counter byte
            ("2B0D6600000000016040000000000000", 16),             # four optional bytes
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(wire.eit_request_length(bytes.fromhex(text)), expected)

    def test_parse_request_fields(self):
        req = wire.parse_request(bytes.fromhex("2B0DA0000301604000 01E0 0000".replace(" ", "")))
        self.assertEqual((req.counter, req.index, req.sub, req.start, req.more, req.is_write),
                         (3, 0x6040, 0, 0x01E0, True, False))
        req = wire.parse_request(bytes.fromhex("2B0D660000AA0BCC01604001000000000001".replace(" ", ""))[:16])
        self.assertEqual((req.k, req.counter, req.index, req.sub), (4, 0xAA, 0x6040, 1))

    def test_parse_request_refusals(self):
        cases = [
            ("2B0E00000160400000000000", C.STD_EXCEPTION_ILLEGAL_DATA_VALUE),   # MEI type
            ("0300000001", C.STD_EXCEPTION_ILLEGAL_FUNCTION),                  # another function
            ("2B0D010001604000000000027856AA", C.STD_EXCEPTION_ILLEGAL_DATA_VALUE),  # count disagrees
            ("2B0D0000", C.STD_EXCEPTION_ILLEGAL_DATA_VALUE),                  # too short
        ]
        for text, code in cases:
            with self.subTest(text=text):
                with self.assertRaises(wire.RequestError) as ctx:
                    wire.parse_request(bytes.fromhex(text))
                self.assertEqual(ctx.exception.exception_code, code)

    def test_answers_echo_the_header(self):
        req = wire.parse_request(bytes.fromhex("2B0D0000016040000000 0000".replace(" ", "")))
        self.assertEqual(wire.read_answer(req, b"\x01\x02"), bytes.fromhex("2B0D00000160400000000002 0102".replace(" ", "")))
        req = wire.parse_request(bytes.fromhex("2B0D210007016040000000000178"))
        self.assertEqual(wire.write_answer(req), bytes.fromhex("2B0D21000701604000000000 00".replace(" ", "")))

    def test_exception_answers(self):
        self.assertEqual(wire.standard_exception(2), bytes.fromhex("AB02"))
        self.assertEqual(wire.service_exception(0x06020000), bytes.fromhex("ABFF00060DCE00000206"))
        self.assertEqual(wire.service_exception(C.ABORT_TOO_LARGE, 500),
                         bytes.fromhex("ABFF000A0DCE1E00FFFFF4010000"))
        self.assertEqual(wire.protocol_exception(b"\x01\x21"), bytes.fromhex("ABFF00040DAE0121"))
        for pdu in (bytes.fromhex("AB02"), bytes.fromhex("ABFF00060DCE00000206")):
            self.assertEqual(wire.answer_length(pdu), len(pdu))


class Blocks(unittest.TestCase):
    def test_build_examples(self):
        self.assertEqual(wire.build_block(0x2085, 0x0200), bytes.fromhex("0008020020850000"))
        self.assertEqual(wire.build_block(0x2085, 0x0201),
                         bytes.fromhex("1400010285200000000020087856341200000000"))
        self.assertEqual(wire.build_block(0x1234, 0x0201, b"abc")[6:8], b"\x03\x00")

    def test_version_detection(self):
        cases = [("0008010000000000", 0x0100), ("0008020000000000", 0x0200), ("1400010200000000", 0x0201),
                 ("1400020200000000", 0x0202), ("0010030000000000", 0x0300), ("0008020100000000", 0),
                 ("00080200000000", 0)]
        for text, version in cases:
            with self.subTest(text=text):
                self.assertEqual(wire.detect_version(bytes.fromhex(text)), version)

    def test_parse_data_size_rules(self):
        # 0x0200 with the 1 KiB data command: 1024 data bytes whatever bytes 6-7 say.
        raw = bytes.fromhex("00080200DFCC0005") + bytes(1024)
        self.assertEqual(len(wire.parse_block(raw).data), 1024)
        self.assertIsNone(wire.parse_block(raw[:-1]))
        # 0x0200 with a no-data command carries nothing; other commands use bytes 6-7.
        self.assertEqual(wire.parse_block(bytes.fromhex("00080200DFDF0009")).data, b"")
        self.assertEqual(wire.parse_block(bytes.fromhex("000802001234000201020304")).data, b"\x01\x02")
        # Little-endian 0x0201: fields low byte first; a 32-byte 0x0200 header is skipped whole.
        blk = wire.parse_block(wire.build_block(0xB5A4, 0x0201, b"\x2C\x01\x00\x00"))
        self.assertEqual((blk.command, blk.u32(0)), (0xB5A4, 300))
        blk = wire.parse_block(bytes.fromhex("00200200B5A40001") + bytes(24) + b"\x7F")
        self.assertEqual((len(blk.header), blk.data), (32, b"\x7F"))


if __name__ == "__main__":
    unittest.main()
