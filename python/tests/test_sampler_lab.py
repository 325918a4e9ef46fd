"""The sampler from Python against simulated drives over Modbus TCP, in a private network: firmware and
software runs end to end, the notifications of a run as a Python callback sees them, and the plug-in's
log records from its own threads.

The drives' read counter (0x2400:05 answers 1, 2, 3, ... to successive reads) and its echo (0x2400:06,
three times the number the counter answered last) are the tracked objects: read in that order once per
sample, they give values whose order and pairing are known exactly, whoever reads them (the drive's own
sampler or the plug-in's harvester).

Run by CTest outside a lab, this module makes a network with two drives (drive 0 with the newer
interface of the drive's sampler, drive 1 with the older one), runs itself again in it and passes when
that run passes. Inside the lab (CORVANE_LAB_* in the environment) it runs the tests themselves."""

import ctypes
import gc
import ipaddress
import json
import os
import re
import signal as signal_module
import subprocess
import sys
import threading
import time
import unittest

from binding_support import BindingTestCase, corvane, native, ok, wait_until
from exit_support import SANITIZER_REPORTS, PairingChecks, run_pairings
from support.python_lab import PATIENT_REST_OPTIONS, LabBusTestCase, load_tests_of

LAB = os.environ.get("CORVANE_LAB_INTERFACE")
PLUGIN = os.path.join(os.path.dirname(native.__file__), "libcorvanem_modbus.so")
REST_PLUGIN = os.path.join(os.path.dirname(native.__file__), "libcorvanem_restful-api.so")

LIVE = 0x2400
SAMPLER_ENABLE = 0x5030   # the drive's own sampler: enable mask of its channels
TRIGGER_SUB = 4
COUNTER_SUB = 5
ECHO_SUB = 6
ECHO_FACTOR = 3
WAIT_S = 30.0       # upper bound of every wait for a notification; a healthy run needs far less
STARTS_KEPT_BYTES = 4   # resident-set growth allowed per sampler start

Ready, Running = corvane.SamplerState_Ready, corvane.SamplerState_Running
Completed, Cancelled = corvane.SamplerState_Completed, corvane.SamplerState_Cancelled


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class MallocInfo(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                     "fsmblks", "uordblks", "fordblks", "keepcost")]


def sanitizer_allocated_bytes():
    """AddressSanitizer's count of the bytes its allocator has handed out and not had back, or None where
    the process runs without it (its runtime is preloaded into the interpreter in the sanitizer build)."""
    try:
        count = ctypes.CDLL(None).__sanitizer_get_current_allocated_bytes
    except AttributeError:
        return None
    count.restype = ctypes.c_size_t
    return count()


def heap_bytes():
    """The bytes that the C library's allocator has handed out and not had back: the native objects (Python's
    small objects live in arenas of their own). The resident set grows by them only once the free memory
    that the heap already holds is used up, so a few kept bytes per start show here first. Under
    AddressSanitizer its own allocator's count."""
    allocated = sanitizer_allocated_bytes()
    if allocated is not None:
        return allocated
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallocInfo
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


class InPrivateNetwork(unittest.TestCase):
    def test_everything_in_a_private_network(self):
        self.assertTrue(os.path.exists(PLUGIN), f"the Modbus TCP plug-in is not built: {PLUGIN}")
        self.assertTrue(os.path.exists(REST_PLUGIN), f"the REST plug-in is not built: {REST_PLUGIN}")
        if os.geteuid() != 0:
            self.skipTest("private networks need root")
        from sim.netns import NetLab
        here = os.path.dirname(os.path.abspath(__file__))
        with NetLab(drives=2) as lab:
            lab.start_sim(0, "--sampler", "new")
            lab.start_sim(1, "--sampler", "old")
            done = lab.run([sys.executable, "-m", "unittest", "-v", "test_sampler_lab"], cwd=here, check=False,
                           timeout=500)
        sys.stderr.write(done.stdout + done.stderr)
        self.assertEqual(done.returncode, 0, "the tests in the private network failed (output above)")


class Notifications(corvane.SamplerNotify):
    """Records every notification (copied during the call: the data belong to the caller) and lets a test
    wait for one. `on_data(self, rows)` runs for each notification that carries data."""

    def __init__(self, on_data=None):
        super().__init__()
        self.entries = []          # (state, error code, error text, rows, application data, thread)
        self.changed = threading.Condition()
        self.on_data = on_data

    def notify(self, last_error, state, data, application_data):
        rows = [(row.iterationNumber, [(v.value, v.collectTimeMsec) for v in row.sampledValues]) for row in data]
        with self.changed:
            self.entries.append((state, last_error.getErrorCode(), last_error.getError(), rows, application_data,
                                 threading.get_native_id()))
            self.changed.notify_all()
        if rows and self.on_data is not None:
            self.on_data(self, rows)

    def wait_for(self, predicate, what):
        deadline = time.monotonic() + WAIT_S
        with self.changed:
            while not predicate(self.entries):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no notification {what} within {WAIT_S} s; got {self.states()}")
                self.changed.wait(left)

    def wait_for_state(self, state):
        self.wait_for(lambda entries: any(e[0] == state for e in entries), f"of state {state}")

    def wait_for_rows(self, count):
        self.wait_for(lambda entries: sum(len(e[3]) for e in entries) >= count, f"with {count} rows")

    def states(self):
        with self.changed:
            return [e[0] for e in self.entries]

    def rows(self):
        with self.changed:
            return [row for e in self.entries for row in e[3]]

    def data_threads(self):
        with self.changed:
            return {e[5] for e in self.entries if e[3]}


class NotificationTally:
    """The notifications of several runs of one device, each run with an object of its own: their order as
    (run, state), whichever thread delivers them."""

    def __init__(self):
        self.lock = threading.Lock()
        self.entries = []

    def run(self, name, react=None):
        """A notification object of run `name`; react(state, rows) runs inside each of its calls."""
        tally = self

        class Run(corvane.SamplerNotify):
            def notify(self, last_error, state, data, application_data):
                with tally.lock:
                    tally.entries.append((name, state))
                if react is not None:
                    react(state, len(data))

        return Run()

    def order(self):
        with self.lock:
            return list(self.entries)

    def states(self, name):
        with self.lock:
            return [state for run, state in self.entries if run == name]


def until_the_call_waits_for_this_notification(sampler, handle, calling):
    """In a held notification of the run on `handle`: returns once the call that another thread makes after
    setting `calling`, one that ends the run (a stop; a disconnection, removal or reboot of the device, the
    bus's close, an upload), waits for this very notification. It asks for the sampler's state until the
    run no longer goes: the call holds the core lock, which comes to this thread only when the call lends it
    while it waits for this delivery, and the run has ended by then (Cancelled, or an error for a device on
    its way out). An event, where a log record of the call would race the call's bounded wait. Returns at
    once, too, for a run that ended on its own (Failed); WAIT_S bounds it only against a hang."""
    if not calling.wait(WAIT_S):
        return
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        state = sampler.getState(handle)
        if state.hasError() or state.getResult() not in (Ready, Running):
            return
        time.sleep(0.001)


