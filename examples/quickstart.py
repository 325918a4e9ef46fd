#!/usr/bin/env python3.12
"""Corvane in one program: find a drive on a network adapter, connect it over Modbus TCP, read its
identity, read and write objects, upload a Strix program and sample two values.

scripts/quickstart runs this program against a simulated drive in a private network. To use a real
drive, connect it to a network adapter of this machine and run

    PYTHONPATH=build-quickstart/out python3.12 examples/quickstart.py --interface eth0

(eth0: the adapter the drive is on; add --drive 192.168.1.17 to talk to one drive without scanning,
and --strix <file> to upload a program of your own: on a real drive nothing is written otherwise).
"""

import argparse
import ipaddress
import os
import sys
import time

import corvane_python_3_12 as corvane

# Objects of the drive that this program uses.
IDENTITY = corvane.OdIndex(0x1018, 0x01)        # vendor id
MILLISECONDS = corvane.OdIndex(0x2400, 0x01)    # live value: milliseconds since the drive started
TRIANGLE = corvane.OdIndex(0x2400, 0x02)        # live value: a triangle wave between -1000 and 1000
USER_NUMBER = corvane.OdIndex(0x2500, 0x04)     # a writable 32-bit number of the simulated drive
USER_TEXT = corvane.OdIndex(0x2502, 0x00)       # a writable text of the simulated drive


# The capability that opens raw sockets; the scan pings the network with them.
CAP_NET_RAW = 13


