/*
 * Plays CANopen nodes in memory: a request frame goes in, and the frames a node would send back
 * come out. FakeCanopenNetwork::answer offers the frame to its nodes in turn and joins their
 * replies; FakeCanopenNode::answer treats it as NMT or SDO. A segmented transfer spans several
 * calls, so its address, buffer and offset stay in the node between the initiate frame and its
 * segments, and a new initiate takes over the same buffer. The node's mutex guards objects,
 * request log and transfer, but not a test's writes to the public knobs, so set those before
 * frames flow.
 */
#include "canopen/tests/support/fake_canopen_node.hpp"

#include <algorithm>

namespace crv::test {

FakeCanopenNode::FakeCanopenNode(uint8_t nodeId) : nodeId(nodeId) {}

void FakeCanopenNode::set(uint16_t index, uint8_t subindex, std::vector<uint8_t> value) {
    std::lock_guard<std::mutex> lock(mutex);
    objects[{index, subindex}] = std::move(value);
}

std::optional<std::vector<uint8_t>> FakeCanopenNode::get(uint16_t index, uint8_t subindex) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = objects.find({index, subindex});
    if (it == objects.end()) {
        // Tells an address that was never written apart from one that holds an empty value.
        return std::nullopt;
    }
    return it->second;
}

std::vector<CanMessage> FakeCanopenNode::requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

CanMessage FakeCanopenNode::reply(std::vector<uint8_t> data) const {
    CanMessage message;
    message.cobId = 0x580u + nodeId;
    // An SDO frame has eight bytes, so a shorter answer is filled up with zeros.
    data.resize(8, 0);
    message.data = std::move(data);
    return message;
}

CanMessage FakeCanopenNode::abort(uint16_t index, uint8_t subindex, uint32_t code) const {
    // Index and code go out with the low byte first: code 0x06020000 becomes 00 00 02 06.
    return reply({0x80, static_cast<uint8_t>(index & 0xFF), static_cast<uint8_t>(index >> 8), subindex,
                  static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code >> 16),
                  static_cast<uint8_t>(code >> 24)});
}

