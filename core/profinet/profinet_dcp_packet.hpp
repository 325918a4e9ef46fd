#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace crv {

// One PROFINET DCP frame as bytes: a builder for requests (setHeader, then addBlock) and a checked reader
// for frames that arrive. Every read answers "none" (an empty span, 0 or false) when the frame does not
// hold what is asked for; nothing is ever read past the end of the frame.
class ProfinetDCPPacket {
public:
    ProfinetDCPPacket();
    // A received frame; an IEEE 802.1Q tag in front of the DCP EtherType is removed.
    explicit ProfinetDCPPacket(const std::vector<uint8_t>& received);
    virtual ~ProfinetDCPPacket();

    // Cuts the frame to a bare header and writes it with a new transaction id and DCPDataLength 0.
    void setHeader(const std::array<uint8_t, 6>& destination, const std::array<uint8_t, 6>& source,
                   uint16_t frameId, uint8_t serviceId, uint8_t serviceType, uint16_t responseDelay);
    // Appends a block (option, suboption, DCPBlockLength, qualifier, data, padding); false when it cannot.
    bool addBlock(uint8_t option, uint8_t suboption, std::span<const uint8_t> data, uint16_t qualifier);

    std::span<const uint8_t> getHeader() const;
    std::span<const uint8_t> getSource() const;
    // The transaction id as it stands in the frame (network byte order); 0 without a header.
    uint32_t getXid() const;

    // A block is handed out as its option, suboption, DCPBlockLength and the DCPBlockLength bytes that
    // follow (no padding).
    std::span<const uint8_t> getFirstBlock() const;
    std::span<const uint8_t> getBlock(size_t index) const;
    // The bytes of a block after its BlockQualifier/BlockInfo: DCPBlockLength - 2 of them.
    static std::span<const uint8_t> getBlockData(std::span<const uint8_t> block);

    // destination and source may be null, which leaves them uncompared; xid in the form getXid returns.
    bool matches(uint16_t frameId, uint8_t serviceId, uint8_t serviceType, uint32_t xid,
                 const uint8_t* destination, const uint8_t* source) const;
    bool isValid() const;

    std::vector<uint8_t> frame;

private:
    bool hasHeader() const;
    uint16_t dataLength() const;
};

// Six bytes as "01-0E-CF-00-00-00".
std::string macAddressToString(const uint8_t* mac);
std::string macAddressToString(const std::array<uint8_t, 6>& mac);
// False for none, 00-00-00-00-00-00 and FF-FF-FF-FF-FF-FF.
bool isValidMacAddress(const uint8_t* mac);
bool isValidMacAddress(const std::array<uint8_t, 6>& mac);
bool isSameMacAddress(const uint8_t* a, const uint8_t* b);

namespace dcp {
// The next DCP transaction id of this process: a process-wide counter, never 0, so that operations that
// run at the same time (also on the same adapter) never share an id.
uint32_t nextTransactionId();
// Sets the value that nextTransactionId hands out next (0 is skipped); for tests.
void seedTransactionId(uint32_t next);
}  // namespace dcp

}  // namespace crv
