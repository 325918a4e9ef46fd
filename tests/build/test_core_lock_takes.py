"""Where the core takes its lock. Every call of the application takes the core lock through
CorvaneAccessorCore::CallLock, which takes none once the end of the process has begun, so that such a call
answers at once even while a call that the end gave up on (an upload whose progress callback never
returns) holds the lock for good. Only the end's own bounded wait and the accessor's destruction take the
lock otherwise. A call that took it some other way would wait for that call after the end: it fails here."""

import os
import re
import tempfile
import unittest

from source_tree import source_files, strip_comments

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

FOLDERS = ["core"]
# A lock object over the core lock, or a lock, try_lock, try_lock_for or try_lock_until called on it.
LOCK = r"(?:\bcoreLock\b|\bgetCoreLock\s*\(\s*\))"
TAKE = re.compile(r"\b(?:lock_guard|unique_lock|scoped_lock)\b[^;]*" + LOCK + r"|<\s*RootAccessorLock\s*>"
                  r"|" + LOCK + r"\s*(?:\.|->)\s*(?:lock|try_lock\w*)\s*\(")
# A function's definition begins at the line's start: its name, qualified or not, before the parenthesis.
DEFINITION = re.compile(r"^(?:[A-Za-z_][\w:<>,\s\*&]*?[\s\*&])?((?:\w+::)*~?\w+)\s*\(")
# The functions that may take it: CallLock itself, the end's wait, and the destruction's clean-up.
ALLOWED = {"CorvaneAccessorCore::CallLock::CallLock", "CorvaneAccessorCore::endOfProcess",
           "CorvaneAccessorCore::forceCloseAll"}


def takes(root):
    """(file, function, line) of every place in the core's sources that takes the core lock."""
    found = []
    for relative, path in source_files(root, FOLDERS):
        with open(path, encoding="utf-8") as f:
            text = strip_comments(f.read())
        function = None
        for number, line in enumerate(text.splitlines(), 1):
            if not line[:1].isspace() and (defined := DEFINITION.match(line)):
                function = defined.group(1)
            if TAKE.search(line):
                found.append((relative, function, number))
    return found


class CoreLockTakes(unittest.TestCase):
    def test_only_the_calls_entry_the_end_and_the_destruction_take_the_core_lock(self):
        found = takes(ROOT)
        others = [place for place in found if place[1] not in ALLOWED]
        self.assertEqual(others, [], "a function takes the core lock without CallLock")
        self.assertEqual({function for _, function, _ in found}, ALLOWED,
                         "the pattern no longer finds the places that may take the lock")

    def test_the_check_finds_a_call_that_takes_the_lock_itself(self):
        with tempfile.TemporaryDirectory(prefix="corvane-core-lock-") as folder:
            os.makedirs(os.path.join(folder, "core"))
            with open(os.path.join(folder, "core/own.cpp"), "w", encoding="utf-8") as f:
                f.write("// std::lock_guard<RootAccessorLock> lock(coreLock); in a comment\n"
                        "ResultDeviceIds CorvaneAccessorCore::getDeviceIds() {\n"
                        "    std::lock_guard lock(coreLock);\n}\n"
                        "template <class R>\n"
                        "R forward(CorvaneAccessorCore& core) {\n"
                        "    core.getCoreLock().try_lock_for(std::chrono::seconds(1));\n}\n"
                        "CorvaneAccessorCore::CallLock::CallLock(const CorvaneAccessorCore& core) {\n"
                        "    core.coreLock.try_lock();\n}\n"
                        "void CorvaneAccessorCore::endOfProcess(std::chrono::milliseconds wait) {\n"
                        "    std::unique_lock<RootAccessorLock> lock(coreLock, std::defer_lock);\n}\n")
            found = takes(folder)
        self.assertEqual(found, [("core/own.cpp", "CorvaneAccessorCore::getDeviceIds", 3),
                                 ("core/own.cpp", "forward", 7),
                                 ("core/own.cpp", "CorvaneAccessorCore::CallLock::CallLock", 10),
                                 ("core/own.cpp", "CorvaneAccessorCore::endOfProcess", 13)])


if __name__ == "__main__":
    unittest.main()
