"""Starting the simulated drive as a separate process and reading what it serves.

    with SimProcess("--tcp", "127.0.0.1:0", "--control", path) as sim:
        host, port = sim.tcp
        sim.control("fault", name="drop", count=1)
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import threading
import time

from .control import ControlClient

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class SimProcess:
    def __init__(self, *args: str, netns: str | None = None, control: bool = True, python: str | None = None,
                 start_timeout: float = 60.0):
        self._tmp = None
        args = list(args)
        if control and "--control" not in args:
            self._tmp = tempfile.TemporaryDirectory(prefix="corvane-sim-")
            args += ["--control", os.path.join(self._tmp.name, "control.sock")]
        cmd = [python or sys.executable, "-m", "sim.drive", *args]
        if netns:
            cmd = ["ip", "netns", "exec", netns, *cmd]
        env = dict(os.environ)
        env["PYTHONPATH"] = TESTS_DIR + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True,
                                     bufsize=1)
        self.served: dict[str, list[str]] = {}
        self._lock = threading.Lock()
        self._announced = threading.Condition(self._lock)  # notified at every line taken
        self._client: ControlClient | None = None
        self._ready = threading.Event()  # set at the ready line or at the end of the output
        self._started = False
        self._output_ended = False  # under the lock: the reader has taken the last line
        # One reader takes every line from the start: a line already pulled into the text stream's buffer is
        # invisible to select(), so waiting on the pipe for "ready" can miss it when the lines come together.
        self._reader = threading.Thread(target=self._read_lines, daemon=True, name="sim-stdout")
        self._reader.start()
        try:
            self._wait_until_ready(start_timeout)
        except BaseException:
            self.stop()
            raise

    def _take(self, line: str) -> None:
        key, _, value = line.strip().partition(" ")
        with self._lock:
            self.served.setdefault(key, []).append(value)
            self._announced.notify_all()

    def _read_lines(self) -> None:
        for line in self.proc.stdout:
            if line.strip() == "ready":
                self._started = True
                self._ready.set()
            else:
                self._take(line)
        with self._lock:
            self._output_ended = True
            self._announced.notify_all()
        self._ready.set()  # the output ended: whoever waits sees at once that no ready line comes

    def count(self, key: str) -> int:
        """How many values of `key` the drive has announced so far."""
        with self._lock:
            return len(self.served.get(key, []))

    def announced_after(self, key: str, count: int, timeout: float = 30.0) -> str:
        """The value of `key` that the drive announces after the first `count` ones (as count() gave them
        before the change that announces it): waits until the reader has taken it. A control request that
        makes a new line (replug) answers once the drive has printed its path, which this process's reader
        may take a moment later."""
        with self._lock:
            if not self._announced.wait_for(lambda: len(self.served.get(key, [])) > count or self._output_ended,
                                            timeout):
                raise TimeoutError(f"the simulated drive announced no new {key} within {timeout} s")
            values = self.served.get(key, [])
            if len(values) <= count:
                raise RuntimeError(f"the simulated drive ended without announcing a new {key}")
            return values[-1]

    def _wait_until_ready(self, timeout: float) -> None:
        if self._ready.wait(timeout) and self._started:
            return
        if self._ready.is_set():  # the output ended without the ready line: the drive is stopping
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        err = self.proc.stderr.read() if self.proc.poll() is not None else ""
        raise RuntimeError(f"the simulated drive did not start: {err.strip() or 'no ready line in time'}")

    def last(self, key: str) -> str:
        with self._lock:
            return self.served[key][-1]

    @property
    def tcp(self) -> tuple[str, int]:
        host, _, port = self.last("tcp").rpartition(":")
        return host, int(port)

    @property
    def udp(self) -> tuple[str, int]:
        host, _, port = self.last("udp").rpartition(":")
        return host, int(port)

    @property
    def pty_rtu(self) -> str:
        return self.last("pty-rtu")

    @property
    def pty_ol(self) -> str:
        return self.last("pty-ol")

    @property
    def pty_kw(self) -> str:
        return self.last("pty-kw")

    def pty_ol_path(self, i: int) -> str:
        """The current path of VCP number i (0 is the first)."""
        return self.last("pty-ol" if i == 0 else f"pty-ol{i}")

    def control(self, op: str, **kw) -> dict:
        if self._client is None:
            self._client = ControlClient(self.last("control"))
        return self._client(op, **kw)

    def stop(self) -> int | None:
        if self._client is not None:
            self._client.close()
            self._client = None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        reader = getattr(self, "_reader", None)
        if reader is not None:
            reader.join(timeout=2)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream is not None:
                try:
                    stream.close()
                except OSError:
                    pass
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None
        return self.proc.returncode

    def __enter__(self) -> "SimProcess":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()
