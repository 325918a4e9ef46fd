"""Where the library starts its threads. Every thread of the library, in the core, the extension module, the
plug-ins and the libraries that they link, is started through common/library_thread.hpp, which blocks the
process's asynchronous signals in it from its start, so that a SIGTERM or a SIGINT reaches a thread of the
application. Any other form that starts a thread, found here in the sources by its form (a std::thread or
std::jthread constructed with a body, a container or a smart pointer of threads, std::async, pthread_create,
Boost's threads and thread pools, a timer that runs its notification on a new thread), fails."""

import os
import re
import unittest

from source_tree import source_files, strip_comments

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The library's folders; their tests are left out.
FOLDERS = ["common", "core", "plugin-framework", "plugin-libs", "modbus", "canopen", "usbmsc", "restful-api",
           "ethercat", "python"]
SOURCES = (".cpp", ".hpp", ".h", ".c", ".cc", ".i")
# The one place that starts the library's threads.
STARTER = {"common/library_thread.hpp", "common/library_thread.cpp"}

THREAD = r"\bstd::j?thread\b(?!::)"
STARTS = re.compile("|".join([
    THREAD + r"\s*[({]",                       # a thread constructed in an expression
    THREAD + r"\s+[A-Za-z_]\w*\s*[({]",        # a variable constructed with a body
    THREAD + r"\s*>",                          # a container or a smart pointer of threads
    r"\bstd::jthread\b",
    r"\bstd::async\b",
    r"\bpthread_create\b",
    r"\bboost::(?:thread|thread_group|asio::thread_pool|asio::thread|async)\b(?!::id)",
    r"\bthread_pool\b",
    r"\bSIGEV_THREAD\b(?!_ID)",
]))


def thread_starts(text):
    """The numbers of the lines of a source that start a thread."""
    return [number for number, line in enumerate(strip_comments(text).splitlines(), 1) if STARTS.search(line)]


def sources():
    return source_files(ROOT, FOLDERS, SOURCES)


class LibraryThreadsTest(unittest.TestCase):
    def test_every_thread_of_the_library_is_started_with_its_signals_blocked(self):
        found = []
        read = 0
        for relative, path in sources():
            with open(path, encoding="utf-8", errors="replace") as source:
                text = source.read()
            read += 1
            if relative in STARTER:
                continue
            found += [f"{relative}:{number}" for number in thread_starts(text)]
        self.assertGreater(read, 100, "the library's sources were not found")
        self.assertEqual(found, [], "start these threads with startLibraryThread, startLibraryTask or "
                                    "startLibraryPthread (common/library_thread.hpp)")

    def test_the_forms_that_start_a_thread_are_recognised(self):
        cases = [
            ("harvester = std::thread(&Sampler::run, this);", True),
            ("std::thread worker([this] { run(); });", True),
            ("std::thread worker{body};", True),
            ("auto t = std::thread{body};", True),
            ("std::vector<std::thread> workers;", True),
            ("auto t = std::make_unique<std::thread>(body);", True),
            ("std::jthread worker;", True),
            ("auto f = std::async(std::launch::async, body);", True),
            ("int e = pthread_create(&t, nullptr, body, nullptr);", True),
            ("boost::thread worker(body);", True),
            ("boost::asio::thread_pool pool(4);", True),
            ("event.sigev_notify = SIGEV_THREAD;", True),
            ("std::thread receiver;", False),
            ("std::thread::id const me = std::this_thread::get_id();", False),
            ("std::vector<std::pair<std::thread::id, int>> released;", False),
            ("void adopt(std::thread& worker);", False),
            ("unsigned n = std::thread::hardware_concurrency();", False),
            ("event.sigev_notify = SIGEV_THREAD_ID;", False),
            ("receiver = startLibraryThread(&Manager::receiveThread, this);", False),
            ("// std::thread(body) in a comment", False),
        ]
        for line, starts in cases:
            with self.subTest(line=line):
                self.assertEqual(bool(thread_starts(line)), starts)


if __name__ == "__main__":
    unittest.main()
