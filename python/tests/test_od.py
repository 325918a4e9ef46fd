"""The object-dictionary classes: the data-type rules of OdTypesHelper, plain objects, the library with
dictionaries from bytes and files, entries and sub-entries, and how long the proxies stay valid."""

import os
import tempfile
import unittest

from binding_support import BindingTestCase, corvane, in_method, native, null_reference, overload_text

BYTES_TYPE = "std::vector< uint8_t,std::allocator< uint8_t > > const &"


def dictionary_xml(name=b"Controlword"):
    return (b'<?xml version="1.0" encoding="UTF-8"?>\n<objectDictionary version="1">\n'
            b'  <entry index="0x6040" private="false">\n    <name>' + name + b'</name>\n'
            b'    <dataType>UNSIGNED16</dataType>\n    <objectCode>VARIABLE</objectCode>\n'
            b'    <saveable>NO</saveable>\n'
            b'    <subEntry><name>Controlword</name><dataType>UNSIGNED16</dataType><access>READ/WRITE</access>'
            b'<pdoMapping>RX/TX</pdoMapping><defaultValue variant="A">0x1F</defaultValue></subEntry>\n'
            b'  </entry>\n</objectDictionary>\n')


class OdTypesHelperTest(BindingTestCase):
    def test_rules(self):
        helper = corvane.OdTypesHelper
        tables = [
            (helper.uintToObjectEntryDataType, {14: 1911, 16: 1911, 27: 1911, 15: 15, 130: 130, 34: 65535,
                                                131: 65535, 607: 65535, 608: 0, 1911: 0, 4095: 0, 65535: 0}),
            (helper.uintToObjectCode, {9: 9, 5: 5, 4: 0, 10: 0, 4294967295: 0}),
            (helper.isDefstructIndex, {0x20: True, 0x5F: True, 0x80: True, 0x25F: True,
                                       0x1F: False, 0x60: False, 0x7F: False, 0x260: False}),
            (helper.isDeftypeIndex, {0x1: True, 0x1F: True, 0x60: True, 0x23F: True,
                                     0: False, 0x20: False, 0x80: False, 0x260: False}),
            (helper.isComplexDataType, {4095: True, 32: True, 4095 + 65536: True, 1911: False, 16: False,
                                        65535: False}),
            (helper.isNumericDataType, {1: True, 24: True, 9: False, 1911: False}),
            (helper.objectEntryDataTypeBitLength, {24: 40, 9: 0, 27: 64, 1: 8}),
            (helper.objectEntryDataTypeToString, {16: "Unknown DataType", 1911: "SIMPLE DATA TYPE", 66: "SAMPLER CONFIG"}),
            (helper.stringToObjectEntryDatatype, {"time_of_day": 12, "UnSigned16": 6, "SIMPLE DATA TYPE": 65535,
                                                  "INTEGER24": 65535, "SAMPLER CONFIG": 66}),
        ]
        for function, table in tables:
            for argument, value in table.items():
                with self.subTest(function=function.__name__, argument=argument):
                    self.assertEqual(function(argument), value)

    def test_argument_errors(self):
        text = in_method("OdTypesHelper_uintToObjectEntryDataType", 1, "uint16_t")
        for value in (65536, -1):
            self.assertRaisesText(OverflowError, text, corvane.OdTypesHelper.uintToObjectEntryDataType, value)
        self.assertRaisesText(TypeError, in_method("OdTypesHelper_uintToObjectCode", 1, "unsigned int"),
                              corvane.OdTypesHelper.uintToObjectCode, 7.0)


class PlainObjectTest(BindingTestCase):
    def test_plain_objects_answer_as_the_invalid_ones(self):
        dictionary = corvane.ObjectDictionary()
        self.assertTrue(dictionary.thisown)
        name = dictionary.getXmlFileName()
        self.assertEqual((name.getErrorCode(), name.getError()), (604, "File name not present."))
        handle = dictionary.getDeviceHandle()
        self.assertEqual((handle.getErrorCode(), handle.getError()), (1, "Dictionary is not assigned"))
        entry = corvane.ObjectEntry()
        self.assertIs(entry.getPrivate(), True)
        self.assertEqual(entry.getObjectSaveable(), 12)
        sub_entry = entry.getSubEntry(0)
        self.assertFalse(sub_entry.thisown)
        read = corvane.ObjectSubEntry().readNumber()
        self.assertEqual((read.getErrorCode(), read.getError()), (400, "Invalid object"))

    def test_argument_errors(self):
        entry = corvane.ObjectEntry()
        self.assertRaisesText(OverflowError, in_method("ObjectEntry_getSubEntry", 2, "uint8_t"), entry.getSubEntry, 256)
        dictionary = corvane.ObjectDictionary()
        self.assertRaisesText(TypeError, in_method("ObjectDictionary_readString", 2, "crv::OdIndex const"),
                              dictionary.readString, 5)
        index = corvane.OdIndex(0x6040, 0)
        self.assertRaisesText(TypeError, in_method("ObjectDictionary_writeBytes", 3, BYTES_TYPE),
                              dictionary.writeBytes, index, [1, 2])
        self.assertRaisesText(ValueError, null_reference("ObjectDictionary_writeBytes", 3, BYTES_TYPE),
                              dictionary.writeBytes, index, None)
        self.assertEqual(dictionary.writeBytes(index, corvane.ByteVector([1])).getErrorCode(), 400)

    def test_result_of_an_entry_refers_to_that_entry(self):
        entry = corvane.ObjectEntry()
        result = corvane.ResultObjectEntry(entry)
        self.assertEqual(result.getResult().this, entry.this)
        invalid = corvane.ResultObjectEntry("failed").getResult()
        self.assertFalse(invalid.thisown)
        self.assertEqual(invalid.getObjectSaveable(), 12)


