"""What every front end shares: its thread and the framing faults applied to a finished answer frame."""

from __future__ import annotations

import threading
import time


class FrontEnd:
    """A transport in front of the drive model, served on a thread of its own."""

    name = "frontend"
    POLL = 0.01

    def __init__(self) -> None:
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self.errors: list[str] = []

    def start(self) -> "FrontEnd":
        self._thread = threading.Thread(target=self._guarded, name=f"sim-{self.name}", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(timeout=5)
        self.close()

    def _guarded(self) -> None:
        try:
            while not self._stop.is_set():
                self.poll()
        except Exception as exc:  # a front end that dies must say why
            self.errors.append(repr(exc))
            raise

    def poll(self) -> None:
        raise NotImplementedError

    def close(self) -> None:
        pass

    def describe(self) -> dict:
        return {}


def spoil_frame(faults, frame: bytes, index: int | None, crc_tail: bool, trailing: list | None = None) -> bytes:
    """Applies the armed framing faults to a finished answer frame. When given, `trailing` receives the
    number of stray bytes put after the frame."""
    if crc_tail and faults.take("bad_crc", index):
        frame = frame[:-1] + bytes([frame[-1] ^ 0xFF])
    if faults.take("truncate", index):
        frame = frame[:-1]
    fault = faults.take("trailing", index)
    if fault is not None:
        count = fault.arg if fault.arg is not None else 3
        frame = frame + b"\xEE" * count
        if trailing is not None:
            trailing.append(count)
    fault = faults.take("garbage", index)
    if fault is not None:
        frame = b"\x5A" * (fault.arg if fault.arg is not None else 3) + frame
    return frame


def sleep_until(deadline: float) -> None:
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(left, 0.05))
