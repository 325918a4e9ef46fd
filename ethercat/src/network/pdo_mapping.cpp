/*
 * Ties mapped process-data objects to their bytes in an image buffer and finds them by slave,
 * index and subindex. An entry holds the 32-bit mapping word and a raw pointer, and reads and
 * writes go straight to the buffer, so the buffer must outlive the entries and must not move. The
 * maps take no lock themselves. The map for outputs adds a counter that grows when a value really
 * changes and returns to zero once that change has gone out.
 */
#include <cstring>

#include "ethercat/src/network/ethercat_network.hpp"

namespace rt {

// Creating an entry also zeroes its bytes in the image, so an object reads 0 until something is
// copied in or set.
PdoMapping::PdoMapping(uint32_t mappingValue, uint8_t* pointer) : mapping(mappingValue), valuePointer(pointer) {
    std::size_t const size = getValueSize();
    if (valuePointer != nullptr && size != 0) std::memset(valuePointer, 0, size);
}

// Only the low byte of the mapping word counts, and it is a length in bits: 0x24002020 ends in
// 0x20, so 32 bits or 4 bytes. Other lengths, such as 1 or 24 bits, give 0, which callers treat as
// unsupported.
std::size_t PdoMapping::calcValueSize(uint32_t mapping) {
    switch (mapping & 0xFFu) {
    case 8: return 1;
    case 16: return 2;
    case 32: return 4;
    case 64: return 8;
    default: return 0;
    }
}

uint64_t PdoMapping::getValue() const {
    std::size_t const size = getValueSize();
    if (valuePointer == nullptr || size == 0) return 0;
    switch (size) {
    case 1: return *valuePointer;
    // Copied with memcpy because the value may lie at an odd address in the image, where a direct
    // 16-bit read is not allowed.
    case 2: { uint16_t v; std::memcpy(&v, valuePointer, 2); return v; }
    case 4: { uint32_t v; std::memcpy(&v, valuePointer, 4); return v; }
    default: { uint64_t v; std::memcpy(&v, valuePointer, 8); return v; }
    }
}

// A value wider than the object is cut to its low bytes, and the result is still true: 0x1FF set
// on a one-byte object stores 0xFF.
bool PdoMapping::setValue(uint64_t value) {
    std::size_t const size = getValueSize();
    if (valuePointer == nullptr || size == 0) return false;
    switch (size) {
    case 1: *valuePointer = static_cast<uint8_t>(value); break;
    case 2: { uint16_t v = static_cast<uint16_t>(value); std::memcpy(valuePointer, &v, 2); break; }
    case 4: { uint32_t v = static_cast<uint32_t>(value); std::memcpy(valuePointer, &v, 4); break; }
    default: std::memcpy(valuePointer, &value, 8); break;
    }
    return true;
}

void PdoMappingMap::clear() { mappings.clear(); }

// The key is the mapping word with its length byte cleared and the slave placed above it: slave 1
// with index 0x2400 and subindex 0x20 gives 0x124002000.
uint64_t PdoMappingMap::composeMapKey(uint16_t slave, uint16_t index, uint8_t subIndex) {
    return (static_cast<uint64_t>(slave) << 32) | (static_cast<uint64_t>(index) << 16) |
           (static_cast<uint64_t>(subIndex) << 8);
}

// The first entry for a key stays. A second one with the same slave, index and subindex is dropped
// and the result is false.
bool PdoMappingMap::addMapping(uint16_t slave, const PdoMapping& mapping) {
    auto shared = std::make_shared<PdoMapping>(mapping);
    return mappings.emplace(composeMapKey(slave, mapping.getIndex(), mapping.getSubIndex()), std::move(shared)).second;
}

bool PdoMappingMap::addMapping(uint16_t slave, uint32_t mapping, uint8_t* valuePointer) {
    return addMapping(slave, PdoMapping(mapping, valuePointer));
}

// The shared pointer keeps the entry alive after a clear(), but not the image bytes it points to.
std::shared_ptr<PdoMapping> PdoMappingMap::findPdoMapping(uint16_t slave, uint16_t index, uint8_t subIndex) const {
    auto found = mappings.find(composeMapKey(slave, index, subIndex));
    return found == mappings.end() ? nullptr : found->second;
}

bool PdoMappingMap::isPartOfMapping(uint16_t slave, uint16_t index, uint8_t subIndex) const {
    return mappings.count(composeMapKey(slave, index, subIndex)) != 0;
}

std::size_t PdoMappingMap::getValueSize(uint16_t slave, uint16_t index, uint8_t subIndex) const {
    auto mapping = findPdoMapping(slave, index, subIndex);
    return mapping ? mapping->getValueSize() : 0;
}

std::size_t PdoMappingMap::getAllValuesSize() const {
    std::size_t sum = 0;
    for (const auto& entry : mappings) sum += entry.second->getValueSize();
    return sum;
}

// The value is left untouched when the object is not mapped, so the caller has to set a default.
bool RxPdoMappingMap::getInValue(uint64_t& value, uint16_t slave, uint16_t index, uint8_t subIndex) const {
    auto mapping = findPdoMapping(slave, index, subIndex);
    if (!mapping) return false;
    value = mapping->getValue();
    return true;
}

void TxPdoMappingMap::clear() {
    PdoMappingMap::clear();
    updateCounter.store(0, std::memory_order_seq_cst);
}

// A counter of 0 on return means that nothing changed and nothing has to be sent. A length shorter
// than the object is accepted, and the value is then written over the object's full width.
int32_t TxPdoMappingMap::setOutValue(uint32_t& counter, uint16_t slave, uint16_t index, uint8_t subIndex,
                                     uint64_t value, uint32_t bitLength) {
    counter = 0;
    // calcValueSize looks at the low byte only, so without this test 264 bits (0x108) would pass
    // as 8.
    if (bitLength > 255) return static_cast<int32_t>(StatusCode::InvalidArguments);
    auto mapping = findPdoMapping(slave, index, subIndex);
    if (!mapping) return static_cast<int32_t>(StatusCode::ODDoesNotExist);
    std::size_t const size = PdoMapping::calcValueSize(bitLength);
    if (size == 0) return static_cast<int32_t>(StatusCode::InvalidArguments);
    if (size > mapping->getValueSize()) return static_cast<int32_t>(StatusCode::ODTypeMismatch);
    // The comparison uses what the object reads back, so bits that were cut off do not count as a
    // change.
    uint64_t const before = mapping->getValue();
    mapping->setValue(value);
    if (mapping->getValue() != before) {
        // Zero is reserved for nothing pending, so when the counter wraps from 0xFFFFFFFF to 0 it
        // is raised once more and the caller gets 1.
        uint32_t next = updateCounter.fetch_add(1) + 1;
        while (next == 0) next = updateCounter.fetch_add(1) + 1;
        counter = next;
    }
    return 0;
}

// Resets the counter only if no newer change came in. If 5 was taken and a writer has made it 6
// since, it stays 6 and the next cycle sends again.
void TxPdoMappingMap::synchronizeUpdateCounter(uint32_t counter) {
    uint32_t expected = counter;
    updateCounter.compare_exchange_strong(expected, 0);
}

}  // namespace rt
