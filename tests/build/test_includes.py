"""Which folder may include which. common/ is compiled into the host and into every plug-in, so it includes
nothing of the core, of the plug-in framework or of the libraries that plug-ins link (plugin-libs/); the
framework, those libraries and the plug-ins' own code (everything of a plug-in folder outside its tests)
never include the core, a plug-in includes no other plug-in and the libraries include none. Tests may
include what they test against."""

import os
import re
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

PLUGINS = ["modbus", "canopen", "usbmsc", "restful-api", "ethercat"]

# The libraries that several plug-ins link, each in a folder of its own (network/, usb/, serial/).
LIBRARIES = "plugin-libs"

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.MULTILINE)
SOURCES = (".cpp", ".hpp", ".h", ".c", ".cc")


def product_files(folder, root):
    """The C and C++ files below folder, without its test folders."""
    top = os.path.join(root, folder)
    for directory, subfolders, files in os.walk(top):
        subfolders[:] = sorted(d for d in subfolders if d != "tests")
        for name in sorted(files):
            if name.endswith(SOURCES):
                yield os.path.join(directory, name)


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as source:
        return INCLUDE.findall(source.read())


def violations(folder, allowed, root=ROOT):
    """(file, include) pairs of folder's product code whose include `allowed` refuses."""
    found = []
    for path in product_files(folder, root):
        for included in includes(path):
            if not allowed(included):
                found.append((os.path.relpath(path, root), included))
    return found


def top(included):
    return included.split("/", 1)[0]


class Layering(unittest.TestCase):
    def test_common_includes_neither_core_nor_framework(self):
        self.assertEqual(violations("common", lambda i: top(i) not in ("core", "plugin-framework", LIBRARIES)), [])

    def test_framework_includes_no_core_and_no_plugin(self):
        self.assertEqual(violations("plugin-framework", lambda i: top(i) not in ["core", LIBRARIES] + PLUGINS), [])

    def test_plugin_libraries_include_no_core_and_no_plugin(self):
        self.assertTrue(os.path.isdir(os.path.join(ROOT, LIBRARIES)))
        self.assertEqual(violations(LIBRARIES, lambda i: top(i) not in ["core"] + PLUGINS), [])

    def test_plugins_include_no_core_and_no_other_plugin(self):
        for plugin in PLUGINS:
            if not os.path.isdir(os.path.join(ROOT, plugin)):
                continue

            def allowed(included, plugin=plugin):
                owner = top(included)
                return owner != "core" and (owner not in PLUGINS or owner == plugin)

            with self.subTest(plugin=plugin):
                self.assertEqual(violations(plugin, allowed), [])

    def test_the_check_sees_a_violation_outside_tests_only(self):
        # A made-up tree, so that a check that can no longer fire is noticed.
        with tempfile.TemporaryDirectory() as root:
            files = {
                "common/a.hpp": '#include "common/b.hpp"\n#include <vector>\n',
                "common/detail/b.cpp": '  #  include "plugin-framework/i_hardware_accessor.hpp"\n',
                "common/tests/c_test.cpp": '#include "core/plugin_manager.hpp"\n',
            }
            for name, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
                with open(os.path.join(root, name), "w") as out:
                    out.write(text)
            found = violations("common", lambda i: top(i) not in ("core", "plugin-framework"), root)
            self.assertEqual(found, [("common/detail/b.cpp", "plugin-framework/i_hardware_accessor.hpp")])

if __name__ == "__main__":
    unittest.main()
