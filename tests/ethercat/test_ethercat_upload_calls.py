"""Calls that an upload's callback makes into the accessor, from Python over EtherCAT against the simulated
segment of two drives on a veth pair in a private network namespace.

At a report of an upload of the first drive (Init, Progress, Reboot) the callback reads, reads a text, writes
or asks the state of that drive ("own") or of the second drive of the segment ("other"). The table and the
verdict are support.upload_callback_calls: the call answers success or a clear error, never a failure of the
wire, and the upload answers, reports and leaves both drives as the same upload without the call. Firmware
goes by FoE with the slave in BOOT, in command blocks (its bootloader 4.2, the simulated drive's own); a
Strix program by FoE in PRE-OP. The network takes BOOT as a whole for a firmware upload: from its Progress
reports, the other drive is in BOOT too, so its object access answers that SDOs are not available in BOOT
and its connection check finds it in its bootloader (IN_BOOT_WITH_THE_NETWORK), while its record keeps
Connected; the upload and both drives afterwards are judged as for every call.

CORVANE_ETHERCAT_UPLOAD_CALLS chooses the pairings: empty, a few (DEFAULT_PAIRINGS); "all", every pairing
(48, some eight minutes: by hand); else a regular expression over the names
ethercat/upload/report/call/target ("ethercat/blocks/Progress/.*").

Run by CTest outside a lab, this module starts itself again under
`python3.12 -m sim.ethercat_lab --slaves drive,drive` and passes when that run passes."""

from __future__ import annotations

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python", "tests"))

from support.python_lab import ethercat_rerun_case, load_tests_of  # noqa: E402

LAB = os.environ.get("CORVANE_ECAT_INTERFACE")
# The simulated drive's bootloader is 4.2: a firmware in command blocks, and a Strix program.
UPLOADS = ("blocks", "strix")
DEFAULT_PAIRINGS = ["ethercat/blocks/Progress/read/own", "ethercat/blocks/Progress/state/other",
                    "ethercat/strix/Progress/write/other"]
PAIRING_TIMEOUT_S = 240


def in_boot_with_the_network(corvane) -> dict[str, tuple[int, str]]:
    """What the calls on the other drive answer while the network is in BOOT for the upload of the first."""
    from support import upload_callback_calls as calls
    refused = (corvane.CrvErrorCode_InvalidOperation, "SDO read/write is not available in BOOT state.")
    # make_call's answer when the check and the record disagree: the check finds the drive in BOOT.
    checked = (corvane.CrvErrorCode_GeneralError,
               f"the check says {corvane.DeviceConnectionStateInfo_ConnectedBootloader}, the record "
               f"{calls.SUCCESS} {corvane.DeviceConnectionStateInfo_Connected}")
    return {"read": refused, "text read": refused, "write": refused, "state": checked}

InPrivateNetwork = ethercat_rerun_case(__file__, "drive,drive")


def names(chosen: str) -> list[str]:
    from support.upload_calls_lab import choose
    # The network rests in INIT (or BOOT) at each start of a master and leaves BOOT as the bus closes: a
    # drive is in its bootloader only while the network is in BOOT for the work under way.
    return choose("ethercat", UPLOADS, chosen, DEFAULT_PAIRINGS, left=False)


class EtherCATUploadCalls(unittest.TestCase):
    def test_a_call_from_an_upload_report_leaves_the_upload_and_the_segment_as_they_were(self):
        from exit_support import assert_pairings
        cases = names(os.environ.get("CORVANE_ETHERCAT_UPLOAD_CALLS", ""))
        self.assertTrue(cases, "CORVANE_ETHERCAT_UPLOAD_CALLS chooses no pairing")
        assert_pairings(self, CHILD, cases, PAIRING_TIMEOUT_S)


# The program of the pairings (exit_support.run_pairings runs it in python/tests).
CHILD = (f"import sys; sys.path[:0] = [{HERE!r}, {os.path.dirname(HERE)!r}]; "
         "import test_ethercat_upload_calls as t; t.pairing_child()")


def pairing_child():
    from support import upload_callback_calls as calls
    from support.upload_calls_lab import UPLOADS as VERSIONS, BusLab, run_pairings_child

    class Segment(BusLab):
        """The lab's segment with its two drives at positions 1 and 2."""

        def __init__(self):
            from sim.control import ControlClient
            self.control = ControlClient(os.environ["CORVANE_ECAT_CONTROL"])
            super().__init__()

        def find_bus(self, listed):
            return next(b for b in listed if b.getProtocol() == "EtherCAT" and b.getHardwareSpecifier() == LAB)

        def device_ids(self):
            return [self.corvane.DeviceId(self.bus, position, "drive") for position in (1, 2)]

        def mode(self):
            return self.control("state")["slaves"][0]["mode"]

        def set_bootloader_version(self, version):
            # The simulated slave keeps the drive's own bootloader (4.2), which both uploads here use.
            assert version == VERSIONS["blocks"], "the simulated EtherCAT drive has bootloader 4.2 only"

        def reboot_drive(self, bootloader):
            self.control("reboot", slave=1, bootloader=bootloader)

        def judge(self, case, undisturbed, disturbed):
            _, upload, report, call, target = case.split("/")
            if (upload, report, target) == ("blocks", "Progress", "other"):
                if disturbed.called == in_boot_with_the_network(self.corvane)[call]:
                    disturbed.called = calls.SUCCESS
            return super().judge(case, undisturbed, disturbed)

    run_pairings_child(Segment)


# Outside the lab only the test that makes it runs, inside it only the test against it.
load_tests = load_tests_of(bool(LAB), EtherCATUploadCalls, InPrivateNetwork)


if __name__ == "__main__":
    unittest.main()
