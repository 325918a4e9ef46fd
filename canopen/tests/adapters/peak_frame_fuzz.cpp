// PEAK receive records on arbitrary input: a record becomes a frame of at most eight data bytes with the
// record's identifier, or nothing for error and status records and unknown types; a frame the library
// sends becomes a record that reads back as the same frame.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "canopen/src/adapters/peak_linux_manager.hpp"
#include "common/logger.hpp"

using namespace crv::pcan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static crv::PeakLinuxManager manager(cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN));
    TPCANMsg record{};
    TPCANTimestamp stamp{};
    std::memcpy(&record, data, std::min(size, sizeof record));
    if (size > sizeof record) std::memcpy(&stamp, data + sizeof record, std::min(size - sizeof record, sizeof stamp));

    const auto frame = manager.toOstrelMessage(record, stamp);
    const bool carriesFrame = record.MSGTYPE == PCAN_MESSAGE_STANDARD || record.MSGTYPE == PCAN_MESSAGE_RTR ||
                              record.MSGTYPE == PCAN_MESSAGE_EXTENDED || record.MSGTYPE == PCAN_MESSAGE_ECHO;
    if (frame.has_value() != carriesFrame) __builtin_trap();
    if (!frame) return 0;
    if (frame->data.size() > 8 || frame->data.size() > record.LEN || frame->cobId != record.ID) __builtin_trap();
    // An empty frame's data() may be null, which memcmp must not see even for no bytes.
    if (!frame->data.empty() && std::memcmp(frame->data.data(), record.DATA, frame->data.size()) != 0) __builtin_trap();

    const TPCANMsg sent = crv::PeakLinuxManager::toPeakMessage(*frame);
    if (sent.ID != frame->cobId || sent.LEN != frame->data.size()) __builtin_trap();
    if (!frame->data.empty() && std::memcmp(sent.DATA, frame->data.data(), frame->data.size()) != 0) __builtin_trap();
    return 0;
}