class SamplerOverModbusTcp(LabBusTestCase, BindingTestCase):
    INTERFACE = LAB
    PROTOCOL = corvane.BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.drive_ips = os.environ["CORVANE_LAB_DRIVE_IPS"].split(",")
        cls.controls = os.environ["CORVANE_LAB_CONTROLS"].split(",")
        cls.sampler = cls.accessor.getSamplerInterface()

    def release_device(self, handle):
        self.sampler.stop(handle)
        super().release_device(handle)

    def connect(self, drive=0):
        device = corvane.DeviceId(self.bus, int(ipaddress.IPv4Address(self.drive_ips[drive])), f"drive{drive}")
        return self.connect_device(device)

    def control(self, drive, op, **kw):
        from sim.control import ControlClient
        client = ControlClient(self.controls[drive])
        try:
            return client(op, **kw)
        finally:
            client.close()

    def drive_sampler(self, drive):
        """What the simulated drive's own sampler reports: enable mask, status, runs, interface."""
        drives = self.control(drive, "state")["drives"]
        self.assertEqual(len(drives), 1)
        return next(iter(drives.values()))["sampler"]

    def set_trigger(self, handle, value):
        ok(self, self.accessor.writeNumber(handle, value, corvane.OdIndex(LIVE, TRIGGER_SUB), 32))

    def configuration(self, software, period, duration=0, mode=corvane.SamplerMode_Normal):
        config = corvane.SamplerConfiguration()
        config.usingSoftwareImplementation = software
        config.mode = mode
        config.periodMilliseconds = period
        config.durationMilliseconds = duration
        config.trackedAddresses.append(corvane.OdIndex(LIVE, COUNTER_SUB))
        config.trackedAddresses.append(corvane.OdIndex(LIVE, ECHO_SUB))
        return config

    def check_counter_pairs(self, values, expected_samples=None):
        """`values` holds (counter, echo) pairs in sampling order: consecutive counts, each with its echo."""
        counts = [c for c, _ in values]
        self.assertTrue(counts, "no samples")
        self.assertEqual(counts, list(range(counts[0], counts[0] + len(counts))), "samples lost, doubled or reordered")
        self.assertEqual([e for _, e in values], [ECHO_FACTOR * c for c in counts], "channels mixed up")
        if expected_samples is not None:
            self.assertEqual(len(counts), expected_samples)

    # --- the firmware sampler ---------------------------------------------------------------------

    def test_firmware_run_of_both_interfaces(self):
        # Period 2 ms over 598 ms: N = 300 samples per channel in two buffer objects each, the first 10 of
        # them recorded before the start trigger (0x2400:04 > 0) fired.
        period, duration, pre = 2, 598, 10
        samples = duration // period + 1
        for drive, interface in ((0, "new"), (1, "old")):
            with self.subTest(interface=interface):
                handle = self.connect(drive)
                self.assertEqual(self.drive_sampler(drive)["interface"], interface)
                self.set_trigger(handle, 0)
                config = self.configuration(False, period, duration)
                config.preTriggerNumberOfSamples = pre
                config.startTrigger.condition = corvane.SamplerTriggerCondition_TC_GREATER
                config.startTrigger.address = corvane.OdIndex(LIVE, TRIGGER_SUB)
                config.startTrigger.value = 0
                ok(self, self.sampler.configure(handle, config))
                runs = self.drive_sampler(drive)["runs"]
                notifications = Notifications()
                ok(self, self.sampler.start(handle, notifications, 1000 + drive))
                notifications.wait_for_state(Ready)
                # The drive records its pre-trigger samples while it waits for the trigger: wait until
                # it has read the counter more often than it keeps.
                first = self.control(drive, "get", index=LIVE, sub=ECHO_SUB)["value"] // ECHO_FACTOR
                deadline = time.monotonic() + WAIT_S
                while (self.control(drive, "get", index=LIVE, sub=ECHO_SUB)["value"] // ECHO_FACTOR < first + 2 * pre
                       and time.monotonic() < deadline):
                    time.sleep(0.01)
                self.assertEqual(ok(self, self.sampler.getState(handle)), Ready)
                self.set_trigger(handle, 1)
                notifications.wait_for_state(Completed)
                ok(self, self.sampler.stop(handle))   # a finished run: nothing left to stop

                states = notifications.states()
                self.assertEqual(states[:2], [Ready, Running])
                self.assertEqual(states[-1], Completed)
                self.assertEqual(set(states[1:-1]), {Running})
                final = notifications.entries[-1]
                self.assertEqual((final[1], final[3]), (corvane.CrvErrorCode_Success, []))
                self.assertEqual({e[4] for e in notifications.entries}, {1000 + drive})
                rows = notifications.rows()
                self.assertEqual({iteration for iteration, _ in rows}, {0})
                values = [pair for _, row in rows for pair in row]
                # Each poll's record holds the samples read, channel 0 first within a sample.
                self.assertTrue(all(len(row) % 2 == 0 for _, row in rows))
                pairs = [(values[i][0], values[i + 1][0]) for i in range(0, len(values), 2)]
                self.check_counter_pairs(pairs, samples)
                # Stamped with the sample's nominal time from the first stored sample, pre-trigger ones included.
                times = [values[i][1] for i in range(0, len(values), 2)]
                self.assertEqual(times, [period * i for i in range(samples)])
                self.assertEqual([values[i + 1][1] for i in range(0, len(values), 2)], times)

                self.assertEqual(ok(self, self.sampler.getState(handle)), Completed)
                ok(self, self.sampler.getLastError(handle))
                self.assertEqual(ok(self, self.sampler.getData(handle)).size(), 0)   # all went to the callback
                drive_sampler = self.drive_sampler(drive)
                self.assertEqual((drive_sampler["enable"], drive_sampler["runs"]), (0, runs + 1))

    def test_repetitive_firmware_run_stopped_by_the_application(self):
        # Each cycle records N = 20 samples (period 1 ms, 19 ms) and the drive's sampler is armed again for
        # the next; stop cancels the run and switches the drive's sampler off.
        period, duration = 1, 19
        samples = duration // period + 1
        handle = self.connect(0)
        config = self.configuration(False, period, duration, corvane.SamplerMode_Repetitive)
        config.startTrigger.condition = corvane.SamplerTriggerCondition_TC_TRUE
        ok(self, self.sampler.configure(handle, config))
        runs = self.drive_sampler(0)["runs"]
        notifications = Notifications()
        ok(self, self.sampler.start(handle, notifications, 3))
        notifications.wait_for(lambda entries: any(row[0] >= 3 for e in entries for row in e[3]), "of cycle 3")
        ok(self, self.sampler.stop(handle))
        states = notifications.states()
        self.assertEqual(states[-1], Cancelled)
        self.assertEqual(notifications.entries[-1][1], corvane.CrvErrorCode_OperationAborted)
        # Every cycle announces Ready and Running again.
        self.assertGreaterEqual(states.count(Ready), 4)
        self.assertEqual(states[:2], [Ready, Running])
        cycles = {}
        for iteration, row in notifications.rows():
            cycles.setdefault(iteration, []).extend(row)
        self.assertEqual(sorted(cycles), list(range(len(cycles))))
        previous = 0
        for iteration, values in sorted(cycles.items()):
            with self.subTest(cycle=iteration):
                pairs = [(values[i][0], values[i + 1][0]) for i in range(0, len(values), 2)]
                finished = iteration < len(cycles) - 1
                self.check_counter_pairs(pairs, samples if finished else None)
                self.assertGreater(pairs[0][0], previous)
                self.assertEqual([values[i][1] for i in range(0, len(values), 2)], [period * i for i in range(len(pairs))])
                previous = pairs[-1][0]
        drive_sampler = self.drive_sampler(0)
        self.assertEqual(drive_sampler["enable"], 0)
        self.assertGreaterEqual(drive_sampler["runs"], runs + 4)

    def test_firmware_run_without_a_callback_keeps_its_data(self):
        handle = self.connect(0)
        config = self.configuration(False, 1, 49)
        config.startTrigger.condition = corvane.SamplerTriggerCondition_TC_TRUE
        ok(self, self.sampler.configure(handle, config))
        ok(self, self.sampler.start(handle, None, 0))
        deadline = time.monotonic() + WAIT_S
        while ok(self, self.sampler.getState(handle)) in (Ready, Running) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(ok(self, self.sampler.getState(handle)), Completed)
        values = [(v.value, v.collectTimeMsec) for row in ok(self, self.sampler.getData(handle))
                  for v in row.sampledValues]
        self.check_counter_pairs([(values[i][0], values[i + 1][0]) for i in range(0, len(values), 2)], 50)
        self.assertEqual(ok(self, self.sampler.getData(handle)).size(), 0)   # handed out once

    # --- the software sampler ---------------------------------------------------------------------

    def test_software_run_started_by_an_edge_and_stopped_by_the_application(self):
        # Continuous: the run ends only when the application stops it. The start condition is a rising
        # edge of bit 1 of 0x2400:04, which needs a read with the bit clear before the one with it set.
        handle = self.connect(0)
        self.set_trigger(handle, 0)
        config = self.configuration(True, 10, mode=corvane.SamplerMode_Continuous)
        config.startTrigger.condition = corvane.SamplerTriggerCondition_TC_RISING_EDGE
        config.startTrigger.address = corvane.OdIndex(LIVE, TRIGGER_SUB)
        config.startTrigger.value = 1
        ok(self, self.sampler.configure(handle, config))
        notifications = Notifications()
        ok(self, self.sampler.start(handle, notifications, -5))
        notifications.wait_for_state(Ready)
        self.assertEqual(ok(self, self.sampler.getState(handle)), Ready)
        self.set_trigger(handle, 2)
        notifications.wait_for_rows(20)
        ok(self, self.sampler.stop(handle))
        # Every notification of the run, the final one included, has arrived when stop returns.
        states = notifications.states()
        self.assertEqual(states[-1], Cancelled)
        final = notifications.entries[-1]
        self.assertEqual((final[1], final[3]), (corvane.CrvErrorCode_OperationAborted, []))
        self.assertEqual(states[:2], [Ready, Running])
        self.assertEqual(set(states[1:-1]), {Running})
        self.assertEqual({e[4] for e in notifications.entries}, {-5})

        rows = notifications.rows()
        self.assertGreaterEqual(len(rows), 20)
        self.assertEqual({iteration for iteration, _ in rows}, {0})
        self.assertTrue(all(len(row) == 2 for _, row in rows), "one sample per record")
        self.check_counter_pairs([(row[0][0], row[1][0]) for _, row in rows])
        times = [row[0][1] for _, row in rows]
        self.assertEqual(times, sorted(times))
        self.assertEqual(ok(self, self.sampler.getState(handle)), Cancelled)
        self.assertEqual(self.sampler.getLastError(handle).getErrorCode(), corvane.CrvErrorCode_OperationAborted)
        # The run is over: no notification comes after stop returned.
        count = len(notifications.entries)
        self.assertEqual(ok(self, self.accessor.readNumber(handle, corvane.OdIndex(LIVE, TRIGGER_SUB))), 2)
        self.assertEqual(len(notifications.entries), count)

    def test_software_run_with_a_duration_completes(self):
        # Period 10 ms, 100 ms: at most 11 samples (fewer only when the harvester had to skip periods); the
        # last one is the first at or after the end.
        handle = self.connect(1)
        config = self.configuration(True, 10, 100)
        config.startTrigger.condition = corvane.SamplerTriggerCondition_TC_TRUE
        ok(self, self.sampler.configure(handle, config))
        notifications = Notifications()
        ok(self, self.sampler.start(handle, notifications, 0))
        notifications.wait_for_state(Completed)
        self.assertEqual(notifications.states()[:2], [Ready, Running])
        rows = notifications.rows()
        self.assertLessEqual(len(rows), 11)
        self.check_counter_pairs([(row[0][0], row[1][0]) for _, row in rows])
        self.assertGreaterEqual(rows[-1][1][0][1], 100)
        ok(self, self.sampler.stop(handle))
        ok(self, self.sampler.getLastError(handle))

    # --- notifications in Python ------------------------------------------------------------------

    def software_run(self, handle, notifications, duration=0, mode=corvane.SamplerMode_Continuous):
        config = self.configuration(True, 5, duration, mode)
        config.startTrigger.condition = corvane.SamplerTriggerCondition_TC_TRUE
        ok(self, self.sampler.configure(handle, config))
        ok(self, self.sampler.start(handle, notifications, 7))

    def test_a_finished_run_has_notified_everything_when_its_state_says_so(self):
        # Once the sampler answers a final state, the run's notifications have all arrived, the final one
        # included; stopping the finished run afterwards loses none of them.
        handle = self.connect(0)
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                notifications = Notifications()
                self.software_run(handle, notifications, 10, corvane.SamplerMode_Normal)
                deadline = time.monotonic() + WAIT_S
                while ok(self, self.sampler.getState(handle)) in (Ready, Running) and time.monotonic() < deadline:
                    time.sleep(0.001)
                self.assertEqual(notifications.states()[-1:], [Completed])
                ok(self, self.sampler.stop(handle))
                self.assertEqual(notifications.states().count(Completed), 1)
                self.check_counter_pairs([(row[0][0], row[1][0]) for _, row in notifications.rows()])

    def test_data_arrive_on_the_notification_thread(self):
        handle = self.connect(0)
        notifications = Notifications()
        python_threads = {t.native_id for t in threading.enumerate()}
        self.software_run(handle, notifications, 100, corvane.SamplerMode_Normal)
        notifications.wait_for_state(Completed)
        threads = notifications.data_threads()
        self.assertEqual(len(threads), 1, "one notification thread delivers all data")
        self.assertFalse(threads & python_threads, "data delivered on a thread of Python's")

    def test_an_exception_in_the_callback_is_reported_and_sampling_goes_on(self):
        handle = self.connect(0)

        def fail_once(notifications, rows):
            if sum(len(e[3]) for e in notifications.entries) == 3:
                raise ValueError("the callback gave up")

        class Errors(corvane.CrvLoggingCallback):
            def callback(self, message, line, logger, level, time_ms, thread_id):
                if level == corvane.LogLevel_Error:
                    errors.append(message)

        # The herald logs the failed call as well, with the Python exception's text.
        herald_line = re.compile(r'Calling notify 0x[0-9a-f]+ raises exception "ValueError: the callback gave up"\.')
        errors = []
        reported = []
        previous = sys.unraisablehook
        sys.unraisablehook = lambda unraisable: reported.append(unraisable.exc_value)
        self.accessor.setLoggingCallback(Errors(), corvane.LogModule_CorvaneModbus)
        try:
            notifications = Notifications(fail_once)
            self.software_run(handle, notifications)
            notifications.wait_for_rows(10)
            ok(self, self.sampler.stop(handle))
            self.assertTrue(wait_until(lambda: any(herald_line.fullmatch(m) for m in list(errors))), errors)
        finally:
            sys.unraisablehook = previous
            self.accessor.unsetLoggingCallback()
        self.assertEqual([type(e) for e in reported], [ValueError])
        self.assertEqual(str(reported[0]), "the callback gave up")
        self.assertEqual(len([m for m in errors if herald_line.fullmatch(m)]), 1, errors)
        self.assertEqual(notifications.states()[-1], Cancelled)
        self.check_counter_pairs([(row[0][0], row[1][0]) for _, row in notifications.rows()])
        # The sampler and the accessor go on as before.
        self.software_run(handle, Notifications())
        ok(self, self.sampler.stop(handle))

    def test_the_callback_calls_the_accessor_and_stops_its_own_run(self):
        handle = self.connect(0)
        answers = []

        def call_back(notifications, rows):
            seen = sum(len(e[3]) for e in notifications.entries)
            if seen == 3:
                answers.append(("state", self.sampler.getState(handle).getResult()))
                answers.append(("read", self.accessor.readNumber(handle, corvane.OdIndex(LIVE, ECHO_SUB)).getErrorCode()))
            elif seen == 6:
                answers.append(("stop", self.sampler.stop(handle).getErrorCode()))
                answers.append(("state", self.sampler.getState(handle).getResult()))

        notifications = Notifications(call_back)
        self.software_run(handle, notifications)
        notifications.wait_for_state(Cancelled)
        deadline = time.monotonic() + WAIT_S
        while len(answers) < 4 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(answers, [("state", Running), ("read", corvane.CrvErrorCode_Success),
                                   ("stop", corvane.CrvErrorCode_Success), ("state", Cancelled)])
        self.assertEqual(ok(self, self.sampler.getState(handle)), Cancelled)
        states = notifications.states()
        self.assertEqual(states[-1], Cancelled)
        self.assertEqual(states.count(Cancelled), 1)
        self.check_counter_pairs([(row[0][0], row[1][0]) for _, row in notifications.rows()])
        # The sampler starts again afterwards.
        again = Notifications()
        self.software_run(handle, again)
        again.wait_for_rows(2)
        ok(self, self.sampler.stop(handle))
        self.assertEqual(again.states()[-1], Cancelled, again.entries)

    def test_a_stop_waits_for_no_time_out_when_the_notification_in_delivery_calls_the_accessor(self):
        # Another thread stops the run while the notification thread delivers one of its reports, and
        # that notification asks the sampler for its state once the stop holds the core lock (the
        # harvester has logged that it saw the stop). The notification gets the lock meanwhile: stop
        # returns with every notification of the run delivered and returned, that one included, in
        # order and with Cancelled last, and no error record says that it gave up waiting.
        # A run that a starved drive ends first (a read that missed the adapter's 200 ms of real time:
        # Failed) says nothing about the stop; it is tried again, a bounded number of times.
        handle = self.connect(0)
        failed_runs = 0
        for _ in range(5):
            outcome = self.stop_while_a_notification_calls_the_accessor(handle)
            if outcome is not None:
                break
            failed_runs += 1
        else:
            self.fail(f"all {failed_runs} runs failed on their own before they were stopped")
        result, notifications, answers, errors = outcome
        self.assertEqual(result["code"], corvane.CrvErrorCode_Success)
        states = result["states"]
        self.assertEqual(states[:2], [Ready, Running])
        self.assertEqual(set(states[1:-1]), {Running})
        self.assertEqual(states[-1], Cancelled)
        # Every data notification asked for the state before stop returned; the one held back, and those
        # that the stop delivered, once the run had ended.
        rows = notifications.rows()
        self.assertEqual(result["answers"], len(rows))
        self.assertEqual(answers[2:], [Cancelled] * (len(answers) - 2))
        self.check_counter_pairs([(row[0][0], row[1][0]) for _, row in rows])
        self.assertEqual(errors, [])
        self.assertEqual(notifications.states(), states, "a notification came after stop returned")

    def stop_while_a_notification_calls_the_accessor(self, handle):
        """One run of the test above: None when the run failed on its own, else what the test checks (the
        state each notification read, in delivery order, as answers)."""
        answers = []
        outcome = self.stop_while_a_held_notification_acts(
            handle, each=lambda: answers.append(self.sampler.getState(handle).getResult()))
        if outcome is None:
            return None
        result, notifications, errors = outcome
        result["answers"] = result["ended"]
        return result, notifications, answers, errors

    def stop_while_a_held_notification_acts(self, handle, act=lambda: None, each=lambda: None):
        """Starts a software run whose third data notification waits until another thread's stop of the run
        waits for it (until_the_call_waits_for_this_notification) and then calls act(); each() ends every
        notification. Answers None when the run failed on its own first (a starved drive), else the stop's
        code with the states that had arrived when it returned and how many notifications had ended then
        ("ended"), the run's Notifications and the error records of the plug-in's log."""
        stopping = threading.Event()
        held = threading.Event()
        errors = []
        ended = []

        class Records(corvane.CrvLoggingCallback):
            def callback(self, message, line, logger, level, time_ms, thread_id):
                if level >= corvane.LogLevel_Error:
                    errors.append(message)

        def call_back(notifications, rows):
            if sum(len(e[3]) for e in notifications.entries) == 3 and not held.is_set():
                held.set()
                until_the_call_waits_for_this_notification(self.sampler, handle, stopping)
                act()
            each()
            ended.append(rows)

        self.accessor.setLoggingLevel(corvane.LogLevel_Warning)
        self.accessor.setLoggingCallback(Records(), corvane.LogModule_CorvaneModbus)
        try:
            notifications = Notifications(call_back)
            self.software_run(handle, notifications)
            self.assertTrue(held.wait(WAIT_S), "no third row")
            result = {}

            def stop():
                stopping.set()
                result["code"] = self.sampler.stop(handle).getErrorCode()
                result["ended"] = len(ended)
                result["states"] = notifications.states()

            stopper = threading.Thread(target=stop)
            stopper.start()
            stopper.join(WAIT_S)
            self.assertFalse(stopper.is_alive(), "stop did not return")
        finally:
            self.accessor.unsetLoggingCallback()
            self.accessor.setLoggingLevel(corvane.LogLevel_Warning)
        if corvane.SamplerState_Failed in result["states"]:
            return None
        return result, notifications, errors

    def test_a_report_in_delivery_outlives_the_stop_that_gave_up_waiting_for_it(self):
        # The notification thread delivers a data report that waits until the application's stop has
        # returned. The stop waits for it (2 s of real time, the one long wait here), gives up and returns
        # without the run's remaining reports, which the notification thread delivers once that report has
        # returned, the final Cancelled last and once: the object is entered by one thread at a time. The
        # report in delivery returns into the run's native relay, which the final report must not have
        # freed under it (the sanitizer build reports the touch; elsewhere it mostly ends the process), and
        # the sampler's next run reports as usual.
        handle = self.connect(0)
        for _ in range(5):
            outcome = self.stop_while_a_report_waits_for_the_stop(handle)
            if outcome is not None:
                break
        else:
            self.fail("every run failed on its own before it was stopped")
        code, states, notifications, returned = outcome
        self.assertEqual(code, corvane.CrvErrorCode_Success)
        self.assertNotIn(Cancelled, states, "the final report came beside the report still in delivery")
        self.assertTrue(returned.wait(WAIT_S), "the held notification did not return")
        notifications.wait_for_state(Cancelled)
        with notifications.changed:
            self.assertEqual(len({e[5] for e in notifications.entries}), 1, "the reports came on several threads")
        again = Notifications()
        self.software_run(handle, again)
        again.wait_for_rows(2)
        ok(self, self.sampler.stop(handle))
        self.assertEqual(again.states()[-1], Cancelled)
        self.assertEqual(notifications.states().count(Cancelled), 1)

    def stop_while_a_report_waits_for_the_stop(self, handle):
        """One run of the test above: None when the run failed on its own, else the stop's code, the states
        that had arrived when it returned, the run's Notifications and an event set when the held
        notification has returned."""
        stopped = threading.Event()
        held = threading.Event()
        returned = threading.Event()

        def on_data(notifications, rows):
            if not held.is_set():
                held.set()
                stopped.wait(WAIT_S)
                returned.set()

        notifications = Notifications(on_data)
        self.software_run(handle, notifications)
        self.assertTrue(held.wait(WAIT_S), "no data notification")
        try:
            code = self.sampler.stop(handle).getErrorCode()
            states = notifications.states()
        finally:
            stopped.set()
        if corvane.SamplerState_Failed in states:
            self.assertTrue(returned.wait(WAIT_S), "the held notification did not return")
            return None
        return code, states, notifications, returned

    def test_a_callback_that_starts_again_or_stops_during_a_stop_loses_no_notification(self):
        # While another thread stops the run, the notification in delivery configures and starts the
        # sampler again with a new notification object, or stops its own run as well. The stopped run's
        # final Cancelled reaches its own object exactly once, before the stop returns; the new run's
        # reports reach the new object, its final Cancelled too when it is stopped in turn.
        handle = self.connect(0)
        success = corvane.CrvErrorCode_Success
        for case in ("start again", "stop its own run"):
            with self.subTest(case=case):
                self.sampler.stop(handle)   # a run that an earlier case left behind
                runs = {"again": Notifications()}
                answers = []

                def act():
                    if case == "start again":
                        config = self.configuration(True, 5, 0, corvane.SamplerMode_Continuous)
                        config.startTrigger.condition = corvane.SamplerTriggerCondition_TC_TRUE
                        answers.append(self.sampler.configure(handle, config).getErrorCode())
                        answers.append(self.sampler.start(handle, runs["again"], 8).getErrorCode())
                    else:
                        answers.append(self.sampler.stop(handle).getErrorCode())

                for _ in range(5):
                    outcome = self.stop_while_a_held_notification_acts(handle, act)
                    if outcome is not None:
                        break
                    self.sampler.stop(handle)
                    answers.clear()
                    runs["again"] = Notifications()
                else:
                    self.fail("every run failed on its own before it was stopped")
                result, first, errors = outcome
                self.assertEqual(result["code"], success)
                self.assertEqual(answers, [success] * (2 if case == "start again" else 1))
                self.assertEqual(result["states"][-1:], [Cancelled],
                                 "the stopped run's final report had not arrived when the stop returned")
                self.assertEqual(result["states"].count(Cancelled), 1)
                self.check_counter_pairs([(row[0][0], row[1][0]) for _, row in first.rows()])
                self.assertEqual(errors, [])
                if case == "start again":
                    again = runs["again"]
                    again.wait_for_rows(2)
                    self.assertEqual(ok(self, self.sampler.getState(handle)), Running)
                    ok(self, self.sampler.stop(handle))
                    states = again.states()
                    self.assertEqual(states[:2], [Ready, Running])
                    self.assertEqual(states[-1], Cancelled)
                    self.assertEqual(states.count(Cancelled), 1)
                    self.assertEqual({e[4] for e in again.entries}, {8})
                    self.check_counter_pairs([(row[0][0], row[1][0]) for _, row in again.rows()])
                else:
                    self.assertEqual(ok(self, self.sampler.getState(handle)), Cancelled)
                self.assertEqual(first.states(), result["states"], "a report of the stopped run came after the stop")

    def test_a_notification_may_drop_the_sampler_that_another_thread_stops(self):
        # While another thread stops the run, the notification in delivery disconnects or removes the
        # device, reboots it or closes the bus. The stop and the drop both answer success, the run's final
        # Cancelled arrives exactly once (by the time the stop returns; for a reboot, which may take longer
        # than the 2 s of real time for which the stop waits for the notification in delivery, later), and
        # the accessor goes on with the device as the drop left it.
        success = corvane.CrvErrorCode_Success
        for way in ("disconnect", "remove", "reboot", "close the bus"):
            with self.subTest(way=way):
                device = {"handle": self.connect(0)}
                answers = []
                acted = threading.Event()

                def act():
                    handle = device["handle"]
                    if way == "disconnect":
                        answers.append(self.accessor.disconnectDevice(handle).getErrorCode())
                    elif way == "remove":
                        answers.append(self.accessor.removeDevice(handle).getErrorCode())
                    elif way == "reboot":
                        answers.append(self.accessor.rebootDevice(handle).getErrorCode())
                    else:
                        answers.append(self.accessor.closeBusHardware(self.bus).getErrorCode())
                    acted.set()

                def restore():
                    """After a run that failed on its own, or at the end: the bus open, the device gone."""
                    if not self.accessor.isBusHardwareOpen(self.bus):
                        options = corvane.BusHardwareOptions()
                        ok(self, self.accessor.openBusHardwareWithProtocol(self.bus, options))
                    self.release_device(device["handle"])
                    self.handles.remove(device["handle"])

                for _ in range(5):
                    outcome = self.stop_while_a_held_notification_acts(device["handle"], act)
                    if outcome is not None:
                        break
                    restore()
                    answers.clear()
                    device["handle"] = self.connect(0)
                else:
                    self.fail("every run failed on its own before it was stopped")
                result, notifications, _ = outcome
                handle = device["handle"]
                self.assertEqual(result["code"], success)
                self.assertTrue(acted.wait(WAIT_S), "the drop did not return")
                self.assertEqual(answers, [success])
                if way != "reboot":
                    self.assertEqual(result["states"][-1:], [Cancelled],
                                     "the stopped run's final report had not arrived when the stop returned")
                    self.assertEqual(notifications.states(), result["states"], "a report came after the stop")
                if way == "reboot":
                    # Once the stop has given up waiting, the reports of the run are delivered without the
                    # one in delivery: their order with it is not kept, their number is.
                    notifications.wait_for_state(Cancelled)
                    self.assertEqual(notifications.states().count(Cancelled), 1)
                else:
                    self.assertEqual(result["states"].count(Cancelled), 1)
                if way == "disconnect":
                    self.assertEqual(ok(self, self.accessor.getConnectionState(handle)),
                                     corvane.DeviceConnectionStateInfo_Disconnected)
                elif way == "reboot":
                    self.assertEqual(ok(self, self.accessor.getConnectionState(handle)),
                                     corvane.DeviceConnectionStateInfo_Connected)
                    self.assertEqual(ok(self, self.sampler.getState(handle)), corvane.SamplerState_Unconfigured)
                else:
                    self.assertTrue(self.accessor.getConnectionState(handle).hasError(), "the device is still there")
                    self.assertEqual(self.accessor.isBusHardwareOpen(self.bus), way == "remove")
                restore()

    def restart_from_a_report_of_a_stopped_run(self, handle, case):
        """Starts a software run X whose third data notification waits until another thread's stop of X
        waits for it, so that X's later reports wait for that thread; the first of them that it delivers
        configures and starts run Y with a notification object of its own, then stops Y ("stop Y") or
        reboots the device ("reboot"). Answers None when X failed on its own first, else the stop's code,
        the answers of the calls made from X's report, the tally of the device's notifications, Y's states
        when the call that ended Y returned and X's when the stop of X returned."""
        stopping = threading.Event()
        held = threading.Event()
        stopper = {}
        answers = []
        tally = NotificationTally()
        data_reports = [0]
        y_at_end = []
        y = tally.run("Y")

        def on_x(state, rows):
            if threading.get_ident() == stopper.get("thread"):
                if answers:
                    return
                config = self.configuration(True, 5, 0, corvane.SamplerMode_Continuous)
                config.startTrigger.condition = corvane.SamplerTriggerCondition_TC_TRUE
                answers.append(self.sampler.configure(handle, config).getErrorCode())
                answers.append(self.sampler.start(handle, y, 8).getErrorCode())
                if case == "stop Y":
                    answers.append(self.sampler.stop(handle).getErrorCode())
                else:
                    answers.append(self.accessor.rebootDevice(handle).getErrorCode())
                y_at_end.extend(tally.states("Y"))
                return
            if rows:
                data_reports[0] += 1
                if data_reports[0] == 3:
                    held.set()
                    until_the_call_waits_for_this_notification(self.sampler, handle, stopping)

        x = tally.run("X", on_x)
        result = {}
        self.software_run(handle, x)
        self.assertTrue(held.wait(WAIT_S), "no third row")

        def stop():
            stopper["thread"] = threading.get_ident()
            stopping.set()
            result["code"] = self.sampler.stop(handle).getErrorCode()
            result["x at return"] = tally.states("X")

        thread = threading.Thread(target=stop)
        thread.start()
        thread.join(WAIT_S)
        self.assertFalse(thread.is_alive(), "stop did not return")
        if corvane.SamplerState_Failed in tally.states("X"):
            return None
        return result["code"], answers, tally, y_at_end, result["x at return"]

    def check_run_order(self, states, final):
        """One run's states in their order: Ready when the run got to announce it, Running ones, and the
        final state, once and last."""
        self.assertTrue(states, "no notification")
        self.assertEqual(states[-1], final, states)
        self.assertEqual(states.count(final), 1, states)
        self.assertIn(states[0], (Ready, Running, final), states)
        self.assertEqual([s for s in states[1:-1] if s != Running], [], states)

    def test_a_run_started_and_ended_from_a_report_that_a_stop_delivers_has_its_reports_when_ended(self):
        # Another thread stops run X while X's notification thread is held in a slow report, and the stop
        # delivers X's remaining reports on its own thread; the first of them configures and starts run Y
        # of the same device and then stops Y or reboots the device. The call that ends Y returns with
        # Y's notifications delivered, its final Cancelled last; the stop of X returns with X's, and each
        # run's come in their order.
        success = corvane.CrvErrorCode_Success
        handle = self.connect(0)
        for case in ("stop Y", "reboot"):
            with self.subTest(case=case):
                for _ in range(5):
                    self.sampler.stop(handle)   # a run that an earlier attempt left behind
                    outcome = self.restart_from_a_report_of_a_stopped_run(handle, case)
                    if outcome is not None:
                        break
                else:
                    self.fail("every run failed on its own before it was stopped")
                code, answers, tally, y_at_end, x_at_return = outcome
                order = tally.order()
                self.assertEqual(code, success)
                self.assertEqual(answers, [success] * 3)
                self.check_run_order(y_at_end, Cancelled)
                self.check_run_order(x_at_return, Cancelled)
                self.assertEqual(x_at_return[:2], [Ready, Running])
                self.assertEqual(tally.states("Y"), y_at_end, f"a notification of Y came after Y was ended: {order}")
                self.assertEqual(tally.states("X"), x_at_return, f"a notification of X came after its stop: {order}")
                if case == "reboot":
                    self.assertEqual(ok(self, self.accessor.getConnectionState(handle)),
                                     corvane.DeviceConnectionStateInfo_Connected)
                    self.assertEqual(ok(self, self.sampler.getState(handle)), corvane.SamplerState_Unconfigured)

    def test_a_call_goes_on_after_its_notification_removed_the_device_or_closed_the_bus(self):
        # Another thread removes or disconnects the device or closes the bus: the call stops the device's
        # sampler and waits for the notification in delivery, lending it the core lock, and that
        # notification removes the device or closes the bus. Both calls answer success, the run's final
        # Cancelled arrives once, the device is gone and the bus closed when either call closed it; and
        # the call that waited touches nothing that the notification took away (the sanitizer build
        # reports any such access).
        success = corvane.CrvErrorCode_Success
        for software in (True, False):
            for outer in ("remove", "disconnect", "close the bus"):
                for inner in ("remove", "close the bus"):
                    with self.subTest(sampler="software" if software else "firmware", outer=outer, inner=inner):
                        for _ in range(5):
                            if self.outer_call_while_its_notification_acts(software, outer, inner, success):
                                break
                        else:
                            self.fail("every run failed on its own before the call")

    def outer_call_while_its_notification_acts(self, software, outer, inner, success):
        """Answers False when the run failed on its own (a starved drive) before the call, else checks."""
        handle = self.connect(0)
        calling = threading.Event()
        aborted = threading.Event()
        held = threading.Event()
        inner_answers = []

        def act(name):
            if name == "remove":
                return self.accessor.removeDevice(handle).getErrorCode()
            if name == "disconnect":
                return self.accessor.disconnectDevice(handle).getErrorCode()
            return self.accessor.closeBusHardware(self.bus).getErrorCode()

        class Records(corvane.CrvLoggingCallback):
            # The harvester logs that it saw the stop.
            def callback(self, message, line, logger, level, time_ms, thread_id):
                if "has been aborted by a request from the application" in message:
                    aborted.set()

        def on_data(notifications, rows):
            if not held.is_set():
                held.set()
                until_the_call_waits_for_this_notification(self.sampler, handle, calling)
                inner_answers.append(act(inner))

        self.accessor.setLoggingLevel(corvane.LogLevel_Warning)
        self.accessor.setLoggingCallback(Records(), corvane.LogModule_CorvaneModbus)
        try:
            notifications = Notifications(on_data)
            # The firmware sampler has no continuous mode: repetitive cycles of 20 samples go on until stopped.
            config = (self.configuration(True, 5, 0, corvane.SamplerMode_Continuous) if software
                      else self.configuration(False, 1, 19, corvane.SamplerMode_Repetitive))
            config.startTrigger.condition = corvane.SamplerTriggerCondition_TC_TRUE
            ok(self, self.sampler.configure(handle, config))
            if self.sampler.start(handle, notifications, 3).hasError():
                return False
            deadline = time.monotonic() + WAIT_S
            while not held.wait(0.05):
                if corvane.SamplerState_Failed in notifications.states():
                    return False
                self.assertLess(time.monotonic(), deadline, "no data notification")
            answer = {}
            calling.set()
            caller = threading.Thread(target=lambda: answer.setdefault("code", act(outer)))
            caller.start()
            caller.join(WAIT_S)
            self.assertFalse(caller.is_alive(), "the call did not return")
            gone = self.accessor.getConnectionState(handle).hasError()
            bus_open = self.accessor.isBusHardwareOpen(self.bus)
            stopped_the_run = aborted.wait(WAIT_S)
        finally:
            self.accessor.unsetLoggingCallback()
            if not self.accessor.isBusHardwareOpen(self.bus):
                ok(self, self.accessor.openBusHardwareWithProtocol(self.bus, corvane.BusHardwareOptions()))
            self.handles.remove(handle)
            self.release_device(handle)
            if not software:
                # A run dropped with its device leaves the drive's own sampler switched on (the dropping
                # call holds the core lock that switching it off needs): switched off here, so that the
                # drive's counter serves the next tests alone.
                again = self.connect(0)
                switched = self.accessor.writeNumber(again, 0, corvane.OdIndex(SAMPLER_ENABLE, 0), 32)
                self.handles.remove(again)
                self.release_device(again)
                ok(self, switched)
                self.assertEqual(self.drive_sampler(0)["enable"], 0)
        self.assertTrue(stopped_the_run, "the call did not stop the run")
        self.assertEqual(answer["code"], success)
        self.assertEqual(inner_answers, [success])
        self.assertTrue(gone, "the device is still there")
        self.assertEqual(bus_open, "close the bus" not in (outer, inner))
        notifications.wait_for_state(Cancelled)
        self.assertEqual(notifications.states().count(Cancelled), 1)
        return True

    def test_calls_that_wait_for_a_notification_that_restarts_the_sampler_or_drops_the_device(self):
        # A call that stops the device's sampler (remove, disconnect, the bus's close, a reboot, a program
        # upload, which reboots) or a start or configuration that joins an ended run waits for the run's
        # notification in delivery, lending it the core lock, and that notification configures and starts
        # the sampler again, disconnects or removes the device (see Pairing for what each pairing must
        # give). The pairings run in programs of their own (pairings_child), so that one that crashes
        # fails its own case and the others still run. CORVANE_SAMPLER_PAIRINGS chooses them (see
        # pairing_cases): by default every pairing over Modbus TCP with the software sampler and a few
        # over REST and with the firmware sampler.
        cases = pairing_cases(os.environ.get("CORVANE_SAMPLER_PAIRINGS", ""))
        self.assertTrue(cases, "CORVANE_SAMPLER_PAIRINGS chooses no pairing")
        try:
            outcomes = run_pairings("import test_sampler_lab; test_sampler_lab.pairings_child()", cases,
                                    PAIRING_TIMEOUT_S)
        finally:
            # A firmware run dropped with its device may leave the drive's own sampler switched on: switched
            # off here, so that the drive's counter serves the next tests alone.
            handle = self.connect(0)
            ok(self, self.accessor.writeNumber(handle, 0, corvane.OdIndex(SAMPLER_ENABLE, 0), 32))
        self.assertEqual(self.drive_sampler(0)["enable"], 0)
        for case in cases:
            with self.subTest(case=case):
                self.assertEqual(outcomes[case], [])

    def test_notifications_of_two_plug_ins_that_stop_each_others_sampler(self):
        # A Modbus TCP and a REST drive sample at once; each run's notification, while the other's is in
        # delivery too, stops the other plug-in's sampler. Both stops answer, and afterwards the accessor
        # still serves every other thread. The program runs on its own: a lock left taken would keep every
        # later call of the process waiting for good, so its last call waits in a thread of its own, for a
        # bounded time.
        done = subprocess.run([sys.executable, "-c", "import test_sampler_lab; test_sampler_lab.stop_each_other()"],
                              cwd=os.path.dirname(os.path.abspath(__file__)), capture_output=True, text=True,
                              timeout=300)
        lines = [line for line in done.stderr.splitlines() if line.startswith("RESULT ")]
        self.assertEqual(len(lines), 1, done.stdout[-5000:] + done.stderr[-5000:])
        result = json.loads(lines[0][len("RESULT "):])
        self.assertEqual(result["stops"], {"modbus": corvane.CrvErrorCode_Success, "rest": corvane.CrvErrorCode_Success},
                         result)
        self.assertFalse(result["blocked"], "after the two stops another thread's call waited for good")
        self.assertEqual(result["after"], corvane.CrvErrorCode_Success)
        self.assertEqual(done.returncode, 0, done.stdout[-5000:] + done.stderr[-5000:])
        for report in SANITIZER_REPORTS:
            self.assertNotIn(report, done.stdout + done.stderr, done.stderr[-5000:])

    # --- memory kept per start ---------------------------------------------------------------------

    def test_starts_keep_no_memory(self):
        # Each start hands the plug-in a native relay for its notification object: it goes at once when the
        # start fails, and once the run's final report has been delivered when it runs. Over the second
        # half of many starts the resident set, and the heap in use, may grow by STARTS_KEPT_BYTES per
        # start at most, and every run, stopped at once, delivers its final report exactly once.
        # CORVANE_SAMPLER_STARTS="failing,runs" sets the counts (by hand: 200000,10000).
        failing_starts, runs = (int(n) for n in os.environ.get("CORVANE_SAMPLER_STARTS", "200000,2000").split(","))
        handle = self.connect(0)
        config = self.configuration(True, 1, mode=corvane.SamplerMode_Continuous)
        config.startTrigger.condition = corvane.SamplerTriggerCondition_TC_TRUE
        ok(self, self.sampler.configure(handle, config))
        gone = corvane.DeviceHandle()

        class Finals(corvane.SamplerNotify):
            def __init__(self, run):
                super().__init__()
                self.run, self.finals = run, []

            def notify(self, last_error, state, data, application_data):
                if state in (Completed, Cancelled, corvane.SamplerState_Failed):
                    self.finals.append((self.run, state, application_data))

        # Only what goes wrong is kept: the test itself must not grow with the starts.
        one = Finals(-1)
        wrong = []

        def fail(step):
            if not self.sampler.start(gone, one, step).hasError() and len(wrong) < 10:
                wrong.append((step, "a start with no device went on"))

        def run(step):
            notify = Finals(step)
            ok(self, self.sampler.start(handle, notify, step))
            ok(self, self.sampler.stop(handle))
            # Stopped at once, or ended on its own by a read that a busy machine let time out: one final
            # report either way.
            finals = [(run, state, data) for run, state, data in notify.finals
                      if run == step == data and state in (Cancelled, corvane.SamplerState_Failed)]
            if (len(notify.finals) != 1 or len(finals) != 1) and len(wrong) < 10:
                wrong.append((step, notify.finals))

        for name, count, step_with in (("failing", failing_starts, fail), ("running", runs, run)):
            with self.subTest(starts=name, count=count):
                began = time.monotonic()
                half = count // 2
                for step in range(half):
                    step_with(step)
                gc.collect()
                before = resident_bytes(), heap_bytes()
                for step in range(half, count):
                    step_with(step)
                gc.collect()
                grown = resident_bytes() - before[0], heap_bytes() - before[1]
                measured = count - half
                sys.stderr.write(f"\n{name} starts: {count} in {time.monotonic() - began:.1f} s; over the last {measured} the resident set grew by "
                                 f"{grown[0]} bytes ({grown[0] / measured:.2f} per start), the heap in use by "
                                 f"{grown[1]} ({grown[1] / measured:.2f} per start)\n")
                # The heap in use may reach one page beyond the bound: a few blocks that have nothing to do
                # with the starts come and go (a buffer that grows, a busy machine's log line; up to about
                # 3 KB). The resident set, counted in pages, holds those blocks too, and a page's worth of
                # them can straddle two pages: it may reach two pages beyond. 32 bytes kept per start still
                # shows at more than twice the bound and pages. Under AddressSanitizer the resident set grows by every freed block
                # that the sanitizer holds back to catch a late use (its quarantine): there the heap in use
                # alone tells what is kept.
                page = os.sysconf("SC_PAGE_SIZE")
                checks = [("heap in use", grown[1], page)]
                if sanitizer_allocated_bytes() is None:
                    checks.insert(0, ("resident set", grown[0], 2 * page))
                for what, bytes_grown, slack in checks:
                    self.assertLessEqual(bytes_grown, STARTS_KEPT_BYTES * measured + slack,
                                         f"{what}: {bytes_grown / measured:.1f} bytes kept per start")
                self.assertEqual(wrong, [], "each start with no device fails, each run reports its end once")
                self.assertEqual(one.finals, [])

    # --- the plug-in's log records ----------------------------------------------------------------

    def test_log_records_of_the_sampler_threads_reach_the_logging_callback(self):
        records = []

        class Records(corvane.CrvLoggingCallback):
            def callback(self, message, line, logger, level, time_ms, thread_id):
                records.append((message, logger, thread_id))
                callers.add(threading.get_native_id())

        callers = set()
        handle = self.connect(0)
        python_threads = {t.native_id for t in threading.enumerate()}
        self.accessor.setLoggingLevel(corvane.LogLevel_Trace)
        self.accessor.setLoggingCallback(Records(), corvane.LogModule_CorvaneModbus)
        try:
            notifications = Notifications()
            self.software_run(handle, notifications, 20, corvane.SamplerMode_Normal)
            notifications.wait_for_state(Completed)
            ok(self, self.sampler.stop(handle))
            # The records reach the callback a while after they were logged.
            wait_until(lambda: all(any(m.startswith(start) for m, _, _ in list(records))
                                   for start in ("The samplers herald thread processing",
                                                 "The sampler harvester thread of the device")))
        finally:
            self.accessor.unsetLoggingCallback()
            self.accessor.setLoggingLevel(corvane.LogLevel_Warning)
        herald = {thread for message, _, thread in records if message.startswith("The samplers herald thread processing")}
        harvester = {thread for message, _, thread in records
                     if message.startswith("The sampler harvester thread of the device")}
        self.assertTrue(herald, "no record of the notification thread")
        self.assertTrue(harvester, "no record of the harvester thread")
        self.assertEqual(herald, notifications.data_threads())
        self.assertFalse((herald | harvester) & python_threads)
        self.assertFalse(herald & harvester)
        # The records of the plug-in's own threads reach the callback on a thread that is neither of them.
        self.assertFalse(callers & (herald | harvester))
        self.assertEqual({logger for message, logger, _ in records} & {"corvane_core"}, set())

    def test_a_logging_callback_that_calls_the_accessor_holds_up_no_stop(self):
        # The logging callback calls the accessor for every record of the plug-in, whichever thread logs it;
        # the harvester logs that it was aborted while a stop, or a removal, waits for it with the core lock
        # held. Each call answers, and the callback's own calls go through. The program runs on its own, so
        # that a lock left taken fails the test instead of holding up the process.
        done = subprocess.run([sys.executable, "-c",
                               "import test_sampler_lab; test_sampler_lab.logging_callback_during_stops()"],
                              cwd=os.path.dirname(os.path.abspath(__file__)), capture_output=True, text=True,
                              timeout=300)
        lines = [line for line in done.stderr.splitlines() if line.startswith("RESULT ")]
        self.assertEqual(len(lines), 1, done.stdout[-5000:] + done.stderr[-5000:])
        result = json.loads(lines[0][len("RESULT "):])
        expected = {"code": corvane.CrvErrorCode_Success, "answered": True}
        self.assertEqual(result, {"software stop": expected, "firmware stop": expected, "removal": expected,
                                  "wrong answers": 0})
        self.assertEqual(done.returncode, 0, done.stdout[-5000:] + done.stderr[-5000:])
        for report in SANITIZER_REPORTS:
            self.assertNotIn(report, done.stdout + done.stderr, done.stderr[-5000:])

    def test_a_logging_callback_that_stops_a_sampler_whose_notification_replaces_it_ends(self):
        # The logging callback's call stops a run (or disconnects its drive) while the run's notification is
        # in delivery; the notification stops another run, scans the bus or uploads firmware to the other
        # drive, and that run's report, or the call's progress report, replaces that logging callback. The
        # stop sees that the notification waits for it and goes on, the set returns once the callback's call
        # has, and another thread's call then gets the core lock. The program runs on its own: a lock left
        # taken would keep every later call of the process waiting for good.
        for act, door in (("stop", "stop"), ("disconnect", "stop"), ("stop", "scan"), ("stop", "upload")):
            with self.subTest(act=act, door=door):
                done = subprocess.run(
                    [sys.executable, "-c", "import test_sampler_lab; "
                     "test_sampler_lab.logging_callback_stop_replaced_by_its_notification(%r, %r)" % (act, door)],
                    cwd=os.path.dirname(os.path.abspath(__file__)), capture_output=True, text=True, timeout=300)
                lines = [line for line in done.stderr.splitlines() if line.startswith("RESULT ")]
                self.assertEqual(len(lines), 1, done.stdout[-5000:] + done.stderr[-5000:])
                result = json.loads(lines[0][len("RESULT "):])
                self.assertEqual(result, {"call": corvane.CrvErrorCode_Success, "door": corvane.CrvErrorCode_Success,
                                          "replaced": True, "blocked": False})
                self.assertEqual(done.returncode, 0, done.stdout[-5000:] + done.stderr[-5000:])
                for report in SANITIZER_REPORTS:
                    self.assertNotIn(report, done.stdout + done.stderr, done.stderr[-5000:])

    def test_the_librarys_threads_leave_the_processs_signals_to_the_application(self):
        # A program whose main thread sleeps with a SIGTERM handler while the library's threads run (the
        # logging callback's delivery, a sampler's harvester and its notifications): each of those threads
        # blocks the asynchronous signals, so the kernel hands the SIGTERM to the main thread, whose sleep it
        # ends, and the handler runs.
        program = subprocess.Popen(
            [sys.executable, "-c", "import test_sampler_lab; test_sampler_lab.sleep_until_terminated()"],
            cwd=os.path.dirname(os.path.abspath(__file__)), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            ready = []
            for _ in range(1000):   # the program's line, past any of the console's; nothing once it ended
                line = program.stdout.readline()
                ready = line.split()
                if not line or ready[:1] == ["READY"]:
                    break
            self.assertEqual(ready[:1], ["READY"], program.stderr.read() if program.poll() is not None else "")
            pid = int(ready[1])
            masks = {}
            for task in os.listdir(f"/proc/{pid}/task"):
                # A thread that ended after the listing (its entry goes a moment after its end) has no mask.
                try:
                    with open(f"/proc/{pid}/task/{task}/status") as status:
                        text = status.read()
                except (FileNotFoundError, ProcessLookupError):
                    continue
                masks[int(task)] = int(re.search(r"^SigBlk:\s*([0-9a-f]+)$", text, re.M).group(1), 16)
            threads = {task: mask for task, mask in masks.items() if task != pid}
            self.assertGreaterEqual(len(threads), 3, "the library's threads were not running")
            bit = lambda signal: 1 << (signal - 1)
            for signal in (SIGNALS_BLOCKED + SIGNALS_OPEN):
                with self.subTest(signal=signal.name):
                    self.assertFalse(masks[pid] & bit(signal), "the main thread blocks it")
                    blocking = {task for task, mask in threads.items() if mask & bit(signal)}
                    self.assertEqual(blocking, set(threads) if signal in SIGNALS_BLOCKED else set())
            os.kill(pid, signal_module.SIGTERM)
            out, err = program.communicate(timeout=WAIT_S)
        finally:
            if program.poll() is None:
                program.kill()
                program.communicate()
        self.assertIn("HANDLED", out.split("\n"), out[-5000:] + err[-5000:])
        self.assertEqual(program.returncode, 0, err[-5000:])


# The signals that the library's threads leave to the application's, and those that they keep open (a fault
# of a thread's own instruction).
SIGNALS_BLOCKED = (signal_module.SIGINT, signal_module.SIGTERM, signal_module.SIGHUP, signal_module.SIGQUIT,
                   signal_module.SIGUSR1, signal_module.SIGUSR2, signal_module.SIGALRM, signal_module.SIGCHLD,
                   signal_module.SIGPIPE, signal_module.SIGRTMIN)
SIGNALS_OPEN = (signal_module.SIGSEGV, signal_module.SIGBUS, signal_module.SIGFPE, signal_module.SIGILL)


def sleep_until_terminated():
    """The program of test_the_librarys_threads_leave_the_processs_signals_to_the_application, in the lab:
    with a SIGTERM handler, a logging callback and a software run of drive 0 over Modbus TCP with
    notifications, it prints READY and its process id, then its main thread sleeps until the handler ends
    the sleep; it stops the run and prints HANDLED."""

    class Terminated(Exception):
        pass

    def on_term(number, frame):
        raise Terminated()

    signal_module.signal(signal_module.SIGTERM, on_term)
    accessor = corvane.getCorvaneAccessor()
    accessor.setLoggingLevel(corvane.LogLevel_Off)   # the standard output is the test's
    sampler = accessor.getSamplerInterface()

    class Quiet(corvane.CrvLoggingCallback):
        def callback(self, message, line, logger, level, time_ms, thread_id):
            pass

    logging = Quiet()
    listed = accessor.listAvailableBusHardware()
    assert not listed.hasError(), listed.getError()
    # Set once the plug-ins are loaded: a callback set for a plug-in's module before reaches no plug-in.
    accessor.setLoggingCallback(logging, corvane.LogModule_CorvaneModbus)
    bus = next(b for b in listed.getResult()
               if b.getHardwareSpecifier() == LAB and b.getProtocol() == corvane.BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP)
    opened = accessor.openBusHardwareWithProtocol(bus, corvane.BusHardwareOptions())
    assert not opened.hasError(), opened.getError()
    ip = os.environ["CORVANE_LAB_DRIVE_IPS"].split(",")[0]
    added = accessor.addDevice(corvane.DeviceId(bus, int(ipaddress.IPv4Address(ip)), "drive0"))
    assert not added.hasError(), added.getError()
    handle = added.getResult()
    connected = accessor.connectDevice(handle)
    assert not connected.hasError(), connected.getError()
    config = corvane.SamplerConfiguration()
    config.usingSoftwareImplementation = True
    config.mode = corvane.SamplerMode_Continuous
    config.periodMilliseconds = 20
    config.startTrigger.condition = corvane.SamplerTriggerCondition_TC_TRUE
    config.trackedAddresses.append(corvane.OdIndex(LIVE, COUNTER_SUB))
    configured = sampler.configure(handle, config)
    assert not configured.hasError(), configured.getError()
    running = threading.Event()

    class Notify(corvane.SamplerNotify):
        def notify(self, last_error, state, data, application_data):
            if state == Running:
                running.set()

    notify = Notify()
    started = sampler.start(handle, notify, 0)
    assert not started.hasError(), started.getError()
    assert running.wait(WAIT_S), "the run did not begin"
    try:
        print(f"READY {os.getpid()}", flush=True)
        time.sleep(10 * WAIT_S)   # the test ends the sleep with its SIGTERM; this bound only a fault reaches
    except Terminated:
        print("HANDLED", flush=True)
    sampler.stop(handle)
    accessor.removeDevice(handle)
    accessor.closeBusHardware(bus)
    accessor.unsetLoggingCallback()


def stop_each_other():
    """The program of test_notifications_of_two_plug_ins_that_stop_each_others_sampler, in the lab: drive 0
    over Modbus TCP and drive 1 over REST, each sampled in software; the first data notification of each
    run waits until the other's is in delivery too, and each stops the other plug-in's sampler, in an order
    that events set: the Modbus run's notification stops the REST sampler first; the REST run's notification
    waits until that stop has begun (its log record), so that it finds the core lock lent to it, and half a
    second longer, then stops the Modbus sampler, lending the lock on to the first. That stop finds the first
    one waiting for its own notification and does not wait (it leaves the run's last reports to the herald
    thread); the first one has the lock back only once the lock admits its thread. Then another thread reads the
    state of one sampler, waited for at most WAIT_S. Prints one
    line on the standard error (the plug-ins' console log, at trace level meanwhile, fills the standard output
    in pieces), RESULT and a JSON object: each stop's code ("modbus" for the one that the Modbus run's
    notification made), whether the last call stayed blocked and its code."""
    accessor = corvane.getCorvaneAccessor()
    sampler = accessor.getSamplerInterface()
    protocols = {"modbus": corvane.BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP,
                 "rest": corvane.BUS_HARDWARE_ID_PROTOCOL_RESTFULL_API}
    options = {"modbus": {}, "rest": PATIENT_REST_OPTIONS}
    ips = os.environ["CORVANE_LAB_DRIVE_IPS"].split(",")
    listed = accessor.listAvailableBusHardware()
    assert not listed.hasError(), listed.getError()
    handles = {}
    for number, (name, protocol) in enumerate(protocols.items()):
        bus = next(b for b in listed.getResult() if b.getHardwareSpecifier() == LAB and b.getProtocol() == protocol)
        bus_options = corvane.BusHardwareOptions()
        for option, value in options[name].items():
            bus_options.addOption(option, value)
        opened = accessor.openBusHardwareWithProtocol(bus, bus_options)
        assert not opened.hasError(), opened.getError()
        added = accessor.addDevice(corvane.DeviceId(bus, int(ipaddress.IPv4Address(ips[number])), name))
        assert not added.hasError(), added.getError()
        handles[name] = added.getResult()
        connected = accessor.connectDevice(handles[name])
        assert not connected.hasError(), connected.getError()

    both_in_delivery = threading.Barrier(2, timeout=WAIT_S)
    rest_stop_begun = threading.Event()
    stops = {}
    stopped = threading.Condition()

    class RestStops(corvane.CrvLoggingCallback):
        def callback(self, message, line, logger, level, time_ms, thread_id):
            if message.startswith("Waiting the harvester thread to stop"):
                rest_stop_begun.set()

    class StopTheOther(corvane.SamplerNotify):
        def __init__(self, name, other):
            super().__init__()
            self.name, self.other, self.acted = name, other, False

        def notify(self, last_error, state, data, application_data):
            if len(data) == 0 or self.acted:
                return
            self.acted = True
            try:
                both_in_delivery.wait()
                if self.name == "rest":
                    if not rest_stop_begun.wait(WAIT_S):
                        raise threading.BrokenBarrierError
                    time.sleep(0.5)
                code = sampler.stop(handles[self.other]).getErrorCode()
            except threading.BrokenBarrierError:
                code = "the other run never delivered"
            with stopped:
                stops[self.name] = code
                stopped.notify_all()

    accessor.setLoggingLevel(corvane.LogLevel_Trace)
    accessor.setLoggingCallback(RestStops(), corvane.LogModule_CorvaneRest)
    notifies = {"modbus": StopTheOther("modbus", "rest"), "rest": StopTheOther("rest", "modbus")}
    for name, handle in handles.items():
        config = corvane.SamplerConfiguration()
        config.usingSoftwareImplementation = True
        config.mode = corvane.SamplerMode_Continuous
        config.periodMilliseconds = 5
        config.startTrigger.condition = corvane.SamplerTriggerCondition_TC_TRUE
        config.trackedAddresses.append(corvane.OdIndex(LIVE, COUNTER_SUB))
        configured = sampler.configure(handle, config)
        assert not configured.hasError(), configured.getError()
        started = sampler.start(handle, notifies[name], 0)
        assert not started.hasError(), started.getError()
    with stopped:
        stopped.wait_for(lambda: len(stops) == 2, 4 * WAIT_S)

    after = []
    last = threading.Thread(target=lambda: after.append(sampler.getState(handles["modbus"]).getErrorCode()), daemon=True)
    last.start()
    last.join(WAIT_S)
    blocked = last.is_alive()
    print("RESULT " + json.dumps({"stops": stops, "blocked": blocked, "after": after[0] if after else None}),
          file=sys.stderr, flush=True)
    if blocked:
        # Nothing can end cleanly: every call, the end's own included, would wait for the lock.
        os._exit(3)
    accessor.unsetLoggingCallback()
    accessor.setLoggingLevel(corvane.LogLevel_Warning)
    for name, handle in handles.items():
        sampler.stop(handle)
        accessor.disconnectDevice(handle)
        accessor.removeDevice(handle)


def logging_callback_during_stops():
    """The program of test_a_logging_callback_that_calls_the_accessor_holds_up_no_stop, in the lab: drive 0
    over Modbus TCP; a logging callback of the Modbus plug-in calls the accessor for each of its records,
    from whichever thread logs them. A software and a firmware run are each stopped on a thread of their
    own, waited for at most WAIT_S, then the device is removed the same way while a run goes. Prints RESULT
    and a JSON object on the standard error: for each call its code (None for one still blocked) and whether
    the callback answered for the harvester's "aborted" record; then ends at once when a call stayed blocked
    (nothing could end cleanly: every call, the end's own included, would wait for the lock)."""
    accessor = corvane.getCorvaneAccessor()
    sampler = accessor.getSamplerInterface()
    listed = accessor.listAvailableBusHardware()
    assert not listed.hasError(), listed.getError()
    bus = next(b for b in listed.getResult()
               if b.getHardwareSpecifier() == LAB and b.getProtocol() == corvane.BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP)
    opened = accessor.openBusHardwareWithProtocol(bus, corvane.BusHardwareOptions())
    assert not opened.hasError(), opened.getError()
    ip = os.environ["CORVANE_LAB_DRIVE_IPS"].split(",")[0]
    aborted = threading.Event()
    answers = []

    class CallsTheAccessor(corvane.CrvLoggingCallback):
        def callback(self, message, line, logger, level, time_ms, thread_id):
            answers.append(accessor.isBusHardwareOpen(bus) is True)
            if "has been aborted by a request from the application" in message:
                aborted.set()

    accessor.setLoggingLevel(corvane.LogLevel_Warning)
    accessor.setLoggingCallback(CallsTheAccessor(), corvane.LogModule_CorvaneModbus)
    result = {}
    for name in ("software stop", "firmware stop", "removal"):
        added = accessor.addDevice(corvane.DeviceId(bus, int(ipaddress.IPv4Address(ip)), "drive0"))
        assert not added.hasError(), added.getError()
        handle = added.getResult()
        connected = accessor.connectDevice(handle)
        assert not connected.hasError(), connected.getError()
        config = corvane.SamplerConfiguration()
        config.usingSoftwareImplementation = name != "firmware stop"
        config.mode = corvane.SamplerMode_Continuous if config.usingSoftwareImplementation else corvane.SamplerMode_Normal
        config.periodMilliseconds = 5 if config.usingSoftwareImplementation else 10
        config.durationMilliseconds = 0 if config.usingSoftwareImplementation else 20000
        config.startTrigger.condition = corvane.SamplerTriggerCondition_TC_TRUE
        config.trackedAddresses.append(corvane.OdIndex(LIVE, COUNTER_SUB))
        configured = sampler.configure(handle, config)
        assert not configured.hasError(), configured.getError()
        running = threading.Event()

        class Running(corvane.SamplerNotify):
            def notify(self, last_error, state, data, application_data):
                if state == Running_:
                    running.set()

        Running_ = corvane.SamplerState_Running
        notify = Running()
        started = sampler.start(handle, notify, 0)
        assert not started.hasError(), started.getError()
        assert running.wait(WAIT_S), "the run did not begin"
        aborted.clear()
        codes = []
        call = (lambda: sampler.stop(handle)) if name != "removal" else (lambda: accessor.removeDevice(handle))
        worker = threading.Thread(target=lambda: codes.append(call().getErrorCode()), daemon=True)
        worker.start()
        worker.join(WAIT_S)
        result[name] = {"code": codes[0] if codes else None, "answered": aborted.wait(WAIT_S) if codes else False}
        if not codes:
            break
        if name != "removal":
            accessor.removeDevice(handle)
    result["wrong answers"] = answers.count(False)
    print("RESULT " + json.dumps(result), file=sys.stderr, flush=True)
    if any(entry["code"] is None for key, entry in result.items() if key != "wrong answers"):
        os._exit(3)
    accessor.unsetLoggingCallback()
    accessor.closeBusHardware(bus)



def logging_callback_stop_replaced_by_its_notification(act, door):
    """The program of test_a_logging_callback_that_stops_a_sampler_whose_notification_replaces_it_ends, in the
    lab: drives 0 and 1 over Modbus TCP, each sampled in software. A logging callback of the Modbus plug-in,
    in its first call, waits until the first data notification of drive 0's run is in delivery, then stops
    that run (`act` "stop") or disconnects drive 0 ("disconnect"): the call waits for that notification,
    lending it the core lock. The notification makes a call under that lock (`door`): it stops drive 1's
    run, whose report it delivers inside that stop ("stop"), scans the bus ("scan") or uploads firmware to
    drive 1 ("upload"), and that report, or the call's first progress report, replaces the logging callback:
    the set waits for the first callback's call, which waits for the notification. The two calls, then another thread's listing of the devices, are waited for
    WAIT_S in all. Prints RESULT and a JSON object on the standard error: the codes of the
    callback's call and of the notification's stop (None for one still blocked), whether the set was made
    and returned, and whether the last call stayed blocked; then ends at once when a call stayed blocked
    (every call, the end's own included, would wait for the lock)."""
    accessor = corvane.getCorvaneAccessor()
    sampler = accessor.getSamplerInterface()
    listed = accessor.listAvailableBusHardware()
    assert not listed.hasError(), listed.getError()
    bus = next(b for b in listed.getResult()
               if b.getHardwareSpecifier() == LAB and b.getProtocol() == corvane.BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP)
    opened = accessor.openBusHardwareWithProtocol(bus, corvane.BusHardwareOptions())
    assert not opened.hasError(), opened.getError()
    handles = []
    for number, ip in enumerate(os.environ["CORVANE_LAB_DRIVE_IPS"].split(",")[:2]):
        added = accessor.addDevice(corvane.DeviceId(bus, int(ipaddress.IPv4Address(ip)), "drive%d" % number))
        assert not added.hasError(), added.getError()
        handles.append(added.getResult())
        connected = accessor.connectDevice(handles[-1])
        assert not connected.hasError(), connected.getError()

    in_delivery = threading.Event()
    acting = threading.Event()
    result = {"call": None, "door": None, "replaced": False}
    call_returned = threading.Event()
    door_returned = threading.Event()
    herald = []

    class Quiet(corvane.CrvLoggingCallback):
        def callback(self, message, line, logger, level, time_ms, thread_id):
            pass

    class StopsDriveZero(corvane.CrvLoggingCallback):
        def __init__(self):
            super().__init__()
            self.called = False

        def callback(self, message, line, logger, level, time_ms, thread_id):
            if self.called:
                return
            self.called = True
            if not in_delivery.wait(WAIT_S):
                return
            acting.set()
            answer = sampler.stop(handles[0]) if act == "stop" else accessor.disconnectDevice(handles[0])
            result["call"] = answer.getErrorCode()
            call_returned.set()

    def replace():
        if herald and threading.get_ident() == herald[0] and not result["replaced"]:
            accessor.setLoggingCallback(Quiet(), corvane.LogModule_CorvaneModbus)
            result["replaced"] = True

    class ReplacesTheCallback(corvane.SamplerNotify):
        """Drive 1's run: a report delivered on the herald thread inside the notification's stop replaces the
        logging callback; so does the first progress report of the notification's scan or upload."""
        def notify(self, last_error, state, data, application_data):
            replace()

    class ScanReplaces(corvane.CrvScanBusCallback):
        def callback(self, info, devices, data):
            replace()
            return corvane.ResultVoid()

    class UploadReplaces(corvane.CrvDataTransferCallback):
        def callback(self, info, data):
            replace()
            return corvane.ResultVoid()

    class StopsDriveOne(corvane.SamplerNotify):
        def __init__(self):
            super().__init__()
            self.acted = False

        def notify(self, last_error, state, data, application_data):
            if len(data) == 0 or self.acted:
                return
            self.acted = True
            in_delivery.set()
            if not acting.wait(WAIT_S):
                return
            herald.append(threading.get_ident())
            if door == "stop":
                answer = sampler.stop(handles[1])
            elif door == "scan":
                answer = accessor.scanDevices(bus, progress)
            else:
                answer = accessor.uploadFirmware(handles[1], firmware_image(), progress)
            result["door"] = answer.getErrorCode()
            door_returned.set()

    accessor.setLoggingLevel(corvane.LogLevel_Trace)
    accessor.setLoggingCallback(StopsDriveZero(), corvane.LogModule_CorvaneModbus)
    if door == "upload":
        from test_upload_callback_lab import firmware_image
    progress = ScanReplaces() if door == "scan" else UploadReplaces()
    notifies = [StopsDriveOne(), ReplacesTheCallback()]
    for handle, notify in reversed(list(zip(handles, notifies))[:2 if door == "stop" else 1]):
        config = corvane.SamplerConfiguration()
        config.usingSoftwareImplementation = True
        config.mode = corvane.SamplerMode_Continuous
        config.periodMilliseconds = 5
        config.startTrigger.condition = corvane.SamplerTriggerCondition_TC_TRUE
        config.trackedAddresses.append(corvane.OdIndex(LIVE, COUNTER_SUB))
        configured = sampler.configure(handle, config)
        assert not configured.hasError(), configured.getError()
        started = sampler.start(handle, notify, 0)
        assert not started.hasError(), started.getError()
    deadline = time.monotonic() + WAIT_S  # one bound for the three waits
    call_returned.wait(WAIT_S)
    door_returned.wait(max(0.0, deadline - time.monotonic()))
    listing = []
    last = threading.Thread(target=lambda: listing.append(accessor.getDeviceIds().getErrorCode()), daemon=True)
    last.start()
    last.join(max(0.0, deadline - time.monotonic()))
    result["blocked"] = not listing
    print("RESULT " + json.dumps(result), file=sys.stderr, flush=True)
    if result["call"] is None or result["door"] is None or result["blocked"]:
        os._exit(3)
    accessor.unsetLoggingCallback()
    for handle in handles:
        sampler.stop(handle)
        accessor.disconnectDevice(handle)
        accessor.removeDevice(handle)
    accessor.closeBusHardware(bus)

# --- calls that wait for a notification that acts on its own device ---------------------------------

# The calls that wait for the notification in delivery and what that notification does with its device.
# "start" and "configure" are a start and a configuration that find the run ended and deliver its
# remaining reports themselves; the others stop a run that is going.
PAIRING_CALLS = ("remove", "disconnect", "close the bus", "reboot", "upload a program", "start", "configure")
PAIRING_ACTS = ("restart", "disconnect", "remove")
PAIRING_BUSES = {"modbus": (corvane.BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP, {}, corvane.LogModule_CorvaneModbus),
                 "rest": (corvane.BUS_HARDWARE_ID_PROTOCOL_RESTFULL_API, PATIENT_REST_OPTIONS,
                          corvane.LogModule_CorvaneRest)}
# CTest's default run: every pairing over Modbus TCP with the software sampler, and a few more.
DEFAULT_PAIRINGS = [f"modbus/software/{call}/{act}" for call in PAIRING_CALLS for act in PAIRING_ACTS] + [
    "modbus/firmware/disconnect/restart", "modbus/firmware/start/restart",
    "rest/software/remove/restart", "rest/software/disconnect/restart", "rest/software/start/restart",
    "rest/software/reboot/disconnect"]
# How long one pairing may take in its program before the run counts as hung (a reboot takes about 3 s).
PAIRING_TIMEOUT_S = 90
SUCCESS = corvane.CrvErrorCode_Success
FINAL_STATES = (Completed, Cancelled, corvane.SamplerState_Failed)


def pairing_cases(chosen):
    """The pairings that CORVANE_SAMPLER_PAIRINGS chooses, named bus/sampler/call/act: empty, the default
    ones; "all", every pairing of both samplers over both buses (about 90 of them, some minutes: by hand,
    under the sanitizer build); else a regular expression that picks names from all of them
    ("rest/firmware/.*", ".*/reboot/.*")."""
    if not chosen:
        return list(DEFAULT_PAIRINGS)
    pattern = re.compile(".*" if chosen == "all" else chosen)
    return [f"{bus}/{kind}/{call}/{act}" for bus in PAIRING_BUSES for kind in ("software", "firmware")
            for call in PAIRING_CALLS for act in PAIRING_ACTS
            if pattern.fullmatch(f"{bus}/{kind}/{call}/{act}")]



class PairingNotify(corvane.SamplerNotify):
    """The notifications of one run of a pairing: records them as Notifications does; the first data
    notification calls `wait` (which returns once the pairing's call waits for it) and then calls `act`
    unless the run is to end first; the run's final notification calls `act` when it is to."""

    def __init__(self, wait, act, act_at_end):
        super().__init__()
        self.record = Notifications()
        self.wait, self.act, self.act_at_end = wait, act, act_at_end
        self.held = threading.Event()

    def notify(self, last_error, state, data, application_data):
        self.record.notify(last_error, state, data, application_data)
        if len(data) and not self.held.is_set():
            self.held.set()
            self.wait()
            if not self.act_at_end:
                self.act()
        elif state in FINAL_STATES and self.act_at_end and self.held.is_set():
            self.act()


class Pairing(PairingChecks):
    """One pairing on drive 0, named bus/sampler/call/act (the test that runs them is SamplerOverModbusTcp's
    test_calls_that_wait_for_a_notification_...): a run of the sampler whose first data notification waits
    until the call (made by another thread) holds the core lock and waits for it, and then, or in the run's
    final notification when the call is a start or a configuration that joins the ended run, restarts the
    sampler with a new notification object, disconnects or removes the device. What each must give:
    - every call answers, every notification returns, and the first run's final report arrives once;
    - a device on its way out (its removal, disconnection, reboot, upload or its bus's close under way)
      refuses the restart's configuration and start as the sampler of a disconnected device does, and no
      run of the new notification object reports anything, up to the bus's close after the pairing;
    - a start or configuration whose joined run's notification started a new run answers "The sampler is
      active." and leaves the new run running; whose notification dropped the device answers an error;
    - a reboot or upload whose notification disconnected the device answers an error and leaves it
      disconnected (its state, its reads, and a connection made again); one whose notification removed the
      device connects nothing again; every other one answers success;
    - once the notification has disconnected or removed the device, the drive answers no request more;
    - after a disconnection or a reboot the device's sampler starts anew (Unconfigured);
    - a device that is not connected afterwards holds no Modbus TCP connection on the drive.
    run() answers what went wrong, or None when the run failed on its own before the call (a starved
    drive), which the caller tries again."""

    def __init__(self, accessor, buses, case):
        self.accessor, self.sampler = accessor, accessor.getSamplerInterface()
        self.bus_name, self.kind, self.call, self.act_name = case.split("/")
        self.bus = buses[self.bus_name]
        self.options = PAIRING_BUSES[self.bus_name][1]
        self.module = PAIRING_BUSES[self.bus_name][2]
        self.software = self.kind == "software"
        self.joins = self.call in ("start", "configure")
        self.problems = []
        self.inner = []     # (what, code, text) of the notification's calls
        self.requests_after_act = None
        self.again = PairingNotify(lambda: None, lambda: None, False)    # the restarted run's object

    # --- helpers ---

    def open_connections(self):
        return self.control("state")["frontends"]["tcp"]["open"]

    def wait_for_the_drive(self):
        """Until drive 0 runs its firmware and listens on both transports again (a reboot that its call
        left early, with no reconnection, leaves it rebooting); False when it does not within WAIT_S."""
        deadline = time.monotonic() + WAIT_S
        while True:
            state = self.control("state")
            if (next(iter(state["drives"].values()))["mode"] == "firmware" and state["frontends"]["tcp"]["listening"]
                    and state["frontends"]["http"]["listening"]):
                return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)

    def drive_requests(self):
        """How many requests the drive has answered (while its firmware runs), over any transport."""
        return next(iter(self.control("state")["drives"].values()))["requests"]

    def configuration(self, joins):
        config = corvane.SamplerConfiguration()
        config.usingSoftwareImplementation = self.software
        if joins:
            # A run that ends on its own soon: 21 samples, or the drive's 50.
            config.mode = corvane.SamplerMode_Normal
            config.periodMilliseconds, config.durationMilliseconds = (5, 100) if self.software else (1, 49)
        elif self.software:
            config.mode, config.periodMilliseconds = corvane.SamplerMode_Continuous, 5
        else:
            # The firmware sampler has no continuous mode: cycles of 20 samples until stopped.
            config.mode = corvane.SamplerMode_Repetitive
            config.periodMilliseconds, config.durationMilliseconds = 1, 19
        config.startTrigger.condition = corvane.SamplerTriggerCondition_TC_TRUE
        config.trackedAddresses.append(corvane.OdIndex(LIVE, COUNTER_SUB))
        config.trackedAddresses.append(corvane.OdIndex(LIVE, ECHO_SUB))
        return config

    def do_act(self):
        """What the notification does with its own device."""
        handle = self.handle
        if self.act_name == "restart":
            configured = self.sampler.configure(handle, self.configuration(False))
            self.inner.append(("configure",) + self.answer(configured))
            started = self.sampler.start(handle, self.again, 8)
            self.inner.append(("start",) + self.answer(started))
        elif self.act_name == "disconnect":
            self.inner.append(("disconnect",) + self.answer(self.accessor.disconnectDevice(handle)))
            self.requests_after_act = self.drive_requests()
        else:
            self.inner.append(("remove",) + self.answer(self.accessor.removeDevice(handle)))
            self.requests_after_act = self.drive_requests()

    def do_call(self):
        handle = self.handle
        if self.call == "remove":
            return self.accessor.removeDevice(handle)
        if self.call == "disconnect":
            return self.accessor.disconnectDevice(handle)
        if self.call == "close the bus":
            return self.accessor.closeBusHardware(self.bus)
        if self.call == "reboot":
            return self.accessor.rebootDevice(handle)
        if self.call == "upload a program":
            return self.accessor.uploadStrix(handle, bytes((i * 7) & 0xFF for i in range(100)), None)
        if self.call == "start":
            return self.sampler.start(handle, self.outer_notify, 9)
        return self.sampler.configure(handle, self.configuration(True))

    # --- the pairing ---

    def run(self):
        if not self.accessor.isBusHardwareOpen(self.bus):
            options = corvane.BusHardwareOptions()
            for name, value in self.options.items():
                options.addOption(name, value)
            opened = self.accessor.openBusHardwareWithProtocol(self.bus, options)
            if opened.hasError():
                return [f"opening the bus: {opened.getError()}"]
        if not self.wait_for_the_drive():
            return ["the drive did not come back from its last reboot"]
        ip = int(ipaddress.IPv4Address(os.environ["CORVANE_LAB_DRIVE_IPS"].split(",")[0]))
        added = self.accessor.addDevice(corvane.DeviceId(self.bus, ip, "drive0"))
        if added.hasError():
            return [f"adding the device: {added.getError()}"]
        self.handle = added.getResult()
        try:
            return self.run_with_device()
        finally:
            self.accessor.setLoggingLevel(corvane.LogLevel_Warning)
            self.accessor.unsetLoggingCallback()
            self.sampler.stop(self.handle)
            self.accessor.disconnectDevice(self.handle)
            self.accessor.removeDevice(self.handle)
            # Every sampler of the bus goes with it: a run that a refused restart started after all reports
            # its end by the time the close returns.
            self.accessor.closeBusHardware(self.bus)
            if self.act_name == "restart" and not self.joins:
                self.expect(self.again.record.entries == [],
                            f"the refused restart's run reported: {self.again.record.states()}")

    def run_with_device(self):
        connected = self.accessor.connectDevice(self.handle)
        if connected.hasError():
            return [f"connecting the device: {connected.getError()}"]
        go, ended, failed = threading.Event(), threading.Event(), threading.Event()
        calling = threading.Event()
        outer_begins = "Starting the sampler of the" if self.call == "start" else "Configuring sampler for the device"
        joins = self.joins

        class Records(corvane.CrvLoggingCallback):
            def callback(self, message, line, logger, level, time_ms, thread_id):
                if message.startswith("Queuing notify") and "state: Completed" in message:
                    ended.set()
                elif message.startswith("Queuing notify") and "state: Failed" in message:
                    failed.set()
                    ended.set()
                elif joins and calling.is_set() and message.startswith(outer_begins):
                    go.set()    # the start or configuration has begun, under the core lock
                if level >= corvane.LogLevel_Error and not calling.is_set():
                    go.set()    # a run that fails on its own: tried again

        self.accessor.setLoggingLevel(corvane.LogLevel_Trace if self.joins else corvane.LogLevel_Warning)
        self.accessor.setLoggingCallback(Records(), self.module)
        # A call that ends the run is waited for through the sampler's state (an event, never raced by the
        # call's bounded wait); a start or a configuration that joins the ended run, which nothing but its
        # log record shows, through that record.
        if joins:
            wait = lambda: go.wait(WAIT_S)
        else:
            wait = lambda: until_the_call_waits_for_this_notification(self.sampler, self.handle, calling)
        first = PairingNotify(wait, self.do_act, self.joins)
        self.outer_notify = PairingNotify(lambda: None, lambda: None, False)
        configured = self.sampler.configure(self.handle, self.configuration(self.joins))
        if configured.hasError():
            return [f"configuring the first run: {configured.getError()}"]
        started = self.sampler.start(self.handle, first, 3)
        if started.hasError():
            return [f"starting the first run: {started.getError()}"]
        deadline = time.monotonic() + WAIT_S
        while not first.held.wait(0.05):
            if corvane.SamplerState_Failed in first.record.states():
                return None
            if time.monotonic() > deadline:
                return ["the first run delivered no data"]
        if self.joins:
            if not ended.wait(WAIT_S):
                return ["the first run did not end"]
            if failed.is_set():
                return None     # ended on its own (reads that a starved drive let time out)
        calling.set()
        answer = {}
        caller = threading.Thread(target=lambda: answer.setdefault("result", self.answer(self.do_call())))
        caller.start()
        caller.join(WAIT_S)
        if caller.is_alive():
            print(f"the {self.call} did not return within {WAIT_S} s", file=sys.stderr, flush=True)
            os._exit(4)     # every later call would wait for the core lock
        states_at_return = first.record.states()
        self.accessor.setLoggingLevel(corvane.LogLevel_Warning)
        if corvane.SamplerState_Failed in states_at_return and Cancelled not in states_at_return and not self.joins:
            return None     # ended on its own before the call (reads that a starved drive let time out)
        return self.check(answer["result"], first, states_at_return)

    def check(self, outer, first, states_at_return):
        call, act = self.call, self.act_name
        inner = [(what, code) for what, code, _ in self.inner]
        # The call's own answer.
        if call in ("remove", "disconnect", "close the bus") or (call in ("reboot", "upload a program")
                                                                  and act == "restart"):
            self.expect(outer[0] == SUCCESS, f"the {call} answered {outer}")
        elif call in ("reboot", "upload a program") and act == "disconnect":
            self.expect(outer[0] != SUCCESS, f"the {call} of a device that its notification disconnected "
                                             f"answered success")
        elif self.joins and act == "restart":
            self.expect(outer == (corvane.CrvErrorCode_InvalidOperation, "The sampler is active."),
                        f"the {call} after its notification's restart answered {outer}")
        elif self.joins:
            self.expect(outer[0] != SUCCESS, f"the {call} after its notification's {act} answered success")
        # The notification's own calls.
        if act == "restart" and not self.joins:
            refused = [(what, code, text) for what, code, text in self.inner
                       if code in (corvane.CrvErrorCode_InvalidArguments, corvane.CrvErrorCode_InvalidOperation)
                       and "not connected" in text]
            self.expect([r[0] for r in refused] == ["configure", "start"],
                        f"the restart on a device on its way out was not refused as on a disconnected "
                        f"device: {self.inner}")
        elif act == "restart":
            self.expect(inner == [("configure", SUCCESS), ("start", SUCCESS)], f"the restart answered {self.inner}")
        else:
            self.expect(inner == [(act, SUCCESS)], f"the notification's {act} answered {self.inner}")
        # The first run's final report: once, and before the call returned unless a reboot had to give up
        # waiting for the notification.
        final = Completed if self.joins else Cancelled
        if call not in ("reboot", "upload a program"):
            self.expect(states_at_return[-1:] == [final],
                        f"the first run's final report had not arrived when the {call} returned: {states_at_return}")
        try:
            first.record.wait_for(lambda entries: any(e[0] in FINAL_STATES for e in entries), "final")
        except AssertionError:
            pass
        finals = [state for state in first.record.states() if state in FINAL_STATES]
        self.expect(finals == [final], f"the first run's final reports: {finals}")
        # The device afterwards: once the notification disconnected or removed it, nothing reaches the
        # drive (no connection made again after a reboot).
        if act != "restart" and self.requests_after_act is not None:
            asked = self.drive_requests() - self.requests_after_act
            self.expect(asked == 0, f"the drive answered {asked} request(s) after the notification's {act}")
        handle = self.handle
        gone = "remove" in (call, act) or call == "close the bus"
        state = self.accessor.getConnectionState(handle)
        if gone:
            self.expect(state.hasError(), f"the device is still there: {self.answer(state)}")
            if call == "close the bus":
                self.expect(not self.accessor.isBusHardwareOpen(self.bus), "the bus is still open")
        elif act == "disconnect" or call == "disconnect":
            self.expect(not state.hasError() and state.getResult() == corvane.DeviceConnectionStateInfo_Disconnected,
                        f"the disconnected device says {self.answer(state)} {state.getResult()}")
            read = self.accessor.readNumber(handle, corvane.OdIndex(LIVE, COUNTER_SUB))
            self.expect(read.getErrorCode() == corvane.CrvErrorCode_InvalidOperation,
                        f"a read of the disconnected device answered {self.answer(read)}")
        if self.bus_name == "modbus" and (gone or act == "disconnect" or call == "disconnect"):
            deadline = time.monotonic() + WAIT_S / 3
            while self.open_connections() and time.monotonic() < deadline:
                time.sleep(0.02)
            self.expect(self.open_connections() == 0,
                        f"the drive holds {self.open_connections()} connection(s) of the device that is not connected")
        if not gone and (act == "disconnect" or call == "disconnect"):
            self.expect(self.wait_for_the_drive(), "the drive did not come back from the reboot")
            again = self.accessor.connectDevice(handle)
            self.expect(not again.hasError(), f"connecting the device again answered {self.answer(again)}")
        if not gone and not (self.joins and act == "restart"):
            state = self.sampler.getState(handle)
            self.expect(self.answer(state)[0] == SUCCESS and state.getResult() == corvane.SamplerState_Unconfigured,
                        f"the device's sampler afterwards: {self.answer(state)} {state.getResult()}")
        if self.joins and act == "restart":
            # The new run goes on: it delivers data, says it is active, and ends when stopped. A repetitive
            # firmware run is Ready between its cycles and Running within one.
            try:
                self.again.record.wait_for_rows(2)
            except AssertionError as error:
                self.problems.append(str(error))
            state = self.sampler.getState(handle)
            self.expect(state.getResult() in (Ready, Running),
                        f"the new run's state: {self.answer(state)} {state.getResult()}")
            stopped = self.sampler.stop(handle)
            self.expect(not stopped.hasError(), f"stopping the new run: {self.answer(stopped)}")
            finals = [s for s in self.again.record.states() if s in FINAL_STATES]
            self.expect(finals == [Cancelled], f"the new run's final reports: {finals}")
        if call == "start":
            self.expect(self.outer_notify.record.entries == [],
                        f"the refused start's object received {self.outer_notify.record.states()}")
        return self.problems


