"""Views: proxies of objects that lie inside other objects keep their owner alive, and find their object
at its position each time they are used."""

import gc
import unittest
import weakref

from binding_support import BindingTestCase, corvane, in_method

GONE = "the vector no longer has the element that this object is or lies in"


def scribble():
    """Allocates memory of many sizes and fills it, so that memory given back too early gets new content."""
    junk = [bytearray(b"\xa5" * size) for size in (8, 16, 24, 32, 48, 64, 96, 128, 256, 1024) for _ in range(8)]
    junk += [corvane.SampledValueVector([value(-1, 2 ** 64 - 1)] * 4) for _ in range(8)]
    junk += [corvane.OdIndexVector([corvane.OdIndex(0xFFFF, 0xFF)] * 4) for _ in range(8)]
    junk += [corvane.ByteVector([0xEE] * 8) for _ in range(8)]
    return junk


def value(number, time=0):
    made = corvane.SampledValue()
    made.value, made.collectTimeMsec = number, time
    return made


def sample(iteration, *numbers):
    made = corvane.SampleData()
    made.iterationNumber = iteration
    made.sampledValues = corvane.SampledValueVector([value(n, 10 * n) for n in numbers])
    return made


def configuration():
    made = corvane.SamplerConfiguration()
    made.startTrigger.condition, made.startTrigger.value = 21, 7
    made.stopTrigger.condition, made.stopTrigger.value = 25, 9
    made.startTrigger.address = corvane.OdIndex(0x6064, 0)
    made.trackedAddresses = corvane.OdIndexVector([corvane.OdIndex(0x2400, s) for s in range(1, 5)])
    return made


def trigger():
    made = corvane.SamplerTrigger()
    made.address = corvane.OdIndex(0x6040, 1)
    return made


def device(name):
    made = corvane.ProfinetDevice()
    made.deviceName = name
    made.macAddress = corvane.MacAddress([0x00, 0x1B, 0x1C, 0x11, 0x22, 0x33])
    return made


def device_id():
    return corvane.DeviceId(corvane.BusHardwareId("bus", "protocol", "port", "name"), 3, "drive",
                            corvane.ByteVector([1, 2, 3]), "extra")


def read_trigger(view):
    return view.condition, view.value, view.address.getIndex(), view.address.getSubIndex()


def read_indices(view):
    return [(index.getIndex(), index.getSubIndex()) for index in view]


def read_values(view):
    return [(item.value, item.collectTimeMsec) for item in view]


def read_samples(view):
    return [(data.iterationNumber, read_values(data.sampledValues)) for data in view]


def set_value(name, number):
    return lambda view: setattr(view, name, number)


def set_first_value(view):
    view[0].value = -5


