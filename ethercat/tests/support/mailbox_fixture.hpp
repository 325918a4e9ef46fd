#pragma once

// One slave with a mailbox whose answers a test scripts: every request the master writes is recorded
// (cut to its own length) and handed to `serve`, whose messages the slave offers one by one in its read
// mailbox. Messages are built and read with the small helpers below, byte for byte as on the wire.

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "ethercat/tests/support/master_fixture.hpp"

namespace ecat_test {

using Message = std::vector<uint8_t>;

// A mailbox message of the type with the body behind the 6-byte header.
inline Message mbxMessage(uint8_t type, const Message& body, uint8_t counter = 1) {
    Message m(6 + body.size(), 0);
    ec_put16(m.data(), static_cast<uint16_t>(body.size()));
    m[5] = static_cast<uint8_t>(type | (counter << 4));
    std::memcpy(m.data() + 6, body.data(), body.size());
    return m;
}

inline void append16(Message& m, uint16_t v) {
    m.push_back(static_cast<uint8_t>(v));
    m.push_back(static_cast<uint8_t>(v >> 8));
}
inline void append32(Message& m, uint32_t v) {
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

class MailboxFixture : public MasterFixture {
protected:
    static constexpr uint16_t WRITE_START = 0x1000;
    static constexpr uint16_t READ_START = 0x1800;

    // One slave with write and read mailboxes of the given sizes.
    void openMailbox(uint16_t writeLength = 128, uint16_t readLength = 128) {
        open(1);
        setMailbox(writeLength, readLength);
        segment->slave(1).mailbox = [this](const Message& raw) {
            const size_t length = std::min<size_t>(raw.size(), 6u + ec_get16(raw.data()));
            Message request(raw.begin(), raw.begin() + static_cast<long>(length));
            requests.push_back(request);
            return serve ? serve(request) : std::vector<Message>{};
        };
    }
    void setMailbox(uint16_t writeLength, uint16_t readLength) {
        segment->slave(1).configureMailbox(WRITE_START, writeLength, READ_START, readLength);
        ec_slave_entry& entry = context->slaves[1];
        entry.mbxWriteOffset = WRITE_START;
        entry.mbxWriteLength = writeLength;
        entry.mbxReadOffset = READ_START;
        entry.mbxReadLength = readLength;
    }

    // Messages the slave sends without being asked: the first waits in the read mailbox at once.
    void offer(std::vector<Message> messages) {
        SimSlave& s = segment->slave(1);
        s.pendingMailbox.clear();
        s.memory[0x080D] = 0;
        if (messages.empty()) return;
        const uint16_t length = s.get16(0x080A);
        std::fill(s.memory.begin() + READ_START, s.memory.begin() + READ_START + length, 0);
        std::copy(messages[0].begin(), messages[0].begin() + std::min<long>(length, static_cast<long>(messages[0].size())),
                  s.memory.begin() + READ_START);
        s.memory[0x080D] = 0x08;
        s.pendingMailbox.assign(messages.begin() + 1, messages.end());
    }

    // Every record of the error list, oldest first (the list is emptied).
    std::vector<ec_errort> errors() {
        std::vector<ec_errort> all;
        ec_errort e{};
        while (ecx_poperror(context, 0, &e)) all.push_back(e);
        return all;
    }

    std::function<std::vector<Message>(const Message&)> serve;
    std::vector<Message> requests;
};

}  // namespace ecat_test
