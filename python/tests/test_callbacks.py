"""The callback classes from Python: directors called by the core, their failures, and the logging
callback that the binding holds while the core may call it. No drive is needed: a file upload reports
its first stage before it looks at the device, and the core logs on every thread that calls it."""

import gc
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
import weakref

from binding_support import BindingTestCase, corvane, in_method, native, wait_until
from exit_support import SANITIZER_REPORTS

MISSING_FILE = "/nonexistent/corvane-callback-test.bin"


class Stages(corvane.CrvDataTransferCallback):
    """Answers every report with `answer` (a callable or a value) and records the reports."""

    def __init__(self, answer=None):
        super().__init__()
        self.answer = answer if answer is not None else corvane.ResultVoid()
        self.reports = []

    def callback(self, info, data):
        self.reports.append((info, data))
        return self.answer() if callable(self.answer) else self.answer


class Records(corvane.CrvLoggingCallback):
    def __init__(self, sink):
        super().__init__()
        self.sink = sink

    def callback(self, message, line, logger, level, time_ms, thread_id):
        self.sink.append((message, logger, level, thread_id))


def upload_missing_file(callback):
    accessor = corvane.getCorvaneAccessor()
    return accessor.uploadFirmwareFromFile(corvane.DeviceHandle(), MISSING_FILE, callback)


class DirectorTest(BindingTestCase):
    def test_the_callback_classes_themselves_are_abstract(self):
        for cls in (corvane.CrvCallback, corvane.CrvDataTransferCallback, corvane.CrvScanBusCallback,
                    corvane.CrvLoggingCallback, corvane.SamplerNotify):
            with self.subTest(cls=cls.__name__):
                self.assertRaisesText(RuntimeError, "accessing abstract class or protected constructor", cls)

    def test_the_core_calls_the_python_method(self):
        stages = Stages()
        result = upload_missing_file(stages)
        self.assertEqual(stages.reports, [(corvane.DataTransferInfo_FileOpen, 0)])
        self.assertEqual(result.getErrorCode(), corvane.CrvErrorCode_ResourceUnavailable)
        self.assertEqual(result.getError(), f"Error while opening file {MISSING_FILE}")

    def test_an_error_result_of_the_callback_ends_the_operation_with_it(self):
        stop = corvane.ResultVoid(corvane.CrvErrorCode_OperationAborted, 77, "stopped by the application")
        result = upload_missing_file(Stages(stop))
        self.assertEqual((result.getErrorCode(), result.getExErrorCode(), result.getError()),
                         (corvane.CrvErrorCode_OperationAborted, 77, "stopped by the application"))

    def test_a_result_that_is_no_result_void_is_a_type_mismatch(self):
        # None included: the director never reads through a missing result.
        for answer in (lambda: None, lambda: 5, lambda: corvane.ResultInt(3), lambda: "text"):
            with self.subTest(answer=answer()):
                self.assertRaisesText(TypeError, "SWIG director type mismatch in output value of type 'crv::ResultVoid'",
                                      upload_missing_file, Stages(answer))

    def test_an_exception_of_the_callback_reaches_the_caller(self):
        def fail():
            raise ValueError("the callback gave up")
        self.assertRaisesText(ValueError, "the callback gave up", upload_missing_file, Stages(fail))
        # The accessor is still usable afterwards.
        self.assertFalse(upload_missing_file(Stages()).getError() == "")

    def test_a_subclass_without_its_method_reaches_the_pure_virtual_base(self):
        class Empty(corvane.CrvDataTransferCallback):
            pass
        with self.assertRaises(RuntimeError) as caught:
            upload_missing_file(Empty())
        self.assertEqual(str(caught.exception),
                         "SWIG director pure virtual method called crv::CrvDataTransferCallback::callback")

    def test_callback_arguments_are_checked(self):
        accessor = corvane.getCorvaneAccessor()
        self.assertRaisesText(TypeError, in_method("CorvaneAccessor_uploadFirmwareFromFile", 4,
                                                   "crv::CrvDataTransferCallback *"),
                              accessor.uploadFirmwareFromFile, corvane.DeviceHandle(), MISSING_FILE, lambda *a: None)
        self.assertRaisesText(TypeError, in_method("CorvaneAccessor_setLoggingCallback", 2, "crv::CrvLoggingCallback *"),
                              accessor.setLoggingCallback, Stages(), corvane.LogModule_CorvaneCore)
        # None: no callback.
        self.assertEqual(upload_missing_file(None).getErrorCode(), corvane.CrvErrorCode_ResourceUnavailable)


