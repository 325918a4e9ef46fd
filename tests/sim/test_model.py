"""The drive model, fed with hand-built requests and blocks, on a clock the tests move by hand."""

import struct
import time
import unittest

from sim import client as M
from sim import constants as C
from sim import model, wire
from sim.client import Answer
from sim.model import BOOTLOADER, FIRMWARE, REBOOTING, Drive
from sim.sampler import trigger_met


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


class DriveCase(unittest.TestCase):
    transport = "tcp"

    def setUp(self):
        self.clock = Clock()
        self.drive = Drive(clock=self.clock, sampler="none", reboot_time=0.5)

    def ask(self, pdu, transport=None):
        reply = self.drive.handle_pdu(pdu, transport or self.transport)
        return None if reply.answer is None else Answer(reply.answer)

    def read(self, index, sub):
        return self.ask(M.read_request(index, sub))

    def write_number(self, index, sub, value, size):
        return self.ask(M.number_write_request(index, sub, value, size))

    def block(self, command, data=b"", version=0x0200, transport="udp"):
        raw = self.drive.handle_block(wire.build_block(command, version, data), transport)
        return None if raw is None else wire.parse_block(raw)

    def reboot_into_bootloader(self):
        self.assertEqual(self.write_number(0x1F51, 1, C.PROG_CMD_START_BOOTLOADER, 1).data, b"")
        self.write_number(0x2800, 1, C.REBOOT_COMMAND_WORD, 4)
        self.clock.now += 1
        self.assertEqual(self.drive.mode, BOOTLOADER)


class ObjectAccess(DriveCase):
    def test_identity_objects(self):
        ident = self.drive.identity
        self.assertEqual(self.read(0x1018, 1).number, C.VENDOR_ID)
        self.assertEqual(self.read(0x1018, 2).number, ident.product_code)
        self.assertEqual(self.read(0x1008, 0).data, ident.name.encode())
        self.assertEqual(self.read(0x1009, 0).data, b"W005a")
        self.assertEqual(self.read(0x4041, 0).data, ident.uid)
        self.assertEqual(self.read(0x4042, 1).number, ident.bootloader_version)
        self.assertEqual(self.read(0x200F, 0).data, ident.mac.encode())
        self.assertEqual(self.read(0x6503, 0).data, ident.mac.encode())
        self.assertNotEqual(self.read(0x1000, 0).number, C.BOOTLOADER_DEVICE_TYPE)

    def test_numbers_of_every_size_keep_their_width(self):
        for sub, dtype in model.NUMBER_SUBS.items():
            size = {1: 1, 2: 2, 3: 3, 4: 4}[(sub - 1) % 4 + 1]
            with self.subTest(sub=sub):
                self.assertEqual(self.write_number(model.NUMBERS_INDEX, sub, 0x12345678, size).pdu[-2:], b"\0\0")
                self.assertEqual(self.read(model.NUMBERS_INDEX, sub).data, (0x12345678).to_bytes(4, "little")[:size])
                wrong = self.write_number(model.NUMBERS_INDEX, sub, 1, size % 4 + 1)
                self.assertEqual(wrong.abort_code, C.ABORT_LENGTH_MISMATCH)

    def test_structure_word_at_sub_index_ff(self):
        self.assertEqual(self.read(0x1000, 0xFF).number, C.OBJ_VAR | (C.T_UINT32 << 8))
        # A record names the object that describes it; that object's sub-index k holds sub-index k's type.
        word = self.read(model.LIVE_INDEX, 0xFF).number
        self.assertEqual(word & 0xFF, C.OBJ_RECORD)
        self.assertEqual(self.read(word >> 8, 2).number, C.T_INT32)
        self.assertEqual(self.read(word >> 8, 3).number, C.T_UINT16)
        self.assertEqual(self.read(model.ARRAY_INDEX, 0xFF).number, C.OBJ_ARRAY | (C.T_INT32 << 8))
        self.assertEqual(self.read(model.ARRAY_INDEX, 0).number, len(model.ARRAY_VALUES))
        self.assertEqual(self.read(model.ARRAY_INDEX, 2).data, struct.pack("<i", -20))

    def test_read_counter_and_its_echo(self):
        counter, echo = (model.LIVE_INDEX, model.LIVE_COUNTER_SUB), (model.LIVE_INDEX, model.LIVE_ECHO_SUB)
        self.assertEqual(self.read(*echo).number, 0)
        pairs = [(self.read(*counter).number, self.read(*echo).number) for _ in range(3)]
        self.assertEqual(pairs, [(k, model.COUNTER_ECHO_FACTOR * k) for k in (1, 2, 3)])
        # Only reads of the counter move it; its echo and the structure word do not.
        self.read(model.LIVE_INDEX, 0xFF)
        self.read(*echo)
        self.assertEqual(self.read(*counter).number, 4)
        description = self.read(model.LIVE_INDEX, 0xFF).number >> 8
        self.assertEqual([self.read(description, s).number for s in (5, 6)], [C.T_UINT32, C.T_UINT32])

    def test_refusals_are_sdo_aborts(self):
        cases = [
            (M.read_request(0x7777, 0), C.ABORT_NO_OBJECT),
            (M.read_request(0x1018, 9), C.ABORT_NO_SUBINDEX),
            (M.number_write_request(0x1018, 1, 5, 4), C.ABORT_READ_ONLY),
            (M.chunk_write_request(model.DOMAIN_INDEX, 0, 1, 240, b"x", False), C.ABORT_TOGGLE),
        ]
        for pdu, code in cases:
            with self.subTest(code=hex(code)):
                self.assertEqual(self.ask(pdu).abort_code, code)

    def test_bad_requests_get_standard_exceptions(self):
        self.assertEqual(self.ask(bytes.fromhex("0300000001")).pdu, bytes.fromhex("AB01"))
        self.assertEqual(self.ask(bytes.fromhex("2B0E00000160400000000000")).pdu, bytes.fromhex("AB03"))
        answer = self.ask(bytes.fromhex("2B0D08000160400000000000"))
        self.assertEqual(answer.pdu[:6], bytes.fromhex("ABFF00080DAE"))


