// The reader of XML object-dictionary files (tinyxml2).
#include "core/od/od_xml_reader.hpp"

#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <tinyxml2.h>

#include "common/exceptions.hpp"
#include "core/od/object_dictionary_core.hpp"

namespace crv {

namespace {

using tinyxml2::XMLElement;

// Fills a dictionary from the bytes of an XML file. parseObjectDictionary builds the tinyxml2
// document and passes each entry element to readEntry, which creates the entry and has
// readSubEntry add its sub-entries and their default values. Keywords are matched without regard
// to case and fall back to a default enumerator when unknown, whereas a missing required element
// or attribute throws. Entries are added as they are read, so after an exception the dictionary
// may be partly filled and the caller has to discard it.
std::string upperCase(std::string text) {
    for (auto& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Returns -1 for any other character, which callers use as the end of the number.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A hexadecimal number read as strtoul does with base 16 (white space, a sign, an optional 0x, digits up to
// the first other character), limited to 32 bits.
uint32_t parseHexIndex(std::string const& text) {
    size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // The prefix is skipped only if a digit follows it. "0x" alone is therefore read as the digit
    // 0, ending at the x.
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        hexDigit(text[i + 2]) >= 0) {
        i += 2;
    }
    // Text without any digit, including empty text, is an error and not index 0.
    if (i >= text.size() || hexDigit(text[i]) < 0) throw std::invalid_argument("invalid stoul argument");
    uint64_t value = 0;
    bool outOfRange = false;
    for (; i < text.size() && hexDigit(text[i]) >= 0; ++i) {
        value = value * 16 + static_cast<uint64_t>(hexDigit(text[i]));
        if (value > 0xFFFFFFFFu) {
            outOfRange = true;
            // Starting again from 0 keeps the 64-bit value from overflowing however many digits
            // follow; the flag preserves the error until the loop is done.
            value = 0;
        }
    }
    if (outOfRange) throw std::out_of_range("stoul argument out of range");
    // A minus sign wraps around in 32 bits, so "-1" gives 0xFFFFFFFF.
    return negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(value)) : static_cast<uint32_t>(value);
}

// The text of a required child element; a missing one refuses the file with a clear message.
std::string requiredChildText(XMLElement const& parent, char const* child, std::string const& where) {
    auto const* element = parent.FirstChildElement(child);
    if (element == nullptr) {
        throw InvalidArgumentException(fmt::format("{} has no \"{}\" element", where, child));
    }
    auto const* text = element->GetText();
    // An element that is present but has no text is accepted as empty text; only its absence is
    // refused.
    return text != nullptr ? std::string(text) : std::string();
}

// The returned text belongs to the XML document and is valid only as long as the document is.
char const* requiredAttribute(XMLElement const& element, char const* name, std::string const& where) {
    auto const* attribute = element.FindAttribute(name);
    if (attribute == nullptr) {
        throw InvalidArgumentException(fmt::format("{} has no \"{}\" attribute", where, name));
    }
    return attribute->Value();
}

// Unknown text gives Null without an error. The keyword is the full "VARIABLE"; "VAR" is not
// recognised.
ObjectCode toObjectCode(std::string const& text) {
    auto const upper = upperCase(text);
    if (upper == "ARRAY") return ObjectCode::Array;
    if (upper == "DEFSTRUCT") return ObjectCode::Defstruct;
    if (upper == "DEFTYPE") return ObjectCode::Deftype;
    if (upper == "RECORD") return ObjectCode::Record;
    if (upper == "VARIABLE") return ObjectCode::Var;
    return ObjectCode::Null;
}

ObjectSaveable toSaveable(std::string const& text) {
    // The position in this table is the numeric value of the enumerator, so the order must follow
    // ObjectSaveable: "tuning" is found at 6 and becomes the enumerator with value 6.
    static char const* const names[] = {"APPLICATION", "COMMUNICATION", "DRIVE",    "MISC_CONFIG",
                                        "MODBUS_RTU",  "NO",            "TUNING",   "CUSTOMER",
                                        "ETHERNET",    "CANOPEN",       "PROFIBUS", "VERIFY1020"};
    auto const upper = upperCase(text);
    for (unsigned int i = 0; i < std::size(names); ++i) {
        if (upper == names[i]) return static_cast<ObjectSaveable>(i);
    }
    return ObjectSaveable::UNKNOWN_SAVEABLE_TYPE;
}

// Text that matches none of the three forms exactly, apart from case, gives NoAccess.
ObjectSdoAccessAttribute toSdoAccess(std::string const& text) {
    auto const upper = upperCase(text);
    if (upper == "READ ONLY") return ObjectSdoAccessAttribute::ReadOnly;
    if (upper == "WRITE ONLY") return ObjectSdoAccessAttribute::WriteOnly;
    if (upper == "READ/WRITE") return ObjectSdoAccessAttribute::ReadWrite;
    return ObjectSdoAccessAttribute::NoAccess;
}

// Only the order "RX/TX" stands for both directions; "TX/RX" falls through to No.
ObjectPdoAccessAttribute toPdoAccess(std::string const& text) {
    auto const upper = upperCase(text);
    if (upper == "TX") return ObjectPdoAccessAttribute::Tx;
    if (upper == "RX") return ObjectPdoAccessAttribute::Rx;
    if (upper == "RX/TX") return ObjectPdoAccessAttribute::TxRx;
    return ObjectPdoAccessAttribute::No;
}

void readSubEntry(XMLElement const& element, ObjectEntryCore& entry, std::string const& where) {
    auto const name = requiredChildText(element, "name", where);
    auto const dataType = OdTypesHelper::stringToObjectEntryDatatype(requiredChildText(element, "dataType", where));
    auto const access = toSdoAccess(requiredChildText(element, "access", where));
    auto const pdoMapping = toPdoAccess(requiredChildText(element, "pdoMapping", where));
    // The four required texts are read before this call, so a missing one throws before the
    // sub-entry is added.
    auto& subEntry = entry.addSubEntry(name, dataType, access, pdoMapping);
    for (auto const* value = element.FirstChildElement("defaultValue"); value != nullptr;
         value = value->NextSiblingElement("defaultValue")) {
        auto const* variant = value->FindAttribute("variant");
        auto const* text = value->GetText();
        // A value without a variant attribute is stored under the empty variant name, and an
        // element without text as an empty value.
        subEntry.addDefaultValue(variant != nullptr ? variant->Value() : "", text != nullptr ? text : "");
    }
}

void readEntry(XMLElement const& element, ObjectDictionaryCore& dictionary) {
    auto const index = static_cast<uint16_t>(
        parseHexIndex(requiredAttribute(element, "index", fmt::format("Object entry <{}>", element.Name()))));
    auto const where = fmt::format("Object entry 0x{:04X}", index);
    // Called only for its check: it throws if the attribute is missing, so the lookup below cannot
    // return null.
    requiredAttribute(element, "private", where);
    bool isPrivate = false;  // stays false for a text that is no boolean
    element.FindAttribute("private")->QueryBoolValue(&isPrivate);
    auto const name = requiredChildText(element, "name", where);
    auto dataType = OdTypesHelper::stringToObjectEntryDatatype(requiredChildText(element, "dataType", where));
    auto const objectCode = toObjectCode(requiredChildText(element, "objectCode", where));
    auto const* firstSubEntry = element.FirstChildElement("subEntry");
    // Checked before the entry is created, so a refused element leaves no entry without
    // sub-entries behind.
    if (firstSubEntry == nullptr) throw InvalidArgumentException("Object entry without sub entries is not possible");
    // The object code supplies a data type where the text gave none. With other codes, such as
    // Array, the type stays Unknown.
    if (dataType == ObjectEntryDataType::Unknown) {
        if (objectCode == ObjectCode::Record) dataType = ObjectEntryDataType::Complex;
        if (objectCode == ObjectCode::Var) dataType = ObjectEntryDataType::Simple;
    }
    auto const saveable = toSaveable(requiredChildText(element, "saveable", where));
    auto& entry = dictionary.createObjectEntry(index, name, isPrivate, dataType, objectCode, saveable);
    unsigned int position = 0;
    // Elements before the first subEntry are passed over, but every sibling element after it is
    // read as a sub-entry whatever its name.
    for (auto const* subEntry = firstSubEntry; subEntry != nullptr; subEntry = subEntry->NextSiblingElement()) {
        readSubEntry(*subEntry, entry, fmt::format("Sub entry {} of object entry 0x{:04X}", position++, index));
    }
}

}  // namespace

void parseObjectDictionary(std::shared_ptr<spdlog::logger> const& logger, ObjectDictionaryCore& dictionary,
                           uint8_t const* data, size_t length) {
    logger->trace("Trying to load xml document from memory buffer.");
    // White space in texts is kept, so keywords must come without padding: " RX " is not RX and
    // maps to No.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    // tinyxml2 parses its own copy of the bytes, so the input is not changed and needs no
    // terminating zero.
    auto const error = document.Parse(reinterpret_cast<char const*>(data), length);
    if (error != tinyxml2::XML_SUCCESS) {
        logger->warn("Failed to parse the xml document: {}", document.ErrorStr());
        // The tinyxml2 error number travels as the extended code, while its description goes only
        // to the log.
        throw OstrelException("Failed to load xml document from memory buffer.", CrvErrorCode::GeneralError,
                              static_cast<uint32_t>(error));
    }
    auto const* root = document.FirstChildElement("objectDictionary");
    if (root == nullptr) {
        logger->warn("The xml document has no objectDictionary element.");
        throw OstrelException("The submitted data is not a valid XML object dictionary.",
                              CrvErrorCode::InvalidArguments, 0);
    }
    // A root without entry elements is no error and leaves the dictionary as it was. After the
    // first entry, each sibling element is read as an entry.
    for (auto const* entry = root->FirstChildElement("entry"); entry != nullptr; entry = entry->NextSiblingElement()) {
        readEntry(*entry, dictionary);
    }
}

}  // namespace crv
