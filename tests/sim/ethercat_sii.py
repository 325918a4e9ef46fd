"""The slave information interface (SII) EEPROM image of a simulated EtherCAT slave.

The image is a byte array addressed in 16-bit words: the fixed header (PDI control and configuration,
station alias, the checksum over words 0-6, identity, the mailbox offsets and sizes, the mailbox
protocols and the EEPROM size) and from word 0x40 on a chain of categories (type, length in words,
data) that ends with type 0xFFFF. Written from the public SII layout; nothing here is taken from a
master's parser.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

CAT_STRINGS = 10
CAT_GENERAL = 30
CAT_FMMU = 40
CAT_SM = 41
CAT_TXPDO = 50
CAT_RXPDO = 51
CAT_END = 0xFFFF

# Word addresses of the header.
W_PDI_CONTROL = 0x00
W_ALIAS = 0x04
W_CHECKSUM = 0x07
W_VENDOR = 0x08
W_PRODUCT = 0x0A
W_REVISION = 0x0C
W_SERIAL = 0x0E
W_BOOT_MBX = 0x14
W_STD_MBX = 0x18
W_PROTOCOLS = 0x1C
W_SIZE = 0x3E
W_VERSION = 0x3F
FIRST_CATEGORY_WORD = 0x40

# Mailbox protocol bits of word 0x1C.
MBX_AOE = 0x01
MBX_EOE = 0x02
MBX_COE = 0x04
MBX_FOE = 0x08
MBX_SOE = 0x10

# Sync-manager types of the SM category.
SM_MBX_OUT = 1
SM_MBX_IN = 2
SM_OUTPUTS = 3
SM_INPUTS = 4


def crc8(data: bytes) -> int:
    """The header checksum: CRC-8 with polynomial x^8 + x^2 + x + 1, start value 0xFF, no reflection."""
    crc = 0xFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


@dataclass
class PdoEntry:
    index: int
    sub: int
    bits: int
    dtype: int = 0


@dataclass
class Pdo:
    index: int
    sm: int
    entries: list[PdoEntry] = field(default_factory=list)

    @property
    def bits(self) -> int:
        return sum(e.bits for e in self.entries)


@dataclass
class SyncManager:
    start: int
    length: int
    control: int
    enable: int
    kind: int


@dataclass
class SiiContent:
    vendor: int
    product: int
    revision: int
    serial: int = 0
    alias: int = 0
    pdi_control: int = 0x0005
    # (write offset, write size, read offset, read size) of the standard mailbox; None: no mailbox.
    mailbox: tuple[int, int, int, int] | None = (0x1000, 0x80, 0x1080, 0x80)
    boot_mailbox: tuple[int, int, int, int] | None = None
    protocols: int = 0
    name: str = "Slave"
    group: str = "Corvane"
    coe_details: int = 0
    foe_details: int = 0
    eoe_details: int = 0
    soe_channels: int = 0
    flags: int = 0
    ebus_current: int = 0
    fmmus: list[int] = field(default_factory=list)
    sync_managers: list[SyncManager] = field(default_factory=list)
    txpdos: list[Pdo] = field(default_factory=list)
    rxpdos: list[Pdo] = field(default_factory=list)
    size_bytes: int = 2048
    # Extra categories appended unchanged (type, data): a test's way to put odd content into the chain.
    extra_categories: list[tuple[int, bytes]] = field(default_factory=list)
    # The length in words the sync-manager category states instead of its own: a hostile SII whose
    # category claims more than the image holds. None: the true length.
    sm_words: int | None = None


def _category(kind: int, data: bytes) -> bytes:
    if len(data) % 2:
        data += b"\x00"
    return struct.pack("<HH", kind, len(data) // 2) + data


def _pdo_category(pdos: list[Pdo]) -> bytes:
    out = bytearray()
    for pdo in pdos:
        out += struct.pack("<HBBBBH", pdo.index, len(pdo.entries), pdo.sm, 0, 0, 0)
        for e in pdo.entries:
            out += struct.pack("<HBBBBH", e.index, e.sub, 0, e.dtype, e.bits, 0)
    return bytes(out)


def build_image(c: SiiContent) -> bytearray:
    """The whole EEPROM as bytes; unused space reads 0xFF as erased memory does."""
    image = bytearray(b"\xFF" * c.size_bytes)
    header = bytearray(FIRST_CATEGORY_WORD * 2)
    struct.pack_into("<H", header, W_PDI_CONTROL * 2, c.pdi_control)
    struct.pack_into("<H", header, W_ALIAS * 2, c.alias)
    header[W_CHECKSUM * 2] = crc8(bytes(header[:14]))
    struct.pack_into("<IIII", header, W_VENDOR * 2, c.vendor, c.product, c.revision, c.serial)
    boot = c.boot_mailbox or c.mailbox
    if boot:
        struct.pack_into("<HHHH", header, W_BOOT_MBX * 2, *boot)
    if c.mailbox:
        struct.pack_into("<HHHH", header, W_STD_MBX * 2, *c.mailbox)
        struct.pack_into("<H", header, W_PROTOCOLS * 2, c.protocols)
    struct.pack_into("<HH", header, W_SIZE * 2, c.size_bytes // 128 - 1, 1)
    image[:len(header)] = header

    strings = [c.name, c.group]
    text = bytearray([len(strings)])
    for s in strings:
        raw = s.encode("latin-1")
        text += bytes([len(raw)]) + raw
    general = bytearray(32)
    general[0] = 2          # group name: string 2
    general[3] = 1          # device name: string 1
    general[5] = c.coe_details
    general[6] = c.foe_details
    general[7] = c.eoe_details
    general[8] = c.soe_channels
    general[11] = c.flags
    struct.pack_into("<h", general, 12, c.ebus_current)
    body = _category(CAT_STRINGS, bytes(text)) + _category(CAT_GENERAL, bytes(general))
    if c.fmmus:
        body += _category(CAT_FMMU, bytes(c.fmmus))
    if c.sync_managers:
        sms = _category(CAT_SM, b"".join(struct.pack("<HHBBBB", s.start, s.length, s.control, 0, s.enable, s.kind)
                                         for s in c.sync_managers))
        if c.sm_words is not None:
            sms = sms[:2] + struct.pack("<H", c.sm_words) + sms[4:]
        body += sms
    if c.txpdos:
        body += _category(CAT_TXPDO, _pdo_category(c.txpdos))
    if c.rxpdos:
        body += _category(CAT_RXPDO, _pdo_category(c.rxpdos))
    for kind, data in c.extra_categories:
        body += _category(kind, data)
    body += struct.pack("<H", CAT_END)
    start = FIRST_CATEGORY_WORD * 2
    if start + len(body) > len(image):
        raise ValueError("the SII categories do not fit the EEPROM")
    image[start:start + len(body)] = body
    return image


def apply_options(c: SiiContent, opts: dict[str, str]) -> SiiContent:
    """The options of a slave description that change its SII: smwords=N (the sync-manager category
    states N words, see SiiContent.sm_words)."""
    if opts.get("smwords"):
        c.sm_words = int(opts["smwords"], 0)
    return c


def categories(image: bytes) -> list[tuple[int, bytes]]:
    """The category chain of an image as (type, data) pairs, for tests."""
    out = []
    pos = FIRST_CATEGORY_WORD * 2
    while pos + 4 <= len(image):
        kind, words = struct.unpack_from("<HH", image, pos)
        if kind == CAT_END:
            break
        out.append((kind, bytes(image[pos + 4:pos + 4 + 2 * words])))
        pos += 4 + 2 * words
    return out
