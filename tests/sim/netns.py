"""Private networks for the network tests: a host namespace and one namespace per simulated drive, joined
by a bridge in the host namespace, on a small subnet. Nothing of it is visible outside the namespaces,
and everything is removed again when the lab is left.

    with NetLab(drives=2) as lab:
        lab.start_sims()                       # one simulated drive per drive namespace
        with lab.enter_host():                 # this thread now lives in the host namespace
            ...                                # the library sees the bridge as its network adapter
        lab.run(["ping", "-c1", lab.drive_ips[0]])   # or run a program there

As a command (for test programs of any language):

    python3.12 -m sim.netns --drives 2 -- ./modbus_tcp_e2e_test

runs the program in the host namespace with the lab described in its environment:
CORVANE_LAB_INTERFACE, CORVANE_LAB_HOST_IP, CORVANE_LAB_PREFIX, CORVANE_LAB_DRIVE_IPS,
CORVANE_LAB_DRIVE_MACS and CORVANE_LAB_CONTROLS (comma-separated, one entry per drive).

Needs root (ip netns). Namespace names carry the creating process's id, so parallel tests never meet;
labs left behind by processes that no longer run are removed by the next lab.
"""

from __future__ import annotations

import argparse
import atexit
import contextlib
import ipaddress
import itertools
import os
import re
import subprocess
import sys
import tempfile

from .process import SimProcess

PREFIX = "corvane-lab"
BRIDGE = "cvbr0"
DRIVE_IF = "eth0"
HOST_MAC = "02:43:56:00:00:fe"
_counter = itertools.count()


def _ip(*args: str, check: bool = True) -> subprocess.CompletedProcess:
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True, timeout=30)


def drive_mac(i: int) -> str:
    return f"02:43:56:00:01:{i + 1:02x}"


