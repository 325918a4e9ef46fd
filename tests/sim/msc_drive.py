"""Drives that the computer sees as mounted USB mass-storage volumes.

A drive here is a folder that stands for its mounted volume, inside a fixture tree of sysfs, /dev,
/proc/mounts and a lock folder that the library reads through its test redirections (CORVANE_TEST_SYS,
CORVANE_TEST_DEV, CORVANE_TEST_PROC, CORVANE_TEST_LOCK_FOLDER). The volume holds the drive's info file
("INFO.BIN", or "INFO.TXT" for bootloaders above 5.0), "BOOTMODE.!!!" while the bootloader runs, and the
interface file "DEBUG123.TXT": the host writes a 512-byte command record ("1018:01" reads, "6040:00=6"
writes) and the drive replaces it with a 512-byte answer record ('<', n, n value bytes little-endian;
n = 0: a 4-byte abort code). The objects are those of `model.Drive`.

Every write to the interface file must be seen, also when the host writes the next command without
reading an answer. The simulator therefore watches the volumes with fanotify permission events: each
open of a file on a volume waits until the simulator has taken the command that the file holds, so no
command is overwritten unseen. That needs CAP_SYS_ADMIN; `fanotify_available()` tells.

A reboot takes the volume away (its mounts line, and the folder moves aside) and brings it back after
the drive's reboot time, optionally under a new mount point. In the bootloader a firmware image written
as "FIRMWARE.BIN"/"FIRMWARE.FW" is taken (the bootloader goes on running); a file holding a single
reboot command block restarts the drive into its firmware. "VMMCODE.USR" is the drive's Strix program.

    python3.12 -m sim.msc_drive --root DIR --drives 2 --info bin,txt --control SOCK --duration 600

prints "root DIR", "drive I MOUNT KEY LOCATION" per drive, "control PATH", then "ready".
Control operations (control.py's channel; "drive" picks the drive, default 0): "state" (per drive its
mode and, as "present", whether its volume is back after its last restart), "fault"
(faults.py: "drop" no answer, "truncate" an answer file one byte short, "no_restart", "vanish",
"no_return", "bl_no_reboot"; count), "clear", "get"/"set" (index, sub, value),
"identity", "reboot" (bootloader), "unplug"/"replug", "program" (hex of VMMCODE.USR), "images"
(names and sizes of the firmware files taken), "commands" (the command texts taken), "stop".
"""

from __future__ import annotations

import argparse
import ctypes
import errno
import os
import select
import shutil
import struct
import sys
import threading
import time

from . import constants as C
from . import wire
from .model import BOOTLOADER, REBOOTING, Drive, Identity
from .objects import BYTE_TYPES, AbortError

INTERFACE_FILE = "DEBUG123.TXT"
DELETED = " (deleted)"
RECORD = 512
VENDOR = "5e3b"

# --- fanotify through the C library ------------------------------------------------------------------

FAN_CLASS_CONTENT = 0x04
FAN_CLOEXEC = 0x01
FAN_CLOSE_WRITE = 0x08
FAN_OPEN_PERM = 0x10000
FAN_EVENT_ON_CHILD = 0x08000000
FAN_MARK_ADD = 0x01
FAN_MARK_REMOVE = 0x02
FAN_ALLOW = 0x01
FAN_DENY = 0x02
AT_FDCWD = -100
EVENT = struct.Struct("=IBBHQii")
RESPONSE = struct.Struct("=iI")

_libc = ctypes.CDLL(None, use_errno=True)
_libc.fanotify_init.argtypes = [ctypes.c_uint, ctypes.c_uint]
_libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]


def fanotify_available() -> bool:
    fd = _libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDWR)
    if fd < 0:
        return False
    os.close(fd)
    return True


# --- the fixture tree --------------------------------------------------------------------------------

