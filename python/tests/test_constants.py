"""Module constants, the read-only variables of cvar, and the option and state-name classes."""

import unittest

from binding_support import BindingTestCase, corvane, in_method, native

OPTION_CLASSES = {
    "CanOpenNmtState": [("STOPPED", "STOPPED"), ("PRE_OPERATIONAL", "PRE_OPERATIONAL"), ("OPERATIONAL", "OPERATIONAL"),
                        ("INITIALIZATION", "INITIALIZATION"), ("UNKNOWN", "UNKNOWN")],
    "CanOpenNmtService": [("START", "START"), ("STOP", "STOP"), ("PRE_OPERATIONAL", "PRE_OPERATIONAL"),
                          ("RESET", "RESET"), ("RESET_COMMUNICATION", "RESET_COMMUNICATION")],
    "EtherCATState": [("NONE", "NONE"), ("INIT", "INIT"), ("PRE_OPERATIONAL", "PRE-OPERATIONAL"), ("BOOT", "BOOT"),
                      ("SAFE_OPERATIONAL", "SAFE-OPERATIONAL"), ("OPERATIONAL", "OPERATIONAL")],
    "CanBaudRate": [("BAUD_RATE_1000K", "1000k"), ("BAUD_RATE_800K", "800k"), ("BAUD_RATE_500K", "500k"),
                    ("BAUD_RATE_250K", "250k"), ("BAUD_RATE_125K", "125k"), ("BAUD_RATE_100K", "100k"),
                    ("BAUD_RATE_50K", "50k"), ("BAUD_RATE_20K", "20k"), ("BAUD_RATE_10K", "10k"),
                    ("BAUD_RATE_5K", "5k")],
    "IxxatAdapterBusNumber": [("BUS_NUMBER_0_DEFAULT", "0"), ("BUS_NUMBER_1", "1"), ("BUS_NUMBER_2", "2"),
                              ("BUS_NUMBER_3", "3")],
    "PeakAdapterBusNumber": [("BUS_NUMBER_1_DEFAULT", "81")] + [(f"BUS_NUMBER_{n}", str(v)) for n, v in
                                                                  zip(range(2, 17), list(range(82, 89)) + list(range(1289, 1297)))],
    "Ixxat": [("ADAPTER_BUS_NUMBER_OPTIONS_NAME", "ixxat adapter bus number")],
    "Peak": [("ADAPTER_BUS_NUMBER_OPTIONS_NAME", "peak adapter bus number")],
    "CanBus": [("BAUD_RATE_OPTIONS_NAME", "can adapter baud rate")],
    "SerialParity": [("NONE", "none"), ("ODD", "odd"), ("EVEN", "even"), ("MARK", "mark"), ("SPACE", "space")],
    "SerialBaudRate": [(f"BAUD_RATE_{v}", str(v)) for v in
                       (7200, 9600, 14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000)],
    "Serial": [("BAUD_RATE_OPTIONS_NAME", "serial baud rate"), ("PARITY_OPTIONS_NAME", "serial parity")],
    "RESTfulBus": [("CONNECT_TIMEOUT_OPTION_NAME", "RESTful Connect Timeout"), ("DEFAULT_CONNECT_TIMEOUT", 200),
                   ("REQUEST_TIMEOUT_OPTION_NAME", "RESTful Request Timeout"), ("DEFAULT_REQUEST_TIMEOUT", 200),
                   ("RESPONSE_TIMEOUT_OPTION_NAME", "RESTful Response Timeout"), ("DEFAULT_RESPONSE_TIMEOUT", 750)],
    "EtherCATBus": [("NETWORK_FIRMWARE_STATE_OPTION_NAME", "Network Firmware State"),
                    ("DEFAULT_NETWORK_FIRMWARE_STATE", "PRE-OPERATIONAL"),
                    ("EXCLUSIVE_LOCK_TIMEOUT_OPTION_NAME", "Exclusive Lock Timeout"), ("DEFAULT_EXCLUSIVE_LOCK_TIMEOUT", 500),
                    ("SHARED_LOCK_TIMEOUT_OPTION_NAME", "Shared Lock Timeout"), ("DEFAULT_SHARED_LOCK_TIMEOUT", 250),
                    ("READ_TIMEOUT_OPTION_NAME", "Read Timeout"), ("DEFAULT_READ_TIMEOUT", 700),
                    ("WRITE_TIMEOUT_OPTION_NAME", "Write Timeout"), ("DEFAULT_WRITE_TIMEOUT", 200),
                    ("READ_WRITE_ATTEMPTS_OPTION_NAME", "Read/Write Attempts"), ("DEFAULT_READ_WRITE_ATTEMPTS", 5),
                    ("CHANGE_NETWORK_STATE_ATTEMPTS_OPTION_NAME", "Change Network State Attempts"),
                    ("DEFAULT_CHANGE_NETWORK_STATE_ATTEMPTS", 10),
                    ("PDO_IO_ENABLED_OPTION_NAME", "PDO IO Enabled"), ("DEFAULT_PDO_IO_ENABLED", "True")],
}