CALLBACK_CLASSES = (corvane.CrvCallback, corvane.CrvDataTransferCallback, corvane.CrvScanBusCallback,
                    corvane.CrvLoggingCallback, corvane.SamplerNotify)


class DisownTest(BindingTestCase):
    def test_disown_hands_the_python_object_to_the_director_once(self):
        for cls in CALLBACK_CLASSES:
            name = cls.__name__
            disown, delete = getattr(native, f"disown_{name}"), getattr(native, f"delete_{name}")
            with self.subTest(cls=name):
                self.assertRaisesText(TypeError, in_method(f"disown_{name}", 1, f"crv::{name} *"),
                                      disown, corvane.OdIndex())
                self.assertIsNone(disown(None))
                self.assertIsNone(delete(None))
                callback = type(f"My{name}", (cls,), {})()
                references = sys.getrefcount(callback)
                self.assertIsNone(disown(callback))
                self.assertIsNone(disown(callback))
                self.assertEqual(sys.getrefcount(callback), references + 1)
                self.assertTrue(callback.thisown, "the pointer object's flag is the application's to clear")
                alive = weakref.ref(callback)
                del callback
                gc.collect()
                self.assertIsNotNone(alive(), "the director let go of its Python object")
                # Destroying the director drops the reference it held.
                delete(alive())
                gc.collect()
                self.assertIsNone(alive())


class LoggingFixture(BindingTestCase):
    """The accessor at Trace, its callback unset after each test."""

    def setUp(self):
        self.accessor = corvane.getCorvaneAccessor()
        self.accessor.setLoggingLevel(corvane.LogLevel_Trace)

    def tearDown(self):
        self.accessor.unsetLoggingCallback()
        self.accessor.setLoggingLevel(corvane.LogLevel_Warning)

    def log_something(self):
        self.accessor.getDeviceIds()
        self.accessor.listAvailableBusHardware()


