"""The result classes: constructor forms and their order, payload ownership, and the Result base."""

import unittest

from binding_support import BindingTestCase, corvane, in_method, native, null_reference, overload_text

VOID_PROTOTYPES = (
    "crv::ResultVoid::ResultVoid()",
    "crv::ResultVoid::ResultVoid(std::string const &)",
    "crv::ResultVoid::ResultVoid(crv::CrvErrorCode const &,std::string const &)",
    "crv::ResultVoid::ResultVoid(crv::CrvErrorCode const &,uint32_t const,std::string const &)",
    "crv::ResultVoid::ResultVoid(crv::Result const &)",
)
INT_PROTOTYPES = (
    "crv::ResultInt::ResultInt(int64_t)",
    "crv::ResultInt::ResultInt(std::string const &)",
    "crv::ResultInt::ResultInt(crv::CrvErrorCode const &,std::string const &)",
    "crv::ResultInt::ResultInt(crv::CrvErrorCode const &,uint32_t const,std::string const &)",
    "crv::ResultInt::ResultInt(crv::Result const &)",
)

# The constructor forms of each class as its overload text lists them (declaration order).
ERROR_FORMS = ["std::string const &", "crv::CrvErrorCode const &,std::string const &",
               "crv::CrvErrorCode const &,uint32_t const,std::string const &", "crv::Result const &"]
TEXT_FIRST_FORMS = ["std::string const &,crv::CrvErrorCode const,uint32_t const",
                    "std::string const &,crv::CrvErrorCode const", "std::string const &"]
CONSTRUCTOR_FORMS = {
    "ResultVoid": [""] + ERROR_FORMS,
    "ResultInt": ["int64_t"] + ERROR_FORMS,
    "ResultString": ["std::string const &,bool"] + ERROR_FORMS[1:],
    "ResultArrayByte": ["std::vector< uint8_t,std::allocator< uint8_t > > const &"] + ERROR_FORMS,
    "ResultArrayInt": ["std::vector< int64_t,std::allocator< int64_t > > const &"] + ERROR_FORMS,
    "ResultBusHwIds": ["std::vector< crv::BusHardwareId,std::allocator< crv::BusHardwareId > > const &"] + ERROR_FORMS,
    "ResultDeviceId": ["crv::DeviceId const &"] + ERROR_FORMS,
    "ResultDeviceIds": ["std::vector< crv::DeviceId,std::allocator< crv::DeviceId > > const &"] + ERROR_FORMS,
    "ResultDeviceHandle": ["crv::DeviceHandle const &"] + ERROR_FORMS,
    "ResultConnectionState": ["crv::DeviceConnectionStateInfo const &"] + ERROR_FORMS,
    "ResultObjectDictionary": ["crv::ObjectDictionary const &"] + ERROR_FORMS,
    "ResultObjectEntry": ["crv::ObjectEntry const &"] + ERROR_FORMS,
    "ResultObjectSubEntry": ["crv::ObjectSubEntry const &"] + ERROR_FORMS,
    "ResultProfinetDevices": ["std::vector< crv::ProfinetDevice,std::allocator< crv::ProfinetDevice > > const &",
                              "crv::Result const &", "std::string const &,crv::CrvErrorCode,uint32_t",
                              "std::string const &,crv::CrvErrorCode", "std::string const &"],
    "ResultSamplerState": ["crv::SamplerState const"] + TEXT_FIRST_FORMS
                          + ["crv::ResultSamplerState const &", "crv::Result const &"],
    "ResultSampleDataArray": ["", "std::vector< crv::SampleData,std::allocator< crv::SampleData > > const &"]
                             + TEXT_FIRST_FORMS + ["crv::ResultSampleDataArray const &", "crv::Result const &"],
}


def fields(result):
    return result.hasError(), result.getErrorCode(), result.getExErrorCode(), result.getError()