# Every getter that answers a view of a part of an object that Python owns: the getter's name, a maker of
# the owner, the getter, a reading of the view, and a change made through the view (None: read-only).
GETTERS = (
    ("SamplerConfiguration.startTrigger", configuration, lambda c: c.startTrigger, read_trigger,
     set_value("value", 70)),
    ("SamplerConfiguration.stopTrigger", configuration, lambda c: c.stopTrigger, read_trigger,
     set_value("condition", 26)),
    ("SamplerConfiguration.trackedAddresses", configuration, lambda c: c.trackedAddresses, read_indices,
     lambda view: view.append(corvane.OdIndex(0x2401, 9))),
    ("SamplerTrigger.address", trigger, lambda t: t.address, lambda view: (view.getIndex(), view.getSubIndex()),
     None),
    ("SampleData.sampledValues", lambda: sample(4, 1, 2, 3), lambda s: s.sampledValues, read_values,
     set_first_value),
    ("ProfinetDevice.macAddress", lambda: device("drive"), lambda d: d.macAddress, list,
     lambda view: view.fill(255)),
    ("Ixxat.adapterBusNumber", corvane.Ixxat, lambda o: o.adapterBusNumber, lambda v: v.BUS_NUMBER_1, None),
    ("Peak.adapterBusNumber", corvane.Peak, lambda o: o.adapterBusNumber, lambda v: v.BUS_NUMBER_16, None),
    ("CanBus.baudRate", corvane.CanBus, lambda o: o.baudRate, lambda v: v.BAUD_RATE_1000K, None),
    ("CanBus.ixxat", corvane.CanBus, lambda o: o.ixxat, lambda v: v.ADAPTER_BUS_NUMBER_OPTIONS_NAME, None),
    ("CanBus.peak", corvane.CanBus, lambda o: o.peak, lambda v: v.adapterBusNumber.BUS_NUMBER_2, None),
    ("Serial.baudRate", corvane.Serial, lambda o: o.baudRate, lambda v: v.BAUD_RATE_115200, None),
    ("Serial.parity", corvane.Serial, lambda o: o.parity, lambda v: v.EVEN, None),
    ("BusHwOptionsDefault.canBus", corvane.BusHwOptionsDefault, lambda o: o.canBus,
     lambda v: v.BAUD_RATE_OPTIONS_NAME, None),
    ("BusHwOptionsDefault.serial", corvane.BusHwOptionsDefault, lambda o: o.serial,
     lambda v: v.PARITY_OPTIONS_NAME, None),
    ("BusHwOptionsDefault.restfulBus", corvane.BusHwOptionsDefault, lambda o: o.restfulBus,
     lambda v: v.CONNECT_TIMEOUT_OPTION_NAME, None),
    ("BusHwOptionsDefault.ethercatBus", corvane.BusHwOptionsDefault, lambda o: o.ethercatBus,
     lambda v: v.READ_TIMEOUT_OPTION_NAME, None),
    ("BusHwOptionsDefault.canBus.peak.adapterBusNumber", corvane.BusHwOptionsDefault,
     lambda o: o.canBus.peak.adapterBusNumber, lambda v: v.BUS_NUMBER_9, None),
    ("DeviceId.getExtraId", device_id, lambda d: d.getExtraId(), list, lambda view: view.append(4)),
    ("ResultSampleDataArray.getResult",
     lambda: corvane.ResultSampleDataArray(corvane.SampleDataVector([sample(1, 5, 6), sample(2, 7)])),
     lambda r: r.getResult(), read_samples, lambda view: setattr(view[1], "iterationNumber", 20)),
    ("ResultSampleDataArray.getResult()[0].sampledValues",
     lambda: corvane.ResultSampleDataArray(corvane.SampleDataVector([sample(1, 5, 6)])),
     lambda r: r.getResult()[0].sampledValues, read_values, set_first_value),
    ("ResultProfinetDevices.getResult",
     lambda: corvane.ResultProfinetDevices(corvane.ProfinetDeviceVector([device("a"), device("b")])),
     lambda r: r.getResult(), lambda view: [(d.deviceName, list(d.macAddress)) for d in view],
     lambda view: setattr(view[0], "deviceName", "renamed")),
    ("ResultProfinetDevices.getResult()[1].macAddress",
     lambda: corvane.ResultProfinetDevices(corvane.ProfinetDeviceVector([device("a"), device("b")])),
     lambda r: r.getResult()[1].macAddress, list, lambda view: view.__setitem__(0, 7)),
    ("ResultObjectDictionary(plain dictionary).getResult", corvane.ObjectDictionary,
     lambda d: corvane.ResultObjectDictionary(d).getResult(), lambda view: view.getXmlFileName().getErrorCode(),
     None),
    ("ResultObjectEntry(plain entry).getResult", corvane.ObjectEntry,
     lambda e: corvane.ResultObjectEntry(e).getResult(), lambda view: (view.getObjectSaveable(), view.getPrivate()),
     None),
    ("ResultObjectSubEntry(plain sub-entry).getResult", corvane.ObjectSubEntry,
     lambda s: corvane.ResultObjectSubEntry(s).getResult(), lambda view: view.readNumber().getErrorCode(), None),
    ("OdIndexVector[1]", lambda: corvane.OdIndexVector([corvane.OdIndex(1, 1), corvane.OdIndex(2, 2)]),
     lambda v: v[1], lambda view: (view.getIndex(), view.getSubIndex()), None),
    ("SampleDataVector.back().sampledValues", lambda: corvane.SampleDataVector([sample(1, 5), sample(2, 6, 7)]),
     lambda v: v.back().sampledValues, read_values, set_first_value),
)