# Where each class sits inside the module's variables.
def instance_in_module(name):
    defaults = corvane.cvar.busHwOptionsDefaults
    return {
        "CanOpenNmtState": lambda: corvane.cvar.canOpenNmtState,
        "CanOpenNmtService": lambda: corvane.cvar.canOpenNmtService,
        "EtherCATState": lambda: corvane.cvar.EtherCATStates,
        "CanBaudRate": lambda: defaults.canBus.baudRate,
        "IxxatAdapterBusNumber": lambda: defaults.canBus.ixxat.adapterBusNumber,
        "PeakAdapterBusNumber": lambda: defaults.canBus.peak.adapterBusNumber,
        "Ixxat": lambda: defaults.canBus.ixxat,
        "Peak": lambda: defaults.canBus.peak,
        "CanBus": lambda: defaults.canBus,
        "SerialParity": lambda: defaults.serial.parity,
        "SerialBaudRate": lambda: defaults.serial.baudRate,
        "Serial": lambda: defaults.serial,
        "RESTfulBus": lambda: defaults.restfulBus,
        "EtherCATBus": lambda: defaults.ethercatBus,
    }[name]()


class OptionAndStateNameTest(BindingTestCase):
    def test_every_value_in_fresh_and_module_instances(self):
        for class_name, members in OPTION_CLASSES.items():
            fresh = getattr(corvane, class_name)()
            shared = instance_in_module(class_name)
            self.assertTrue(fresh.thisown)
            self.assertFalse(shared.thisown)
            for member, value in members:
                with self.subTest(class_name=class_name, member=member):
                    self.assertEqual(getattr(fresh, member), value)
                    self.assertEqual(getattr(shared, member), value)
                    self.assertIs(type(getattr(fresh, member)), type(value))

    def test_members_cannot_be_assigned(self):
        state = corvane.EtherCATState()
        with self.assertRaises(AttributeError):
            state.INIT = "x"
        self.assertFalse(hasattr(native, "EtherCATState_INIT_set"))

    def test_nested_members_are_views(self):
        defaults = corvane.cvar.busHwOptionsDefaults
        first, second = defaults.canBus.baudRate, defaults.canBus.baudRate
        self.assertIsNot(first, second)
        self.assertEqual(first.this, second.this)
        self.assertFalse(first.thisown)
        del first, second
        self.assertEqual(corvane.cvar.busHwOptionsDefaults.canBus.baudRate.BAUD_RATE_5K, "5k")

    def test_getter_of_another_class(self):
        self.assertRaisesText(TypeError, in_method("CanBus_BAUD_RATE_OPTIONS_NAME_get", 1, "crv::CanBus *"),
                              native.CanBus_BAUD_RATE_OPTIONS_NAME_get, corvane.Serial())


