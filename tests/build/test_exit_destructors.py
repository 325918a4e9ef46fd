"""What the exit of the process destroys in each plug-in, read from the built images.

Once the end of the process has begun, a plug-in thread that the host's wait gave up on may still run
while the exit handlers destroy static objects (common/process_end.hpp). So a static object of a plug-in
with a destructor is processEnd::Kept (its destructor destroys nothing once the end has begun), or it is
on ALLOWED below with the reason why destroying it harms no such thread. Every other registration of a
destructor for the exit fails this test, with the object, its destructor and the function that registers
it: make the object Kept, a constant without a destructor (constexpr, std::array), a reference to an
object that is never destroyed, or never destroyed at all.

The registrations are read from the images' machine code (tests/build/exit_registrations.py): every call
that registers a destructor, both those of namespace-scope objects, made when the image is loaded, and
those of function-local statics, made at their first use, which no run of the plug-in needs to reach; and
the functions of each image's .fini_array, which the exit calls as well."""

import concurrent.futures
import os
import platform
import re
import unittest

import exit_registrations

OUT = os.environ["CORVANE_OUTPUT_DIR"]
PLUGIN_FILE = re.compile(r"libcorvanem_[A-Za-z0-9_\-]+\.so")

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
        "of a Boost category to a standard one. No code of the plug-ins converts one (the only callers are "
        "the converted categories themselves), so the table is never built and nothing is registered.",
}


# The functions that an image's .fini_array may hold -> why the exit may call them.
FINI_ALLOWED = {
    r"__do_global_dtors_aux": "The C run-time's own: it runs the image's registrations listed here.",
}


def plugin_images():
    return sorted(name for name in os.listdir(OUT) if PLUGIN_FILE.fullmatch(name))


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
        names = plugin_images()
        with concurrent.futures.ThreadPoolExecutor() as pool:
            read = pool.map(lambda name: exit_registrations.registrations(os.path.join(OUT, name), name), names)
            cls.found = dict(zip(names, read))

    def test_every_plugin_is_read_and_registers_its_kept_entry_objects(self):
        # The reading finds what every plug-in is known to register: its kept entry objects. A reading
        # that lost its way (another disassembler's format, a new calling sequence) finds nothing.
        self.assertEqual(len(self.found), 5, sorted(self.found))
        for name, registrations in self.found.items():
            with self.subTest(plugin=name):
                objects = {r.obj for r in registrations if KEPT.match(r.destructor)}
                self.assertTrue({"pluginApi", "pluginMeta", "pluginOd"} <= objects, sorted(objects))

    def test_every_registration_is_read_whole(self):
        for name, registrations in self.found.items():
            with self.subTest(plugin=name):
                unread = [r.describe() for r in registrations if not r.read_whole]
                self.assertEqual(unread, [], "registrations whose destructor or object could not be read")

    def test_the_exit_destroys_nothing_that_is_neither_kept_nor_allowed(self):
        for name, registrations in self.found.items():
            with self.subTest(plugin=name):
                refused = sorted({r.describe() for r in registrations
                                  if not r.thread_local and reason_for(r) is None})
                self.assertEqual(refused, [], f"{name} destroys these at the exit:\n  " + "\n  ".join(refused))

    def test_the_exit_calls_no_other_function_of_a_plugin(self):
        # A function declared __attribute__((destructor)) runs at the exit outside the registrations.
        for name in self.found:
            with self.subTest(plugin=name):
                functions = exit_registrations.fini_functions(os.path.join(OUT, name))
                self.assertIn("__do_global_dtors_aux", functions)
                others = sorted({f for f in functions
                                 if not any(re.fullmatch(pattern, f) for pattern in FINI_ALLOWED)})
                self.assertEqual(others, [], f"{name} has these in .fini_array")

    def test_every_allowed_entry_is_still_needed(self):
        # An entry that no image registers any more goes from the list, so that the list stays short.
        used = set()
        for registrations in self.found.values():
            for r in registrations:
                for pattern in ALLOWED:
                    if r.name and re.fullmatch(pattern, r.name):
                        used.add(pattern)
        self.assertEqual(sorted(set(ALLOWED) - used), [])


if __name__ == "__main__":
    unittest.main()