class ViewLifetimeTest(BindingTestCase):
    def test_every_view_keeps_its_owner(self):
        for name, make, take, read, write in GETTERS:
            with self.subTest(name):
                owner = make()
                view = take(owner)
                self.assertFalse(view.thisown)
                expected = read(view)
                alive = weakref.ref(owner)
                del owner
                gc.collect()
                junk = scribble()
                self.assertIsNotNone(alive(), "the view let go of its owner")
                self.assertEqual(read(view), expected)
                if write is not None:
                    control = take(make())
                    write(control)
                    write(view)
                    del junk
                    junk = scribble()
                    self.assertEqual(read(view), read(control))
                    self.assertNotEqual(read(view), expected)
                del view, junk
                gc.collect()
                self.assertIsNone(alive(), "the owner outlived its last view")

    def test_an_element_view_that_a_program_claims_destroys_nothing(self):
        # Setting thisown on a view that follows its position and dropping it leaves the object with its
        # owner: while the owner lives, when the view is the owner's last holder, and when the element is
        # gone.
        views = (
            ("SampledValueVector[1]", lambda: corvane.SampledValueVector([value(1, 2), value(3, 4)]),
             lambda v: v[1], lambda view: (view.value, view.collectTimeMsec)),
            ("SampleDataVector[0].sampledValues", lambda: corvane.SampleDataVector([sample(1, 5, 6)]),
             lambda v: v[0].sampledValues, read_values),
            ("ResultSampleDataArray.getResult()[0].sampledValues[0]",
             lambda: corvane.ResultSampleDataArray(corvane.SampleDataVector([sample(1, 5, 6)])),
             lambda r: r.getResult()[0].sampledValues[0], lambda view: (view.value, view.collectTimeMsec)),
        )
        for name, make, take, read in views:
            with self.subTest(name):
                owner = make()
                expected = read(take(owner))
                view = take(owner)
                view.thisown = True
                del view
                gc.collect()
                junk = scribble()
                self.assertEqual(read(take(owner)), expected)
                # The claimed view as the owner's last holder: it still reads the object in place, and
                # its end lets the owner go, which destroys the object once.
                view = take(owner)
                view.thisown = True
                alive = weakref.ref(owner)
                del owner, junk
                gc.collect()
                junk = scribble()
                self.assertIsNotNone(alive(), "the claimed view let go of its owner")
                self.assertEqual(read(view), expected)
                del view, junk
                gc.collect()
                self.assertIsNone(alive(), "the owner outlived its claimed view")
        data = corvane.SampleDataVector([sample(1, 5), sample(2, 6)])
        gone = data[1].sampledValues
        data.pop()
        self.assertRaisesText(IndexError, in_method("SampledValueVector___len__", 1,
                                                    "std::vector< crv::SampledValue > const *") + f": {GONE}",
                              len, gone)
        gone.thisown = True
        del gone
        gc.collect()
        junk = scribble()
        self.assertEqual(read_samples(data), [(1, [(5, 50)])])
        # The vector's memory is its own still: it grows into the popped element's place and reads back.
        data.append(sample(3, 7))
        self.assertEqual(read_samples(data), [(1, [(5, 50)]), (3, [(7, 70)])])
        del junk

    def test_iteration_over_a_member_of_a_dropped_result(self):
        values = [item.value for item in
                  corvane.ResultSampleDataArray(corvane.SampleDataVector([sample(1, 5, 6, 7)])).getResult()[0]
                  .sampledValues]
        self.assertEqual(values, [5, 6, 7])