class LargeObjects(DriveCase):
    def large(self, size):
        i = model.LARGE_OBJECT_SIZES.index(size)
        return model.LARGE_OBJECT_BASE + i, model.pattern(i, size)

    def chunked_read(self, index, length):
        """The library's chunked read: MoreData until at most 240 bytes remain."""
        got, counter, remaining, more = b"", 0, length, True
        while True:
            answer = self.read_chunk(index, counter, len(got), more)
            got += answer.data
            counter += 1
            remaining -= len(answer.data)
            was_more, more = more, remaining > C.CHUNK_DATA
            if not was_more:
                return got

    def read_chunk(self, index, counter, start, more):
        return self.ask(M.chunk_read_request(index, 0, counter, start, more))

    def test_plain_read_up_to_241_bytes(self):
        for size in (0, 1, 240, 241):
            index, data = self.large(size)
            with self.subTest(size=size):
                self.assertEqual(self.read(index, 0).data, data)

    def test_larger_objects_refuse_the_plain_read_and_come_in_chunks(self):
        for size in (242, 480, 481, 500, 4096, 65535):
            index, data = self.large(size)
            with self.subTest(size=size):
                answer = self.read(index, 0)
                self.assertEqual((answer.abort_code, answer.abort_length), (C.ABORT_TOO_LARGE, size))
                self.assertEqual(self.chunked_read(index, size), data)

    def test_chunk_sizes_of_a_500_byte_object(self):
        index, data = self.large(500)
        sizes = [len(self.read_chunk(index, c, s, m).data) for c, s, m in ((0, 0, True), (1, 240, True), (2, 480, False))]
        self.assertEqual(sizes, [240, 240, 20])

    def test_chunked_write_then_read_back(self):
        for size in (0, 241, 242, 481, 1000):
            data = model.pattern(size, size)
            with self.subTest(size=size):
                if size <= C.MAX_PLAIN_DATA:
                    self.assertEqual(self.ask(M.write_request(model.DOMAIN_INDEX, 0, data)).pdu[-2:], b"\0\0")
                else:
                    pieces = [data[o:o + 240] for o in range(0, size, 240)]
                    for n, piece in enumerate(pieces):
                        more = n < len(pieces) - 1
                        answer = self.ask(M.chunk_write_request(model.DOMAIN_INDEX, 0, n, n * 240, piece, more))
                        self.assertEqual(len(answer.pdu), 13)
                self.assertEqual(self.drive.get_object(model.DOMAIN_INDEX, 0), data)


