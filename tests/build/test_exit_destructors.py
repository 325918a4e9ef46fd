"""What the exit of the process destroys in each plug-in and in the core, read from the built images.

Once the end of the process has begun, a plug-in thread that the host's wait gave up on may still run
while the exit handlers destroy static objects (common/process_end.hpp), and so may a thread of the program
that is inside the core (a Profinet call, which takes no lock of the accessor, or a call that the end's
wait for the accessor's lock gave up on), in the core's own code and in the host services that the
plug-ins call. So a static object of a plug-in or of the core (the extension module, which links it) with
a destructor is processEnd::Kept (its destructor destroys nothing once the end has begun: the core's
begins with the accessor's, CorvaneAccessorCore::endOfProcess), or it is on ALLOWED below with the reason
why destroying it harms no such thread. Every other registration of a destructor for the exit fails this
test, with the object, its destructor and the function that registers it: make the object Kept, a
constant without a destructor (constexpr, std::array), a reference to an object that is never destroyed,
or never destroyed at all.

The registrations are read from the images' machine code (tests/build/exit_registrations.py): every call
that registers a destructor, both those of namespace-scope objects, made when the image is loaded, and
those of function-local statics, made at their first use, which no run of the image needs to reach; and
the functions of each image's .fini_array, which the exit calls as well. Any other use of a registering
function (a call through a pointer held in data or loaded into a register) fails the test, as a
registration that was not read."""

import concurrent.futures
import os
import platform
import re
import subprocess
import tempfile
import unittest

import exit_registrations

OUT = os.environ["CORVANE_OUTPUT_DIR"]
PLUGIN_FILE = re.compile(r"libcorvanem_[A-Za-z0-9_\-]+\.so")
CORE_FILE = "_corvane_python_3_12.so"

# A destructor of this form destroys the object only while the image's end has not begun.
KEPT = re.compile(r"^crv::processEnd::Kept<.*>::~Kept\(\)$")

# Object, or a plain exit handler's function (demangled; a regular expression matched whole) -> why
# destroying it, or running the handler, at the exit is harmless.
ALLOWED = {
    r"crv::\(anonymous namespace\)::closeArmedGates\(\)":
        "The CAN plug-in's exit handler for the vendor libraries (canopen/src/adapters/driver_exit_gate.hpp): "
        "it destroys nothing; it closes the gates so that no call enters a library whose state the exit "
        "destroys next, and waits, bounded, for the calls inside.",
    r"\(anonymous namespace\)::corvanePluginKeeper":
        "The entry layer's keeper (common/export_library.hpp): its destructor destroys nothing; it keeps the "
        "accessor for good when a bus is still open.",
    r"crv::SamplerHerald::moduleEnd":
        "The sampler herald's end (plugin-framework/sampler_herald.hpp): it takes the herald away from the "
        "samplers (a sampler's thread that reports later finds none and queues nothing) and stops the "
        "herald's thread within a bounded wait, destroying the herald only once that thread has stopped; a "
        "thread still inside a notification is left to end on its own with its herald, and the list of "
        "running herald threads is never destroyed.",
    r"boost::asio::detail::execution_context_service_base<.*>::id":
        "Boost.Asio's identity of a service, one per service type in its headers: an object whose address "
        "is all that is used; its destructor is empty.",
    r"boost::asio::detail::call_stack<.*>::top_":
        "Boost.Asio's thread-specific key of its call stack, in its headers: its destructor deletes the "
        "key, after which the C library answers a null value for it (Asio then takes the thread as outside "
        "any run and recycles no memory through it); nothing is freed that a thread reads.",
    r"boost::system::detail::to_std_category\(boost::system::error_category const&\)::(map_|generic_instance)":
        "Boost.System's table of standard categories made for its own ones, built at the first conversion "
        "of a Boost category to a standard one. No code of the plug-ins or of the core converts one (the only "
        "callers are the converted categories themselves), so the table is never built and nothing is "
        "registered.",
    r"crv::\(anonymous namespace\)::endLoadedAccessors\(\)":
        "The core's exit handler (core/corvane_accessor_core.cpp), registered anew after each loading of the "
        "plug-ins so that it runs before their static objects are destroyed: it destroys nothing; it begins "
        "the end of each accessor that loaded plug-ins (already begun, and then at once returned, when the "
        "binding's hook ran), whose wait for the call in flight is bounded, and the list it walks is never "
        "destroyed (common/exit_list.hpp).",
    r"std::__ioinit":
        "The C++ library's token for its standard streams, put in by <iostream>: its destructor only flushes "
        "std::cout, std::cerr and std::clog, which are never destroyed, so a thread that writes to them "
        "later still finds them.",
}


