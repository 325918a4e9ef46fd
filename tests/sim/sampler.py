"""The drive's own sampler: buffer objects 0x5000-0x500B, channel set-up 0x5010-0x501B, time base and
trigger 0x5020-0x5023, enable mask 0x5030 and status 0x5031.

Once the enable mask switches channels on, the drive samples every tracked object once per period,
keeps up to the configured number of pre-trigger samples, waits for its start trigger and then stores
the samples of each channel in its buffer objects until every channel holds its count. Status bits per
channel: 01 recording, 10 complete.
"""

from __future__ import annotations

import threading
import time

from . import constants as C
from .objects import AbortError

BITWISE = (16, 17, 18, 19, 20)


def trigger_met(condition: int, value: int, previous: int | None, threshold: int) -> bool:
    """The drive's trigger test. Bitwise conditions get a bit mask as threshold, the others a number."""
    if condition == 1:
        return True
    if condition in BITWISE:
        if condition == 16:
            return bool(value & threshold)
        if condition == 17:
            return not value & threshold
        if previous is None:
            return False
        if condition == 18:
            return not previous & threshold and bool(value & threshold)
        if condition == 19:
            return bool(previous & threshold) and not value & threshold
        return bool((previous ^ value) & threshold)
    signed_threshold = threshold - (1 << 32) if threshold & 0x80000000 else threshold
    if condition == 21:
        return value > threshold
    if condition == 22:
        return value >= threshold
    if condition == 23:
        return value < threshold
    if condition == 24:
        return value <= threshold
    if condition == 25:
        return value == threshold
    if condition == 26:
        return value != threshold
    if previous is None:
        return False
    if condition == 27:
        diff = value - previous
        return diff < 0 if threshold == 0 else diff > threshold
    if condition == 28:
        diff = (previous - value) & 0xFFFFFFFF
        diff = diff - (1 << 32) if diff & 0x80000000 else diff
        return abs(diff) > abs(signed_threshold)
    return False


