"""The simulated drive as a process.

    python3.12 -m sim.drive --tcp 127.0.0.1:0 --udp 127.0.0.1:0 --control /tmp/sim.sock
    python3.12 -m sim.drive --pty-rtu --rtu-addresses 1,2,3 --duration 60
    python3.12 -m sim.drive --pty-ol --ol-new-path-on-reboot
    python3.12 -m sim.drive --can-nodes 1,2 --can-kw --can-socket /tmp/can.sock

It prints one line per thing it serves ("tcp 127.0.0.1:40123", "udp ...", "udp-any IFACE MAC",
"silent-bootloader IFACE",
"pty-rtu /dev/pts/5", "pty-ol /dev/pts/6", "pty-kw /dev/pts/7", "can-socket PATH", "control PATH"), then
"ready", and runs until it is killed,
told to stop on its control channel, its --duration has passed or the process that started it has
ended. When a VCP comes back under a new path after a reboot it prints a new "pty-ol" line.
"""

from __future__ import annotations

import argparse
import base64
import dataclasses
import os
import signal
import sys
import threading
import time

from . import constants as C
from .control import ControlServer
from .faults import parse_fault
from .model import Drive, Identity


def _host_port(text: str, default_port: int) -> tuple[str, int]:
    host, _, port = text.rpartition(":")
    if not host:
        return text or "0.0.0.0", default_port
    return host, int(port)


def _interface_mac(ifname: str) -> str | None:
    try:
        with open(f"/sys/class/net/{ifname}/address") as f:
            return f.read().strip()
    except OSError:
        return None


def in_private_netns() -> bool:
    """Whether this process runs in one of the project's own network namespaces (/run/netns/corvane-*)."""
    try:
        own = os.stat("/proc/self/ns/net")
        names = os.listdir("/run/netns")
    except OSError:
        return False
    for name in names:
        if name.startswith("corvane-"):
            try:
                st = os.stat(os.path.join("/run/netns", name))
            except OSError:
                continue
            if (st.st_dev, st.st_ino) == (own.st_dev, own.st_ino):
                return True
    return False


