// Ixxat controller records on arbitrary input: a data record becomes a frame with the record's
// identifier and flags and as many data bytes as its length code names (a remote request's are none of
// the record's);
// info and error records and unknown types give nothing; a frame the library sends becomes a record that
// reads back as the same frame.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "canopen/src/adapters/ixxat_linux_manager.hpp"
#include "common/logger.hpp"

using namespace crv::eci;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static crv::IxxatLinuxManager manager(cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN));
    ECI_CTRL_MESSAGE record{};
    std::memcpy(&record, data, std::min(size, sizeof record));

    const auto frame = manager.toOstrelMessage(&record);
    const bool dataRecord = (record.msgInfo & MSGINFO_TYPE_MASK) == ECI_CAN_MSGTYPE_DATA;
    if (frame.has_value() != dataRecord) __builtin_trap();
    if (!frame) return 0;
    const uint32_t length = crv::IxxatLinuxManager::getMessageContentLength(&record);
    if (length > sizeof record.data || frame->cobId != record.msgId) __builtin_trap();
    if (frame->isRtrMsg != ((record.msgInfo & MSGINFO_RTR) != 0)) __builtin_trap();
    // A remote request carries no data: the frame keeps its default bytes.
    if (!frame->isRtrMsg) {
        if (frame->data.size() != length) __builtin_trap();
        // An empty frame's data() may be null, which memcmp must not see even for no bytes.
        if (length > 0 && std::memcmp(frame->data.data(), record.data, length) != 0) __builtin_trap();
    }

    // Sending keeps a classic frame's first eight bytes.
    const ECI_CTRL_MESSAGE sent = crv::IxxatLinuxManager::toIxxatMessage(*frame);
    const auto back = manager.toOstrelMessage(&sent);
    if (!back || back->cobId != frame->cobId || back->isRtrMsg != frame->isRtrMsg) __builtin_trap();
    const size_t kept = std::min<size_t>(frame->data.size(), 8);
    if (!frame->isRtrMsg && (back->data.size() != kept || (kept > 0 && std::memcmp(back->data.data(), frame->data.data(), kept) != 0))) {
        __builtin_trap();
    }
    return 0;
}