class Faults(DriveCase):
    def test_answer_faults(self):
        index, data = model.LARGE_OBJECT_BASE + 7, model.pattern(7, 500)
        cases = [
            ("drop", None, lambda a: self.assertIsNone(a)),
            ("exception", 2, lambda a: self.assertEqual(a.pdu, bytes.fromhex("AB02"))),
            ("exception", 0x06040047, lambda a: self.assertEqual(a.abort_code, 0x06040047)),
            ("wrong_echo", None, lambda a: self.assertEqual(a.pdu[8], 1)),   # sub-index, after the counter
            ("short_chunk", 40, lambda a: self.assertEqual(a.data, data[:200])),
            ("empty_chunk", None, lambda a: self.assertEqual(a.data, b"")),
        ]
        for name, arg, check in cases:
            with self.subTest(name=name):
                self.drive.faults.arm(name, count=1, arg=arg, index=index)
                self.assertIsNotNone(self.read(0x1000, 0))        # another object: untouched
                check(self.ask(M.chunk_read_request(index, 0, 0, 0, True)))
                self.assertEqual(self.ask(M.chunk_read_request(index, 0, 0, 0, True)).data, data[:240])

    def test_delay_and_counts(self):
        self.drive.faults.arm("delay", count=2, arg=150)
        delays = [self.drive.handle_pdu(M.read_request(0x1000, 0), "tcp").delay for _ in range(3)]
        self.assertEqual(delays, [0.15, 0.15, 0.0])

    def test_a_fault_that_lets_uses_pass_first(self):
        self.drive.faults.arm("drop", count=-1, index=0x1000, skip=2)
        self.assertIsNotNone(self.read(0x1018, 1))        # another object: not counted
        answered = [self.read(0x1000, 0) is not None for _ in range(4)]
        self.assertEqual(answered, [True, True, False, False])


class ModesAndReboot(DriveCase):
    def test_reboot_word_restarts_and_clears_the_preparation(self):
        self.write_number(0x1F51, 1, C.PROG_CMD_PREPARE_REBOOT, 1)
        self.assertEqual(self.read(0x1F51, 1).number, 255)
        answer = self.write_number(0x2800, 1, C.REBOOT_COMMAND_WORD, 4)
        self.assertIsNotNone(answer)                      # the write is answered, then the drive goes
        self.assertEqual(self.drive.mode, REBOOTING)
        self.assertIsNone(self.read(0x1000, 0))
        self.clock.now += 0.6
        self.assertEqual(self.drive.mode, FIRMWARE)
        self.assertEqual(self.read(0x1F51, 1).number, 0)
        self.assertEqual(self.drive.reboots, 1)

    def test_reboot_time_object_sets_how_long_the_drive_is_away(self):
        self.write_number(0x2800, 2, 3000, 4)
        self.assertEqual(self.read(0x2800, 2).number, 3000)
        self.write_number(0x2800, 1, C.REBOOT_COMMAND_WORD, 4)
        self.clock.now += 2.9
        self.assertEqual(self.drive.mode, REBOOTING)
        self.clock.now += 0.2
        self.assertEqual(self.drive.mode, FIRMWARE)

    def test_other_words_and_no_restart_fault_keep_it_running(self):
        self.write_number(0x2800, 1, 0x12345678, 4)
        self.assertEqual(self.drive.mode, FIRMWARE)
        self.drive.faults.arm("no_restart", count=1)
        self.write_number(0x1F51, 1, C.PROG_CMD_PREPARE_REBOOT, 1)
        self.write_number(0x2800, 1, C.REBOOT_COMMAND_WORD, 4)
        self.assertEqual((self.drive.mode, self.read(0x1F51, 1).number), (FIRMWARE, 255))

    def test_bootloader_answers_blocks_not_objects_and_leaves_on_reboot_block(self):
        self.assertIsNone(self.block(C.CMD_MAGIC))                  # the firmware has no bootloader link
        self.reboot_into_bootloader()
        self.assertIsNone(self.read(0x1000, 0))                     # nor does the bootloader serve TCP
        magic = self.block(C.CMD_MAGIC)
        self.assertEqual((magic.command, magic.data), (C.CMD_MAGIC ^ C.BOOTLOADER_ANSWER_MASK, C.OKAY))
        self.assertIsNone(self.block(C.CMD_REBOOT))
        self.clock.now += 1
        self.assertEqual(self.drive.mode, FIRMWARE)

    def test_boot_window_then_firmware_unless_held(self):
        self.drive.boot_window = 2.0
        self.drive.reboot()
        self.clock.now += 1
        self.assertEqual(self.drive.mode, BOOTLOADER)
        self.clock.now += 2
        self.assertEqual(self.drive.mode, FIRMWARE)
        self.drive.reboot()
        self.clock.now += 1
        self.block(C.CMD_MAGIC)                                     # holds the bootloader
        self.clock.now += 5
        self.assertEqual(self.drive.mode, BOOTLOADER)