@contextlib.contextmanager
def entered(name: str):
    """Moves the calling thread into the named network namespace for the duration of the block."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        os.setns(target, os.CLONE_NEWNET)
        try:
            yield
        finally:
            os.setns(own, os.CLONE_NEWNET)
    finally:
        os.close(target)
        os.close(own)


def sweep_stale() -> None:
    """Removes labs whose creating process has gone."""
    listing = _ip("netns", "list", check=False).stdout
    for line in listing.splitlines():
        name = line.split()[0] if line.split() else ""
        m = re.fullmatch(rf"{PREFIX}-(\d+)-\d+-\w+", name)
        if m and not os.path.exists(f"/proc/{m.group(1)}"):
            _ip("netns", "del", name, check=False)


class NetLab:
    def __init__(self, drives: int = 1, prefix: int = 27, network: str = "10.77.0.0"):
        net = ipaddress.ip_network(f"{network}/{prefix}", strict=False)
        hosts = list(itertools.islice(net.hosts(), drives + 1))
        if len(hosts) < drives + 1:
            raise ValueError(f"a /{prefix} network has no room for the host and {drives} drives")
        self.network = net
        self.prefix = prefix
        tag = f"{PREFIX}-{os.getpid()}-{next(_counter)}"
        self.host_ns = f"{tag}-h"
        self.drive_ns = [f"{tag}-d{i}" for i in range(drives)]
        self.host_if = BRIDGE
        self.host_ip = str(hosts[0])
        self.drive_ips = [str(h) for h in hosts[1:]]
        self.drive_macs = [drive_mac(i) for i in range(drives)]
        self.sims: list[SimProcess | None] = [None] * drives
        self._created: list[str] = []
        self._tmp = tempfile.TemporaryDirectory(prefix="corvane-lab-")

    # --- life cycle ----------------------------------------------------------------------------------

    def create(self) -> "NetLab":
        sweep_stale()
        atexit.register(self.destroy)
        try:
            self._add_ns(self.host_ns)
            h = ["-n", self.host_ns]
            _ip(*h, "link", "set", "lo", "up")
            _ip(*h, "link", "add", BRIDGE, "address", HOST_MAC, "type", "bridge")
            _ip(*h, "addr", "add", f"{self.host_ip}/{self.prefix}", "dev", BRIDGE)
            _ip(*h, "link", "set", BRIDGE, "up")
            for i, ns in enumerate(self.drive_ns):
                self._add_ns(ns)
                port = f"cvp{i}"
                _ip(*h, "link", "add", port, "type", "veth", "peer", "name", DRIVE_IF, "netns", ns)
                _ip(*h, "link", "set", port, "master", BRIDGE, "up")
                d = ["-n", ns]
                _ip(*d, "link", "set", "lo", "up")
                _ip(*d, "link", "set", DRIVE_IF, "address", self.drive_macs[i], "up")
                _ip(*d, "addr", "add", f"{self.drive_ips[i]}/{self.prefix}", "dev", DRIVE_IF)
        except BaseException:
            self.destroy()
            raise
        return self

    def _add_ns(self, name: str) -> None:
        _ip("netns", "add", name)
        self._created.append(name)

    def destroy(self) -> None:
        for i, sim in enumerate(self.sims):
            if sim is not None:
                sim.stop()
                self.sims[i] = None
        while self._created:
            _ip("netns", "del", self._created.pop(), check=False)
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None
        atexit.unregister(self.destroy)

    def __enter__(self) -> "NetLab":
        return self.create()

    def __exit__(self, *exc) -> None:
        self.destroy()

    # --- simulated drives ----------------------------------------------------------------------------

    def start_sim(self, i: int, *extra: str, silent_bootloader: bool = False) -> SimProcess:
        """Starts the simulated drive of drive namespace i: Modbus TCP on port 502, HTTP on port 80, the UDP bootloader link
        on port 4711 under its own and any other address, and a control channel. silent_bootloader: while its
        bootloader runs the drive is silent at its own address (sim.silence), and the host namespace's learned
        neighbour entry of that address is flushed when it falls silent."""
        if self.sims[i] is not None:
            self.sims[i].stop()
        control = os.path.join(self._tmp.name, f"drive{i}.sock")
        args = ["--tcp", "0.0.0.0:502", "--http", "0.0.0.0:80", "--udp", f"{self.drive_ips[i]}:4711", "--udp-any", DRIVE_IF,
                "--control", control, "--serial", f"SIMNET{i:05d}", *extra]
        if silent_bootloader:
            args += ["--silent-bootloader", "--host-netns", self.host_ns]
        self.sims[i] = SimProcess(*args, netns=self.drive_ns[i])
        return self.sims[i]

    def start_sims(self, *extra: str, silent_bootloader: bool = False) -> list[SimProcess]:
        return [self.start_sim(i, *extra, silent_bootloader=silent_bootloader) for i in range(len(self.drive_ns))]

    def neighbours(self) -> list[str]:
        """The host namespace's neighbour table, one "ADDRESS lladdr MAC STATE" line per entry of its bridge
        (ip neigh show)."""
        done = _ip("-n", self.host_ns, "neigh", "show", "dev", self.host_if)
        return sorted(line.strip() for line in done.stdout.splitlines() if line.strip())

    def stop_sim(self, i: int) -> None:
        if self.sims[i] is not None:
            self.sims[i].stop()
            self.sims[i] = None

    def ignore_pings(self, i: int, on: bool = True) -> None:
        self.run_in(self.drive_ns[i], ["sysctl", "-qw", f"net.ipv4.icmp_echo_ignore_all={int(on)}"])

    # --- running things in the host namespace ----------------------------------------------------------

    def environment(self) -> dict[str, str]:
        controls = [sim.last("control") if sim else "" for sim in self.sims]
        return {
            "CORVANE_LAB_INTERFACE": self.host_if,
            "CORVANE_LAB_HOST_IP": self.host_ip,
            "CORVANE_LAB_PREFIX": str(self.prefix),
            "CORVANE_LAB_DRIVE_IPS": ",".join(self.drive_ips),
            "CORVANE_LAB_DRIVE_MACS": ",".join(self.drive_macs),
            "CORVANE_LAB_CONTROLS": ",".join(controls),
        }

    def run_in(self, ns: str, cmd: list[str], **kw) -> subprocess.CompletedProcess:
        kw.setdefault("check", True)
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        kw.setdefault("timeout", 600)
        return subprocess.run(["ip", "netns", "exec", ns, *cmd], **kw)

    def run(self, cmd: list[str], **kw) -> subprocess.CompletedProcess:
        env = dict(kw.pop("env", None) or os.environ)
        env.update(self.environment())
        return self.run_in(self.host_ns, cmd, env=env, **kw)

    def popen(self, cmd: list[str], **kw) -> subprocess.Popen:
        env = dict(kw.pop("env", None) or os.environ)
        env.update(self.environment())
        return subprocess.Popen(["ip", "netns", "exec", self.host_ns, *cmd], env=env, **kw)

    @contextlib.contextmanager
    def enter_host(self):
        """Moves the calling thread into the host namespace for the duration of the block."""
        with entered(self.host_ns):
            yield self


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="python3.12 -m sim.netns", description="Run a command in a private "
                                "network with simulated drives.")
    p.add_argument("--drives", type=int, default=1)
    p.add_argument("--prefix", type=int, default=27)
    p.add_argument("--sim-arg", action="append", default=[], help="extra argument for every simulated drive")
    p.add_argument("command", nargs=argparse.REMAINDER)
    args = p.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        p.error("no command given")
    with NetLab(drives=args.drives, prefix=args.prefix) as lab:
        lab.start_sims(*args.sim_arg)
        return lab.run(command, check=False, capture_output=False, timeout=None).returncode


if __name__ == "__main__":
    sys.exit(main())
