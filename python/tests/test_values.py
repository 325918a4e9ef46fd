"""The value classes BusHardwareId, BusHardwareOptions, DeviceId, DeviceHandle and OdIndex, and the log
converters."""

import unittest

from binding_support import BindingTestCase, corvane, native, null_reference, overload_text

OD_INDEX_PROTOTYPES = ("crv::OdIndex::OdIndex(uint16_t,uint8_t)", "crv::OdIndex::OdIndex()")
DEVICE_ID_PROTOTYPES = (
    "crv::DeviceId::DeviceId(crv::BusHardwareId const &,unsigned int,std::string const &)",
    "crv::DeviceId::DeviceId(crv::BusHardwareId const &,unsigned int,std::string const &,"
    "std::vector< uint8_t,std::allocator< uint8_t > > const &,std::string const &)",
    "crv::DeviceId::DeviceId(crv::DeviceId const &)",
    "crv::DeviceId::DeviceId()",
)


class OdIndexTest(BindingTestCase):
    def test_text_form_and_numbers(self):
        for arguments, text in [((), "0x0000:0x00"), ((0x6040, 0), "0x6040:0x00"),
                                ((0xFFFF, 0xFF), "0xFFFF:0xFF"), ((0x1A, 10), "0x001A:0x0A")]:
            with self.subTest(arguments=arguments):
                index = corvane.OdIndex(*arguments)
                self.assertEqual(index.toString(), text)
                if arguments:
                    self.assertEqual((index.getIndex(), index.getSubIndex()), arguments)

    def test_refused_constructor_arguments(self):
        text = overload_text("new_OdIndex", *OD_INDEX_PROTOTYPES)
        for arguments in [(0x10000, 0), (0, 256), (-1, 0), (1,), (1.0, 0), (None, 0)]:
            with self.subTest(arguments=arguments):
                self.assertRaisesText(TypeError, text, corvane.OdIndex, *arguments)


class DeviceHandleTest(BindingTestCase):
    def test_default_handle(self):
        a, b = corvane.DeviceHandle(), corvane.DeviceHandle()
        self.assertEqual(a.toString(), "0x0000")
        self.assertTrue(a.equals(b))
        self.assertRaisesText(ValueError, null_reference("DeviceHandle_equals", 2, "crv::DeviceHandle const"),
                              a.equals, None)


class BusHardwareIdTest(BindingTestCase):
    def test_forms(self):
        four = corvane.BusHardwareId("a", "b", "c", "d")
        self.assertEqual((four.getName(), four.getExtraHardwareSpecifier()), ("d", ""))
        five = corvane.BusHardwareId("a", "b", "c", "e", "d")
        self.assertEqual((five.getName(), five.getExtraHardwareSpecifier()), ("d", "e"))
        copy = corvane.BusHardwareId(five)
        self.assertEqual(copy.toString(), five.toString())
        self.assertEqual(four.toString(), "BusHardwareId(d) [bus hardware: a, protocol: b, hardware specifier: c]")

    def test_equality_ignores_the_name_only(self):
        a = corvane.BusHardwareId("a", "b", "c", "d")
        self.assertTrue(a.equals(corvane.BusHardwareId("a", "b", "c", "other")))
        self.assertFalse(a.equals(corvane.BusHardwareId("a", "B", "c", "d")))

    def test_none_text_is_a_null_reference(self):
        self.assertRaisesText(ValueError, null_reference("new_BusHardwareId", 2, "std::string const &"),
                              corvane.BusHardwareId, "a", None, "c", "d")


class BusHardwareOptionsTest(BindingTestCase):
    def test_first_value_stays(self):
        options = corvane.BusHardwareOptions()
        options.addOption("serial baud rate", "9600")
        options.addOption("serial baud rate", "115200")
        self.assertEqual(options.getOptions().asdict(), {"serial baud rate": "9600"})
        self.assertEqual(options.toString(), "BusHardwareOptions [options: serial baud rate:9600 ]")

    def test_returned_map_is_a_copy(self):
        options = corvane.BusHardwareOptions()
        options.addOption("a", "1")
        copy = options.getOptions()
        self.assertTrue(copy.thisown)
        copy["b"] = "2"
        self.assertEqual(options.getOptions().asdict(), {"a": "1"})

    def test_map_object_only(self):
        text = overload_text(
            "new_BusHardwareOptions", "crv::BusHardwareOptions::BusHardwareOptions()",
            "crv::BusHardwareOptions::BusHardwareOptions(std::map< std::string,std::string,std::less< std::string >,"
            "std::allocator< std::pair< std::string const,std::string > > > const &)")
        self.assertRaisesText(TypeError, text, corvane.BusHardwareOptions, {"a": "1"})
        made = corvane.BusHardwareOptions(corvane.StringStringMap({"a": "1", "b": "2"}))
        self.assertEqual(made.getOptions().asdict(), {"a": "1", "b": "2"})
        self.assertTrue(made.equals(corvane.BusHardwareOptions(corvane.StringStringMap({"b": "2", "a": "1"}))))