class ResultVoidTest(BindingTestCase):
    def test_forms(self):
        cases = [
            ((), (False, 0, 0, "")),
            (("broken",), (True, 1, 0, "broken")),
            ((602, "bad"), (True, 602, 0, "bad")),
            ((605, 2147942405, "os"), (True, 605, 2147942405, "os")),
            ((1, 4294967295, "max"), (True, 1, 4294967295, "max")),
            ((0, "text"), (False, 0, 0, "text")),
            ((-1, "negative"), (True, -1, 0, "negative")),
            ((-2147483648, "lowest"), (True, -2147483648, 0, "lowest")),
            ((corvane.ResultString(3, "from string"),), (True, 3, 0, "from string")),
        ]
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                self.assertEqual(fields(corvane.ResultVoid(*arguments)), expected)

    def test_refused_forms(self):
        text = overload_text("new_ResultVoid", *VOID_PROTOTYPES)
        for arguments in [(2147483648, "x"), (1, -1, "x"), (1, 4294967296, "x"), (1.5,)]:
            with self.subTest(arguments=arguments):
                self.assertRaisesText(TypeError, text, corvane.ResultVoid, *arguments)
        self.assertRaisesText(TypeError, "new_ResultVoid expected at most 3 arguments, got 4\n"
                              "Additional information:\n" + text, corvane.ResultVoid, 1, 2, "x", 4)

    def test_none_text(self):
        text_type = "std::string const &"
        self.assertRaisesText(ValueError, null_reference("new_ResultVoid", 1, text_type), corvane.ResultVoid, None)
        self.assertRaisesText(ValueError, null_reference("new_ResultVoid", 2, text_type), corvane.ResultVoid, 1, None)


class ValueFormTest(BindingTestCase):
    def test_result_int(self):
        self.assertEqual(corvane.ResultInt(5).getResult(), 5)
        self.assertEqual(corvane.ResultInt(-2 ** 63).getResult(), -2 ** 63)
        self.assertEqual(corvane.ResultInt(True).getResult(), 1)
        text = overload_text("new_ResultInt", *INT_PROTOTYPES)
        self.assertRaisesText(TypeError, text, corvane.ResultInt, 2 ** 63)
        self.assertRaisesText(TypeError, text, corvane.ResultInt)

    def test_result_form_takes_codes_and_drops_the_value(self):
        copied = corvane.ResultInt(corvane.ResultInt(5))
        self.assertEqual((copied.getResult(), copied.hasError()), (0, False))
        failed = corvane.ResultInt(corvane.ResultString(1, "no"))
        self.assertEqual((failed.getResult(),) + fields(failed), (0, True, 1, 0, "no"))

    def test_sampler_state_copy_form(self):
        self.assertEqual(corvane.ResultSamplerState(corvane.ResultSamplerState(3)).getResult(), 3)
        other = corvane.ResultSamplerState(corvane.ResultVoid("failed"))
        self.assertEqual((other.getResult(),) + fields(other), (0, True, 1, 0, "failed"))
        self.assertEqual(corvane.ResultSamplerState("t", 607).getErrorCode(), 607)

    def test_result_string_forms(self):
        with self.assertRaises(TypeError):
            corvane.ResultString("alone")
        error = corvane.ResultString("bad", True)
        self.assertEqual((error.getResult(),) + fields(error), ("", True, 1, 0, "bad"))
        value = corvane.ResultString("value", False)
        self.assertEqual((value.getResult(),) + fields(value), ("value", False, 0, 0, ""))
        with self.assertRaises(TypeError):
            corvane.ResultString("text", 1)
        self.assertEqual(corvane.ResultString(True, "code first").getErrorCode(), 1)
        with self.assertRaises(TypeError):
            corvane.ResultString(None)

    def test_vector_payload_is_copied_and_takes_a_container_object_only(self):
        with self.assertRaises(TypeError) as caught:
            corvane.ResultArrayInt([1, 2])
        self.assertTrue(str(caught.exception).startswith(
            "Wrong number or type of arguments for overloaded function 'new_ResultArrayInt'."))
        result = corvane.ResultArrayInt(corvane.IntVector([1, 2]))
        first = result.getResult()
        self.assertTrue(first.thisown)
        first.append(3)
        self.assertEqual(list(result.getResult()), [1, 2])

    def test_error_payloads(self):
        self.assertEqual(corvane.ResultConnectionState("x").getResult(), 0)
        self.assertEqual(corvane.ResultDeviceHandle("x").getResult().toString(), "0x0000")
        self.assertEqual(corvane.ResultDeviceId("x").getResult().toString(),
                         corvane.DeviceId().toString())
        self.assertEqual(corvane.ResultArrayByte(602, "x").getResult().size(), 0)

    def test_text_first_classes(self):
        self.assertEqual(fields(corvane.ResultSampleDataArray()), (False, 0, 0, ""))
        self.assertEqual(corvane.ResultSampleDataArray().getResult().size(), 0)
        self.assertEqual(fields(corvane.ResultSampleDataArray("t", 607, 5)), (True, 607, 5, "t"))
        with self.assertRaises(TypeError):
            corvane.ResultSampleDataArray(607, "t")


