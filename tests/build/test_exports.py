"""What each deliverable exports to the dynamic linker: exactly the names it must, nothing of the C++
run-time, spdlog or Boost. A plug-in's extra C functions come from EXPORTS of corvane_add_plugin in its
CMakeLists.txt; a new plug-in adds its row to DELIVERABLES."""

import os
import re
import subprocess
import unittest

OUT = os.environ["CORVANE_OUTPUT_DIR"]

# Every plug-in: the entry objects the host looks up, the component-object client's identifiers and
# entry points, and the host's timer and raw Ethernet functions with the references on their groups.
PLUGIN = {
    "pluginMeta", "pluginApi", "pluginOd", "pluginEnd",
    "IID_IUnknown", "IID_IFunctionBinder", "IID_IMicrosecondTimers", "IID_IPosixMicrosecondTimers",
    "IID_INetworkAdapters", "IID_IEnumNetworkAdapters", "IID_ISocket", "IID_IEthernetSocket",
    "IsSameGUID", "CvCreateInstance", "PlatformGetErrorText",
    "referenceUsecTimers", "dereferenceUsecTimers",
    "castTimePointToUsec", "startUsecTimer", "isUsecTimerExpired", "getRelativeTimePoint",
    "getRelativeTimeAsUsec", "evalElapsedTimeUsec", "sleepUsec", "waitUsec", "posixUSleep", "posixNanoSleep",
    "referenceEthernetAPI", "dereferenceEthernetAPI",
    "ethernetGetLastErrorDesc", "ethernetConnect", "ethernetDisconnect", "ethernetRead", "ethernetWrite",
}

# The EtherCAT plug-in also exports the C functions and tables of its master stack and the master's OS
# port: exactly those that the master's headers declare exported.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MASTER = os.path.join(ROOT, "ethercat", "src", "master")
DECLARED = re.compile(r"^\s*EC_(?:OS_)?EXPORT\s+(?!struct)[^;(]*?\b([A-Za-z_]\w*)\s*[(\[]", re.MULTILINE)


def master_exports():
    names = set()
    for folder in (MASTER, os.path.join(MASTER, "os")):
        for file in sorted(os.listdir(folder)):
            if file.endswith(".hpp"):
                with open(os.path.join(folder, file), encoding="utf-8") as header:
                    names.update(DECLARED.findall(header.read()))
    return names


DELIVERABLES = {
    "_corvane_python_3_12.so": {"PyInit__corvane_python_3_12", "getCorvaneAccessor", "CvGetClassObject"},
    "libcorvanem_modbus.so": PLUGIN | {"hardwareAccessor"},
    "libcorvanem_canopen.so": PLUGIN | {"canHardwareAccessor"},
    "libcorvanem_usbmsc.so": PLUGIN | {"hardwareAccessor"},
    "libcorvanem_restful-api.so": PLUGIN | {"hardwareAccessor"},
    "libcorvanem_ethercat.so": PLUGIN | {"hardwareAccessor"} | master_exports(),
}

# Put there by the linker's start files in every shared object, not by this system.
LINKER = {"_init", "_fini"}


def exported(path):
    listing = subprocess.run(["nm", "-D", "--defined-only", path], check=True, capture_output=True,
                             text=True).stdout
    names = set()
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 3:
            names.add(fields[2].split("@")[0])
    return names - LINKER


class Exports(unittest.TestCase):
    def test_every_deliverable_has_a_row(self):
        built = {name for name in os.listdir(OUT) if name.endswith(".so")}
        self.assertEqual(built, set(DELIVERABLES))

    def test_each_deliverable_exports_exactly_its_names(self):
        for name, expected in DELIVERABLES.items():
            with self.subTest(deliverable=name):
                names = exported(os.path.join(OUT, name))
                self.assertEqual(sorted(names - expected), [], "exported but not expected")
                self.assertEqual(sorted(expected - names), [], "expected but not exported")


if __name__ == "__main__":
    unittest.main()