class UsbTree:
    """sys/, dev/, proc/mounts and lock/ below root, in the shapes the library reads."""

    def __init__(self, root: str):
        self.root = os.path.realpath(root)
        for sub in ("sys/class/block", "sys/class/tty", "sys/devices/pci0000:00", "dev", "proc", "lock", "media"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)
        self.mounts: dict[str, str] = {}   # block device name -> mount point
        self.lock = threading.Lock()
        self._write_mounts()

    def path(self, *parts: str) -> str:
        return os.path.join(self.root, *parts)

    def add_hub(self, bus: int, devnum: int, name: str) -> str:
        hub = self.path("sys/devices/pci0000:00", f"usb{bus}", name)
        os.makedirs(hub, exist_ok=True)
        _write(os.path.join(hub, "busnum"), f"{bus}\n")
        _write(os.path.join(hub, "devnum"), f"{devnum}\n")
        return hub

    def add_device(self, hub: str, port: int, product: str, serial: str) -> str:
        name = f"{os.path.basename(hub)}.{port}"
        device = os.path.join(hub, name)
        os.makedirs(device, exist_ok=True)
        _write(os.path.join(device, "devpath"), name.split("-", 1)[1] + "\n")
        _write(os.path.join(device, "idVendor"), VENDOR + "\n")
        _write(os.path.join(device, "idProduct"), product + "\n")
        _write(os.path.join(device, "manufacturer"), "Ostrel\n")
        _write(os.path.join(device, "product"), "Drive\n")
        _write(os.path.join(device, "serial"), serial + "\n")
        return device

    def add_block(self, device: str, disk: str) -> None:
        interface = os.path.join(device, os.path.basename(device) + ":1.2")
        block = os.path.join(interface, "host7/target7:0:0/7:0:0:0/block", disk)
        os.makedirs(block, exist_ok=True)
        link = self.path("sys/class/block", disk)
        if not os.path.lexists(link):
            os.symlink(block, link)
        _write(self.path("dev", disk), "")

    def mount(self, disk: str, mount_point: str) -> None:
        with self.lock:
            self.mounts[disk] = mount_point
            self._write_mounts()

    def unmount(self, disk: str) -> None:
        with self.lock:
            self.mounts.pop(disk, None)
            self._write_mounts()

    def _write_mounts(self) -> None:
        lines = "".join(f"{self.path('dev', disk)} {mp.replace(' ', chr(92) + '040')} vfat rw,relatime 0 0\n"
                        for disk, mp in self.mounts.items())
        tmp = self.path("proc", ".mounts.tmp")
        _write(tmp, lines)
        os.replace(tmp, self.path("proc", "mounts"))

    def environment(self) -> dict[str, str]:
        return {"CORVANE_TEST_SYS": self.path("sys"), "CORVANE_TEST_DEV": self.path("dev"),
                "CORVANE_TEST_PROC": self.path("proc"), "CORVANE_TEST_LOCK_FOLDER": self.path("lock")}


def _write(path: str, text: str | bytes) -> None:
    with open(path, "wb") as f:
        f.write(text.encode() if isinstance(text, str) else text)


# --- records ----------------------------------------------------------------------------------------

def value_answer(value: int, size: int) -> bytes:
    data = (value & ((1 << (8 * size)) - 1)).to_bytes(size, "little")
    return (b"<" + bytes([size]) + data).ljust(RECORD, b"\0")


def abort_answer(code: int) -> bytes:
    return (b"<\0" + struct.pack("<I", code)).ljust(RECORD, b"\0")


def parse_command(record: bytes) -> tuple[int, int, int | None] | None:
    """(index, sub, value or None) of a command record; None when it is none."""
    text = record.split(b"\0", 1)[0].decode("ascii", "replace")
    head, eq, tail = text.partition("=")
    if len(head) != 7 or head[4] != ":":
        return None
    try:
        index, sub = int(head[:4], 16), int(head[5:], 16)
        value = int(tail) if eq else None
    except ValueError:
        return None
    return index, sub, value