class BootloaderCommands(DriveCase):
    def setUp(self):
        super().setUp()
        self.reboot_into_bootloader()

    def test_identity_queries(self):
        ident = self.drive.identity
        for version in (0x0200, 0x0201, 0x0300):
            with self.subTest(version=hex(version)):
                ver = self.block(C.CMD_GET_VERSION, version=version)
                self.assertEqual(ver.version, version)
                self.assertEqual((ver.u32(0), ver.u32(4), ver.u32(8)),
                                 (ident.product_code, ident.hardware_version, ident.bootloader_version))
                self.assertEqual(ver.data[12:], ident.bootloader_build_id.encode())
                v2 = self.block(C.CMD_GET_VERSION2, version=version)
                self.assertEqual((v2.u32(0), v2.u32(4)), (ident.hardware_group, ident.bootloader_fieldbus))
        serial = self.block(C.CMD_SERIAL_NUMBER).data
        self.assertEqual(len(serial), 192)
        self.assertEqual(serial[104:104 + 28].rstrip(b"\0"), ident.serial_number.encode())
        self.assertEqual((serial[44], serial[16]), (0xFF, 0xFF))
        self.assertEqual(self.block(C.CMD_UID).data, ident.uid)

    def test_image_blocks_are_taken_and_recorded(self):
        payload = model.pattern(3, 1024)
        for command, data in ((C.CMD_ERASE_SECTOR, b""), (C.CMD_DATA_1K, payload), (0xDFDF, b""), (0x1234, b"xy")):
            raw = wire.build_block(command, 0x0200, data)
            answer = wire.parse_block(self.drive.handle_block(raw, "udp"))
            self.assertEqual(answer.data, C.OKAY)
        self.assertEqual(self.drive.state()["bootloader_commands"], [C.CMD_ERASE_SECTOR, C.CMD_DATA_1K, 0xDFDF, 0x1234])
        self.assertEqual(bytes(self.drive.bl_image), payload)
        self.assertIsNone(self.drive.handle_block(b"\x00\x08\x02", "udp"))      # not a block: no answer

    def test_bootloader_faults(self):
        self.drive.faults.arm("bl_failed", count=1, index=C.CMD_MAGIC)
        self.assertEqual(self.block(C.CMD_GET_VERSION2).data[:6] != C.FAILED, True)
        self.assertEqual(self.block(C.CMD_MAGIC).data, C.FAILED)
        self.assertEqual(self.block(C.CMD_MAGIC).data, C.OKAY)
        self.drive.faults.arm("bl_drop", count=1)
        self.assertIsNone(self.block(C.CMD_MAGIC))
        self.assertIsNotNone(self.block(C.CMD_MAGIC))

    def test_quirky_old_bootloader(self):
        ident = self.drive.identity
        ident.bootloader_version = C.QUIRK_BOOTLOADER_VERSION
        ident.product_code = C.QUIRK_PRODUCT_CODES[1]
        reversed_code = int.from_bytes(ident.product_code.to_bytes(4, "big"), "little")
        self.assertEqual(self.block(C.CMD_GET_VERSION, transport="rtu").u32(0), reversed_code)
        self.assertEqual(self.block(C.CMD_GET_VERSION, transport="udp").u32(0), ident.product_code)
        self.assertNotEqual(self.block(C.CMD_ERASE_SECTOR).data, C.OKAY)

    def test_rtu_bootloader_through_objects(self):
        self.assertEqual(self.read(0x1000, 0), None)        # on TCP: silence
        rtu = lambda pdu: Answer(self.drive.handle_pdu(pdu, "rtu").answer)  # noqa: E731
        self.assertEqual(rtu(M.read_request(0x1000, 0)).number, C.BOOTLOADER_DEVICE_TYPE)
        self.assertEqual(rtu(M.read_request(0x1018, 1)).abort_code, C.ABORT_NO_OBJECT)
        rtu(M.write_request(0x1F50, 1, wire.build_block(C.CMD_MAGIC, 0x0200)))
        rtu(M.number_write_request(0x1F51, 1, C.PROG_CMD_EXECUTE_BLOCK, 1))
        self.assertEqual(rtu(M.read_request(0x1F51, 1)).number, 0)
        answer = wire.parse_block(rtu(M.read_request(0x1F50, 1)).data)
        self.assertEqual((answer.command, answer.data), (C.CMD_MAGIC ^ C.BOOTLOADER_ANSWER_MASK, C.OKAY))


