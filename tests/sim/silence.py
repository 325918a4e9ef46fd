"""A bootloader that is silent at the drive's own address, as a real one may be: it keeps no network stack
there, answers neither ARP nor TCP under that address, and is reached only through the UDP link at an
address that the host picks and binds to the drive's MAC with a permanent ARP entry (served by
`udp.UdpAnyAddressFrontEnd`).

While the drive runs its bootloader its namespace holds no IPv4 address on the interface: the kernel then
answers no ARP request, and drops (with forwarding off, silently) every frame sent to the drive's MAC under
its own address. When the firmware runs again the address comes back. When the drive goes silent, the
host's learned neighbour entry of the drive's address is flushed (given the host's namespace), as it would
expire after a while on a real network; a permanent entry stays, as it would. Runs only inside a private
network namespace.
"""

from __future__ import annotations

import json
import subprocess
import time

from .base import FrontEnd
from .model import BOOTLOADER


def _ip(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=30)


def interface_addresses(ifname: str) -> list[str]:
    """The IPv4 addresses of the interface as ADDRESS/PREFIX."""
    done = _ip("-j", "-4", "addr", "show", "dev", ifname)
    if done.returncode != 0:
        raise OSError(f"no interface {ifname}: {done.stderr.strip()}")
    return [f"{a['local']}/{a['prefixlen']}" for link in json.loads(done.stdout or "[]")
            for a in link.get("addr_info", []) if a.get("family") == "inet"]


class SilentBootloaderFrontEnd(FrontEnd):
    name = "silent"

    def __init__(self, drive, ifname: str, host_netns: str | None = None):
        super().__init__()
        self.drive = drive
        self.ifname = ifname
        self.host_netns = host_netns
        self.addresses = interface_addresses(ifname)
        if not self.addresses:
            raise OSError(f"interface {ifname} has no IPv4 address to fall silent at")
        self.silent = False
        self.silences = 0

    def poll(self) -> None:
        wanted = self.drive.mode == BOOTLOADER
        if wanted != self.silent:
            self._fall_silent() if wanted else self._speak_again()
        time.sleep(self.POLL)

    def _fall_silent(self) -> None:
        for address in self.addresses:
            _ip("addr", "del", address, "dev", self.ifname)
        if self.host_netns:
            for address in self.addresses:
                _ip("-n", self.host_netns, "neigh", "flush", "to", address.split("/")[0])
        self.silent = True
        self.silences += 1

    def _speak_again(self) -> None:
        for address in self.addresses:
            _ip("addr", "add", address, "dev", self.ifname)
        self.silent = False

    def close(self) -> None:
        if self.silent:
            self._speak_again()

    def describe(self) -> dict:
        # "listening": whether the drive can be reached at its own address, as the TCP front end says it.
        return {"interface": self.ifname, "silent": self.silent, "listening": not self.silent,
                "silences": self.silences}