class LoggingCallbackTest(LoggingFixture):

    def test_the_binding_holds_a_dropped_callback_until_it_is_unset(self):
        sink = []
        callback = Records(sink)
        alive = weakref.ref(callback)
        self.accessor.setLoggingCallback(callback, corvane.LogModule_CorvaneCore)
        del callback
        gc.collect()
        self.assertIsNotNone(alive(), "the binding let go of a callback that the core still calls")
        self.log_something()
        self.assertTrue(wait_until(lambda: sink))
        self.assertTrue(all(logger == "corvane_core" for _, logger, _, _ in sink))
        self.accessor.unsetLoggingCallback()
        gc.collect()
        self.assertIsNone(alive())
        count = len(sink)
        self.log_something()
        self.assertEqual(len(sink), count)

    def test_a_new_callback_replaces_and_releases_the_old_one(self):
        first, second = [], []
        callback = Records(first)
        alive = weakref.ref(callback)
        self.accessor.setLoggingCallback(callback, corvane.LogModule_CorvaneCore)
        del callback
        self.accessor.setLoggingCallback(Records(second), corvane.LogModule_CorvaneCore)
        gc.collect()
        self.assertIsNone(alive())
        count = len(first)
        self.log_something()
        self.assertTrue(wait_until(lambda: second))
        self.assertEqual(len(first), count)

    def test_none_unsets(self):
        sink = []
        callback = Records(sink)
        alive = weakref.ref(callback)
        self.accessor.setLoggingCallback(callback, corvane.LogModule_CorvaneCore)
        del callback
        self.accessor.setLoggingCallback(None, corvane.LogModule_CorvaneCore)
        gc.collect()
        self.assertIsNone(alive())
        count = len(sink)
        self.log_something()
        self.assertEqual(len(sink), count)

    def test_an_exception_in_the_logging_callback_is_reported_and_logging_goes_on(self):
        calls = []

        class Failing(corvane.CrvLoggingCallback):
            def callback(self, *args):
                calls.append(args[0])
                raise KeyError("logging callback failed")

        reported = []
        previous = sys.unraisablehook
        sys.unraisablehook = lambda unraisable: reported.append(unraisable.exc_value)
        try:
            self.accessor.setLoggingCallback(Failing(), corvane.LogModule_CorvaneCore)
            ids = self.accessor.getDeviceIds()
            self.log_something()
            wait_until(lambda: len(calls) > 1 and reported)
        finally:
            sys.unraisablehook = previous
        self.assertFalse(ids.hasError())
        self.assertGreater(len(calls), 1)
        self.assertTrue(reported)
        self.assertTrue(all(isinstance(e, KeyError) for e in reported))

    def test_a_message_that_is_not_utf8_arrives_with_surrogate_escapes(self):
        # The core names the plug-in files that it loads from the folder where the module really lies: a
        # copy of the module in a folder whose name is not UTF-8, beside a broken plug-in file, makes it
        # log that name. Python imports the module through a link from a folder with a plain name.
        root = tempfile.mkdtemp(prefix="corvane-log-")
        self.addCleanup(shutil.rmtree, root, True)
        folder, plain = os.path.join(os.fsencode(root), b"odd-\xff"), os.path.join(root, "plain")
        os.mkdir(folder)
        os.mkdir(plain)
        module = os.path.join(folder, os.fsencode(os.path.basename(native.__file__)))
        try:
            os.link(native.__file__, module)
        except OSError:
            shutil.copy(native.__file__, module)
        os.symlink(module, os.path.join(os.fsencode(plain), os.fsencode(os.path.basename(native.__file__))))
        shutil.copy(corvane.__file__, plain)
        with open(os.path.join(folder, b"libcorvanem_broken.so"), "wb") as broken:
            broken.write(b"no library")
        code = textwrap.dedent(f"""
            import sys, time
            sys.path.insert(0, {plain!r})
            import corvane_python_3_12 as corvane
            messages = []
            class Records(corvane.CrvLoggingCallback):
                def callback(self, message, line, logger, level, time_ms, thread_id):
                    messages.append((message, line))
            accessor = corvane.getCorvaneAccessor()
            assert corvane.__file__.startswith(sys.path[0]), corvane.__file__
            accessor.setLoggingLevel(corvane.LogLevel_Trace)
            accessor.setLoggingCallback(Records(), corvane.LogModule_CorvaneCore)
            accessor.listAvailableBusHardware()
            for _ in range(6000):
                if any("odd-" in message for message, _ in messages):
                    break
                time.sleep(0.005)
            accessor.unsetLoggingCallback()
            print("received", ascii([pair for pair in messages if "odd-" in pair[0]]))
        """)
        # The console sink writes the same bytes to the standard streams.
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, errors="replace",
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        received = [line for line in done.stdout.splitlines() if line.startswith("received ")]
        messages = eval(received[-1].partition(" ")[2])
        self.assertTrue(messages, done.stdout + done.stderr)
        for message, line in messages:
            self.assertIn(os.fsdecode(folder), message)
            self.assertIn("odd-\udcff", line)

    def test_the_callback_runs_on_a_thread_of_its_own_after_the_call_that_logged(self):
        # Each record waits in the callback until the call that logged it has returned; the callback runs
        # on none of the program's threads, one record at a time, and may unset itself.
        returned = threading.Event()
        seen = []

        class Waits(corvane.CrvLoggingCallback):
            def __init__(self):
                super().__init__()
                self.inside = 0

            def callback(self, message, line, logger, level, time_ms, thread_id):
                self.inside += 1
                seen.append((returned.wait(5), threading.get_native_id(), thread_id, self.inside))
                self.inside -= 1

        self.accessor.setLoggingCallback(Waits(), corvane.LogModule_CorvaneCore)
        self.accessor.getDeviceIds()
        returned.set()
        self.assertTrue(wait_until(lambda: seen))
        self.accessor.unsetLoggingCallback()
        self.assertTrue(all(after_return for after_return, _, _, _ in seen), "entered during the call")
        program = {t.native_id for t in threading.enumerate()}
        self.assertFalse({called_on for _, called_on, _, _ in seen} & program)
        self.assertEqual({logged_by for _, _, logged_by, _ in seen}, {threading.get_native_id()})
        self.assertEqual({inside for _, _, _, inside in seen}, {1})

        class UnsetsItself(corvane.CrvLoggingCallback):
            def callback(self, message, line, logger, level, time_ms, thread_id):
                seen.append(message)
                accessor.unsetLoggingCallback()

        accessor = self.accessor
        seen.clear()
        self.accessor.setLoggingCallback(UnsetsItself(), corvane.LogModule_CorvaneCore)
        self.log_something()
        self.assertTrue(wait_until(lambda: seen))
        self.log_something()
        self.assertEqual(len(seen), 1, seen)

    def test_several_python_threads_log_at_once(self):
        sink = []
        self.accessor.setLoggingCallback(Records(sink), corvane.LogModule_CorvaneCore)
        errors = []

        def work():
            try:
                for _ in range(50):
                    self.log_something()
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertFalse(any(t.is_alive() for t in threads))
        self.assertEqual(errors, [])
        wanted = {t.native_id for t in threads}
        self.assertTrue(wait_until(lambda: wanted <= {thread for _, _, _, thread in list(sink)}))


