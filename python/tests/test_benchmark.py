"""Benchmark of the binding, printed as ratios (no timed assertions): the cost of a trivial accessor call
through the binding against the same call in C++, and a 1 MiB image passed as bytes against a ByteVector."""

import os
import subprocess
import time
import unittest

from binding_support import corvane


def per_call_ns(call, count):
    start = time.perf_counter_ns()
    for _ in range(count):
        call()
    return (time.perf_counter_ns() - start) / count


class BindingBenchmark(unittest.TestCase):
    def test_trivial_call_against_cpp(self):
        program = os.path.join(os.environ.get("CORVANE_TEST_BIN_DIR", ""), "python_native_call_cost")
        if not os.path.exists(program):
            self.skipTest("the C++ side of the benchmark is not built")
        native_ns = float(subprocess.run([program], check=True, capture_output=True, text=True,
                                         timeout=120).stdout.strip())
        accessor = corvane.getCorvaneAccessor()
        bus_id = corvane.BusHardwareId("bench", "bench", "bench", "bench")
        call = lambda: accessor.getProtocolSpecificAccessor(bus_id)
        self.assertEqual(call().getErrorCode(), 600)
        python_ns = min(per_call_ns(call, 20000) for _ in range(3))
        print(f"\ntrivial accessor call: C++ {native_ns:.0f} ns, Python {python_ns:.0f} ns, "
              f"binding adds {(python_ns - native_ns) / 1000:.3f} us per call (target 1.5 us), "
              f"ratio {python_ns / max(native_ns, 1e-3):.1f}")

    def test_image_as_bytes_against_byte_vector(self):
        accessor = corvane.getCorvaneAccessor()
        handle, index = corvane.DeviceHandle(), corvane.OdIndex(0x1F50, 1)
        image = bytes(range(256)) * 4096
        vector = corvane.ByteVector(image)
        self.assertEqual(len(vector), 1 << 20)
        as_bytes = min(per_call_ns(lambda: accessor.uploadFirmware(handle, image, None), 20) for _ in range(3))
        as_vector = min(per_call_ns(lambda: accessor.uploadFirmware(handle, vector, None), 20) for _ in range(3))
        # What an application that read the image as bytes pays without the one-step copy: a ByteVector
        # built item by item (timed on 64 KiB and scaled).
        small = image[:65536]
        built_ns = per_call_ns(lambda: accessor.uploadFirmware(handle, corvane.ByteVector(small), None), 2) * 16
        print(f"\n1 MiB image: bytes {as_bytes / 1000:.1f} us, prebuilt ByteVector {as_vector / 1000:.1f} us, "
              f"ratio {as_bytes / max(as_vector, 1e-3):.2f} (target within 2; the bytes are copied once, the "
              f"ByteVector is used in place); ByteVector built from the bytes about {built_ns / 1e6:.1f} ms, "
              f"ratio {as_bytes / built_ns:.4f}")


if __name__ == "__main__":
    unittest.main()
