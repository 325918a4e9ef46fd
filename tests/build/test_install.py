"""`cmake --install <build> --prefix <folder>` gives one folder with the extension module, its proxy module
and the plug-ins side by side: a program run with PYTHONPATH=<folder> imports the module from there and
the core loads every plug-in from there."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ["CORVANE_BUILD_DIR"]
CMAKE = os.environ.get("CORVANE_CMAKE", "cmake")
OUT = os.environ["CORVANE_OUTPUT_DIR"]

PROGRAM = """
import corvane_python_3_12 as corvane
print("module", corvane.__file__, corvane._corvane_python_3_12.__file__)
accessor = corvane.getCorvaneAccessor()
accessor.setLoggingLevel(corvane.LogLevel_Info)
listed = accessor.listAvailableBusHardware()
print("listed", listed.hasError(), listed.getError() if listed.hasError() else "")
"""


class InstalledFolder(unittest.TestCase):
    def setUp(self):
        self.prefix = tempfile.mkdtemp(prefix="corvane-install-")
        self.addCleanup(shutil.rmtree, self.prefix, True)
        subprocess.run([CMAKE, "--install", BUILD, "--prefix", self.prefix], check=True, capture_output=True,
                       timeout=120)

    def test_holds_the_deliverables_side_by_side(self):
        built = sorted(n for n in os.listdir(OUT) if n.endswith(".so") or n == "corvane_python_3_12.py")
        self.assertIn("corvane_python_3_12.py", built)
        self.assertIn("_corvane_python_3_12.so", built)
        self.assertEqual(sorted(os.listdir(self.prefix)), sorted(built + ["__pycache__"]))
        # The proxy module's bytecode comes along, so the first import compiles nothing.
        self.assertEqual(os.listdir(os.path.join(self.prefix, "__pycache__")),
                         [f"corvane_python_3_12.cpython-{sys.version_info.major}{sys.version_info.minor}.pyc"])

    def test_a_program_runs_from_it_and_loads_every_plugin(self):
        # Nothing of the build tree or the test environment on the paths.
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONPATH": self.prefix,
               "PYTHONDONTWRITEBYTECODE": "1", "HOME": self.prefix}
        # A sanitized build's module needs the sanitizer's run-time preloaded into the interpreter (set only
        # by that build; neither a path of the build tree nor a test hook).
        env.update({k: os.environ[k] for k in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS") if k in os.environ})
        done = subprocess.run([sys.executable, "-c", PROGRAM], cwd=self.prefix, env=env, capture_output=True,
                              text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        module_line = next(line for line in done.stdout.splitlines() if line.startswith("module "))
        for path in module_line.split()[1:]:
            self.assertEqual(os.path.dirname(path), self.prefix)
        self.assertIn("listed False", done.stdout)
        self.assertNotIn("Loading plugin failed", done.stdout + done.stderr)
        plugins = sorted(n for n in os.listdir(self.prefix) if n.startswith("libcorvanem_"))
        self.assertGreaterEqual(len(plugins), 4)
        for plugin in plugins:
            stem = plugin[:-len(".so")]
            self.assertRegex(done.stdout, f'to plugin "[^"]*{stem}[^"]*"', f"{plugin} was not loaded")


if __name__ == "__main__":
    unittest.main()
