#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/od/od_results.hpp"

namespace crv {

// The process-wide store of object dictionaries read from XML files. Dictionaries only accumulate; every
// result refers to the stored dictionary itself, which the library keeps for the life of the process.
class OdLibrary {
public:
    virtual ~OdLibrary() = default;

    virtual uint32_t getObjectDictionaryCount() const = 0;
    virtual ResultObjectDictionary getObjectDictionary(uint32_t position) = 0;
    virtual ResultObjectDictionary addObjectDictionaryFromFile(std::string const& path) = 0;
    virtual ResultObjectDictionary addObjectDictionary(std::vector<uint8_t> const& data, std::string const& name) = 0;
};

}  // namespace crv