# The functions that an image's .fini_array may hold -> why the exit may call them.
FINI_ALLOWED = {
    r"__do_global_dtors_aux": "The C run-time's own: it runs the image's registrations listed here.",
}


def images():
    return sorted(name for name in os.listdir(OUT) if PLUGIN_FILE.fullmatch(name) or name == CORE_FILE)


def reason_for(registration):
    if KEPT.match(registration.destructor):
        return "kept"
    for pattern, reason in ALLOWED.items():
        if registration.name and re.fullmatch(pattern, registration.name):
            return reason
    return None


@unittest.skipUnless(platform.machine() == "x86_64", "the registrations are read from x86-64 machine code")
class ExitDestructors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        names = images()
        with concurrent.futures.ThreadPoolExecutor() as pool:
            read = pool.map(lambda name: exit_registrations.read(os.path.join(OUT, name), name), names)
            cls.found = dict(zip(names, read))

    def test_every_image_is_read_and_registers_what_it_is_known_to(self):
        # The reading finds what every image is known to register: a plug-in's kept entry objects, the
        # core's exit handler. A reading that lost its way (another disassembler's format, a new calling
        # sequence) finds nothing.
        self.assertEqual(len(self.found), 6, sorted(self.found))
        self.assertIn(CORE_FILE, self.found)
        for name, image in self.found.items():
            with self.subTest(image=name):
                if name == CORE_FILE:
                    handlers = {r.destructor for r in image.registrations if r.handler}
                    self.assertIn("crv::(anonymous namespace)::endLoadedAccessors()", handlers)
                else:
                    objects = {r.obj for r in image.registrations if KEPT.match(r.destructor)}
                    self.assertTrue({"pluginApi", "pluginMeta", "pluginOd"} <= objects, sorted(objects))

    def test_every_registration_is_read_whole(self):
        for name, image in self.found.items():
            with self.subTest(image=name):
                unread = [r.describe() for r in image.registrations if not r.read_whole]
                self.assertEqual(unread, [], "registrations whose destructor or object could not be read")

    def test_every_use_of_a_registering_function_is_a_call_that_is_read(self):
        for name, image in self.found.items():
            with self.subTest(image=name):
                self.assertEqual(image.other_uses, [], "uses of a registering function other than a direct call, "
                                 "which may register what this test does not read")

    def test_the_exit_destroys_nothing_that_is_neither_kept_nor_allowed(self):
        for name, image in self.found.items():
            with self.subTest(image=name):
                refused = sorted({r.describe() for r in image.registrations
                                  if not r.thread_local and reason_for(r) is None})
                self.assertEqual(refused, [], f"{name} destroys these at the exit:\n  " + "\n  ".join(refused))

    def test_the_exit_calls_no_other_function_of_an_image(self):
        # A function declared __attribute__((destructor)) runs at the exit outside the registrations.
        for name, image in self.found.items():
            with self.subTest(image=name):
                self.assertIn("__do_global_dtors_aux", image.fini)
                others = sorted({f for f in image.fini
                                 if not any(re.fullmatch(pattern, f) for pattern in FINI_ALLOWED)})
                self.assertEqual(others, [], f"{name} has these in .fini_array")

    def test_every_allowed_entry_is_still_needed(self):
        # An entry that no image registers any more goes from the list, so that the list stays short.
        used = set()
        for image in self.found.values():
            for r in image.registrations:
                for pattern in ALLOWED:
                    if r.name and re.fullmatch(pattern, r.name):
                        used.add(pattern)
        self.assertEqual(sorted(set(ALLOWED) - used), [])


