"""The drive's object dictionary: typed entries addressed by index and sub-index."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Callable

from . import constants as C

NUMBER_SIZES = {
    C.T_BOOLEAN: 1, C.T_INT8: 1, C.T_UINT8: 1, C.T_INT16: 2, C.T_UINT16: 2, C.T_INT24: 3, C.T_UINT24: 3,
    C.T_INT32: 4, C.T_UINT32: 4, C.T_REAL32: 4, C.T_INT64: 8, C.T_UINT64: 8,
}
SIGNED = {C.T_INT8, C.T_INT16, C.T_INT24, C.T_INT32, C.T_INT64}
BYTE_TYPES = {C.T_VISIBLE_STRING, C.T_OCTET_STRING, C.T_DOMAIN}


class AbortError(Exception):
    """An access the drive refuses with an SDO abort code."""

    def __init__(self, code: int):
        super().__init__(f"abort 0x{code:08X}")
        self.code = code


@dataclass
class Entry:
    dtype: int
    value: int | bytes = 0
    writable: bool = False
    getter: Callable[[], int | bytes] | None = None
    on_write: Callable[[int | bytes], None] | None = None
    max_length: int = 65535

    @property
    def is_number(self) -> bool:
        return self.dtype in NUMBER_SIZES

    def get(self) -> int | bytes:
        return self.getter() if self.getter is not None else self.value

    def encode(self) -> bytes:
        value = self.get()
        if not self.is_number:
            return bytes(value)
        size = NUMBER_SIZES[self.dtype]
        return (int(value) & ((1 << (8 * size)) - 1)).to_bytes(size, "little")

    def decode(self, data: bytes) -> int | bytes:
        if not self.is_number:
            if len(data) > self.max_length:
                raise AbortError(C.ABORT_LENGTH_MISMATCH)
            return bytes(data)
        if len(data) != NUMBER_SIZES[self.dtype]:
            raise AbortError(C.ABORT_LENGTH_MISMATCH)
        return int.from_bytes(data, "little", signed=self.dtype in SIGNED)


@dataclass
class ObjectDictionary:
    entries: dict[tuple[int, int], Entry] = field(default_factory=dict)
    # Object code and type field per index where the entries alone do not tell them (arrays, records).
    structures: dict[int, tuple[int, int]] = field(default_factory=dict)

    def add(self, index: int, sub: int, dtype: int, value: int | bytes = 0, writable: bool = False, **kw) -> Entry:
        entry = Entry(dtype, value, writable, **kw)
        self.entries[(index, sub)] = entry
        return entry

    def add_var(self, index: int, dtype: int, value: int | bytes = 0, writable: bool = False, **kw) -> Entry:
        return self.add(index, 0, dtype, value, writable, **kw)

    def add_array(self, index: int, dtype: int, values: list, writable: bool = False) -> None:
        self.add(index, 0, C.T_UINT8, len(values))
        for i, v in enumerate(values, 1):
            self.add(index, i, dtype, v, writable)
        self.structures[index] = (C.OBJ_ARRAY, dtype)

    def add_record(self, index: int, type_index: int) -> None:
        """Marks the entries of index as a record whose structure is described by object type_index
        (sub-index k holds the data type of the record's sub-index k), and adds that description."""
        subs = {sub: e.dtype for (i, sub), e in self.entries.items() if i == index and sub > 0}
        self.structures[index] = (C.OBJ_RECORD, type_index)
        self.add(type_index, 0, C.T_UINT8, max(subs, default=0))
        for sub, dtype in subs.items():
            self.add(type_index, sub, C.T_UINT16, dtype)
        self.structures[type_index] = (C.OBJ_DEFSTRUCT, 0)

    def has_index(self, index: int) -> bool:
        return any(i == index for i, _ in self.entries)

    def lookup(self, index: int, sub: int) -> Entry:
        entry = self.entries.get((index, sub))
        if entry is not None:
            return entry
        if sub == 0xFF and self.has_index(index):
            word = self.structure_word(index)
            return Entry(C.T_UINT32, word)
        raise AbortError(C.ABORT_NO_SUBINDEX if self.has_index(index) else C.ABORT_NO_OBJECT)

    def structure_word(self, index: int) -> int:
        """What sub-index FF answers: object code in bits 0-7, data type (or record type) in bits 8-23."""
        if index in self.structures:
            code, dtype = self.structures[index]
        else:
            first = self.entries.get((index, 0)) or next(e for (i, _), e in self.entries.items() if i == index)
            code, dtype = C.OBJ_VAR, first.dtype
        return code | (dtype << 8)

    def read_number(self, index: int, sub: int) -> int:
        entry = self.lookup(index, sub)
        if not entry.is_number:
            raise AbortError(C.ABORT_LENGTH_MISMATCH)
        return int(entry.get())