def info_bin(ident: Identity, software: str) -> bytes:
    out = bytearray(160)

    def text(at: int, width: int, s: str) -> None:
        raw = s.encode()[:width]
        out[at:at + len(raw)] = raw

    text(0, 16, ident.name[:16])
    text(16, 32, ident.serial_number)
    struct.pack_into("<IIII", out, 48, ident.product_code, 0, ident.hardware_version, ident.bootloader_version)
    text(64, 32, ident.name)
    text(100, 8, ident.hardware_version_text)
    text(112, 32, software)
    out[144:156] = ident.uid[:12].ljust(12, b"\0")
    struct.pack_into("<I", out, 156, ident.hardware_group)
    return bytes(out)


def info_txt(ident: Identity, software: str) -> str:
    v = ident.bootloader_version
    return f"{ident.name} V{v >> 16}.{v & 0xFFFF}\nSoftware: {software}\n"


# --- one drive --------------------------------------------------------------------------------------

class MscDrive:
    def __init__(self, sim: "MscSimulator", number: int, info_style: str, identity: Identity,
                 new_mount_after_reboot: bool, reboot_time: float, start_in_bootloader: bool = False):
        self.sim = sim
        self.number = number
        self.info_style = info_style
        self.model = Drive(identity, sampler="none", reboot_time=reboot_time, start_in_bootloader=start_in_bootloader)
        self.faults = self.model.faults
        self.disk = f"sd{chr(ord('b') + number)}"
        tree = sim.tree
        hub = tree.add_hub(1, 5, "1-2")
        self.device = tree.add_device(hub, 2 + number, "0001", f"MSC{number:04d}")
        self.key = os.path.realpath(self.device)
        self.location = f"Port_#{2 + number:04d}.Hub_#1005"
        self.base_mount = tree.path("media", f"drive{number}")
        self.mount_point = self.base_mount
        self.hidden = tree.path("media", f".away{number}")
        self.new_mount_after_reboot = new_mount_after_reboot
        self.mounted = False
        self.mount_lock = threading.Lock()   # mounting only renames folders: safe on either thread
        self.epoch = self.model.epoch
        self.commands: list[str] = []
        self.images: list[tuple[str, int]] = []
        self.program = b""
        self.silent_seen: tuple | None = None
        os.makedirs(self.mount_point, exist_ok=True)
        self._refresh_files()
        tree.add_block(self.device, self.disk)
        tree.mount(self.disk, self.mount_point)
        self.mounted = True

    # Files of the volume that follow the drive's mode (written by the manager thread, never the watcher).
    def _refresh_files(self) -> None:
        folder = self.mount_point if self.mounted or os.path.isdir(self.mount_point) else self.hidden
        ident = self.model.identity
        boot = self.model.mode == BOOTLOADER
        software = ident.bootloader_build_id if boot else ident.firmware_build_id
        if self.info_style == "txt":
            _write(os.path.join(folder, "INFO.TXT"), info_txt(ident, software))
        else:
            _write(os.path.join(folder, "INFO.BIN"), info_bin(ident, software))
        marker = os.path.join(folder, "BOOTMODE.!!!")
        if boot and not os.path.exists(marker):
            _write(marker, "")
        elif not boot and os.path.exists(marker):
            os.unlink(marker)

    def unmount(self) -> None:
        with self.mount_lock:
            if not self.mounted:
                return
            self.sim.tree.unmount(self.disk)
            os.replace(self.mount_point, self.hidden)
            self.mounted = False

    def mount(self) -> None:
        with self.mount_lock:
            if self.mounted:
                return
            if self.new_mount_after_reboot:
                self.mount_point = f"{self.base_mount}-{self.model.epoch}"
            os.replace(self.hidden, self.mount_point)
            self.sim.tree.mount(self.disk, self.mount_point)
            self.mounted = True

    def leave_if_rebooting(self) -> None:
        """The volume goes the moment the drive restarts, before the host can look for it again."""
        if self.model.epoch != self.epoch:
            self.unmount()

    def folder_of(self, path: str) -> bool:
        parent = os.path.dirname(path)
        return parent in (self.mount_point, self.hidden)

    # Called by the manager thread: follow the model's reboots with the volume.
    def follow(self) -> None:
        model = self.model
        mode = model.mode
        self.leave_if_rebooting()
        if not self.mounted and mode != REBOOTING and model.epoch != self.epoch:
            if self.faults.take("no_return"):
                self.epoch = model.epoch
                return
            self.epoch = model.epoch
            self._refresh_files()
            self.mount()

    # Called by the watcher thread on an open or a close of a file of this volume (fd: the event's).
    def on_file(self, name: str, fd: int, closed: bool) -> bool:
        if name == INTERFACE_FILE:
            self._take_command(fd)
            return True
        if name in ("FIRMWARE.BIN", "FIRMWARE.FW", "VMMCODE.USR") and not closed and self.faults.take("vanish"):
            self.unmount()
            return False
        if closed and name in ("FIRMWARE.BIN", "FIRMWARE.FW"):
            self._take_firmware(name, fd)
        if closed and name == "VMMCODE.USR":
            self.program = os.pread(fd, 16 << 20, 0)
        return True

    def _take_command(self, fd: int) -> None:
        record = os.pread(fd, RECORD + 1, 0)
        if len(record) != RECORD or record[:1] in (b"<", b"\0"):
            return
        command = parse_command(record)
        if command is None:
            return
        # A dropped command stays unanswered however often the file is opened again.
        stat = os.fstat(fd)
        seen = (stat.st_ino, stat.st_mtime_ns, record)
        if seen == self.silent_seen:
            return
        if self.faults.take("drop") is not None:
            self.silent_seen = seen
            self.commands.append(record.split(b"\0", 1)[0].decode("ascii", "replace"))
            return
        self.commands.append(record.split(b"\0", 1)[0].decode("ascii", "replace"))
        answer = self._answer(*command)
        if answer is None:
            return
        if self.faults.take("truncate"):
            answer = answer[:RECORD - 1]
        os.pwrite(fd, answer, 0)
        os.ftruncate(fd, len(answer))
        self.leave_if_rebooting()

    def _answer(self, index: int, sub: int, value: int | None) -> bytes | None:
        model = self.model
        with model.lock:
            if model.mode != "firmware":
                return None
            model.requests += 1
            try:
                if value is None:
                    return self._read(index, sub)
                entry = model.od.lookup(index, sub)
                if not entry.writable or not entry.is_number:
                    raise AbortError(C.ABORT_READ_ONLY if not entry.writable else C.ABORT_LENGTH_MISMATCH)
                if entry.on_write is not None:
                    entry.on_write(value)
                else:
                    entry.value = value
                return value_answer(value, 8)
            except AbortError as abort:
                return abort_answer(abort.code)
            finally:
                model._finish()

    def _read(self, index: int, sub: int) -> bytes:
        od = self.model.od
        head = od.entries.get((index, 0))
        if head is not None and head.dtype in BYTE_TYPES:
            data = head.encode()
            if sub == 0:
                return value_answer(len(data), 1 if len(data) < 256 else 2)
            if sub > len(data):
                raise AbortError(C.ABORT_NO_SUBINDEX)
            return value_answer(data[sub - 1], 1)
        entry = od.lookup(index, sub)
        raw = entry.encode()
        return (b"<" + bytes([len(raw)]) + raw).ljust(RECORD, b"\0")

    def _take_firmware(self, name: str, fd: int) -> None:
        """An image is flashed and the bootloader goes on running; a lone reboot block restarts the drive."""
        data = os.pread(fd, 64 << 20, 0)
        if self.model.mode != BOOTLOADER:
            return
        block = wire.parse_block(data)
        self.sim.later(lambda: self._consume(name))
        if block is not None and block.command == C.CMD_REBOOT and len(data) <= RECORD:
            if self.faults.take("bl_no_reboot"):
                return
            self.images.append((name + ":reboot", len(data)))
            self.model.reboot(False)
            self.leave_if_rebooting()
        else:
            self.images.append((name, len(data)))
            self.model.files[name] = data

    def _consume(self, name: str) -> None:
        for folder in (self.mount_point, self.hidden):
            try:
                os.unlink(os.path.join(folder, name))
            except OSError:
                pass

    def state(self) -> dict:
        s = self.model.state()
        # The model's mode changes when the restart's time is over; the host sees the drive only once the
        # manager thread has brought its volume back for that restart ("present"). The epoch is read first:
        # the manager thread takes the old volume away before it records the restart.
        present = self.epoch == s["epoch"] and self.mounted
        s.update({"mount": self.mount_point, "mounted": self.mounted, "present": present, "key": self.key,
                  "commands": len(self.commands),
                  "images": self.images, "program": len(self.program), "faults": self.faults.armed()})
        return s


