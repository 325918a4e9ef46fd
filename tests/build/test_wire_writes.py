"""Where the bytes of the plug-ins leave for the wire. Each transport has one write function (the serial
write, the TCP connect and send, the bootloader's datagram, the EtherCAT master's frame, the HTTP client's
connect and write, the raw frame of a direct request, each CAN adapter's frame or command line), and each
looks at the end of the process (processEnd::begun, endRefusesWaits) as the last thing before the bytes
leave: between that look and the write nothing waits, sleeps, drains or logs. Every call that puts bytes
on a wire in the plug-ins' own code and in the network library that they link is found here by its form;
one outside the write functions, or a write function whose look is missing or comes too early, fails, and
so does an entry that no longer matches anything."""

import functools
import os
import re
import unittest

from source_tree import source_files, strip_comments

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The folders read, their tests left out (the serial-port library, plugin-libs/serial/, only passes the
# bytes on).
FOLDERS = ["modbus/src", "plugin-libs/network", "ethercat/src", "restful-api/src", "canopen/src"]

# A call that puts bytes on a wire, and the write functions allowed to make it: (file, function).
WRITES = {
    r"\bserialPort\.write\(": {("modbus/src/modbus_serial_adapter.cpp", "ModbusSerialAdapter::writeFrame"),
                              ("canopen/src/adapters/kw_can_hw_adapter.cpp", "KwCanHwAdapter::writeLine")},
    r"(?<![\w>])::send\(": {("modbus/src/modbus_tcp_adapter.cpp", "ModbusTcpAdapter::sendMessage")},
    r"\bsendto\(|->writeTo\(": {("plugin-libs/network/bootloader_udp_link.cpp", "BootloaderUdpLink::send")},
    r"(?<!int )\bethernetSend\(": {("ethercat/src/master/nic_port.cpp", "ecx_outframe"),
                                   ("ethercat/src/master/nic_port.cpp", "ecx_outframe_red")},
    r"(?<!int )\bethernetWrite\(": {("ethercat/src/master/os/os_ethernet.cpp", "ethernetSend")},
    r"\basync_connect\(": {("modbus/src/modbus_tcp_adapter.cpp", "ModbusTcpAdapter::Io::connectTCP"),
                           ("restful-api/src/rest-library/rest_service.cpp", "RESTService::connectServer")},
    r"\basync_write\(": {("restful-api/src/rest-library/rest_service.cpp", "RESTService::writeRequest")},
    r"->Write\(": {("restful-api/src/network/network_device_id.cpp", "NetworkDeviceId::transactDirectUdpRequest")},
    r"\bpfnCAN_Write(FD)?\(": {("canopen/src/adapters/peak_linux_manager.cpp", "PeakLinuxManager::transmitSingleMessage")},
    r"\bpfnECI113_CtrlSend\(": {("canopen/src/adapters/ixxat_linux_manager.cpp",
                                  "IxxatLinuxManager::transmitSingleMessage")},
}
# ethernetSend is the OS port's own thin wrapper of the host's write: no look of its own.
UNLOOKED = {("ethercat/src/master/os/os_ethernet.cpp", "ethernetSend")}
ANY_WRITE = re.compile("|".join(f"(?:{pattern})" for pattern in WRITES))
LOOK = re.compile(r"processEnd::begun\(\)|endRefusesWaits\(\)")
# What may not stand between the look and the write.
WAITS = re.compile(r"sleep|Sleep|wait|Wait|lock|Lock|guard|drain|Drain|Gap|logger|trace|debug\(|warn\(|poll|select")
CLASS = re.compile(r"^(?:class|struct)\s+([A-Za-z_][\w:]*)[^;]*$")
KEYWORDS = {"if", "for", "while", "switch", "return", "catch", "sizeof", "decltype"}
FUNCTION = re.compile(r"^[A-Za-z_][\w:<>,\s\*&]*?\b([A-Za-z_][\w]*(?:::[~\w]+)*)\s*\(")


def sources(root):
    return source_files(root, FOLDERS)


def enclosing_function(lines, index):
    """(name, first line index) of the function definition that line `index` lies in: the nearest line
    before it that begins at the first column with a declaration, or, inside a class or struct defined at
    the first column, the nearest member defined one level in (named Class::member)."""
    member = None
    for at in range(index, -1, -1):
        line = lines[at]
        if line.startswith("    ") and not line.startswith("     ") and member is None:
            match = FUNCTION.match(line[4:])
            if match and match.group(1) not in KEYWORDS:
                member = (match.group(1), at)
            continue
        if not line or line[0] in " \t#}/{" or line.startswith(("namespace", "extern", "using", "template")):
            continue
        owner = CLASS.match(line)
        if owner:
            if member:
                return owner.group(1) + "::" + member[0], member[1]
            continue
        match = FUNCTION.match(line)
        if match:
            return match.group(1), at
    return "", 0


@functools.lru_cache(maxsize=None)
def writes(root=ROOT):
    """Every wire write of the plug-ins' code: (pattern, file, function, problem or "")."""
    found = []
    for relative, path in sources(root):
        with open(path, encoding="utf-8", errors="replace") as source:
            lines = strip_comments(source.read()).split("\n")
        for index, line in enumerate(lines):
            if not ANY_WRITE.search(line):
                continue
            for pattern in WRITES:
                if not re.search(pattern, line):
                    continue
                function, start = enclosing_function(lines, index)
                problem = ""
                if (relative, function) not in WRITES[pattern]:
                    problem = "a write outside the transport's write function"
                elif (relative, function) not in UNLOOKED:
                    body = "\n".join(lines[start:index + 1])
                    write = list(re.finditer(pattern, body))[-1].start()
                    looks = [match.end() for match in LOOK.finditer(body, 0, write)]
                    wait = WAITS.search(body, looks[-1], write) if looks else None
                    if not looks:
                        problem = "no look at the end before the write"
                    elif wait:
                        problem = "the look at the end comes before a wait: " + wait.group(0)
                found.append((pattern, relative, function, problem))
    return found


class WireWrites(unittest.TestCase):
    def test_every_write_is_a_write_function_that_looks_at_the_end_last(self):
        problems = [f"{file}: {function or '?'}: {problem}" for _, file, function, problem in writes() if problem]
        self.assertEqual(problems, [])

    def test_every_write_function_is_still_there(self):
        seen = {(pattern, file, function) for pattern, file, function, _ in writes()}
        missing = [(file, function) for pattern, allowed in WRITES.items() for file, function in allowed
                   if (pattern, file, function) not in seen]
        self.assertEqual(missing, [])


if __name__ == "__main__":
    unittest.main()