std::vector<CanMessage> FakeCanopenNode::answer(CanMessage const& request) {
    // Held for the whole call, so code in here must not call set, get or requests: they lock the
    // same non-recursive mutex.
    std::lock_guard<std::mutex> lock(mutex);
    // NMT: COB-ID 0, command and node (0 for all).
    if (request.cobId == 0 && request.data.size() == 2 && (request.data[1] == 0 || request.data[1] == nodeId)) {
        // Leaves before the switch, so a node that does not report also keeps its old state.
        if (!reportsState) {
            return {};
        }
        CanMessage heartbeat;
        heartbeat.cobId = 0x700u + nodeId;
        switch (request.data[0]) {
            case 1:
                state = 0x05;
                break;
            case 2:
                state = 0x04;
                break;
            case 128:
                state = 0x7F;
                break;
            case 129:
            case 130: {
                // A reset is answered by two frames in this order: the boot-up message with byte
                // 0x00, then a heartbeat with the state after it, 0x7F.
                CanMessage bootup = heartbeat;
                bootup.data = {0x00};
                heartbeat.data = {0x7F};
                state = 0x7F;
                return {bootup, heartbeat};
            }
            default:
                return {};
        }
        heartbeat.data = {state};
        return {heartbeat};
    }
    // The size check is what makes the fixed byte positions below valid. A frame dropped here does
    // not appear in requests() either.
    if (request.cobId != 0x600u + nodeId || request.data.size() != 8) {
        return {};
    }
    // Logged before the look at silent, so a test can still count the requests that a silent node
    // leaves unanswered.
    received.push_back(request);
    if (silent) {
        return {};
    }
    const uint8_t command = request.data[0];
    // Low byte first: 0x18 0x10 gives 0x1018. Index and subindex mean something only in initiate
    // and abort frames; in a download segment the same bytes are payload.
    const uint16_t index = static_cast<uint16_t>(request.data[1] | (request.data[2] << 8));
    const uint8_t subindex = request.data[3];
    std::vector<CanMessage> out;
    // Applies the answer faults last, after the request has had its effect on the objects and the
    // transfer. The forced byte comes before the cut, so both can act on one answer.
    auto finish = [&](CanMessage message) {
        if (forcedCommandByte) {
            message.data.assign(8, 0);
            message.data[0] = *forcedCommandByte;
        }
        if (truncateAnswersTo) {
            message.data.resize(*truncateAnswersTo);
        }
        out.push_back(message);
        return out;
    };

    // The top three bits select the service: 0x40 gives 2, 0x60 gives 3.
    switch (command >> 5) {
        case 4:  // abort from the client: the transfer ends, no answer
            buffer.clear();
            return {};
        case 2: {  // initiate upload
            // Looked up before the object, so an address can abort without being in the
            // dictionary.
            if (auto code = abortCodes.find({index, subindex}); code != abortCodes.end()) {
                return finish(abort(index, subindex, code->second));
            }
            auto it = objects.find({index, subindex});
            if (it == objects.end()) {
                return finish(abort(index, subindex, 0x06020000));
            }
            const auto& value = it->second;
            // emptySegmentsForever has to force the segmented way, since a small object would
            // otherwise never reach a segment request.
            if (value.size() <= 4 && !emptySegmentsForever && !alwaysSegmented) {
                // n counts the unused data bytes and goes into bits 2 and 3: a two-byte value has
                // n = 2 and the command byte 0x4B.
                const uint8_t n = static_cast<uint8_t>(4 - value.size());
                std::vector<uint8_t> data = {
                    static_cast<uint8_t>(expeditedWithoutSize ? 0x42 : 0x43 | (n << 2)), request.data[1],
                    request.data[2], subindex};
                data.insert(data.end(), value.begin(), value.end());
                return finish(reply(data));
            }
            current = {index, subindex};
            // A copy, so that a later set() does not change an upload under way.
            buffer = value;
            uploadOffset = 0;
            // Only the announcement is altered; the segments still follow the real length of the
            // buffer.
            const uint32_t size =
                uploadWithoutSize ? 0 : announcedSize.value_or(static_cast<uint32_t>(value.size()));
            return finish(reply({static_cast<uint8_t>(uploadWithoutSize ? 0x40 : 0x41), request.data[1], request.data[2],
                                 subindex, static_cast<uint8_t>(size),
                                 static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size >> 16),
                                 static_cast<uint8_t>(size >> 24)}));
        }
        case 3: {  // upload segment
            const uint8_t toggle = command & 0x10;
            if (emptySegmentsForever) {
                return finish(reply({static_cast<uint8_t>(toggle | (7 << 1))}));
            }
            const std::size_t end = std::min(buffer.size(), endUploadAfter.value_or(buffer.size()));
            // The inner min keeps the unsigned subtraction from wrapping when the offset is
            // already past the end.
            const std::size_t left = end - std::min(end, uploadOffset);
            const std::size_t count = std::min<std::size_t>(left, static_cast<std::size_t>(segmentSize));
            const bool last = count == left;
            const uint8_t sentToggle = wrongUploadToggle ? toggle ^ 0x10 : toggle;
            // Ten bytes in segments of seven: the first carries 7 with command 0x00, the second
            // has 3 left and, with toggle 0x10, command 0x10 | (4 << 1) | 1 = 0x19.
            std::vector<uint8_t> data = {static_cast<uint8_t>(sentToggle | ((7 - count) << 1) | (last ? 1 : 0))};
            data.insert(data.end(), buffer.begin() + static_cast<long>(uploadOffset),
                        buffer.begin() + static_cast<long>(uploadOffset + count));
            uploadOffset += count;
            return finish(reply(data));
        }
        case 1: {  // initiate download
            if (auto code = abortCodes.find({index, subindex}); code != abortCodes.end()) {
                return finish(abort(index, subindex, code->second));
            }
            const bool expedited = (command & 0x02) != 0;
            if (expedited) {
                // With the size bit set, bits 2 and 3 count the unused bytes: 0x2B has 2 of them,
                // so two bytes are stored. Without it all four count as data.
                const std::size_t size = (command & 0x01) ? 4 - ((command >> 2) & 0x03) : 4;
                objects[{index, subindex}] = std::vector<uint8_t>(request.data.begin() + 4,
                                                                  request.data.begin() + 4 + static_cast<long>(size));
            } else {
                // Only the address is kept for now; get() returns the old value until the last
                // segment arrives.
                current = {index, subindex};
                buffer.clear();
            }
            return finish(reply({0x60, request.data[1], request.data[2], subindex}));
        }
        case 0: {  // download segment
            const uint8_t toggle = command & 0x10;
            // Bits 1 to 3 count the unused bytes: command 0x09 carries 7 - 4 = 3 bytes and, by bit
            // 0, is the last segment.
            const std::size_t count = 7 - ((command >> 1) & 0x07);
            buffer.insert(buffer.end(), request.data.begin() + 1, request.data.begin() + 1 + static_cast<long>(count));
            if (command & 0x01) {
                objects[current] = buffer;
            }
            // The request's toggle bit is echoed: 0x10 is confirmed with 0x30, or with 0x20 when
            // wrongToggle is set.
            return finish(reply({static_cast<uint8_t>(0x20 | (wrongToggle ? toggle ^ 0x10 : toggle))}));
        }
        default:
            return finish(abort(index, subindex, 0x05040001));
    }
}

std::shared_ptr<FakeCanopenNode> FakeCanopenNetwork::add(uint8_t nodeId) {
    std::lock_guard<std::mutex> lock(mutex);
    nodes.push_back(std::make_shared<FakeCanopenNode>(nodeId));
    return nodes.back();
}

std::vector<CanMessage> FakeCanopenNetwork::answer(CanMessage const& request) {
    std::vector<std::shared_ptr<FakeCanopenNode>> all;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Copied so that the nodes answer without the network's lock held; a node added meanwhile
        // sees only later frames.
        all = nodes;
    }
    std::vector<CanMessage> out;
    for (const auto& node : all) {
        // An NMT command to node 0 can draw answers from several nodes; they come out in the order
        // in which the nodes were added.
        auto answers = node->answer(request);
        out.insert(out.end(), answers.begin(), answers.end());
    }
    return out;
}

}  // namespace crv::test