class ElementPositionTest(BindingTestCase):
    """An element view stands for the element at its position: it reads and writes whatever the vector
    holds there now, and raises IndexError once the vector is shorter than its position."""

    def test_an_element_view_follows_its_position_while_the_vector_grows(self):
        values = corvane.SampledValueVector([value(n) for n in range(3)])
        second, first, last = values[1], values.front(), values.back()
        capacity = values.capacity()
        for n in range(3, 3 + 4 * capacity + 64):
            values.append(value(n))
        junk = scribble()
        self.assertGreater(values.capacity(), capacity)
        self.assertEqual((first.value, second.value, last.value), (0, 1, 2))
        second.value = 100
        self.assertEqual(values[1].value, 100)
        values.insert(values.begin(), value(-1))
        self.assertEqual((first.value, second.value), (-1, 0))
        del junk

    def test_a_view_inside_an_element_moves_with_it(self):
        data = corvane.SampleDataVector([sample(1, 5, 6)])
        inner = data[0].sampledValues
        element = inner[1]
        iterator = inner.iterator()
        devices = corvane.ProfinetDeviceVector([device("a")])
        mac = devices[0].macAddress
        ids = corvane.DeviceIdVector([device_id()])
        extra = ids[0].getExtraId()
        for n in range(64):
            data.append(sample(n))
            devices.append(device(str(n)))
            ids.append(device_id())
        junk = scribble()
        self.assertEqual((read_values(inner), element.value, next(iterator).value), ([(5, 50), (6, 60)], 6, 5))
        element.value = 60
        mac[0] = 7
        extra.append(4)
        self.assertEqual((data[0].sampledValues[1].value, devices[0].macAddress[0], list(ids[0].getExtraId())),
                         (60, 7, [1, 2, 3, 4]))
        self.assertEqual(next(iterator).value, 60)
        del junk

    def test_a_view_past_the_end_raises_index_error(self):
        data = corvane.SampleDataVector([sample(1, 5), sample(2, 6)])
        second = data[1]
        inner = second.sampledValues
        element = inner[0]
        iterator = inner.iterator()
        values = corvane.SampledValueVector([value(1)])
        data.pop()
        junk = scribble()
        uses = (
            (in_method("SampleData_iterationNumber_get", 1, "crv::SampleData *"), lambda: second.iterationNumber),
            (in_method("SampleData_iterationNumber_set", 1, "crv::SampleData *"),
             lambda: setattr(second, "iterationNumber", 3)),
            (in_method("SampledValueVector___len__", 1, "std::vector< crv::SampledValue > const *"),
             lambda: len(inner)),
            (in_method("SampledValue_value_get", 1, "crv::SampledValue *"), lambda: element.value),
            (in_method("SampledValueVector_append", 2, "std::vector< crv::SampledValue >::value_type const &"),
             lambda: values.append(element)),
            (in_method("SampledValueVector___setitem__", 3, "std::vector< crv::SampledValue >::value_type const &"),
             lambda: values.__setitem__(0, element)),
            (in_method("new_SampledValueVector", 1, "std::vector< crv::SampledValue > const &"),
             lambda: corvane.SampledValueVector(inner)),
            (in_method("SampleData_sampledValues_set", 2,
                       "std::vector< crv::SampledValue,std::allocator< crv::SampledValue > > *"),
             lambda: setattr(data[0], "sampledValues", inner)),
        )
        for text, use in uses:
            with self.subTest(text):
                self.assertRaisesText(IndexError, f"{text}: {GONE}", use)
        with self.assertRaises(IndexError) as caught:
            next(iterator)
        self.assertEqual(str(caught.exception), "the vector no longer has the element that this iterator's "
                                                "container lies in")
        self.assertEqual((read_values(values), read_values(data[0].sampledValues)), ([(1, 0)], [(5, 50)]))
        data.append(sample(9, 90))
        self.assertEqual((second.iterationNumber, element.value, next(iterator).value), (9, 90, 90))
        del junk


if __name__ == "__main__":
    unittest.main()
