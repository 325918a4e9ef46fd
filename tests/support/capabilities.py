"""The capabilities of a lab program: dropped before the library is loaded, so that every thread of it
starts without them."""

from __future__ import annotations

import ctypes

CAP_NET_ADMIN = 12
CAP_NET_RAW = 13


def drop_capabilities(capabilities: tuple[int, ...]) -> bool:
    """Drops the capabilities from the calling thread's effective, permitted and inheritable sets (before
    the library is loaded, so that every thread of it starts without); whether they are gone."""

    class Header(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]

    class Data(ctypes.Structure):
        _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32), ("inheritable", ctypes.c_uint32)]

    libc = ctypes.CDLL(None, use_errno=True)
    header = Header(0x20080522, 0)  # _LINUX_CAPABILITY_VERSION_3
    data = (Data * 2)()
    if libc.capget(ctypes.byref(header), data) != 0:
        return False
    bits = sum(1 << capability for capability in capabilities)
    for field in ("effective", "permitted", "inheritable"):
        setattr(data[0], field, getattr(data[0], field) & ~bits)
    if libc.capset(ctypes.byref(header), data) != 0:
        return False
    with open("/proc/thread-self/status", encoding="ascii") as status:
        effective = next(int(line.split()[1], 16) for line in status if line.startswith("CapEff:"))
    return effective & bits == 0