# --- the simulator ----------------------------------------------------------------------------------

class MscSimulator:
    def __init__(self, root: str, styles: list[str], identities: list[Identity], new_mount: bool,
                 reboot_time: float, bootloader: bool = False):
        if not fanotify_available():
            raise OSError(errno.EPERM, "fanotify permission events need CAP_SYS_ADMIN")
        self.tree = UsbTree(root)
        self.fan = _libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDWR | os.O_LARGEFILE)
        if self.fan < 0:
            raise OSError(ctypes.get_errno(), "fanotify_init")
        self.lock = threading.RLock()
        self._pending: list = []
        self.drives: list[MscDrive] = []
        for i, (style, ident) in enumerate(zip(styles, identities)):
            drive = MscDrive(self, i, style, ident, new_mount, reboot_time, bootloader and i == 0)
            self.drives.append(drive)
            self._mark(drive.base_mount)
        self._stop = threading.Event()
        self._watcher = threading.Thread(target=self._watch, name="msc-watch", daemon=True)
        self._manager = threading.Thread(target=self._manage, name="msc-manage", daemon=True)

    def _mark(self, folder: str) -> None:
        mask = FAN_OPEN_PERM | FAN_CLOSE_WRITE | FAN_EVENT_ON_CHILD
        if _libc.fanotify_mark(self.fan, FAN_MARK_ADD, mask, AT_FDCWD, folder.encode()) != 0:
            raise OSError(ctypes.get_errno(), f"fanotify_mark {folder}")

    def start(self) -> "MscSimulator":
        self._watcher.start()
        self._manager.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        self._manager.join(timeout=5)
        self._watcher.join(timeout=5)
        os.close(self.fan)   # answers every pending permission event

    def later(self, action) -> None:
        """Runs action on the manager thread (file changes on a volume must not come from the watcher)."""
        with self.lock:
            self._pending.append(action)

    def _watch(self) -> None:
        while not self._stop.is_set():
            ready, _, _ = select.select([self.fan], [], [], 0.05)
            if not ready:
                continue
            try:
                buf = os.read(self.fan, 65536)
            except OSError:
                continue
            offset = 0
            while offset + EVENT.size <= len(buf):
                length, _, _, _, mask, fd, _ = EVENT.unpack_from(buf, offset)
                offset += max(length, EVENT.size)
                if fd < 0:
                    continue
                allow = True
                try:
                    path = os.readlink(f"/proc/self/fd/{fd}")
                    if path.endswith(DELETED):
                        path = path[:-len(DELETED)]   # the host removed it before its event came here
                    with self.lock:
                        for drive in self.drives:
                            if drive.folder_of(path):
                                allow = drive.on_file(os.path.basename(path), fd, bool(mask & FAN_CLOSE_WRITE))
                                break
                except Exception as exc:  # a fault of the simulator must never block the host's open
                    print(f"watch-error {type(exc).__name__}: {exc}", file=sys.stderr, flush=True)
                finally:
                    if mask & FAN_OPEN_PERM:
                        os.write(self.fan, RESPONSE.pack(fd, FAN_ALLOW if allow else FAN_DENY))
                    os.close(fd)

    def _manage(self) -> None:
        while not self._stop.is_set():
            time.sleep(0.005)
            with self.lock:
                pending, self._pending = self._pending, []
            for action in pending:
                try:
                    action()
                except OSError as exc:
                    print(f"manage-error {exc}", file=sys.stderr, flush=True)
            with self.lock:
                drives = list(self.drives)
            for drive in drives:
                try:
                    drive.follow()
                except OSError as exc:
                    print(f"manage-error {exc}", file=sys.stderr, flush=True)

    def control(self, request: dict) -> dict:
        op = request.get("op")
        drive = self.drives[int(request.get("drive", 0))]
        model = drive.model
        if op == "state":
            return {"drives": [d.state() for d in self.drives]}
        if op == "fault":
            drive.faults.arm(request["name"], int(request.get("count", 1)), request.get("arg"), request.get("index"))
            return {}
        if op == "clear":
            drive.faults.clear(request.get("name"))
            return {}
        if op == "get":
            value = model.get_object(int(request["index"]), int(request["sub"]))
            return {"hex": value.hex()} if isinstance(value, bytes) else {"value": value}
        if op == "set":
            model.set_object(int(request["index"]), int(request["sub"]), int(request["value"]))
            return {}
        if op == "identity":
            for key, value in request.items():
                if key not in ("op", "drive"):
                    setattr(model.identity, key, value)
            self.later(drive._refresh_files)
            return {}
        if op == "reboot":
            model.reboot(bool(request.get("bootloader", False)))
            return {}
        if op == "unplug":
            self.later(drive.unmount)
            return {}
        if op == "replug":
            self.later(drive.mount)
            return {}
        if op == "program":
            return {"hex": drive.program.hex()}
        if op == "images":
            return {"images": drive.images}
        if op == "commands":
            return {"commands": list(drive.commands)}
        if op == "stop":
            self._stop.set()
            return {}
        return {"error": f"unknown operation {op!r}"}


