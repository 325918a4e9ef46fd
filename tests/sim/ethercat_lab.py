"""A simulated EtherCAT segment behind a veth pair in a private network namespace.

    with EcatLab("drive,drive,io") as lab:        # namespace, veth pair, simulator on the segment side
        lab.run(["./ethercat_veth_test"])          # a program in the namespace, CORVANE_ECAT_* set
        with lab.enter():                          # or this thread in the namespace
            sock.bind((lab.interface, 0x88A4))
        lab.control("fault", name="drop_frame", count=1)

The master's side is `interface` ("ecm0"), the simulator serves the other end ("ecs0"); nothing else is
on the link. With ring=True a second pair ("ecm1" for the master's secondary port, "ecs1") closes the
line into a ring. Programs see CORVANE_ECAT_INTERFACE (the master's interface),
CORVANE_ECAT_SECONDARY_INTERFACE (empty without a ring), CORVANE_ECAT_CONTROL (the simulator's control
socket) and CORVANE_ECAT_NETNS. As a command, for programs of any language:

    python3.12 -m sim.ethercat_lab --slaves drive,io [--pcap FILE] -- build/tests/some_test

Needs root. The namespace is named like the network labs of netns.py, so a lab left behind by a process
that has gone is removed by the next lab of either kind.
"""

from __future__ import annotations

import argparse
import atexit
import contextlib
import itertools
import os
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

from .control import ControlClient
from .ethercat_client import BRD, ETHERTYPE, MASTER_MAC, Datagram, build_frame, parse_frame
from .netns import PREFIX, entered, sweep_stale
from .process import TESTS_DIR

MASTER_IF = "ecm0"
SEGMENT_IF = "ecs0"
MASTER_IF2 = "ecm1"      # the master's secondary port, on a ring
SEGMENT_IF2 = "ecs1"
_counter = itertools.count()


def _ip(*args: str, check: bool = True) -> subprocess.CompletedProcess:
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True, timeout=30)