class BeforeTheListingTest(unittest.TestCase):
    def test_a_callback_set_before_the_plug_ins_are_loaded_reaches_no_plug_in(self):
        # The natural first lines of a program: the callback for the Modbus plug-in's module is set, and
        # dropped by the program, before the listing loads the plug-ins. No plug-in takes it then, and none
        # that loads later: nothing holds it. Set again once the plug-ins are loaded, a callback gets their
        # records. A program of its own: in this one the plug-ins are loaded already.
        code = textwrap.dedent("""
            import gc, sys, threading, weakref
            import corvane_python_3_12 as corvane
            accessor = corvane.getCorvaneAccessor()
            accessor.setLoggingLevel(corvane.LogLevel_Debug)
            seen = threading.Event()
            class Records(corvane.CrvLoggingCallback):
                def callback(self, message, line, logger, level, time_ms, thread_id):
                    if logger == "corvane_modbus":
                        seen.set()
            early = Records()
            alive = weakref.ref(early)
            accessor.setLoggingCallback(early, corvane.LogModule_CorvaneModbus)
            del early
            gc.collect()
            held = alive() is not None
            bus = next(b for b in accessor.listAvailableBusHardware().getResult()
                       if b.getBusHardware() == "USB BUS" and b.getProtocol() == "MODBUS VCP")
            accessor.openBusHardwareWithProtocol(bus, corvane.BusHardwareOptions())
            accessor.closeBusHardware(bus)
            gc.collect()
            held_after_loading = alive() is not None
            late = Records()
            accessor.setLoggingCallback(late, corvane.LogModule_CorvaneModbus)
            accessor.openBusHardwareWithProtocol(bus, corvane.BusHardwareOptions())
            accessor.closeBusHardware(bus)
            received = seen.wait(30)   # at once; the bound only against a fault
            accessor.unsetLoggingCallback()
            print("RESULT", held, held_after_loading, received, file=sys.stderr)
        """)
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr[-5000:])
        results = [line.split()[1:] for line in done.stderr.splitlines() if line.startswith("RESULT ")]
        self.assertEqual(results, [["False", "False", "True"]], done.stderr[-5000:])
        for report in SANITIZER_REPORTS:
            self.assertNotIn(report, done.stderr, done.stderr[-5000:])