class ProgramDownload(DriveCase):
    def transfer(self, sub, data, name=None):
        if name is not None:
            self.ask(M.write_request(0x1F50, sub, name.encode()))
        self.write_number(0x1F51, sub, C.PROG_CMD_BEGIN, 1)
        statuses = [self.read(0x1F57, sub).number]
        for offset in range(0, len(data), 1024):
            portion = data[offset:offset + 1024]
            if len(portion) <= C.MAX_PLAIN_DATA:
                self.ask(M.write_request(0x1F50, sub, portion))
            else:
                pieces = [portion[o:o + 240] for o in range(0, len(portion), 240)]
                for n, piece in enumerate(pieces):
                    self.ask(M.chunk_write_request(0x1F50, sub, n, n * 240, piece, n < len(pieces) - 1))
            self.write_number(0x1F51, sub, C.PROG_CMD_TAKE, 1)
            statuses.append(self.read(0x1F57, sub).number)
        if name is not None:
            self.write_number(0x1F51, sub, C.PROG_CMD_CLOSE, 1)
            statuses.append(self.read(0x1F57, sub).number)
        return statuses

    def test_file_update_and_strix_program(self):
        image = model.pattern(9, 2500)
        self.assertEqual(self.transfer(1, image, "updates/firmware.fw"), [0, 0, 0, 0, 0])
        self.assertEqual(self.drive.files, {"updates/firmware.fw": image})
        program = model.pattern(4, 1500)
        self.write_number(0x1F51, 2, C.PROG_CMD_STRIX_PREPARE, 1)
        self.assertEqual(self.transfer(2, program), [0, 0, 0])
        self.assertEqual((self.drive.strix_program, self.drive.strix_prepared), (program, True))

    def test_commands_take_time_and_status_errors_show(self):
        self.drive.command_time = 0.2
        self.write_number(0x1F51, 1, C.PROG_CMD_BEGIN, 1)
        self.assertEqual((self.read(0x1F51, 1).number, self.read(0x1F57, 1).number), (C.PROG_CMD_BEGIN, C.PROG_STATUS_BUSY))
        self.clock.now += 0.3
        self.assertEqual((self.read(0x1F51, 1).number, self.read(0x1F57, 1).number), (0, 0))
        self.drive.command_time = 0.0
        self.drive.faults.arm("program_status", count=1, arg=2)
        self.assertEqual(self.transfer(1, b"abc", "f"), [0, 2, 0])


