"""Control channel of a running simulator: JSON lines over a UNIX socket.

Each request is one JSON object on one line and gets one JSON object back. `drive` selects the drive by
its RTU slave address, `ol` a further drive behind a VCP by its number (default: the first drive).
Operations:
  {"op": "state"}                                    everything the simulator knows about itself
  {"op": "fault", "name": N, "count": -1, "arg": A, "index": I, "skip": S}
  {"op": "clear", "name": N}                         no name: all faults
  {"op": "get", "index": I, "sub": S}                {"value": int} or {"hex": "..."}
  {"op": "set", "index": I, "sub": S, "value": V}   or "hex" for byte objects
  {"op": "identity", <field>: <value>, ...}          e.g. "product_code", "bootloader_version"
  {"op": "reboot", "bootloader": false}
  {"op": "file", "name": F}                          {"hex": ...} of a file written to the file area
  {"op": "strix"} / {"op": "image"}                  the Strix program / the block-update image data
  {"op": "unplug"} / {"op": "replug"}                the serial lines go away / come back (with "ol": one VCP);
                                                     the CAN socket drops its channels
  {"op": "fault", "kw": true, "name": N, ...}       a fault of the KW USB-CAN adapter itself (also "clear")
  {"op": "kw_raw", "hex": H}                         raw bytes from the KW USB-CAN adapter to the library
  {"op": "can_power_on"}                             every CANopen node boots again (boot-up frames)
  {"op": "ignore_pings", "on": true}
  {"op": "datagrams", "clear": false}               every datagram the UDP bootloader front ends received, in
                                                     order: [{"frontend": ..., "hex": ...}]; clear: start anew
  {"op": "stop"}                                     ends the simulator
Errors come back as {"error": "text"}.
"""

from __future__ import annotations

import json
import os
import socket
import threading


class ControlServer:
    def __init__(self, simulator, path: str):
        self.sim = simulator
        self.path = path
        if os.path.exists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(4)
        self.sock.settimeout(0.1)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="sim-control", daemon=True)

    def start(self) -> "ControlServer":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(timeout=5)
        self.sock.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass

    def _serve(self) -> None:
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self._client, args=(conn,), daemon=True).start()

    def _client(self, conn: socket.socket) -> None:
        with conn, conn.makefile("rwb") as f:
            for line in f:
                try:
                    reply = self.sim.control(json.loads(line))
                except Exception as exc:  # every failure is an answer, never a dead channel
                    reply = {"error": f"{type(exc).__name__}: {exc}"}
                f.write(json.dumps(reply).encode() + b"\n")
                f.flush()


class ControlClient:
    def __init__(self, path: str, timeout: float = 10.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.f = self.sock.makefile("rwb")

    def __call__(self, op: str, **kw) -> dict:
        self.f.write(json.dumps({"op": op, **kw}).encode() + b"\n")
        self.f.flush()
        line = self.f.readline()
        if not line:
            raise ConnectionError("the simulator closed its control channel")
        reply = json.loads(line)
        if "error" in reply:
            raise RuntimeError(reply["error"])
        return reply

    def close(self) -> None:
        self.f.close()
        self.sock.close()