class DeviceIdTest(BindingTestCase):
    def setUp(self):
        self.bus = corvane.BusHardwareId("a", "b", "c", "d")

    def test_three_and_five_argument_forms(self):
        three = corvane.DeviceId(self.bus, 4294967295, "drive")
        self.assertEqual((three.getDeviceId(), three.getDescription(), three.getExtraStringId()),
                         (4294967295, "drive", ""))
        self.assertEqual(three.getExtraId().size(), 0)
        five = corvane.DeviceId(self.bus, 3, "drive", corvane.ByteVector([1, 0xAB]), "x")
        self.assertEqual(list(five.getExtraId()), [1, 0xAB])
        self.assertTrue(five.getBusHardwareId().equals(self.bus))
        self.assertEqual(five.getBusHardwareId().getName(), "d")
        self.assertIn(", extra id: 01ab, extra string id: x]", five.toString())

    def test_refused_forms(self):
        text = overload_text("new_DeviceId", *DEVICE_ID_PROTOTYPES)
        for arguments in [(self.bus, 4294967296, "x"), (self.bus, -1, "x"),
                          (self.bus, 1, "x", [1, 2], ""), (self.bus, 1, "x", b"\x01", ""), (None, 1, "x")]:
            with self.subTest(arguments=arguments):
                self.assertRaisesText(TypeError, text, corvane.DeviceId, *arguments)

    def test_equality(self):
        base = corvane.DeviceId(self.bus, 1, "one", corvane.ByteVector([1, 2]), "s")
        self.assertTrue(base.equals(corvane.DeviceId(self.bus, 1, "other", corvane.ByteVector([1, 2]), "s")))
        self.assertFalse(base.equals(corvane.DeviceId(self.bus, 1, "one", corvane.ByteVector([1, 3]), "s")))
        self.assertFalse(base.equals(corvane.DeviceId(self.bus, 1, "one", corvane.ByteVector([1, 2]), "t")))

    def test_extra_id_is_a_view_that_keeps_its_device_id(self):
        device = corvane.DeviceId(self.bus, 1, "one", corvane.ByteVector([1, 2]), "s")
        view = device.getExtraId()
        self.assertFalse(view.thisown)
        view.append(3)
        self.assertEqual(list(device.getExtraId()), [1, 2, 3])
        del device
        self.assertEqual(list(view), [1, 2, 3])


class ConverterTest(BindingTestCase):
    def test_level_and_module_texts(self):
        levels = {0: "Trace", 1: "Debug", 2: "Info", 3: "Warning", 4: "Error", 5: "Critical", 6: "Off",
                  7: "Unkown log level", -1: "Unkown log level", True: "Debug"}
        for value, text in levels.items():
            with self.subTest(level=value):
                self.assertEqual(corvane.LogLevelConverter.toString(value), text)
        modules = {0: "corvane_core", 1: "corvane_canopen", 2: "corvane_modbus", 3: "corvane_ethercat",
                   4: "corvane_restful_api", 5: "corvane_usbmsc", 6: "corvane_unknown", -5: "corvane_unknown"}
        for value, text in modules.items():
            with self.subTest(module=value):
                self.assertEqual(corvane.LogModuleConverter.toString(value), text)

    def test_refused_values(self):
        text = "in method 'LogLevelConverter_toString', argument 1 of type 'crv::LogLevel'"
        self.assertRaisesText(OverflowError, text, corvane.LogLevelConverter.toString, 2 ** 31)
        self.assertRaisesText(TypeError, text, corvane.LogLevelConverter.toString, "Info")
        self.assertTrue(corvane.LogModuleConverter().thisown)


if __name__ == "__main__":
    unittest.main()
