#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace spdlog {
class logger;
}

namespace crv {

class ObjectDictionaryCore;

// Reads an XML object-dictionary file from bytes into an empty dictionary without device link: one entry
// per entry element, one sub-entry per subEntry element, the default values per device variant.
// Throws OstrelException (and its InvalidArgumentException) or the standard invalid-argument and
// out-of-range exceptions on a file it cannot take; the caller then discards the half-built dictionary.
void parseObjectDictionary(std::shared_ptr<spdlog::logger> const& logger, ObjectDictionaryCore& dictionary,
                           uint8_t const* data, size_t length);

}  // namespace crv
