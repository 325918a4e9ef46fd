"""The Profinet classes: ProfinetDevice records and the ProfinetDCP service proxy, argument checks and
ownership. The service's network behaviour is in test_profinet_network.py."""

import unittest

from binding_support import BindingTestCase, corvane, in_method, native, null_reference

MISSING_ADAPTER = "corvane-none0"


def adapter(name=MISSING_ADAPTER):
    return corvane.BusHardwareId(corvane.cvar.BUS_HARDWARE_ID_NETWORK, "Profinet", name, "veth")


class ProfinetDeviceTest(BindingTestCase):
    def test_defaults(self):
        device = corvane.ProfinetDevice()
        self.assertTrue(device.thisown)
        self.assertEqual((device.deviceName, device.deviceVendor, list(device.macAddress), device.ipAddress,
                          device.netMask, device.defaultGateway), ("", "", [0] * 6, 0, 0, 0))

    def test_members_round_trip(self):
        device = corvane.ProfinetDevice()
        device.deviceName = "drive-ä\0x"
        device.deviceVendor = "Corvane"
        device.ipAddress, device.netMask, device.defaultGateway = 0xC0A80101, 0xFFFFFF00, 4294967295
        self.assertEqual((device.deviceName, device.deviceVendor, device.ipAddress, device.netMask,
                          device.defaultGateway), ("drive-ä\0x", "Corvane", 0xC0A80101, 0xFFFFFF00, 4294967295))

    def test_mac_address_getter_is_a_view_and_setter_copies(self):
        device = corvane.ProfinetDevice()
        given = corvane.MacAddress([0x00, 0x1B, 0x1C, 0x11, 0x22, 0x33])
        device.macAddress = given
        view = device.macAddress
        self.assertEqual(list(view), [0x00, 0x1B, 0x1C, 0x11, 0x22, 0x33])
        self.assertFalse(view.thisown)
        view.fill(255)
        self.assertEqual(list(device.macAddress), [255] * 6)
        view[0] = 7
        self.assertEqual(device.macAddress[0], 7)
        self.assertEqual(list(given), [0x00, 0x1B, 0x1C, 0x11, 0x22, 0x33])  # the given object stays apart
        given.fill(1)
        self.assertEqual(list(device.macAddress), [7] + [255] * 5)

    def test_setter_argument_errors(self):
        device = corvane.ProfinetDevice()
        device.deviceName = "kept"
        device.macAddress = corvane.MacAddress([1, 2, 3, 4, 5, 6])
        cases = [
            (OverflowError, in_method("ProfinetDevice_netMask_set", 2, "uint32_t"), "netMask", -1),
            (OverflowError, in_method("ProfinetDevice_ipAddress_set", 2, "uint32_t"), "ipAddress", 2 ** 32),
            (TypeError, in_method("ProfinetDevice_defaultGateway_set", 2, "uint32_t"), "defaultGateway", 1.5),
            (ValueError, null_reference("ProfinetDevice_deviceName_set", 2, "std::string const &"),
             "deviceName", None),
            (TypeError, in_method("ProfinetDevice_deviceName_set", 2, "std::string const &"),
             "deviceName", "bad\udcff"),
            (TypeError, in_method("ProfinetDevice_deviceVendor_set", 2, "std::string const &"),
             "deviceVendor", b"bytes"),
            (TypeError, in_method("ProfinetDevice_macAddress_set", 2, "std::array< uint8_t,6 > *"),
             "macAddress", [1, 2, 3, 4, 5, 6]),
            (TypeError, in_method("ProfinetDevice_macAddress_set", 2, "std::array< uint8_t,6 > *"),
             "macAddress", bytes(6)),
            (ValueError, null_reference("ProfinetDevice_macAddress_set", 2, "std::array< uint8_t,6 > *"),
             "macAddress", None),
        ]
        for exception, text, member, value in cases:
            with self.subTest(member=member, value=value):
                self.assertRaisesText(exception, text, setattr, device, member, value)
        self.assertEqual((device.deviceName, list(device.macAddress), device.netMask), ("kept", [1, 2, 3, 4, 5, 6], 0))

    def test_flat_functions_check_the_record(self):
        self.assertRaisesText(TypeError, in_method("ProfinetDevice_ipAddress_set", 1, "crv::ProfinetDevice *"),
                              native.ProfinetDevice_ipAddress_set, corvane.OdIndex(1, 2), 5)
        self.assertRaisesText(TypeError, in_method("ProfinetDevice_deviceVendor_get", 1, "crv::ProfinetDevice *"),
                              native.ProfinetDevice_deviceVendor_get, 5)
        self.assertRaisesText(TypeError, "ProfinetDevice_netMask_set expected 2 arguments, got 3",
                              native.ProfinetDevice_netMask_set, corvane.ProfinetDevice(), 1, 2)
        # None as the record stores nothing.
        for member, value in [("ipAddress", 5), ("deviceName", "x"), ("macAddress", corvane.MacAddress())]:
            with self.subTest(member=member):
                self.assertIsNone(getattr(native, f"ProfinetDevice_{member}_set")(None, value))
        with self.assertRaises(TypeError):
            native.new_ProfinetDevice(1)