# Small images built here, each reaching __cxa_atexit (or the C library's atexit stub) in one way: what the
# reading must find in each. A call it reads names its destructor and object; any other reference is a use
# that fails the test above, found in the code or in the data that holds the address.
REGISTERS = """
extern int __cxa_atexit(void (*)(void*), void*, void*);
extern void* __dso_handle;
int object;
void destroy(void* p) { *(int*)p = 0; }
"""
SMALL_IMAGES = {
    "a direct call": (
        [], REGISTERS + "__attribute__((constructor)) static void build(void) { "
                        "__cxa_atexit(destroy, &object, &__dso_handle); }",
        ["object -- destroy"], []),
    "a direct call through the global offset table": (
        ["-fno-plt"], REGISTERS + "__attribute__((constructor)) static void build(void) { "
                                  "__cxa_atexit(destroy, &object, &__dso_handle); }",
        ["object -- destroy"], []),
    "a call through a pointer held in a table in data": (
        [], REGISTERS + """
typedef int (*registering_t)(void (*)(void*), void*, void*);
static const struct step { const char* name; registering_t registering; } steps[] = {
    {"none", 0}, {"exit", __cxa_atexit}};
volatile int chosen = 1;
__attribute__((constructor)) static void build(void) {
    const struct step* step = &steps[chosen];
    if (step->registering) step->registering(destroy, &object, &__dso_handle);
}""",
        [], [r"the data at 0x[0-9a-f]+ \(steps\+0x18\) holds the address of __cxa_atexit"]),
    "a call through an address loaded into a register": (
        [], REGISTERS + """
int (*volatile chosen)(void (*)(void*), void*, void*);
__attribute__((constructor)) static void build(void) {
    chosen = __cxa_atexit;
    chosen(destroy, &object, &__dso_handle);
}""",
        [], [r"build uses __cxa_atexit at 0x[0-9a-f]+ otherwise than by a direct call: mov "]),
    "a call of the atexit stub through a pointer held in data": (
        [], """
#include <stdlib.h>
static void handler(void) {}
static int (*volatile registering)(void (*)(void)) = atexit;
__attribute__((constructor)) static void build(void) { registering(handler); }""",
        [], [r"the data at 0x[0-9a-f]+ \(registering\) holds the address of atexit: R_X86_64_RELATIVE "
             r"0x[0-9a-f]+ \(its code\)"]),
}


@unittest.skipUnless(platform.machine() == "x86_64", "the registrations are read from x86-64 machine code")
class ReadingOfSmallImages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        compiler = os.environ.get("CORVANE_C_COMPILER", "cc")

        def build(case):
            index, (options, source, _, _) = case
            file = os.path.join(cls.folder.name, f"case{index}")
            with open(file + ".c", "w", encoding="utf-8") as out:
                out.write(source)
            subprocess.run([compiler, "-O2", "-fPIC", "-shared", *options, "-o", file + ".so", file + ".c"],
                           check=True, capture_output=True)
            return exit_registrations.read(file + ".so", f"case{index}.so")

        with concurrent.futures.ThreadPoolExecutor() as pool:
            cls.read = dict(zip(SMALL_IMAGES, pool.map(build, enumerate(SMALL_IMAGES.values()))))

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_each_way_to_register_is_read_or_reported(self):
        for case, (_, _, registrations, uses) in SMALL_IMAGES.items():
            with self.subTest(case=case):
                image = self.read[case]
                self.assertEqual([f"{r.obj} -- {r.destructor}" for r in image.registrations], registrations)
                self.assertEqual(len(image.other_uses), len(uses), image.other_uses)
                for pattern, use in zip(uses, image.other_uses):
                    self.assertRegex(use, pattern)


if __name__ == "__main__":
    unittest.main()