class Simulator:
    """One or more drive models and the front ends that serve them."""

    def __init__(self, args: argparse.Namespace, out=sys.stdout):
        self.out = out
        self.args = args
        self.stopped = threading.Event()
        self.frontends: list = []
        self.control_server = None
        text = args.rtu_addresses or args.can_nodes
        addresses = [int(a, 0) for a in text.split(",")] if text else [1]
        mac = args.mac or (_interface_mac(args.udp_any) if args.udp_any else None) or Identity.mac
        self.drives: dict[int, Drive] = {}
        for n, address in enumerate(addresses):
            identity = Identity(mac=mac)
            identity.serial_number = args.serial if args.serial and n == 0 else f"SIM{address:08d}"
            for field in ("name", "product_code", "bootloader_version", "hardware_group"):
                value = getattr(args, field)
                if value is not None:
                    setattr(identity, field, value)
            drive = Drive(identity, sampler=args.sampler, reboot_time=args.reboot_time,
                          boot_window=args.boot_window, command_time=args.command_time,
                          start_in_bootloader=args.bootloader)
            for text in args.fault or []:
                name, count, arg, index = parse_fault(text)
                if name == "ignore_pings":
                    args.ignore_pings = True   # a switch of the drive's network namespace, not of a drive
                else:
                    drive.faults.arm(name, count, arg, index)
            self.drives[address] = drive
        self.primary = self.drives[addresses[0]]
        # Drives behind USB virtual COM ports: the first is the primary drive, every further one its own.
        self.ol_drives = [self.primary] + [self._extra_drive(args, f"SIMVCP{i:05d}", mac)
                                           for i in range(1, args.pty_ol or 0)]
        self.rtu = None
        self.ols: list = []
        self.can_bus = None
        self.kw = None
        self.can_socket = None

    @staticmethod
    def _extra_drive(args: argparse.Namespace, serial: str, mac: str) -> Drive:
        identity = Identity(mac=mac, serial_number=serial)
        for field in ("name", "product_code", "bootloader_version", "hardware_group"):
            if getattr(args, field) is not None:
                setattr(identity, field, getattr(args, field))
        drive = Drive(identity, sampler=args.sampler, reboot_time=args.reboot_time, boot_window=args.boot_window,
                      command_time=args.command_time, start_in_bootloader=args.bootloader)
        for text in args.fault or []:
            name, count, arg, index = parse_fault(text)
            if name != "ignore_pings":
                drive.faults.arm(name, count, arg, index)
        return drive

    def say(self, *words) -> None:
        print(*words, file=self.out, flush=True)

    def start(self) -> None:
        from .serial_line import OlFrontEnd, RtuFrontEnd
        from .rest import HTTP_PORT, RestFrontEnd
        from .tcp import TcpFrontEnd
        from .udp import UdpAnyAddressFrontEnd, UdpFrontEnd

        a = self.args
        if a.ignore_pings:
            self.ignore_pings(True)
        if a.tcp:
            fe = TcpFrontEnd(self.primary, *_host_port(a.tcp, C.MODBUS_TCP_PORT))
            self.frontends.append(fe)
            self.say("tcp", f"{fe.host}:{fe.port}")
        if a.http:
            fe = RestFrontEnd(self.primary, *_host_port(a.http, HTTP_PORT))
            self.frontends.append(fe)
            self.say("http", f"{fe.host}:{fe.port}")
        if a.udp and not a.udp_any_own_address:
            fe = UdpFrontEnd(self.primary, *_host_port(a.udp, C.BOOTLOADER_UDP_PORT))
            self.frontends.append(fe)
            self.say("udp", f"{fe.host}:{fe.port}")
        if a.udp_any:
            fe = UdpAnyAddressFrontEnd(self.primary, a.udp_any, _host_port(a.udp or "", C.BOOTLOADER_UDP_PORT)[1],
                                       own_address=a.udp_any_own_address)
            self.frontends.append(fe)
            self.say("udp-any", a.udp_any, fe.mac.hex(":"))
        if a.silent_bootloader:
            from .silence import SilentBootloaderFrontEnd
            if not a.udp_any or not in_private_netns():
                raise ValueError("--silent-bootloader needs --udp-any and a private network namespace")
            fe = SilentBootloaderFrontEnd(self.primary, a.udp_any, a.host_netns)
            self.frontends.append(fe)
            self.say("silent-bootloader", a.udp_any)
        if a.pty_rtu:
            self.rtu = RtuFrontEnd(self.drives, baud=a.baud or None, on_path=lambda p: self.say("pty-rtu", p))
            self.frontends.append(self.rtu)
        if a.can_kw or a.can_socket:
            from .can_socket import CanSocketFrontEnd
            from .canopen import CanBus, CanOpenNode
            from .kw_adapter import KwFrontEnd
            nodes = {address: CanOpenNode(address, drive, a.can_heartbeat) for address, drive in self.drives.items()}
            self.can_bus = CanBus(nodes).start()
            self.can_bus.power_on()
            if a.can_kw:
                self.kw = KwFrontEnd(self.can_bus, on_path=lambda p: self.say("pty-kw", p))
                self.frontends.append(self.kw)
            if a.can_socket:
                self.can_socket = CanSocketFrontEnd(self.can_bus, a.can_socket)
                self.frontends.append(self.can_socket)
                self.say("can-socket", a.can_socket)
        for i, drive in enumerate(self.ol_drives if a.pty_ol else []):
            key = "pty-ol" if i == 0 else f"pty-ol{i}"
            fe = OlFrontEnd(drive, new_path_on_reboot=a.ol_new_path_on_reboot,
                            on_path=lambda p, k=key: self.say(k, p))
            fe.name = key
            self.ols.append(fe)
            self.frontends.append(fe)
        if a.control:
            self.control_server = ControlServer(self, a.control).start()
            self.say("control", a.control)
        for fe in self.frontends:
            fe.start()
        self.say("ready")

    def stop(self) -> None:
        for fe in self.frontends:
            fe.stop()
        if self.control_server is not None:
            self.control_server.stop()
        if self.can_bus is not None:
            self.can_bus.stop()
        for drive in self._all_drives():
            if drive.sampler is not None:
                drive.sampler.stop()

    def run(self, parent: int | None = None) -> int:
        """Serves until stopped; start() must have succeeded."""
        deadline = time.monotonic() + self.args.duration if self.args.duration > 0 else None
        parent = parent or os.getppid()
        try:
            while not self.stopped.wait(0.1):
                if deadline is not None and time.monotonic() >= deadline:
                    break
                if os.getppid() != parent:
                    break  # whoever started the drive is gone (a killed test): do not linger
                dead = [fe for fe in self.frontends if fe.errors]
                if dead:
                    print(f"front end {dead[0].name} failed: {dead[0].errors[0]}", file=sys.stderr, flush=True)
                    return 1
        finally:
            self.stop()
        return 0

    def _all_drives(self) -> list[Drive]:
        return list(self.drives.values()) + self.ol_drives[1:]

    def udp_datagrams(self, clear: bool = False) -> list[dict]:
        """Every datagram the UDP bootloader front ends received (as far as their records reach), in the
        order of arrival: the front end's name and the payload in hex. clear: the records start anew."""
        seen = []
        for fe in self.frontends:
            received = getattr(fe, "received", None)
            if received is None:
                continue
            seen += [(at, fe.name, data.hex()) for at, data in list(received)]
            if clear:
                received.clear()
        return [{"frontend": name, "hex": data} for _, name, data in sorted(seen)]

    def ignore_pings(self, on: bool) -> None:
        self.args.ignore_pings = on
        if not in_private_netns():
            raise RuntimeError("ignoring pings needs the simulator in a private network namespace")
        with open("/proc/sys/net/ipv4/icmp_echo_ignore_all", "w") as f:
            f.write("1" if on else "0")

    # --- control channel ----------------------------------------------------------------------------

    def control(self, req: dict) -> dict:
        op = req.get("op")
        if "ol" in req:
            drive = self.ol_drives[int(req["ol"])]
        else:
            drive = self.drives[int(req["drive"])] if "drive" in req else self.primary
        if op == "state":
            return {"drives": {str(a): d.state() for a, d in self.drives.items()},
                    "ol_drives": [d.state() for d in self.ol_drives[1:]],
                    "frontends": {fe.name: fe.describe() for fe in self.frontends},
                    "can": self.can_bus.describe() if self.can_bus is not None else None}
        if op == "fault" and req.get("name") == "ignore_pings":
            self.ignore_pings(True)
            return {}
        if op == "clear" and req.get("name") in ("ignore_pings", None) and self.args.ignore_pings:
            self.ignore_pings(False)
            self.args.ignore_pings = False
        if op in ("fault", "clear") and req.get("kw"):
            if op == "fault":
                self.kw.faults.arm(req["name"], int(req.get("count", -1)), req.get("arg"), req.get("index"))
            else:
                self.kw.faults.clear(req.get("name"))
            return {}
        if op == "fault":
            targets = [drive] if "drive" in req or "ol" in req else self._all_drives()
            for d in targets:
                d.faults.arm(req["name"], int(req.get("count", -1)), req.get("arg"), req.get("index"),
                             int(req.get("skip", 0)))
            return {}
        if op == "clear":
            for d in ([drive] if "drive" in req or "ol" in req else self._all_drives()):
                d.faults.clear(req.get("name"))
            return {}
        if op == "get":
            value = drive.get_object(int(req["index"]), int(req.get("sub", 0)))
            return {"hex": bytes(value).hex()} if isinstance(value, (bytes, bytearray)) else {"value": value}
        if op == "set":
            value = bytes.fromhex(req["hex"]) if "hex" in req else int(req["value"])
            drive.set_object(int(req["index"]), int(req.get("sub", 0)), value)
            return {}
        if op == "identity":
            fields = {f.name for f in dataclasses.fields(Identity)}
            for key, value in req.items():
                if key in fields:
                    setattr(drive.identity, key, bytes.fromhex(value) if key == "uid" else value)
            return {}
        if op == "reboot":
            drive.reboot(bool(req.get("bootloader", False)))
            return {}
        if op == "file":
            return {"hex": drive.files[req["name"]].hex()}
        if op == "strix":
            return {"hex": drive.strix_program.hex()}
        if op == "image":
            return {"base64": base64.b64encode(bytes(drive.bl_image)).decode()}
        if op in ("unplug", "replug"):
            serial = [self.rtu, self.kw, self.can_socket] + self.ols if "ol" not in req else [self.ols[int(req["ol"])]]
            for fe in serial:
                if fe is not None:
                    getattr(fe, op)()
            return {}
        if op == "kw_raw":
            self.kw.send_raw(bytes.fromhex(req["hex"]))
            return {}
        if op == "can_power_on":
            self.can_bus.power_on()
            return {}
        if op == "ignore_pings":
            self.ignore_pings(bool(req.get("on", True)))
            return {}
        if op == "datagrams":
            return {"datagrams": self.udp_datagrams(bool(req.get("clear", False)))}
        if op == "stop":
            self.stopped.set()
            return {}
        raise ValueError(f"unknown operation {op!r}")


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python3.12 -m sim.drive", description=__doc__.split("\n")[0])
    p.add_argument("--tcp", metavar="HOST:PORT", help="serve Modbus TCP (port 0: any free port)")
    p.add_argument("--http", metavar="HOST:PORT", help="serve the drive's HTTP (REST) interface (port 0: any free port)")
    p.add_argument("--udp", metavar="HOST:PORT", help="serve the UDP bootloader link on an own address")
    p.add_argument("--udp-any", metavar="IFACE",
                   help="serve the UDP bootloader link under any address sent to the drive's MAC on IFACE "
                        "(only inside a private network namespace)")
    p.add_argument("--udp-any-own-address", action="store_true",
                   help="--udp-any serves the drive's own address too (instead of --udp's plain socket) and "
                        "answers with the request's IPv4 identification")
    p.add_argument("--silent-bootloader", action="store_true",
                   help="while the bootloader runs, the drive is silent at its own address (no ARP, no TCP; the "
                        "interface of --udp-any loses its IPv4 address) and reached only through --udp-any "
                        "(only inside a private network namespace)")
    p.add_argument("--host-netns", metavar="NAME",
                   help="with --silent-bootloader: the host's network namespace, whose learned neighbour entry of "
                        "the drive's address is flushed when the drive falls silent")
    p.add_argument("--pty-rtu", action="store_true", help="serve Modbus RTU on a pseudo-terminal")
    p.add_argument("--rtu-addresses", metavar="A,B,...", help="slave addresses on the RTU line (default 1)")
    p.add_argument("--baud", type=int, default=0, help="pace RTU answers at this rate (default: the line's)")
    p.add_argument("--pty-ol", type=int, nargs="?", const=1, default=0, metavar="N",
                   help="serve OL frames on N pseudo-terminals (USB VCPs), one drive behind each (default 1)")
    p.add_argument("--ol-new-path-on-reboot", action="store_true",
                   help="the VCP comes back under a new pty path after each reboot")
    p.add_argument("--can-nodes", metavar="A,B,...",
                   help="CANopen node ids of the drives on the CAN bus (default: the RTU addresses, or 1)")
    p.add_argument("--can-kw", action="store_true",
                   help="serve the KW USB-CAN adapter's line protocol on a pseudo-terminal, in front of the CAN bus")
    p.add_argument("--can-socket", metavar="PATH",
                   help="serve the CAN bus to test builds of the CAN driver libraries on this UNIX socket")
    p.add_argument("--can-heartbeat", type=int, default=100, metavar="MS",
                   help="heartbeat period of the CANopen nodes (0: none)")
    p.add_argument("--control", metavar="PATH", help="UNIX socket of the control channel")
    p.add_argument("--duration", type=float, default=0.0, help="seconds to run (default: until killed)")
    p.add_argument("--mac", help="MAC address the drive reports (default: that of --udp-any's interface)")
    p.add_argument("--serial", help="serial number of the first drive")
    p.add_argument("--name", help="device name")
    p.add_argument("--product-code", type=lambda s: int(s, 0))
    p.add_argument("--bootloader-version", type=lambda s: int(s, 0))
    p.add_argument("--hardware-group", type=lambda s: int(s, 0))
    p.add_argument("--sampler", choices=("new", "old", "none"), default="new")
    p.add_argument("--reboot-time", type=float, default=0.3, help="seconds the drive is away while rebooting")
    p.add_argument("--boot-window", type=float, default=0.0,
                   help="seconds the bootloader runs after each restart before it starts the firmware")
    p.add_argument("--command-time", type=float, default=0.0,
                   help="seconds a program command needs before the drive reports it done")
    p.add_argument("--bootloader", action="store_true", help="start in the bootloader")
    p.add_argument("--fault", action="append", metavar="NAME[:COUNT[:ARG[:INDEX]]]", help="arm a fault switch")
    p.add_argument("--ignore-pings", action="store_true",
                   help="do not answer ICMP echo (only inside a private network namespace)")
    return p


def main(argv: list[str] | None = None) -> int:
    parent = os.getppid()
    args = parser().parse_args(argv)
    if not (args.tcp or args.http or args.udp or args.udp_any or args.pty_rtu or args.pty_ol or args.can_kw
            or args.can_socket):
        parser().error("nothing to serve: give at least one of --tcp, --http, --udp, --udp-any, --pty-rtu, --pty-ol, "
                       "--can-kw, --can-socket")
    try:
        sim = Simulator(args)
        sim.start()
    except (OSError, ValueError) as exc:
        print(f"sim.drive: {exc}", file=sys.stderr, flush=True)
        if "sim" in locals():
            sim.stop()
        return 2
    signal.signal(signal.SIGTERM, lambda *_: sim.stopped.set())
    signal.signal(signal.SIGINT, lambda *_: sim.stopped.set())
    return sim.run(parent)


if __name__ == "__main__":
    sys.exit(main())