def pairings_child():
    """The program of test_calls_that_wait_for_a_notification_that_restarts_the_sampler_or_drops_the_device,
    in the lab: runs the pairings named in its arguments one after the other and prints on the standard
    error, before each, BEGIN and its name, and after it, PAIRING and a JSON object: the case and what went
    wrong (the plug-ins' console log fills the standard output)."""
    accessor = corvane.getCorvaneAccessor()
    listed = accessor.listAvailableBusHardware()
    assert not listed.hasError(), listed.getError()
    buses = {name: next(b for b in listed.getResult() if b.getHardwareSpecifier() == LAB and b.getProtocol() == protocol)
             for name, (protocol, _, _) in PAIRING_BUSES.items()}
    for case in sys.argv[1:]:
        began = time.monotonic()
        print("BEGIN " + case, file=sys.stderr, flush=True)
        for _ in range(5):
            problems = Pairing(accessor, buses, case).run()
            if problems is not None:
                break
        else:
            problems = ["every run failed on its own before the call"]
        print("PAIRING " + json.dumps({"case": case, "problems": problems,
                                       "seconds": round(time.monotonic() - began, 1)}), file=sys.stderr, flush=True)


# Outside the lab only the test that makes it runs, inside it only the tests against it.
load_tests = load_tests_of(bool(LAB), SamplerOverModbusTcp, InPrivateNetwork)


if __name__ == "__main__":
    unittest.main()
