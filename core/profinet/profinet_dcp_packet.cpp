/*
 * Builds and reads DCP frames held in one byte vector, with 16-bit fields stored high byte first.
 * For a request, setHeader lays down the header with a fresh id from a process-wide counter, and
 * addBlock then grows the frame and DCPDataLength together. For a received frame, matches compares
 * header fields, isValid judges the whole frame and getBlock picks out single blocks. Building,
 * validating and indexing share walkBlocks, so they agree on what a well-formed block list is. The
 * spans handed out point into the vector, so they must not be used after the frame changes or the
 * packet is gone.
 */
#include "core/profinet/profinet_dcp_packet.hpp"

#include "core/profinet/dcp_constants.hpp"

#include <atomic>
#include <chrono>
#include <cstring>

#include <unistd.h>

namespace crv {

namespace {

// Does no bounds check: the caller must know that offset + 1 lies inside the vector, which the
// packet methods ensure by testing hasHeader first. Bytes 01 0E read as 0x010E on any host.
uint16_t readU16(const std::vector<uint8_t>& bytes, size_t offset) {
    return static_cast<uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

void writeU16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value) {
    bytes[offset] = static_cast<uint8_t>(value >> 8);
    bytes[offset + 1] = static_cast<uint8_t>(value);
}

// Needs four readable bytes at block. The value counts the BlockQualifier/BlockInfo and the data,
// but neither the four header bytes nor the padding byte.
uint16_t blockLength(const uint8_t* block) {
    return static_cast<uint16_t>((block[2] << 8) | block[3]);
}

// The bytes a block occupies in the block list: header, DCPBlockLength bytes and the padding byte.
size_t blockSize(uint16_t length) {
    return dcp::BLOCK_HEADER_SIZE + length + (length & 1u);
}

// Walks the block list of a frame. Each block must fit both the bytes DCPDataLength announces and the
// bytes the frame really holds. Calls visit(index, block) for each block until it answers false.
// Answers true when the blocks fill DCPDataLength exactly.
template <typename Visit>
bool walkBlocks(const std::vector<uint8_t>& frame, size_t dataLength, Visit&& visit) {
    if (frame.size() < dcp::HEADER_SIZE) {
        return false;
    }
    size_t frameLeft = frame.size() - dcp::HEADER_SIZE;
    size_t dataLeft = dataLength;
    size_t offset = dcp::HEADER_SIZE;
    // Both remainders are needed because DCPDataLength comes from the sender and may claim more
    // than the frame holds, while the frame may carry Ethernet padding behind the blocks. One to
    // three bytes left over end the loop and make the result false.
    for (size_t index = 0; frameLeft >= dcp::BLOCK_HEADER_SIZE && dataLeft >= dcp::BLOCK_HEADER_SIZE; ++index) {
        const uint8_t* block = frame.data() + offset;
        const uint16_t length = blockLength(block);
        const size_t size = blockSize(length);
        // A length of 1 cannot hold the two-byte BlockInfo, whereas 0 passes as a bare block
        // header. The size is compared with its padding byte, so a final odd block without its
        // padding is refused.
        if (length == 1 || (block[0] == 0 && block[1] == 0) || size > dataLeft || size > frameLeft) {
            return false;
        }
        // A visitor that stops early also makes the walk answer false, so a caller that stops on
        // purpose has to ignore the result, as getBlock does.
        if (!visit(index, std::span<const uint8_t>(block, dcp::BLOCK_HEADER_SIZE + length))) {
            return false;
        }
        if (size == dataLeft) {
            return true;
        }
        offset += size;
        dataLeft -= size;
        frameLeft -= size;
    }
    return dataLeft == 0;
}

// The function-local static is initialised once, on the first call, even when several threads
// arrive together. Cutting the seed to 32 bits leaves the lowest twelve bits of the process id in
// its top twelve bits.
std::atomic<uint32_t>& transactionCounter() {
    // Seeded from the clock and the process id so that two processes on one adapter start apart.
    static std::atomic<uint32_t> counter{static_cast<uint32_t>(
        std::chrono::system_clock::now().time_since_epoch().count() ^ (static_cast<uint64_t>(getpid()) << 20))};
    return counter;
}

}  // namespace

namespace dcp {

uint32_t nextTransactionId() {
    for (;;) {
        // The atomic increment alone gives concurrent callers different values; relaxed order is
        // enough because no other data is published through the counter. After 0xFFFFFFFF it wraps
        // to 0, which the loop skips because isValid treats id 0 as invalid.
        const uint32_t xid = transactionCounter().fetch_add(1, std::memory_order_relaxed);
        if (xid != 0) {
            return xid;
        }
    }
}

void seedTransactionId(uint32_t next) {
    transactionCounter().store(next, std::memory_order_relaxed);
}

}  // namespace dcp

ProfinetDCPPacket::ProfinetDCPPacket() = default;

ProfinetDCPPacket::ProfinetDCPPacket(const std::vector<uint8_t>& received) : frame(received) {
    // The tag is recognised by the DCP EtherType standing four bytes further on. The size test
    // comes first so that both reads stay inside the frame. Removing the tag can leave less than a
    // full header, and the readers then answer "none".
    if (frame.size() >= dcp::HEADER_SIZE && readU16(frame, dcp::OFFSET_ETHER_TYPE) != dcp::ETHER_TYPE &&
        readU16(frame, dcp::OFFSET_ETHER_TYPE + 4) == dcp::ETHER_TYPE) {
        frame.erase(frame.begin() + dcp::OFFSET_ETHER_TYPE, frame.begin() + dcp::OFFSET_ETHER_TYPE + 4);
    }
}

ProfinetDCPPacket::~ProfinetDCPPacket() = default;

bool ProfinetDCPPacket::hasHeader() const {
    return frame.size() >= dcp::HEADER_SIZE;
}

// Requires hasHeader. The number is what the frame claims, so it must still be compared with the
// bytes present before it is used as a range.
uint16_t ProfinetDCPPacket::dataLength() const {
    return readU16(frame, dcp::OFFSET_DATA_LENGTH);
}

void ProfinetDCPPacket::setHeader(const std::array<uint8_t, 6>& destination, const std::array<uint8_t, 6>& source,
                                  uint16_t frameId, uint8_t serviceId, uint8_t serviceType, uint16_t responseDelay) {
    frame.assign(dcp::HEADER_SIZE, 0);
    std::memcpy(frame.data() + dcp::OFFSET_DESTINATION, destination.data(), destination.size());
    std::memcpy(frame.data() + dcp::OFFSET_SOURCE, source.data(), source.size());
    writeU16(frame, dcp::OFFSET_ETHER_TYPE, dcp::ETHER_TYPE);
    writeU16(frame, dcp::OFFSET_FRAME_ID, frameId);
    frame[dcp::OFFSET_SERVICE_ID] = serviceId;
    frame[dcp::OFFSET_SERVICE_TYPE] = serviceType;
    const uint32_t xid = dcp::nextTransactionId();
    // The high half goes first, so id 0x00C0FFEE stands in the frame as 00 C0 FF EE.
    writeU16(frame, dcp::OFFSET_XID, static_cast<uint16_t>(xid >> 16));
    writeU16(frame, dcp::OFFSET_XID + 2, static_cast<uint16_t>(xid));
    writeU16(frame, dcp::OFFSET_RESPONSE_DELAY, responseDelay);
    writeU16(frame, dcp::OFFSET_DATA_LENGTH, 0);
}

// All checks come before the first write, so a refused block leaves the frame as it was. The data
// must not point into this packet's own frame, because resizing may move those bytes before they
// are copied.
bool ProfinetDCPPacket::addBlock(uint8_t option, uint8_t suboption, std::span<const uint8_t> data, uint16_t qualifier) {
    // walkBlocks rejects a block whose option and suboption are both 0, so adding one would make
    // the whole list unreadable.
    if (option == 0 && suboption == 0) {
        return false;
    }
    const size_t padded = data.size() + (data.size() & 1u);
    if (padded > dcp::MAX_BLOCK_DATA_LENGTH || !hasHeader()) {
        return false;
    }
    const size_t current = dataLength();
    // Seven data bytes on an empty list are padded to 8 and give 8 + 4 + 2 = 14 for DCPDataLength.
    // DCPBlockLength leaves the padding out and becomes 7 + 2 = 9, from which blockSize gets the
    // same 14 again.
    const size_t updated = current + padded + dcp::BLOCK_HEADER_SIZE + dcp::BLOCK_INFO_SIZE;
    if (updated > dcp::MAX_DATA_LENGTH) {
        return false;
    }
    // The blocks already present must be well formed and fill DCPDataLength, so that the new one starts
    // right behind them.
    if (current != 0) {
        if (current > frame.size() - dcp::HEADER_SIZE ||
            !walkBlocks(frame, current, [](size_t, std::span<const uint8_t>) { return true; })) {
            return false;
        }
    }
    // Bytes behind the block list (Ethernet padding of a received frame) are dropped first, so that the
    // new block and its padding byte start out as zeros.
    frame.resize(dcp::HEADER_SIZE + current);
    frame.resize(dcp::HEADER_SIZE + updated, 0);
    const size_t offset = dcp::HEADER_SIZE + current;
    frame[offset] = option;
    frame[offset + 1] = suboption;
    writeU16(frame, offset + 2, static_cast<uint16_t>(data.size() + dcp::BLOCK_INFO_SIZE));
    writeU16(frame, offset + 4, qualifier);
    if (!data.empty()) {
        std::memcpy(frame.data() + offset + 6, data.data(), data.size());
    }
    writeU16(frame, dcp::OFFSET_DATA_LENGTH, static_cast<uint16_t>(updated));
    return true;
}

std::span<const uint8_t> ProfinetDCPPacket::getHeader() const {
    if (!hasHeader()) {
        return {};
    }
    return {frame.data(), dcp::HEADER_SIZE};
}

std::span<const uint8_t> ProfinetDCPPacket::getSource() const {
    if (!hasHeader()) {
        return {};
    }
    return {frame.data() + dcp::OFFSET_SOURCE, 6};
}

uint32_t ProfinetDCPPacket::getXid() const {
    if (!hasHeader()) {
        return 0;
    }
    uint32_t xid;
    // Copied without swapping, so the number depends on the host: bytes 00 C0 FF EE give
    // 0xEEFFC000 on a little-endian machine. Compare it only with another getXid result or an id
    // passed through htonl.
    std::memcpy(&xid, frame.data() + dcp::OFFSET_XID, sizeof xid);
    return xid;
}

// Looser than getBlock(0): it checks only that the block without its padding fits, and does not go
// through walkBlocks. A missing padding byte or a zero option and suboption therefore does not
// stop it.
std::span<const uint8_t> ProfinetDCPPacket::getFirstBlock() const {
    if (!hasHeader() || dataLength() < dcp::BLOCK_HEADER_SIZE ||
        frame.size() < dcp::HEADER_SIZE + dcp::BLOCK_HEADER_SIZE) {
        return {};
    }
    const uint8_t* block = frame.data() + dcp::HEADER_SIZE;
    const size_t size = dcp::BLOCK_HEADER_SIZE + blockLength(block);
    if (size > dataLength() || size > frame.size() - dcp::HEADER_SIZE) {
        return {};
    }
    return {block, size};
}

std::span<const uint8_t> ProfinetDCPPacket::getBlock(size_t index) const {
    if (!hasHeader()) {
        return {};
    }
    const uint16_t length = dataLength();
    // Every block takes an even number of bytes once padded, so an odd total cannot be a complete
    // list.
    if (length < dcp::BLOCK_HEADER_SIZE || (length & 1u)) {
        return {};
    }
    std::span<const uint8_t> found;
    // Walks from the start on each call and stops at the wanted block, so a malformed block behind
    // it goes unnoticed here; isValid checks the whole list. An index past the last block leaves
    // the span empty, which lets callers loop until they get one.
    walkBlocks(frame, length, [&](size_t i, std::span<const uint8_t> block) {
        if (i == index) {
            found = block;
            return false;
        }
        return true;
    });
    return found;
}

std::span<const uint8_t> ProfinetDCPPacket::getBlockData(std::span<const uint8_t> block) {
    if (block.size() < dcp::BLOCK_HEADER_SIZE) {
        return {};
    }
    const uint16_t length = blockLength(block.data());
    // A block holding nothing beyond its BlockInfo gives the same empty span as a malformed one.
    // With a DCPBlockLength of 9, the data are the 7 bytes from offset 6.
    if (length <= dcp::BLOCK_INFO_SIZE || (block[0] == 0 && block[1] == 0) ||
        block.size() < dcp::BLOCK_HEADER_SIZE + length) {
        return {};
    }
    return block.subspan(dcp::BLOCK_HEADER_SIZE + dcp::BLOCK_INFO_SIZE, length - dcp::BLOCK_INFO_SIZE);
}

// Compares header fields only; the EtherType and the block list are left to isValid, so a matching
// frame can still be broken.
bool ProfinetDCPPacket::matches(uint16_t frameId, uint8_t serviceId, uint8_t serviceType, uint32_t xid,
                                const uint8_t* destination, const uint8_t* source) const {
    if (!hasHeader()) {
        return false;
    }
    if (readU16(frame, dcp::OFFSET_FRAME_ID) != frameId || frame[dcp::OFFSET_SERVICE_ID] != serviceId ||
        frame[dcp::OFFSET_SERVICE_TYPE] != serviceType || getXid() != xid) {
        return false;
    }
    if (destination != nullptr && !isSameMacAddress(frame.data() + dcp::OFFSET_DESTINATION, destination)) {
        return false;
    }
    if (source != nullptr && !isSameMacAddress(frame.data() + dcp::OFFSET_SOURCE, source)) {
        return false;
    }
    return true;
}

bool ProfinetDCPPacket::isValid() const {
    if (!hasHeader()) {
        return false;
    }
    const size_t length = dataLength();
    // Only a length larger than the bytes present is refused; surplus bytes are accepted because
    // short Ethernet frames arrive padded.
    if (length != 0 && ((length & 1u) || length < dcp::BLOCK_HEADER_SIZE || length > frame.size() - dcp::HEADER_SIZE)) {
        return false;
    }
    if (readU16(frame, dcp::OFFSET_ETHER_TYPE) != dcp::ETHER_TYPE || readU16(frame, dcp::OFFSET_FRAME_ID) == 0 ||
        (frame[dcp::OFFSET_SERVICE_ID] == 0 && frame[dcp::OFFSET_SERVICE_TYPE] == 0) || getXid() == 0) {
        return false;
    }
    const uint8_t* destination = frame.data() + dcp::OFFSET_DESTINATION;
    const uint8_t* source = frame.data() + dcp::OFFSET_SOURCE;
    if (isSameMacAddress(destination, source) || !isValidMacAddress(destination) || !isValidMacAddress(source)) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    return walkBlocks(frame, length, [](size_t, std::span<const uint8_t>) { return true; });
}

std::string macAddressToString(const uint8_t* mac) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    if (mac == nullptr) {
        return text;
    }
    text.reserve(17);
    for (size_t i = 0; i < 6; ++i) {
        if (i != 0) {
            text += '-';
        }
        text += digits[mac[i] >> 4];
        text += digits[mac[i] & 0x0F];
    }
    return text;
}

std::string macAddressToString(const std::array<uint8_t, 6>& mac) {
    return macAddressToString(mac.data());
}

// Multicast addresses such as 01-0E-CF-00-00-00 pass, so isValid accepts frames sent to a group
// but not to the broadcast address.
bool isValidMacAddress(const uint8_t* mac) {
    if (mac == nullptr) {
        return false;
    }
    bool allZero = true;
    bool allOnes = true;
    for (size_t i = 0; i < 6; ++i) {
        allZero = allZero && mac[i] == 0x00;
        allOnes = allOnes && mac[i] == 0xFF;
    }
    return !allZero && !allOnes;
}

bool isValidMacAddress(const std::array<uint8_t, 6>& mac) {
    return isValidMacAddress(mac.data());
}

// Two null pointers do not count as the same address.
bool isSameMacAddress(const uint8_t* a, const uint8_t* b) {
    return a != nullptr && b != nullptr && std::memcmp(a, b, 6) == 0;
}

}  // namespace crv