def main(argv: list[str] | None = None) -> int:
    from .control import ControlServer

    p = argparse.ArgumentParser(prog="sim.msc_drive", description=__doc__.split("\n\n")[0])
    p.add_argument("--root", required=True, help="folder of the fixture tree (made when missing)")
    p.add_argument("--drives", type=int, default=1)
    p.add_argument("--info", default="bin", help="info file per drive, comma-separated: bin or txt")
    p.add_argument("--bootloader", action="store_true", help="drive 0 starts in its bootloader")
    p.add_argument("--reboot-time", type=float, default=0.1)
    p.add_argument("--new-mount-after-reboot", action="store_true")
    p.add_argument("--control")
    p.add_argument("--duration", type=float, default=600.0)
    args = p.parse_args(argv)
    styles = (args.info.split(",") * args.drives)[:args.drives]
    identities = []
    for i, style in enumerate(styles):
        ident = Identity(name=f"Corvane SimDrive {i}", serial_number=f"MSC{i:08d}")
        if style == "txt":
            ident.bootloader_version = 0x00050001
        identities.append(ident)
    os.makedirs(args.root, exist_ok=True)
    try:
        sim = MscSimulator(args.root, styles, identities, args.new_mount_after_reboot, args.reboot_time,
                           args.bootloader)
    except OSError as exc:
        print(f"unavailable {exc}", flush=True)
        return 2
    sim.start()
    server = ControlServer(sim, args.control).start() if args.control else None
    print(f"root {sim.tree.root}", flush=True)
    for d in sim.drives:
        print(f"drive {d.number} {d.mount_point} {d.key} {d.location}", flush=True)
    if args.control:
        print(f"control {args.control}", flush=True)
    print("ready", flush=True)
    deadline = time.monotonic() + args.duration
    try:
        while time.monotonic() < deadline and not sim._stop.is_set():
            time.sleep(0.05)
    except KeyboardInterrupt:
        pass
    finally:
        if server is not None:
            server.stop()
        sim.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