def has_raw_socket_rights():
    """True when this process may open raw sockets (root keeps CAP_NET_RAW unless it was dropped)."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("CapEff:"):
                    return bool(int(line.split()[1], 16) >> CAP_NET_RAW & 1)
    except OSError:
        pass
    return os.geteuid() == 0


def step(text):
    print(f"\n== {text}")


def check(result, what):
    """Results carry their errors instead of raising: stop with a clear line when one failed."""
    if result.hasError():
        sys.exit(f"{what} failed: {result.getError()}")
    return result


class ScanProgress(corvane.CrvScanBusCallback):
    """Called during the scan: prints the part done and each drive found."""

    def callback(self, info, devices, data):
        if info == corvane.BusScanInfo_Progress:
            print(f"\r   scanning ... {data:3d} %", end="", flush=True)
        elif info == corvane.BusScanInfo_FoundDevice:
            print(f"\r   found {devices[len(devices) - 1].getDescription()}", flush=True)
        elif info == corvane.BusScanInfo_Finished:
            print("\r   scan finished      ")
        return corvane.ResultVoid()   # an error result here would stop the scan


class ProgressBar(corvane.CrvDataTransferCallback):
    """Called during an upload: draws a progress bar."""

    def callback(self, info, data):
        if info == corvane.DataTransferInfo_Progress:
            done = max(0, min(100, data)) // 4
            print(f"\r   [{'#' * done}{'.' * (25 - done)}] {data:3d} %", end="", flush=True)
        elif info == corvane.DataTransferInfo_Finished:
            print()
        return corvane.ResultVoid()


def find_adapter(accessor, interface):
    step("Bus hardware of this machine")
    ids = check(accessor.listAvailableBusHardware(), "Listing the bus hardware").getResult()
    chosen = None
    for bus in ids:
        print(f"   {bus.getName():30} {bus.getProtocol():12} {bus.getHardwareSpecifier()}")
        if (bus.getBusHardware() == corvane.BUS_HARDWARE_ID_NETWORK
                and bus.getProtocol() == corvane.BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP
                and bus.getHardwareSpecifier() == interface):
            chosen = bus
    if chosen is None:
        sys.exit(f"No Modbus TCP bus on the network adapter '{interface}'. Is the Modbus plug-in "
                 f"(libcorvanem_modbus.so) beside the module, and is the adapter up?")
    return chosen


def sample(accessor, handle):
    step("Sampling two values with the software sampler")
    sampler = accessor.getSamplerInterface()
    config = corvane.SamplerConfiguration()
    config.usingSoftwareImplementation = True
    config.periodMilliseconds = 20
    config.durationMilliseconds = 200
    config.startTrigger.condition = corvane.SamplerTriggerCondition_TC_TRUE
    config.trackedAddresses.append(MILLISECONDS)
    config.trackedAddresses.append(TRIANGLE)
    configured = sampler.configure(handle, config)
    if configured.hasError():
        print(f"   skipped: this build's sampler cannot sample this drive yet ({configured.getError()})")
        return
    started = sampler.start(handle, None, 0)
    if started.hasError():
        print(f"   skipped: the sampler did not start ({started.getError()})")
        return
    state = corvane.SamplerState_Running
    for _ in range(100):   # at most 5 s
        state = check(sampler.getState(handle), "Reading the sampler state").getResult()
        if state not in (corvane.SamplerState_Running, corvane.SamplerState_Ready):
            break
        time.sleep(0.05)
    data = check(sampler.getData(handle), "Reading the sampled data").getResult()
    sampler.stop(handle)
    print(f"   {'run':>6} {'time (ms)':>10} {'0x2400:01':>10} {'0x2400:02':>10}")
    for row in list(data)[:10]:
        values = list(row.sampledValues)
        # The sampler hands out each object's raw bits; the triangle is a signed 32-bit number.
        numbers = [v.value for v in values]
        if len(numbers) > 1 and numbers[1] >= 1 << 31:
            numbers[1] -= 1 << 32
        cells = " ".join(f"{n:>10}" for n in numbers)
        print(f"   {row.iterationNumber:>6} {values[0].collectTimeMsec if values else 0:>10} {cells}")
    print(f"   ({len(data)} samples in all)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--interface", default=os.environ.get("CORVANE_LAB_INTERFACE"),
                        help="network adapter the drive is on (default: the quickstart's private network)")
    parser.add_argument("--drive", help="IPv4 address of the drive; without it the adapter's network is scanned")
    parser.add_argument("--strix", help="Strix program file to upload (a real drive's program is replaced!)")
    args = parser.parse_args()
    if not args.interface:
        parser.error("name the network adapter with --interface (scripts/quickstart sets it for you)")

    accessor = corvane.getCorvaneAccessor()
    # The library logs to the console; LogLevel_Info or LogLevel_Debug show what it does on the wire.
    accessor.setLoggingLevel(corvane.LogLevel_Critical)
    bus = find_adapter(accessor, args.interface)

    step(f"Opening {bus.getName()}")
    check(accessor.openBusHardwareWithProtocol(bus, corvane.BusHardwareOptions()), "Opening the bus")

    if args.drive:
        device = corvane.DeviceId(bus, int(ipaddress.IPv4Address(args.drive)), "drive")
    else:
        step("Scanning for drives")
        progress = ScanProgress()
        found = check(accessor.scanDevices(bus, progress), "Scanning").getResult()
        if len(found) == 0:
            if not has_raw_socket_rights():
                sys.exit("No drive answered on this network. The scan pings the network through raw sockets, "
                         "which this program may not open: run it as root or give python3.12 CAP_NET_RAW, "
                         "or name the drive with --drive <address>.")
            sys.exit("No drive answered on this network.")
        device = found[0]
    print(f"   using the drive at {ipaddress.IPv4Address(device.getDeviceId())}")

    step("Connecting")
    handle = check(accessor.addDevice(device), "Adding the drive").getResult()
    check(accessor.connectDevice(handle), "Connecting the drive")
    print(f"   connected, device handle {handle.toString()}")

    step("Identity")
    print(f"   name               {check(accessor.getDeviceName(handle), 'Reading the name').getResult()}")
    print(f"   vendor id          {check(accessor.getDeviceVendorId(handle), 'Reading the vendor id').getResult()}")
    print(f"   product code       0x{check(accessor.getDeviceProductCode(handle), 'Reading the product code').getResult():08X}")
    print(f"   hardware version   {check(accessor.getDeviceHardwareVersion(handle), 'Reading the hardware version').getResult()}")
    print(f"   firmware build     {check(accessor.getDeviceFirmwareBuildId(handle), 'Reading the firmware build').getResult()}")
    print(f"   serial number      {check(accessor.getDeviceSerialNumber(handle), 'Reading the serial number').getResult()}")

    step("Reading and writing objects")
    print(f"   0x1018:01 vendor id     = {check(accessor.readNumber(handle, IDENTITY), 'Reading 0x1018:01').getResult()}")
    print(f"   0x2400:01 milliseconds  = {check(accessor.readNumber(handle, MILLISECONDS), 'Reading 0x2400:01').getResult()}")
    simulated = args.interface == os.environ.get("CORVANE_LAB_INTERFACE")
    if simulated:
        # 0x2500 and 0x2502 are test objects of the simulated drive; a real drive has others there.
        check(accessor.writeNumber(handle, 123456, USER_NUMBER, 32), "Writing 0x2500:04")
        print(f"   0x2500:04 after writing 123456 = {accessor.readNumber(handle, USER_NUMBER).getResult()}")
        check(accessor.writeBytes(handle, b"hello drive", USER_TEXT), "Writing 0x2502")
        print(f"   0x2502    after writing 'hello drive' = {accessor.readString(handle, USER_TEXT).getResult()!r}")
    else:
        print("   (writing skipped: this program writes only to the simulated drive's test objects)")

    step("Uploading a Strix program")
    if args.strix:
        with open(args.strix, "rb") as file:
            program = file.read()
    elif simulated:
        program = bytes((i * 7) & 0xFF for i in range(3000))
    else:
        program = None
        print("   skipped: a real drive's program is replaced only with --strix <program file>")
    if program is not None:
        bar = ProgressBar()
        check(accessor.uploadStrix(handle, program, bar), "Uploading the Strix program")
        print(f"   {len(program)} bytes uploaded")

    sample(accessor, handle)

    step("Done")
    accessor.disconnectDevice(handle)
    accessor.removeDevice(handle)
    accessor.closeBusHardware(bus)
    print("   disconnected and closed. To use a real drive: PYTHONPATH=build-quickstart/out python3.12 "
          "examples/quickstart.py --interface <adapter>")
    return 0


if __name__ == "__main__":
    sys.exit(main())