class DriveSampler:
    MAX_RUN_SECONDS = 120.0

    def __init__(self, drive, new_interface: bool = True):
        self.drive = drive
        self.new = new_interface
        self.enable = 0
        self.status = 0
        self.runs = 0
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._add_objects(drive.od)

    # --- objects -------------------------------------------------------------------------------------

    def _add_objects(self, od) -> None:
        value_type = C.T_UINT32 if self.new else C.T_INT32
        small = C.T_UINT32 if self.new else C.T_UINT8
        for i in range(C.SAMPLER_BUFFER_COUNT):
            index = C.SAMPLER_BUFFER_FIRST + i
            od.add(index, 0, C.T_UINT8, 0)
            for sub in range(1, C.SAMPLES_PER_BUFFER + 1):
                od.add(index, sub, value_type, 0)
            od.structures[index] = (C.OBJ_ARRAY, value_type)
        for c in range(C.SAMPLER_BUFFER_COUNT):
            index = C.SAMPLER_CHANNEL_FIRST + c
            od.add(index, 0, C.T_UINT8, 6)
            for sub in range(1, 7):
                od.add(index, sub, C.T_UINT32 if sub <= 2 else small, 0, writable=True)
            od.structures[index] = (C.OBJ_ARRAY, C.T_UINT32)
        timebase_small = {2, 6}
        for index in range(C.SAMPLER_TIMEBASE, C.SAMPLER_TIMEBASE + 4):
            od.add(index, 0, C.T_UINT8, 10)
            for sub in range(1, 11):
                dtype = small if sub in timebase_small else C.T_UINT32
                od.add(index, sub, dtype, 0, writable=True)
            od.structures[index] = (C.OBJ_ARRAY, C.T_UINT32)
        if not self.new:
            for c in range(C.SAMPLER_BUFFER_COUNT):
                od.add_record(C.SAMPLER_CHANNEL_FIRST + c, C.SAMPLER_CONFIG_TYPE)
            for index in range(C.SAMPLER_TIMEBASE, C.SAMPLER_TIMEBASE + 4):
                od.add_record(index, C.SAMPLER_TIMEBASE_TYPE)
        var_type = C.T_UINT32 if self.new else C.T_INT32
        od.add_var(C.SAMPLER_ENABLE, var_type, writable=True, getter=lambda: self.enable, on_write=self._write_enable)
        od.add_var(C.SAMPLER_STATUS, var_type, getter=lambda: self.status)

    def _value(self, index: int, sub: int) -> int:
        return int(self.drive.od.entries[(index, sub)].value)

    def _store(self, index: int, sub: int, value: int) -> None:
        self.drive.od.entries[(index, sub)].value = value

    # --- switching -----------------------------------------------------------------------------------

    def _write_enable(self, mask: int) -> None:
        mask &= 0xFFFFFFFF
        if mask == self.enable:
            return
        self.stop()
        self.enable = mask
        if mask:
            self._arm()

    def stop(self) -> None:
        # No join: the sampling thread checks its own stop event under the drive lock before it stores
        # anything, and the caller may hold that lock.
        self._stop.set()
        self._thread = None
        self.enable = 0

    def _arm(self) -> None:
        channels = bin(self.enable).count("1")
        tb = C.SAMPLER_TIMEBASE
        config = {
            "period": max(1, self._value(tb, 1) // C.SAMPLER_PERIOD_UNITS) / 1000.0,
            "condition": self._value(tb, 2),
            "trigger": self._value(tb, 3),
            "threshold": self._value(tb, 4),
            "pretrigger": self._value(tb, 10),
            "channels": [],
        }
        for c in range(channels):
            index = C.SAMPLER_CHANNEL_FIRST + c
            config["channels"].append({
                "source": self._value(index, 1), "count": self._value(index, 2),
                "first": self._value(index, 5), "buffers": max(1, self._value(index, 6)),
            })
        for i in range(C.SAMPLER_BUFFER_COUNT):
            self._store(C.SAMPLER_BUFFER_FIRST + i, 0, 0)
        self.status = 0
        self.runs += 1
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(config, self._stop), daemon=True,
                                        name="sim-sampler")
        self._thread.start()

    # --- sampling ------------------------------------------------------------------------------------

    def _read_source(self, word: int) -> int:
        index, sub, bits = word >> 16, (word >> 8) & 0xFF, word & 0xFF
        try:
            value = self.drive.od.read_number(index, sub)
        except AbortError:
            return 0
        if self.new:
            return value & 0xFFFFFFFF
        value &= 0xFFFFFFFF
        return value - (1 << 32) if value & 0x80000000 else value

    def _put(self, channel: dict, k: int, value: int) -> None:
        index = C.SAMPLER_BUFFER_FIRST + channel["first"] + (k - 1) // C.SAMPLES_PER_BUFFER
        if index >= C.SAMPLER_BUFFER_FIRST + C.SAMPLER_BUFFER_COUNT:
            return
        sub = (k - 1) % C.SAMPLES_PER_BUFFER + 1
        self._store(index, sub, value)
        self._store(index, 0, sub)

    def _set_status(self, bits: int, channels: int) -> None:
        self.status = sum(bits << (2 * c) for c in range(channels))

    def _run(self, config: dict, stop: threading.Event) -> None:
        channels = config["channels"]
        period = config["period"]
        pre: list[list[int]] = []
        previous = None
        triggered = config["condition"] == 1
        stored = 0
        wanted = max((ch["count"] for ch in channels), default=0)
        deadline = time.monotonic() + self.MAX_RUN_SECONDS
        next_tick = time.monotonic()
        while not stop.is_set() and time.monotonic() < deadline:
            with self.drive.lock:
                if stop.is_set():
                    return
                sample = [self._read_source(ch["source"]) for ch in channels]
                if not triggered:
                    value = self._read_source(config["trigger"])
                    if trigger_met(config["condition"], value, previous, config["threshold"]):
                        triggered = True
                        self._set_status(C.SAMPLER_CHANNEL_RECORDING, len(channels))
                        for old in pre:
                            stored += 1
                            for ch, v in zip(channels, old):
                                if stored <= ch["count"]:
                                    self._put(ch, stored, v)
                    previous = value
                if triggered:
                    stored += 1
                    for ch, v in zip(channels, sample):
                        if stored <= ch["count"]:
                            self._put(ch, stored, v)
                    self._set_status(C.SAMPLER_CHANNEL_RECORDING, len(channels))
                    if stored >= wanted:
                        self._set_status(C.SAMPLER_CHANNEL_COMPLETE, len(channels))
                        return
                elif config["pretrigger"]:
                    pre.append(sample)
                    del pre[:-config["pretrigger"]]
            next_tick += period
            stop.wait(max(0.0, next_tick - time.monotonic()))

    def state(self) -> dict:
        return {"enable": self.enable, "status": self.status, "runs": self.runs,
                "interface": "new" if self.new else "old"}