class Inside(corvane.CrvLoggingCallback):
    """Records each record's logger and how many calls of this object ran at once, its most; `also` (when
    given) runs inside each call with the record's message."""

    def __init__(self, also=None):
        super().__init__()
        self.also = also
        self.lock = threading.Lock()
        self.inside = 0
        self.most_inside = 0
        self.loggers = []
        self.messages = []

    def callback(self, message, line, logger, level, time_ms, thread_id):
        with self.lock:
            self.inside += 1
            self.most_inside = max(self.most_inside, self.inside)
            self.loggers.append(logger)
            self.messages.append(message)
        try:
            if self.also is not None:
                self.also(message)
        finally:
            with self.lock:
                self.inside -= 1


class CallbackRegistryTest(LoggingFixture):
    """Setting and unsetting callbacks from several threads, and from inside a callback."""

    def test_set_and_unset_return_once_no_call_of_the_old_callback_runs_and_none_follows(self):
        # The old callback holds its record until the replacing or removing call has returned, or for three
        # seconds (longer than any wait with a time limit would last): that call returns only after it, and
        # no record of the old callback's comes after it, neither to the old callback nor to the new one.
        # Meanwhile the callback calls the accessor, which the call waiting for it must not hold up.
        for replace in (True, False):
            with self.subTest(replace=replace):
                returned = threading.Event()
                entered = threading.Event()
                after = []

                def hold(message):
                    if returned.is_set():
                        after.append(message)
                    if not entered.is_set():
                        entered.set()
                        returned.wait(1)
                        self.accessor.setLoggingLevel(corvane.LogLevel_Trace)
                        returned.wait(2)

                old, new = Inside(hold), Inside()
                self.accessor.setLoggingCallback(old, corvane.LogModule_CorvaneCore)
                self.log_something()
                self.assertTrue(entered.wait(30))
                if replace:
                    self.accessor.setLoggingCallback(new, corvane.LogModule_CorvaneCore)
                else:
                    self.accessor.unsetLoggingCallback()
                with old.lock:
                    inside_at_return = old.inside
                returned.set()
                self.log_something()
                self.accessor.unsetLoggingCallback()
                self.assertEqual(inside_at_return, 0, "the old callback was still in a call")
                self.assertEqual(after, [])
                self.assertNotIn("Callback sink removed from logger \"corvane_core\"", new.messages[:1])

    def test_two_threads_setting_callbacks_for_two_modules_leave_each_its_own_records(self):
        # Each thread sets its callback for its module again and again and makes the core log; the plug-in's
        # module logs each attachment and removal of its callback. The same object is set for both modules too.
        shared = Inside(lambda message: time.sleep(0.0005))
        core, modbus = Inside(lambda message: time.sleep(0.0005)), Inside(lambda message: time.sleep(0.0005))
        errors = []

        def setting(callback, module, rounds):
            try:
                for _ in range(rounds):
                    self.accessor.setLoggingCallback(callback, module)
                    self.log_something()
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        self.accessor.listAvailableBusHardware()
        for first, second in ((core, modbus), (shared, shared)):
            threads = [threading.Thread(target=setting, args=(first, corvane.LogModule_CorvaneCore, 40)),
                       threading.Thread(target=setting, args=(second, corvane.LogModule_CorvaneModbus, 40))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            self.assertFalse(any(t.is_alive() for t in threads))
            self.accessor.unsetLoggingCallback()
        self.assertEqual(errors, [])
        self.assertTrue(core.loggers and modbus.loggers)
        self.assertEqual(set(core.loggers), {"corvane_core"})
        self.assertEqual(set(modbus.loggers), {"corvane_modbus"})
        for callback in (core, modbus, shared):
            self.assertEqual(callback.most_inside, 1)

    def test_a_callback_that_sets_itself_again_from_inside_its_call_is_never_entered_twice(self):
        # For the same module and for another one, then unset from inside its call too: each set returns
        # at once (no wait for the call it is in), and no other call of the object runs meanwhile.
        for module in (corvane.LogModule_CorvaneCore, corvane.LogModule_CorvaneModbus):
            with self.subTest(module=module):
                sets = []

                def again(message):
                    if len(sets) < 20:
                        sets.append(message)
                        accessor.setLoggingCallback(callback, module)
                        accessor.getDeviceIds()
                        time.sleep(0.01)
                    elif len(sets) == 20:
                        sets.append(message)
                        accessor.unsetLoggingCallback()

                accessor = self.accessor
                callback = Inside(again)
                self.accessor.setLoggingCallback(callback, corvane.LogModule_CorvaneCore)
                # What the callback's own calls log reaches no callback: the program's thread logs meanwhile.
                deadline = time.monotonic() + 60
                while len(sets) <= 20 and time.monotonic() < deadline:
                    self.log_something()
                self.assertGreater(len(sets), 20)
                self.accessor.unsetLoggingCallback()
                self.assertEqual(callback.most_inside, 1)

    def test_a_callback_that_sets_itself_again_and_unsets_it_in_the_same_call_waits_for_nobody(self):
        # The unset waits for the call of the new attachment in progress; that call waits for the object,
        # which the unsetting call holds: the removal lets it go instead (its records were dropped anyway).
        unset = threading.Event()

        def set_and_unset(message):
            if unset.is_set() or getattr(callback, "done", False):
                return
            callback.done = True
            accessor.setLoggingCallback(callback, corvane.LogModule_CorvaneCore)
            accessor.getDeviceIds()
            # Meanwhile the program's thread logs for the new attachment, whose delivery waits for the object.
            time.sleep(0.2)
            accessor.unsetLoggingCallback()
            unset.set()

        accessor = self.accessor
        callback = Inside(set_and_unset)
        self.accessor.setLoggingCallback(callback, corvane.LogModule_CorvaneCore)
        deadline = time.monotonic() + 60
        while not unset.is_set() and time.monotonic() < deadline:
            self.log_something()
        self.assertTrue(unset.is_set(), "the unset inside the callback did not return")
        self.assertEqual(callback.most_inside, 1)


class ShutdownTest(unittest.TestCase):
    def run_program(self, body):
        program = textwrap.dedent("""
            import threading
            import corvane_python_3_12 as corvane
            class Records(corvane.CrvLoggingCallback):
                def callback(self, *args):
                    pass
            accessor = corvane.getCorvaneAccessor()
            accessor.setLoggingLevel(corvane.LogLevel_Trace)
        """) + textwrap.dedent(body)
        done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120,
                              env=dict(os.environ))
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        for report in ("Traceback", "terminate called", "Fatal Python error") + SANITIZER_REPORTS:
            self.assertNotIn(report, done.stderr, done.stderr[-2000:])

    def test_a_callback_still_set_at_exit(self):
        self.run_program("""
            accessor.setLoggingCallback(Records(), corvane.LogModule_CorvaneCore)
            accessor.getDeviceIds()
        """)

    def test_a_callback_that_computes_sleeps_or_blocks_at_exit(self):
        # The callback is inside Python code when the program ends: the interpreter ends its thread there
        # (computing: a destructor that lets the interpreter lock go during the end hands it over), or the
        # call waits for longer than the end waits for anything.
        for does in ("while True: sum(range(1000))", "time.sleep(5)", "threading.Event().wait()"):
            with self.subTest(does=does):
                self.run_program(f"""
                    import time
                    class LetsTheLockGoAtTheEnd:
                        def __del__(self):
                            for _ in range(20):
                                time.sleep(0.005)
                    last = LetsTheLockGoAtTheEnd()
                    entered = threading.Event()
                    class Busy(corvane.CrvLoggingCallback):
                        def callback(self, *args):
                            entered.set()
                            {does}
                    accessor.setLoggingCallback(Busy(), corvane.LogModule_CorvaneCore)
                    accessor.getDeviceIds()
                    assert entered.wait(60)
                """)

    def test_threads_still_logging_at_exit(self):
        self.run_program("""
            accessor.setLoggingCallback(Records(), corvane.LogModule_CorvaneCore)
            def work():
                for _ in range(100000):
                    accessor.getDeviceIds()
            for _ in range(3):
                threading.Thread(target=work, daemon=True).start()
            accessor.getDeviceIds()
        """)


if __name__ == "__main__":
    unittest.main()