class OverloadTextTest(BindingTestCase):
    def test_every_class_lists_its_forms_in_declaration_order(self):
        for name, forms in CONSTRUCTOR_FORMS.items():
            with self.subTest(result_class=name):
                text = overload_text(f"new_{name}", *[f"crv::{name}::{name}({form})" for form in forms])
                # Three objects fit no form of any class.
                self.assertRaisesText(TypeError, text, getattr(corvane, name), object(), object(), object())


class ResultBaseTest(BindingTestCase):
    def test_every_result_is_a_result(self):
        self.assertFalse(native.Result_hasError(corvane.ResultInt(5)))
        self.assertTrue(issubclass(corvane.ResultDeviceIds, corvane.Result))
        self.assertFalse(hasattr(native, "new_Result"))
        self.assertRaisesText(TypeError, in_method("ResultInt_getResult", 1, "crv::ResultInt const *"),
                              native.ResultInt_getResult, corvane.ResultString("a", False))
        self.assertRaisesText(TypeError, in_method("Result_hasError", 1, "crv::Result const *"),
                              native.Result_hasError, corvane.OdIndex())

    def test_results_from_the_accessor_are_owned_copies(self):
        accessor = corvane.getCorvaneAccessor()
        result = accessor.getDeviceId(corvane.DeviceHandle())
        self.assertTrue(result.thisown)
        self.assertEqual((result.getErrorCode(), result.getError()), (602, "Invalid device handle"))

    def test_sample_data_view_keeps_its_result(self):
        data = corvane.SampleDataVector()
        sample = corvane.SampleData()
        sample.iterationNumber = 7
        data.append(sample)
        result = corvane.ResultSampleDataArray(data)
        view = result.getResult()
        self.assertFalse(view.thisown)
        view[0].iterationNumber = 8
        self.assertEqual(result.getResult()[0].iterationNumber, 8)
        del result
        self.assertEqual(view[0].iterationNumber, 8)


class ProfinetDevicesTest(BindingTestCase):
    def test_forms(self):
        failed = corvane.ResultProfinetDevices("no adapter")
        self.assertEqual(fields(failed), (True, 1, 0, "no adapter"))
        self.assertEqual(failed.getResult().size(), 0)
        self.assertEqual(corvane.ResultProfinetDevices("late", 607).getErrorCode(), 607)
        with self.assertRaises(TypeError):
            corvane.ResultProfinetDevices(607, "late")

    def test_devices_are_a_view_that_keeps_its_result(self):
        device = corvane.ProfinetDevice()
        device.deviceName = "drive-1"
        device.macAddress = corvane.MacAddress([1, 2, 3, 4, 5, 6])
        device.ipAddress = 0xC0A80001
        result = corvane.ResultProfinetDevices(corvane.ProfinetDeviceVector([device]))
        view = result.getResult()
        self.assertFalse(view.thisown)
        view[0].deviceName = "renamed"
        self.assertEqual(result.getResult()[0].deviceName, "renamed")
        del result
        self.assertEqual((view[0].deviceName, list(view[0].macAddress), view[0].ipAddress),
                         ("renamed", [1, 2, 3, 4, 5, 6], 0xC0A80001))
        with self.assertRaises(ValueError):
            view[0].macAddress = None


if __name__ == "__main__":
    unittest.main()
