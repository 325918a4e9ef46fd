#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "canopen/src/can_message.hpp"

namespace crv::test {

// A CANopen node as far as the protocol tests need one: an SDO server (expedited and segmented upload and
// download) over a small object dictionary, and NMT with heartbeat answers. Frames are built here byte by
// byte, after CiA 301, not with the plug-in's codec. Faults are switched on by the public knobs.
class FakeCanopenNode {
public:
    using Address = std::pair<uint16_t, uint8_t>;

    explicit FakeCanopenNode(uint8_t nodeId);

    // The answers of this node to one frame seen on the bus (none when the frame is not for it).
    std::vector<CanMessage> answer(CanMessage const& request);

    void set(uint16_t index, uint8_t subindex, std::vector<uint8_t> value);
    std::optional<std::vector<uint8_t>> get(uint16_t index, uint8_t subindex) const;
    // Requests this node received on 0x600 + node, in order.
    std::vector<CanMessage> requests() const;

    const uint8_t nodeId;
    // Aborts every access to that address with the code.
    std::map<Address, uint32_t> abortCodes;
    // Answers nothing at all.
    bool silent = false;
    // Answers segmented uploads in segments of at most this many bytes (1..7).
    int segmentSize = 7;
    // Announces this upload size instead of the real one.
    std::optional<uint32_t> announcedSize;
    // Confirms download segments with the wrong toggle bit.
    bool wrongToggle = false;
    // Answers every SDO request with this command byte (and zeros).
    std::optional<uint8_t> forcedCommandByte;
    // Answers SDO requests with a frame of this many bytes only.
    std::optional<std::size_t> truncateAnswersTo;
    // Answers expedited uploads without the size bit (0x42).
    bool expeditedWithoutSize = false;
    // Upload segments that carry no data and are never the last one.
    bool emptySegmentsForever = false;
    // Uploads every object segmented, also those of four bytes or less.
    bool alwaysSegmented = false;
    // Initiates segmented uploads without the size bit (0x40, size bytes zero).
    bool uploadWithoutSize = false;
    // Marks the segment that reaches this many bytes as the last one.
    std::optional<std::size_t> endUploadAfter;
    // Answers upload segments with the wrong toggle bit.
    bool wrongUploadToggle = false;
    // The NMT state reported after each command (none: the node does not report).
    bool reportsState = true;
    uint8_t state = 0x7F;

private:
    CanMessage reply(std::vector<uint8_t> data) const;
    CanMessage abort(uint16_t index, uint8_t subindex, uint32_t code) const;

    mutable std::mutex mutex;
    std::map<Address, std::vector<uint8_t>> objects;
    std::vector<CanMessage> received;
    // The transfer under way.
    Address current{0, 0};
    std::vector<uint8_t> buffer;
    std::size_t uploadOffset = 0;
};

// Several nodes on one bus: the responder of a FakeCanAdapter.
class FakeCanopenNetwork {
public:
    std::shared_ptr<FakeCanopenNode> add(uint8_t nodeId);
    std::vector<CanMessage> answer(CanMessage const& request);

private:
    std::mutex mutex;
    std::vector<std::shared_ptr<FakeCanopenNode>> nodes;
};

}  // namespace crv::test
