"""Shared helpers of the binding's tests: the proxy module, the extension module and a few assertions."""

import time
import unittest

import corvane_python_3_12 as corvane
import _corvane_python_3_12 as native

__all__ = ["corvane", "native", "BindingTestCase", "overload_text", "in_method", "null_reference", "ok", "wait_until"]


def in_method(function, argument, native_type):
    return f"in method '{function}', argument {argument} of type '{native_type}'"


def null_reference(function, argument, native_type):
    return f"invalid null reference in method '{function}', argument {argument} of type '{native_type}'"


def overload_text(function, *prototypes):
    lines = [f"Wrong number or type of arguments for overloaded function '{function}'.",
             "  Possible C/C++ prototypes are:"]
    lines += [f"    {prototype}" for prototype in prototypes]
    return "\n".join(lines) + "\n"


class BindingTestCase(unittest.TestCase):
    def assertRaisesText(self, exception, text, call, *args):
        with self.assertRaises(exception) as caught:
            call(*args)
        self.assertEqual(str(caught.exception), text)
        return caught.exception


def ok(test, result):
    """Asserts that a result carries no error and answers its value (None for a ResultVoid)."""
    test.assertFalse(result.hasError(), result.getError())
    return result.getResult() if hasattr(result, "getResult") else None


def wait_until(predicate, timeout=30.0):
    """Waits until predicate() is true (the logging callback gets its records on a thread of its own, a
    while after they were logged), for `timeout` seconds at most; answers its last value."""
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.005)
    return predicate()


class RecordingTransfer(corvane.CrvDataTransferCallback):
    """An upload's callback that takes every report and records it."""

    def __init__(self):
        super().__init__()
        self.reports = []

    def callback(self, info, data):
        self.reports.append((info, data))
        return corvane.ResultVoid()