class DriveSampler(unittest.TestCase):
    def test_trigger_conditions(self):
        cases = [  # condition, value, previous, threshold (mask for bitwise), expected
            (1, 0, None, 0, True), (16, 0b100, None, 0b100, True), (17, 0b100, None, 0b100, False),
            (18, 0b100, 0, 0b100, True), (18, 0b100, None, 0b100, False), (19, 0, 0b100, 0b100, True),
            (20, 0, 0b100, 0b100, True), (21, 5, None, 4, True), (22, 4, None, 4, True), (23, -1, None, 0, True),
            (24, 5, None, 4, False), (25, 4, None, 4, True), (26, 4, None, 4, False), (27, 3, 5, 0, True),
            (27, 10, 5, 4, True), (28, 0, 10, 5, True), (28, 0, 3, 5, False), (99, 1, 1, 1, False),
        ]
        for condition, value, previous, threshold, expected in cases:
            with self.subTest(condition=condition, value=value, previous=previous):
                self.assertEqual(trigger_met(condition, value, previous, threshold), expected)

    def test_interfaces_describe_their_objects(self):
        for interface, value_type, channel_word in (("new", C.T_UINT32, C.OBJ_ARRAY | C.T_UINT32 << 8),
                                                     ("old", C.T_INT32, C.OBJ_RECORD | C.SAMPLER_CONFIG_TYPE << 8)):
            drive = Drive(sampler=interface)
            word = lambda index: drive.od.lookup(index, 0xFF).get()  # noqa: E731
            with self.subTest(interface=interface):
                self.assertEqual(word(0x5000), C.OBJ_ARRAY | value_type << 8)
                self.assertEqual(word(0x500B), C.OBJ_ARRAY | value_type << 8)
                self.assertEqual(word(0x5010), channel_word)
                self.assertEqual(word(0x5031), C.OBJ_VAR | value_type << 8)
        old = Drive(sampler="old").od
        self.assertEqual([old.lookup(C.SAMPLER_CONFIG_TYPE, s).get() for s in range(1, 7)], [C.T_UINT32] * 2 + [C.T_UINT8] * 4)
        self.assertEqual(old.lookup(C.SAMPLER_TIMEBASE_TYPE, 2).get(), C.T_UINT8)
        self.assertEqual(old.lookup(C.SAMPLER_TIMEBASE_TYPE, 10).get(), C.T_UINT32)
        self.assertFalse(Drive(sampler="none").od.has_index(0x5000))

    def test_two_channels_record_into_their_buffers(self):
        drive = Drive()
        ask = lambda pdu: Answer(drive.handle_pdu(pdu, "tcp").answer)  # noqa: E731
        put = lambda index, sub, value: ask(M.number_write_request(index, sub, value, 4))  # noqa: E731
        n, buffers = 300, 2
        put(0x5020, 1, 1 * C.SAMPLER_PERIOD_UNITS)
        put(0x5020, 2, 1)                                                  # start at once
        for c, (index, sub) in enumerate(((model.LIVE_INDEX, 1), (model.NUMBERS_INDEX, 4))):
            put(0x5010 + c, 1, index << 16 | sub << 8 | 32)
            put(0x5010 + c, 2, n)
            put(0x5010 + c, 5, c * buffers)
            put(0x5010 + c, 6, buffers)
        put(model.NUMBERS_INDEX, 4, 77)
        put(0x5030, 0, 0b11)
        deadline = time.monotonic() + 10
        while ask(M.read_request(0x5031, 0)).number != 0b1010 and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(ask(M.read_request(0x5031, 0)).number, 0b1010)
        counts = [ask(M.read_request(0x5000 + i, 0)).number for i in range(4)]
        self.assertEqual(counts, [254, 46, 254, 46])
        times = [ask(M.read_request(0x5000, s)).number for s in range(1, 255)] + \
                [ask(M.read_request(0x5001, s)).number for s in range(1, 47)]
        self.assertEqual(times, sorted(times))
        self.assertEqual({ask(M.read_request(0x5003, s)).number for s in range(1, 47)}, {77})
        put(0x5030, 0, 0)
        self.assertEqual(ask(M.read_request(0x5031, 0)).number, 0b1010)

    def test_the_counter_recorded_with_pre_trigger_samples(self):
        # The drive's sampler reads the counter once per period, before and after its trigger, so the
        # buffer holds consecutive numbers; the trigger variable 04 releases it.
        drive = Drive()
        ask = lambda pdu: Answer(drive.handle_pdu(pdu, "tcp").answer)  # noqa: E731
        put = lambda index, sub, value: ask(M.number_write_request(index, sub, value, 4))  # noqa: E731
        n, pre = 20, 5
        put(0x5020, 1, 1 * C.SAMPLER_PERIOD_UNITS)
        put(0x5020, 2, 21)                                                 # greater than ...
        put(0x5020, 3, model.LIVE_INDEX << 16 | 4 << 8 | 32)               # ... 2400:04 ...
        put(0x5020, 4, 0)                                                  # ... 0
        put(0x5020, 10, pre)
        put(0x5010, 1, model.LIVE_INDEX << 16 | model.LIVE_COUNTER_SUB << 8 | 32)
        put(0x5010, 2, n)
        put(0x5010, 6, 1)
        put(0x5030, 0, 1)
        deadline = time.monotonic() + 10
        while drive.read_count < 3 * pre and time.monotonic() < deadline:
            time.sleep(0.005)
        self.assertEqual(ask(M.read_request(0x5000, 0)).number, 0)        # armed, nothing stored
        put(model.LIVE_INDEX, 4, 1)
        while ask(M.read_request(0x5031, 0)).number != 0b10 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(ask(M.read_request(0x5031, 0)).number, 0b10)
        stored = [ask(M.read_request(0x5000, s)).number for s in range(1, n + 1)]
        self.assertEqual(stored, list(range(stored[0], stored[0] + n)))
        self.assertGreater(stored[0], 1)                                   # older samples were dropped
        self.assertEqual(ask(M.read_request(0x5000, 0)).number, n)


if __name__ == "__main__":
    unittest.main()