class LibraryTest(BindingTestCase):
    def setUp(self):
        self.library = corvane.getCorvaneAccessor().getObjectDictionaryLibrary()

    def test_add_from_bytes(self):
        count = self.library.getObjectDictionaryCount()
        result = self.library.addObjectDictionary(corvane.ByteVector(dictionary_xml()))
        self.assertFalse(result.hasError(), result.getError())
        dictionary = result.getResult()
        self.assertEqual(dictionary.getXmlFileName().getErrorCode(), 604)
        self.assertEqual(self.library.getObjectDictionaryCount(), count + 1)
        missing = self.library.getObjectDictionary(count + 1)
        self.assertEqual((missing.getErrorCode(), missing.getError()), (604, "Dictionary doesn't exist"))
        del result
        entry = dictionary.getObjectEntry(0x6040).getResult()
        self.assertEqual((entry.getName(), entry.getIndex(), entry.getDataType()), ("Controlword", 0x6040, 6))
        sub_entry = entry.getSubEntry(0)
        self.assertEqual(sub_entry.getDefaultValueAsNumeric("A").getResult(), 0x1F)
        defaults = sub_entry.getDefaultValues()
        self.assertTrue(defaults.thisown)
        self.assertEqual(defaults.asdict(), {"A": "0x1F"})
        read = sub_entry.readNumber()
        self.assertEqual((read.getErrorCode(), read.getError()), (601, "This is not a device object dictionary!"))
        # The library's dictionary is not Python's to destroy.
        native.delete_ObjectDictionary(dictionary)
        native.delete_ObjectEntry(entry)
        self.assertEqual(dictionary.getObjectEntry(0x6040).getResult().getName(), "Controlword")
        # Proxies taken before another dictionary is added stay usable.
        self.library.addObjectDictionary(corvane.ByteVector(dictionary_xml()), "second")
        self.assertEqual(entry.getName(), "Controlword")
        self.assertEqual(sub_entry.getSubIndex(), 0)

    def test_names_and_argument_forms(self):
        named = self.library.addObjectDictionary(corvane.ByteVector(dictionary_xml()), "from memory")
        self.assertEqual(named.getResult().getXmlFileName().getResult(), "from memory")
        text = overload_text("OdLibrary_addObjectDictionary",
                             "crv::OdLibrary::addObjectDictionary(std::vector< uint8_t,std::allocator< uint8_t > > "
                             "const &,std::string const &)",
                             "crv::OdLibrary::addObjectDictionary(std::vector< uint8_t,std::allocator< uint8_t > > "
                             "const &)")
        self.assertRaisesText(TypeError, text, self.library.addObjectDictionary, list(dictionary_xml()))
        with self.assertRaises(TypeError) as caught:
            native.OdLibrary_addObjectDictionary(self.library, corvane.ByteVector(), "a", "b", "c")
        self.assertTrue(str(caught.exception).startswith(
            "OdLibrary_addObjectDictionary expected at most 3 arguments, got 5\nAdditional information:\n"))

    def test_native_text_with_an_invalid_byte_comes_back_escaped(self):
        result = self.library.addObjectDictionary(corvane.ByteVector(dictionary_xml(b"Control\xffword")))
        self.assertFalse(result.hasError(), result.getError())
        self.assertEqual(result.getResult().getObjectEntry(0x6040).getResult().getName(), "Control\udcffword")

    def test_add_from_file(self):
        with tempfile.TemporaryDirectory(prefix="corvane-binding-") as folder:
            path = os.path.join(folder, "drive.xml")
            with open(path, "wb") as file:
                file.write(dictionary_xml())
            result = self.library.addObjectDictionaryFromFile(path)
            self.assertFalse(result.hasError(), result.getError())
            self.assertEqual(result.getResult().getXmlFileName().getResult(), path)
        empty = self.library.addObjectDictionaryFromFile("")
        self.assertEqual((empty.getErrorCode(), empty.getError()), (602, "The specified path is invalid."))


if __name__ == "__main__":
    unittest.main()