class EcatLab:
    def __init__(self, slaves: str = "drive", *, pcap: str | None = None, sim_args: tuple[str, ...] = (),
                 ring: bool = False):
        self.slaves = slaves
        self.ring = ring
        self.secondary_interface = MASTER_IF2 if ring else ""
        self.pcap = pcap
        self.sim_args = sim_args
        self.netns = f"{PREFIX}-{os.getpid()}-{next(_counter)}-ecat"
        self.interface = MASTER_IF
        self._tmp: tempfile.TemporaryDirectory | None = None
        self.control_path = ""
        self.sim: subprocess.Popen | None = None
        self._client: ControlClient | None = None
        self._created = False

    def create(self) -> "EcatLab":
        sweep_stale()
        atexit.register(self.destroy)
        try:
            _ip("netns", "add", self.netns)
            self._created = True
            n = ["-n", self.netns]
            _ip(*n, "link", "set", "lo", "up")
            _ip(*n, "link", "add", MASTER_IF, "type", "veth", "peer", "name", SEGMENT_IF)
            names = [MASTER_IF, SEGMENT_IF]
            if self.ring:
                _ip(*n, "link", "add", MASTER_IF2, "type", "veth", "peer", "name", SEGMENT_IF2)
                names += [MASTER_IF2, SEGMENT_IF2]
            for ifname in names:
                # No IPv6 on the link: nothing but the test's own frames goes over it.
                self.exec(["sysctl", "-qw", f"net.ipv6.conf.{ifname}.disable_ipv6=1"])
                _ip(*n, "link", "set", ifname, "up")
            self._tmp = tempfile.TemporaryDirectory(prefix="corvane-ecat-")
            self.control_path = os.path.join(self._tmp.name, "control.sock")
            self.start_sim()
        except BaseException:
            self.destroy()
            raise
        return self

    def start_sim(self) -> None:
        args = [sys.executable, "-m", "sim.ethercat", "--slaves", self.slaves, "--interface", SEGMENT_IF,
                "--control", self.control_path, *self.sim_args]
        if self.ring:
            args += ["--ring", "--secondary", SEGMENT_IF2]
        if self.pcap:
            args += ["--pcap", self.pcap]
        env = {**os.environ, "PYTHONPATH": TESTS_DIR, "PYTHONDONTWRITEBYTECODE": "1"}
        self.sim = subprocess.Popen(["ip", "netns", "exec", self.netns, *args], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, env=env)
        ready = threading.Event()
        counted: list[int] = []

        def wait_ready() -> None:
            for line in self.sim.stdout:
                if line.startswith("slaves "):
                    counted.append(int(line.split()[1]))
                if line.strip() == "ready":
                    ready.set()
                    return

        threading.Thread(target=wait_ready, daemon=True).start()
        if not ready.wait(60):
            err = self.sim.stderr.read() if self.sim.poll() is not None else "no ready line in time"
            raise RuntimeError(f"the simulated segment did not start: {err}")
        self._wait_answering(counted[0] if counted else 1)

    def _wait_answering(self, slaves: int, budget: float = 60.0) -> None:
        """Returns once every slave answers a count on the master's interface. The simulator says ready
        when its sockets are open, but on a loaded machine its first answers can come later than a
        master's first datagrams wait: the lab is ready for its programs only when the segment answers."""
        probe = build_frame([Datagram(BRD, 0, 0, bytes(2))])
        deadline = time.monotonic() + budget
        names = (MASTER_IF, MASTER_IF2) if self.ring else (MASTER_IF,)   # a ring answers on the second port
        ports: list[socket.socket] = []
        try:
            with self.enter():
                for ifname in names:
                    ports.append(socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETHERTYPE)))
                    ports[-1].bind((ifname, ETHERTYPE))
            for attempt in range(1000):
                if time.monotonic() >= deadline:
                    break
                if self.sim.poll() is not None:
                    raise RuntimeError(f"the simulated segment ended: {self.sim.stderr.read()}")
                ports[0].send(probe)
                # Each probe waits a little longer for its answer, up to a second.
                wait_until = min(deadline, time.monotonic() + min(1.0, 0.05 * 2 ** attempt))
                while (left := wait_until - time.monotonic()) > 0:
                    readable, _, _ = select.select(ports, [], [], left)
                    for sock in readable:
                        answer, address = sock.recvfrom(65536)
                        if address[2] == socket.PACKET_OUTGOING or answer[6:12] == MASTER_MAC:
                            continue
                        datagrams = parse_frame(answer)
                        if datagrams and datagrams[0].cmd == BRD and datagrams[0].wkc >= slaves:
                            return
            raise RuntimeError(f"the simulated segment did not answer on {MASTER_IF} within {budget:.0f} s")
        finally:
            for sock in ports:
                sock.close()

    def destroy(self) -> None:
        if self._client is not None:
            self._client.close()
            self._client = None
        if self.sim is not None:
            if self.sim.poll() is None:
                self.sim.terminate()
                try:
                    self.sim.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    self.sim.kill()
                    self.sim.wait(timeout=5)
            for stream in (self.sim.stdout, self.sim.stderr):
                stream.close()
            self.sim = None
        if self._created:
            _ip("netns", "del", self.netns, check=False)
            self._created = False
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None
        atexit.unregister(self.destroy)

    def __enter__(self) -> "EcatLab":
        return self.create()

    def __exit__(self, *exc) -> None:
        self.destroy()

    # --- using it ------------------------------------------------------------------------------------

    def control(self, op: str, **kw) -> dict:
        if self._client is None:
            self._client = ControlClient(self.control_path)
        return self._client(op, **kw)

    def environment(self) -> dict[str, str]:
        return {"CORVANE_ECAT_INTERFACE": self.interface, "CORVANE_ECAT_CONTROL": self.control_path,
                "CORVANE_ECAT_NETNS": self.netns, "CORVANE_ECAT_SECONDARY_INTERFACE": self.secondary_interface}

    def exec(self, cmd: list[str], **kw) -> subprocess.CompletedProcess:
        kw.setdefault("check", True)
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        kw.setdefault("timeout", 600)
        return subprocess.run(["ip", "netns", "exec", self.netns, *cmd], **kw)

    def run(self, cmd: list[str], **kw) -> subprocess.CompletedProcess:
        env = dict(kw.pop("env", None) or os.environ)
        env.update(self.environment())
        return self.exec(cmd, env=env, **kw)

    def popen(self, cmd: list[str], **kw) -> subprocess.Popen:
        env = dict(kw.pop("env", None) or os.environ)
        env.update(self.environment())
        return subprocess.Popen(["ip", "netns", "exec", self.netns, *cmd], env=env, **kw)

    @contextlib.contextmanager
    def enter(self):
        """Moves the calling thread into the lab's namespace for the duration of the block."""
        with entered(self.netns):
            yield self


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="python3.12 -m sim.ethercat_lab",
                                description="Run a command beside a simulated EtherCAT segment on a veth pair.")
    p.add_argument("--slaves", default="drive")
    p.add_argument("--pcap", help="the simulator writes every frame to this capture file")
    p.add_argument("--sim-arg", action="append", default=[])
    p.add_argument("--ring", action="store_true", help="a second veth pair closes the line into a ring")
    p.add_argument("command", nargs=argparse.REMAINDER)
    args = p.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        p.error("no command given")
    with EcatLab(args.slaves, pcap=args.pcap, sim_args=tuple(args.sim_arg), ring=args.ring) as lab:
        return lab.run(command, check=False, capture_output=False, timeout=None).returncode


if __name__ == "__main__":
    sys.exit(main())
