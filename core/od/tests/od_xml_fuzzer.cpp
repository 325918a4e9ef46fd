// Fuzz target of the XML reader and of the folder search's text test. The first byte chooses how the rest
// is used: as a whole file, or spliced into a valid dictionary (inside an entry, inside a sub-entry, or
// as a default value with the device's variant), so that random input reaches the reader's deeper paths.
// Nothing may crash, hang or leak; a refused file is an exception or an error result.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <spdlog/spdlog.h>

#include "common/logger.hpp"
#include "core/od/object_dictionary_core.hpp"
#include "core/od/od_library_core.hpp"
#include "core/od/od_xml_reader.hpp"

namespace {

std::string splice(uint8_t mode, std::string const& input) {
    std::string const head = "<objectDictionary><entry index=\"0x100A\" private=\"0\"><name>n</name>"
                             "<dataType>VISIBLE_STRING</dataType><objectCode>VARIABLE</objectCode><saveable>NO</saveable>";
    std::string const sub = "<subEntry><name>s</name><dataType>UNSIGNED16</dataType><access>READ ONLY</access>"
                            "<pdoMapping>NO</pdoMapping>";
    switch (mode % 4) {
        case 1: return head + input + sub + "</subEntry></entry></objectDictionary>";
        case 2: return head + sub + input + "</subEntry></entry>" + input + "</objectDictionary>";
        case 3: return head + sub + "<defaultValue variant='D'>" + input + "</defaultValue></subEntry></entry></objectDictionary>";
        default: return input;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static auto const logger = [] {
        auto created = cvlog::Logger::getLogger(cvlog::CORVANE_CORE);
        created->set_level(spdlog::level::off);
        return created;
    }();
    if (size == 0) return 0;
    std::string const text = splice(data[0], std::string(reinterpret_cast<char const*>(data) + 1, size - 1));
    auto const* bytes = reinterpret_cast<uint8_t const*>(text.data());
    try {
        crv::ObjectDictionaryCore dictionary;
        crv::parseObjectDictionary(logger, dictionary, bytes, text.size());
        if (auto* entry = dictionary.findEntry(0x100A)) {
            for (unsigned int sub = 0; sub <= entry->getMaxSubIndex(); ++sub) {
                auto& subEntry = entry->getSubEntry(static_cast<uint8_t>(sub));
                (void)subEntry.getDefaultValueAsNumeric("D");
                (void)subEntry.readNumber();  // no device: refused, never reached
            }
        }
    } catch (std::exception const&) {
        // The reader refuses a file by exception; the library turns it into a result.
    }
    crv::OdLibraryCore library(nullptr);
    (void)library.loadIfCompatible(bytes, text.size(), "D", "1", "fuzz.xml");
    return 0;
}