class ProfinetDCPTest(BindingTestCase):
    def setUp(self):
        self.dcp = corvane.getCorvaneAccessor().getProfinetDCP()
        self.scan, self.response = self.dcp.getScanTimeout(), self.dcp.getResponseTimeout()

    def tearDown(self):
        self.dcp.setScanTimeout(self.scan)
        self.dcp.setResponseTimeout(self.response)

    def test_the_service_belongs_to_the_accessor(self):
        self.assertIsInstance(self.dcp, corvane.ProfinetDCP)
        self.assertFalse(self.dcp.thisown)
        again = corvane.getCorvaneAccessor().getProfinetDCP()
        self.assertEqual(int(again.this), int(self.dcp.this))
        with self.assertRaises(AttributeError):
            corvane.ProfinetDCP()
        # Destroying the proxy, or asking the destroy function directly, leaves the service alone.
        self.assertIsNone(native.delete_ProfinetDCP(again))
        self.assertIsNone(native.delete_ProfinetDCP(None))
        del again
        self.dcp.setScanTimeout(1234)
        self.assertEqual(corvane.getCorvaneAccessor().getProfinetDCP().getScanTimeout(), 1234)

    def test_time_outs(self):
        self.assertEqual((self.scan, self.response), (2000, 1000))
        self.dcp.setScanTimeout(4294967295)
        self.dcp.setResponseTimeout(0)
        self.assertEqual((self.dcp.getScanTimeout(), self.dcp.getResponseTimeout()), (4294967295, 0))
        for function in ("ProfinetDCP_setScanTimeout", "ProfinetDCP_setResponseTimeout"):
            call = getattr(native, function)
            for exception, value in [(OverflowError, -1), (OverflowError, 2 ** 32), (TypeError, 2.5),
                                     (TypeError, "5"), (TypeError, None)]:
                with self.subTest(function=function, value=value):
                    self.assertRaisesText(exception, in_method(function, 2, "uint32_t"), call, self.dcp, value)
        self.assertEqual((self.dcp.getScanTimeout(), self.dcp.getResponseTimeout()), (4294967295, 0))

    def test_argument_errors(self):
        device, hw = corvane.ProfinetDevice(), adapter()
        setup = "ProfinetDCP_setupProfinetDevice"
        cases = [
            (TypeError, f"{setup} expected 4 arguments, got 3", setup, (self.dcp, hw, device)),
            (TypeError, "ProfinetDCP_blinkProfinetDevice expected 3 arguments, got 4",
             "ProfinetDCP_blinkProfinetDevice", (self.dcp, hw, device, True)),
            (TypeError, "ProfinetDCP_scanProfinetDevices expected 2 arguments, got 1",
             "ProfinetDCP_scanProfinetDevices", (self.dcp,)),
            (TypeError, in_method(setup, 1, "crv::ProfinetDCP *"), setup, (device, hw, device, True)),
            (ValueError, in_method(setup, 1, "crv::ProfinetDCP *"), setup, (None, hw, device, True)),
            (ValueError, null_reference(setup, 2, "crv::BusHardwareId const &"), setup, (self.dcp, None, device, True)),
            (TypeError, in_method(setup, 2, "crv::BusHardwareId const &"), setup, (self.dcp, "eth0", device, True)),
            (ValueError, null_reference(setup, 3, "crv::ProfinetDevice const &"), setup, (self.dcp, hw, None, True)),
            (TypeError, in_method(setup, 3, "crv::ProfinetDevice const &"), setup, (self.dcp, hw, hw, True)),
            (TypeError, in_method(setup, 4, "bool"), setup, (self.dcp, hw, device, 1)),
            (TypeError, in_method(setup, 4, "bool"), setup, (self.dcp, hw, device, 0)),
            (TypeError, in_method(setup, 4, "bool"), setup, (self.dcp, hw, device, None)),
            (ValueError, null_reference("ProfinetDCP_blinkProfinetDevice", 3, "crv::ProfinetDevice const &"),
             "ProfinetDCP_blinkProfinetDevice", (self.dcp, hw, None)),
            (ValueError, null_reference("ProfinetDCP_resetProfinetDevice", 3, "crv::ProfinetDevice const &"),
             "ProfinetDCP_resetProfinetDevice", (self.dcp, hw, None)),
            (ValueError, null_reference("ProfinetDCP_validateProfinetDeviceIp", 2, "crv::BusHardwareId const &"),
             "ProfinetDCP_validateProfinetDeviceIp", (self.dcp, None, device)),
            (ValueError, null_reference("ProfinetDCP_isServiceAvailable", 2, "crv::BusHardwareId const &"),
             "ProfinetDCP_isServiceAvailable", (self.dcp, None)),
            (TypeError, in_method("ProfinetDCP_getScanTimeout", 1, "crv::ProfinetDCP const *"),
             "ProfinetDCP_getScanTimeout", device),
            (ValueError, in_method("ProfinetDCP_getResponseTimeout", 1, "crv::ProfinetDCP const *"),
             "ProfinetDCP_getResponseTimeout", None),
        ]
        for exception, text, function, args in cases:
            with self.subTest(function=function, args=args):
                call = getattr(native, function)
                if isinstance(args, tuple):
                    self.assertRaisesText(exception, text, call, *args)
                else:
                    self.assertRaisesText(exception, text, call, args)

    def test_failures_come_back_as_owned_results(self):
        self.dcp.setScanTimeout(100)
        self.dcp.setResponseTimeout(100)
        device = corvane.ProfinetDevice()
        device.deviceName = "drive-1"
        device.ipAddress, device.netMask = 0xC0A80101, 0xFFFFFF00
        hw = adapter()
        results = {
            "isServiceAvailable": self.dcp.isServiceAvailable(hw),
            "scan": self.dcp.scanProfinetDevices(hw),
            "setup": self.dcp.setupProfinetDevice(hw, device, True),
            "blink": self.dcp.blinkProfinetDevice(hw, device),
            "reset": self.dcp.resetProfinetDevice(hw, device),
            "validate": self.dcp.validateProfinetDeviceIp(hw, device),
        }
        for name, result in results.items():
            with self.subTest(name=name):
                self.assertTrue(result.thisown)
                self.assertTrue(result.hasError())
                self.assertNotEqual(result.getError(), "")
        self.assertIsInstance(results["scan"], corvane.ResultProfinetDevices)
        self.assertIsInstance(results["setup"], corvane.ResultVoid)
        self.assertEqual(results["scan"].getResult().size(), 0)


if __name__ == "__main__":
    unittest.main()
