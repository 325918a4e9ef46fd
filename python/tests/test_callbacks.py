"""The callback classes from Python: directors called by the core, their failures, and the logging
callback that the binding holds while the core may call it. No drive is needed: a file upload reports
its first stage before it looks at the device, and the core logs on every thread that calls it."""

import gc
import os
import subprocess
import sys
import textwrap
import threading
import unittest
import weakref

from binding_support import BindingTestCase, corvane, in_method, native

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
        self.sink.append((message, logger, level, threading.get_native_id()))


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


class LoggingCallbackTest(BindingTestCase):
    def setUp(self):
        self.accessor = corvane.getCorvaneAccessor()
        self.accessor.setLoggingLevel(corvane.LogLevel_Trace)

    def tearDown(self):
        self.accessor.unsetLoggingCallback()
        self.accessor.setLoggingLevel(corvane.LogLevel_Warning)

    def log_something(self):
        self.accessor.getDeviceIds()
        self.accessor.listAvailableBusHardware()

    def test_the_binding_holds_a_dropped_callback_until_it_is_unset(self):
        sink = []
        callback = Records(sink)
        alive = weakref.ref(callback)
        self.accessor.setLoggingCallback(callback, corvane.LogModule_CorvaneCore)
        del callback
        gc.collect()
        self.assertIsNotNone(alive(), "the binding let go of a callback that the core still calls")
        self.log_something()
        self.assertTrue(sink)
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
        self.assertEqual(len(first), count)
        self.assertTrue(second)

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
        finally:
            sys.unraisablehook = previous
        self.assertFalse(ids.hasError())
        self.assertGreater(len(calls), 1)
        self.assertTrue(reported)
        self.assertTrue(all(isinstance(e, KeyError) for e in reported))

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
        self.assertLessEqual({t.native_id for t in threads}, {thread for _, _, _, thread in sink})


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
        self.assertNotIn("Traceback", done.stderr)

    def test_a_callback_still_set_at_exit(self):
        self.run_program("""
            accessor.setLoggingCallback(Records(), corvane.LogModule_CorvaneCore)
            accessor.getDeviceIds()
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
