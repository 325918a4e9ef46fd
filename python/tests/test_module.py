"""The module as a whole: its load, its exports, its start-up and its registry of types."""

import ctypes
import re
import subprocess
import sys
import unittest

from binding_support import BindingTestCase, corvane, native


class ModuleTest(BindingTestCase):
    def test_exports_exactly_the_entry_points(self):
        listing = subprocess.run(["nm", "-D", "--defined-only", native.__file__], check=True,
                                 capture_output=True, text=True).stdout
        exported = {line.split()[-1] for line in listing.splitlines() if re.search(r" [TDBRVW] ", line)}
        exported -= {"_init", "_fini"}
        expected = {"PyInit__corvane_python_3_12", "getCorvaneAccessor"}
        if "CvGetClassObject" in exported:
            expected.add("CvGetClassObject")
        self.assertEqual(exported, expected)

    def test_start_up_publishes_the_class_factory(self):
        library = ctypes.CDLL(native.__file__)
        if not hasattr(library, "CvGetClassObject"):
            self.skipTest("the host services are not part of the core yet")
        # The module writes the process environment after the interpreter took its copy into os.environ.
        getenv = ctypes.CDLL(None).getenv
        getenv.restype = ctypes.c_char_p
        text = (getenv(b"CvGetClassObject") or b"").decode()
        self.assertRegex(text, r"^[0-9A-F]{16}$")
        self.assertEqual(int(text, 16), ctypes.cast(library.CvGetClassObject, ctypes.c_void_p).value)

    def test_one_accessor_that_python_does_not_own(self):
        first, second = corvane.getCorvaneAccessor(), native.getCorvaneAccessor()
        self.assertEqual(first.this, second.this)
        self.assertFalse(first.thisown)
        self.assertIsInstance(second, corvane.CorvaneAccessor)
        self.assertTrue(first.getDeviceIds().getResult().empty())

    def test_module_attributes(self):
        self.assertIsNone(native.__doc__)
        self.assertEqual(native.__name__, "_corvane_python_3_12")
        self.assertIs(sys.modules["_corvane_python_3_12"], native)
        self.assertIn("swig_runtime_data4", sys.modules)
        self.assertEqual(repr(native.cvar), "<Swig global variables>")

    def test_pointer_objects(self):
        pointer = corvane.OdIndex(1, 2).this
        self.assertEqual(type(pointer).__name__, "SwigPyObject")
        self.assertRegex(repr(pointer), r"^<Swig Object of type 'crv::OdIndex \*' at 0x[0-9a-f]+>$")
        self.assertEqual(int(pointer), int(pointer))
        self.assertRaisesText(TypeError, "Attempt to append a non SwigPyObject", pointer.append, 5)
        self.assertTrue(pointer.own())
        pointer.disown()
        self.assertFalse(pointer.own())
        pointer.acquire()
        self.assertTrue(pointer.own(False))
        pointer.own(True)


if __name__ == "__main__":
    unittest.main()
