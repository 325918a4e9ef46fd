"""Every thread that the library starts marks itself (cvlog::markLibraryThread) so that the application's
logging callback never runs on it: the library waits for its own threads with its locks held (a stop joins
the harvester with the core lock, a bus's close its cyclic thread with the network's lock), and a callback
that called the accessor there would wait for them in turn. A product source file that starts a thread
(std::thread, std::jthread, std::async, pthread_create) also marks one."""

import os
import re
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

FOLDERS = ["common", "core", "plugin-framework", "modbus", "canopen", "usbmsc", "restful-api", "ethercat", "python"]
SOURCES = (".cpp", ".hpp", ".h", ".c", ".cc", ".i")
STARTS = re.compile(r"\bstd::j?thread(\s+\w+)?\s*[({]|\bstd::async\s*\(|\bpthread_create\s*\(")
MARK = re.compile(r"\bmarkLibraryThread\s*\(\s*\)")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.DOTALL)


def product_files(root):
    for folder in FOLDERS:
        for directory, subfolders, files in os.walk(os.path.join(root, folder)):
            subfolders[:] = sorted(d for d in subfolders if d != "tests")
            for name in sorted(files):
                if name.endswith(SOURCES) and "_test." not in name:
                    yield os.path.join(directory, name)


def unmarked(root=ROOT):
    """The product files that start a thread and mark none."""
    found = []
    for path in product_files(root):
        with open(path, encoding="utf-8", errors="replace") as source:
            code = COMMENT.sub("", source.read())
        if STARTS.search(code) and not MARK.search(code):
            found.append(os.path.relpath(path, root))
    return found


class LibraryThreads(unittest.TestCase):
    def test_every_file_that_starts_a_thread_marks_it(self):
        self.assertEqual(unmarked(), [])

    def test_the_check_sees_an_unmarked_thread(self):
        # A made-up tree, so that a check that can no longer fire is noticed.
        with tempfile.TemporaryDirectory() as root:
            files = {
                "common/a.cpp": "void f() { std::thread t([] {}); }\n",
                "core/b.cpp": "void g() { auto f = std::async(std::launch::async, h); }\n",
                "ethercat/c.c": "int i() { return pthread_create(&t, 0, p, 0); }\n",
                "modbus/d.cpp": "void j() { t = std::thread(&K::run, this); }\nvoid K::run() { cvlog::markLibraryThread(); }\n",
                "canopen/e.cpp": "// std::thread(...) in a comment\nstd::thread::id id;\n",
                "core/tests/f_test.cpp": "void k() { std::thread t([] {}); }\n",
                "usbmsc/g.cpp": "void l() { std::thread t([] {}); }  // markLibraryThread() in a comment\n",
            }
            for name, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
                with open(os.path.join(root, name), "w") as out:
                    out.write(text)
            self.assertEqual(sorted(unmarked(root)), ["common/a.cpp", "core/b.cpp", "ethercat/c.c", "usbmsc/g.cpp"])


if __name__ == "__main__":
    unittest.main()