class ModuleVariableTest(BindingTestCase):
    TEXTS = {
        "BUS_HARDWARE_ID_PROTOCOL_CANOPEN": "CANopen", "BUS_HARDWARE_ID_IXXAT": "IXXAT",
        "BUS_HARDWARE_ID_KW_USB_CAN": "VA-DIZ-IZU-1", "BUS_HARDWARE_ID_PEAK": "PEAK",
        "BUS_HARDWARE_ID_PROTOCOL_MODBUS_RTU": "MODBUS RTU", "BUS_HARDWARE_ID_SERIAL_PORT": "Serial Port",
        "BUS_HARDWARE_ID_PROTOCOL_MODBUS_VCP": "MODBUS VCP", "BUS_HARDWARE_ID_PROTOCOL_MSC": "MSC",
        "BUS_HARDWARE_ID_OSTREL_VCP": "Ostrel VCP", "BUS_HARDWARE_ID_USB_BUS": "USB BUS",
        "BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP": "MODBUS TCP", "BUS_HARDWARE_ID_NETWORK": "Network Adapter",
        "BUS_HARDWARE_ID_PROTOCOL_RESTFULL_API": "RESTful API", "BUS_HARDWARE_ID_PROTOCOL_ETHERCAT": "EtherCAT",
    }

    def test_values(self):
        for name, text in self.TEXTS.items():
            with self.subTest(name=name):
                self.assertEqual(getattr(corvane.cvar, name), text)
        handles = list(range(0x51, 0x59)) + list(range(0x509, 0x511))
        peak = corvane.PeakAdapterBusNumber()
        for channel, handle in enumerate(handles, start=1):
            with self.subTest(channel=channel):
                self.assertEqual(getattr(corvane.cvar, f"PCAN_USBBUS{channel}"), handle)
                member = "BUS_NUMBER_1_DEFAULT" if channel == 1 else f"BUS_NUMBER_{channel}"
                self.assertEqual(getattr(peak, member), str(handle))
        self.assertEqual(corvane.cvar.OSTREL_VENDOR_ID, 985)

    def test_read_only(self):
        with self.assertRaises(AttributeError) as caught:
            corvane.cvar.PCAN_USBBUS1 = 0
        self.assertEqual(str(caught.exception), "Variable PCAN_USBBUS1 is read-only.")
        self.assertEqual(corvane.cvar.PCAN_USBBUS1, 81)
        with self.assertRaises(AttributeError) as caught:
            del corvane.cvar.EtherCATStates
        self.assertEqual(str(caught.exception), "Variable EtherCATStates is read-only.")
        with self.assertRaises(AttributeError) as caught:
            corvane.cvar.noSuchVariable
        self.assertEqual(str(caught.exception), "Unknown C global variable 'noSuchVariable'")

    def test_representation_and_order(self):
        self.assertEqual(repr(corvane.cvar), "<Swig global variables>")
        names = str(corvane.cvar)[1:-1].split(", ")
        self.assertEqual(names[:2], ["busHwOptionsDefaults", "PCAN_USBBUS16"])
        self.assertEqual(names[-1], "OSTREL_VENDOR_ID")
        self.assertEqual(len(names), 35)

    def test_object_variables_are_fresh_views_of_one_object(self):
        first, second = corvane.cvar.canOpenNmtState, corvane.cvar.canOpenNmtState
        self.assertIsNot(first, second)
        self.assertEqual(first.this, second.this)
        del first, second
        self.assertEqual(corvane.cvar.canOpenNmtState.STOPPED, "STOPPED")
        self.assertEqual(corvane.cvar.busHwOptionsDefaults.ethercatBus.DEFAULT_NETWORK_FIRMWARE_STATE,
                         corvane.cvar.EtherCATStates.PRE_OPERATIONAL)


class IntegerConstantTest(BindingTestCase):
    def test_selected_values(self):
        expected = {
            "CrvErrorCode_Success": 0, "CrvErrorCode_TimeoutError": 607, "CrvErrorCode_ResourceNotFound": 604,
            "ObjectEntryDataType_Unknown": 65535, "ObjectEntryDataType_Simple": 1911,
            "ObjectEntryDataType_Complex": 4095, "ObjectEntryDataType_VelocityAccelerationDeceleration": 130,
            "ObjectSdoAccessAttribute_NoAccess": 0, "ObjectPdoAccessAttribute_No": 0,
            "ObjectModificationAttribute_Variable": 1, "ObjectSaveable_UNKNOWN_SAVEABLE_TYPE": 12,
            "ObjectCode_Record": 9, "DataTransferInfo_Finished": 4, "BusScanInfo_FoundDevice": 2,
            "DeviceConnectionStateInfo_ConnectedBootloader": 2, "LOG_LEVEL_WARN": 3, "LOG_LEVEL_OFF": 6,
            "LogLevel_n_levels": 7, "LogModule_CorvaneUSB": 5, "SamplerState_Cancelled": 6,
            "SamplerTriggerCondition_TC_MULTI_EDGE": 28, "SamplerMode_Continuous": 2,
            "SamplerConfiguration_SAMPLER_CONFIGURATION_VERSION": 16777216,
            "SamplerConfiguration_MAX_TRACKED_ADDRESSES": 12,
        }
        for name, value in expected.items():
            with self.subTest(name=name):
                self.assertEqual(getattr(native, name), value)
                self.assertEqual(getattr(corvane, name), value)

    def test_data_type_members(self):
        values = {getattr(native, n) for n in dir(native) if n.startswith("ObjectEntryDataType_")}
        self.assertEqual(len(values), 49)
        self.assertFalse({14, 23} & values)
        self.assertIsNone(native.__doc__)


if __name__ == "__main__":
    unittest.main()
