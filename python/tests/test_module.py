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
        self.assertEqual(exported, {"PyInit__corvane_python_3_12", "getCorvaneAccessor", "CvGetClassObject"})

    def test_start_up_publishes_the_class_factory(self):
        library = ctypes.CDLL(native.__file__)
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

    def test_the_method_table_has_the_flat_functions_and_nothing_else(self):
        # The flags of each function's table entry, read from the function object (the entry's address
        # follows the object header).
        METH_VARARGS, METH_NOARGS, METH_O = 0x1, 0x4, 0x8

        class MethodDef(ctypes.Structure):
            _fields_ = [("name", ctypes.c_char_p), ("function", ctypes.c_void_p), ("flags", ctypes.c_int),
                        ("doc", ctypes.c_char_p)]

        def entry(function):
            address = ctypes.c_void_p.from_address(id(function) + 2 * ctypes.sizeof(ctypes.c_void_p)).value
            return MethodDef.from_address(address)

        functions = {name: value for name, value in vars(native).items() if type(value).__name__ == "builtin_function_or_method"}
        flags = {name: entry(function).flags for name, function in functions.items()}
        self.assertTrue(all(entry(f).name.decode() == name for name, f in functions.items()))
        self.assertTrue(all(entry(f).doc is None for f in functions.values()))
        self.assertEqual(len(functions), 909)
        by_kind = {kind: {name for name, flag in flags.items() if flag == kind} for kind in (METH_NOARGS, METH_O, METH_VARARGS)}
        self.assertEqual([len(by_kind[k]) for k in (METH_NOARGS, METH_O, METH_VARARGS)], [27, 535, 347])
        self.assertEqual(sum(map(len, by_kind.values())), 909)
        classes = {name[len("delete_"):] for name in functions if name.startswith("delete_")}
        classes |= {name[:-len("_swigregister")] for name in functions if name.endswith("_swigregister")}
        for name, flag in flags.items():
            with self.subTest(name=name):
                if name == "getCorvaneAccessor":
                    self.assertEqual(flag, METH_NOARGS)
                elif name.startswith(("delete_", "disown_")) or name.endswith("_swigregister"):
                    self.assertEqual(flag, METH_O)
                    self.assertIn(name.split("_", 1)[1] if not name.endswith("_swigregister") else name[:-13], classes)
                elif name.endswith("_swiginit"):
                    self.assertEqual(flag, METH_VARARGS)
                elif name.startswith("new_"):
                    self.assertIn(name[4:], classes)
                    self.assertIn(flag, (METH_NOARGS, METH_O, METH_VARARGS))
                else:
                    # <Class>_<operation>, <Class>_<member>_get or _set: a method on self, never without it.
                    self.assertIn(name.split("_", 1)[0], classes)
                    self.assertIn(flag, (METH_O, METH_VARARGS))
        self.assertTrue(all(name.startswith("new_") or name == "getCorvaneAccessor" for name in by_kind[METH_NOARGS]))
        # Only the number vectors resize; the static helper class has no destroy function.
        self.assertEqual({name for name in functions if name.endswith("_resize")}, {"IntVector_resize", "ByteVector_resize"})
        self.assertNotIn("delete_OdTypesHelper", functions)

    def test_attach_takes_only_a_pointer_object(self):
        text = "Attempt to append a non SwigPyObject"
        with_pointer = corvane.OdIndex(1, 2)
        without_pointer = corvane.OdIndex.__new__(corvane.OdIndex)
        for proxy in (with_pointer, without_pointer):
            for given in (5, None, "this", with_pointer, object()):
                with self.subTest(proxy="with" if proxy is with_pointer else "without", given=repr(given)):
                    self.assertRaisesText(TypeError, text, native.OdIndex_swiginit, proxy, given)
        self.assertEqual(with_pointer.getIndex(), 1)
        self.assertFalse(hasattr(without_pointer, "this"))
        # A pointer object attaches: as the proxy's `this`, or behind the one it has.
        native.OdIndex_swiginit(without_pointer, native.new_OdIndex(3, 4))
        self.assertEqual((without_pointer.getIndex(), without_pointer.getSubIndex()), (3, 4))
        native.OdIndex_swiginit(with_pointer, native.new_OdIndex(5, 6))
        self.assertIsNotNone(with_pointer.this.next())
        self.assertEqual(with_pointer.getIndex(), 1)

    def test_the_proxy_module_is_imported_from_the_bytecode_the_build_made(self):
        import importlib.util
        proxy = corvane.__file__
        cached = importlib.util.cache_from_source(proxy)
        with open(cached, "rb") as bytecode, open(proxy, "rb") as source:
            header = bytecode.read(16)
            self.assertEqual(header[:4], importlib.util.MAGIC_NUMBER)
            self.assertEqual(int.from_bytes(header[4:8], "little"), 0b11, "a hash-checked cache")
            self.assertEqual(header[8:16], importlib.util.source_hash(source.read()))
        # A fresh interpreter that may not write a cache takes the code from it.
        done = subprocess.run([sys.executable, "-v", "-c", "import corvane_python_3_12"], capture_output=True,
                              text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])
        self.assertIn(f"code object from '{cached}'", done.stderr)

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
