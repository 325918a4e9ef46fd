/*
 * Simulates a chain of slaves on plain register memory. A frame enters through the responder that
 * attach installs, process walks its datagrams, and handleDatagram passes each one along the
 * slaves, which change the data, address and working counter that the next slave sees. Mailbox
 * replies queue in pendingMailbox, and refreshMailbox moves them one at a time into register
 * memory, where bit 0x08 of 0x080D marks the read mailbox full. The mutex is taken in that
 * responder, not in process, so direct callers must not overlap with other frames.
 */
#include "ethercat/tests/support/segment.hpp"

#include <algorithm>
#include <cstring>

namespace ecat_test {

namespace {
uint16_t get16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }
void put16(uint8_t* b, uint16_t v) {
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}
// True when the access spans the whole register: two bytes at 0x080C cover 0x080D, but one byte at
// 0x0120 does not cover a two-byte register there. The sums use 32 bits so that an access near
// 0xFFFF does not wrap.
bool covers(uint16_t ado, uint16_t length, uint16_t reg, uint16_t width) {
    return ado <= reg && static_cast<uint32_t>(ado) + length >= static_cast<uint32_t>(reg) + width;
}
}  // namespace

void SimSlave::configureMailbox(uint16_t writeStart, uint16_t writeLength, uint16_t readStart, uint16_t readLength) {
    put16(0x0800, writeStart);
    put16(0x0802, writeLength);
    put16(0x0808, readStart);
    put16(0x080A, readLength);
}

Segment::Segment(int slaves, std::string interfaceName) : slaves_(static_cast<size_t>(slaves)), interface_(std::move(interfaceName)) {
    for (SimSlave& s : slaves_) {
        s.setState(1);
        s.memory[0x0004] = 8;   // FMMUs and sync managers of the controller
        s.memory[0x0005] = 8;
    }
}

Segment::~Segment() { FakeHost::instance().setResponder(nullptr); }

void Segment::attach() {
    FakeHost::instance().setResponder([this](const std::string& name, const Frame& frame) {
        if (name != interface_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (drop_ > 0) {
            --drop_;
            return;
        }
        if (dropWhen_ && dropWhen_(frame)) return;
        Frame answer = process(frame);
        if (answer.empty()) return;
        FakeHost::instance().deliver(name, answer);
        if (duplicate_) {
            duplicate_ = false;
            FakeHost::instance().deliver(name, answer);
        }
    });
}

Frame Segment::process(const Frame& frame) {
    // 28 bytes are 14 of Ethernet header, 2 of EtherCAT header and 12 of an empty datagram (10 of
    // header, 2 of working counter). Bytes 12 and 13 hold the EtherCAT EtherType 0x88A4.
    if (frame.size() < 28 || frame[12] != 0x88 || frame[13] != 0xA4) return {};
    ++handled_;
    Frame answer = frame;
    for (SimSlave& s : slaves_) s.memory[0x0502] = static_cast<uint8_t>((s.memory[0x0502] & ~0x40) | (s.eightByteSii ? 0x40 : 0));
    size_t at = 16;
    for (;;) {
        if (at + 12 > answer.size()) break;
        uint8_t* d = answer.data() + at;
        const uint16_t lengthWord = get16(d + 6);
        // The low 11 bits are the data length and bit 15 says another datagram follows: 0x8004
        // means 4 data bytes, with the next datagram 16 bytes further on.
        const uint16_t length = lengthWord & 0x07FF;
        if (at + 12 + length > answer.size()) break;
        uint16_t adp = get16(d + 2);
        uint16_t counter = get16(d + 10 + length);
        handleDatagram(d[0], adp, get16(d + 4), d + 10, length, counter);
        put16(d + 2, adp);
        put16(d + 10 + length, counter);
        if ((lengthWord & 0x8000) == 0) break;
        at += 12 + length;
    }
    if (!slaves_.empty()) answer[6] = 0x03;
    if (answer.size() < 60) answer.resize(60, 0);
    return answer;
}

void Segment::readRegisters(SimSlave& s, uint16_t ado, uint8_t* data, uint16_t length, bool orInto) {
    // Counted down before the data is copied, so the poll that reaches 0 already sees the full
    // bit: with delayLeft at 2, the first poll finds the mailbox empty and the second can find it
    // full.
    if (covers(ado, length, 0x080D, 1) && s.delayLeft > 0 && --s.delayLeft == 0) refreshMailbox(s);
    const uint16_t smStart = s.get16(0x0808), smLength = s.get16(0x080A);
    if (smLength != 0 && ado == smStart) {
        // The read mailbox answers only while it is full, and a read empties it.
        if ((s.memory[0x080D] & 0x08) == 0) return;
        std::memcpy(data, s.memory.data() + ado, std::min<size_t>(length, smLength));
        s.memory[0x080D] &= static_cast<uint8_t>(~0x08);
        // The wait starts when a message is taken. With no delay the next queued message is loaded
        // at once, so the full bit may be set again before this read returns.
        s.delayLeft = s.mailboxDelay;
        if (s.delayLeft == 0) refreshMailbox(s);
        return;
    }
    for (uint16_t i = 0; i < length; ++i) {
        // The cast wraps the address after 0xFFFF, which keeps it inside the 64 KiB. Broadcast
        // reads merge values: states 0x02 and 0x04 come back as 0x06.
        const uint8_t v = s.memory[static_cast<uint16_t>(ado + i)];
        data[i] = orInto ? static_cast<uint8_t>(data[i] | v) : v;
    }
}

void Segment::writeRegisters(SimSlave& s, uint16_t ado, const uint8_t* data, uint16_t length) {
    const uint16_t smStart = s.get16(0x0800), smLength = s.get16(0x0802);
    if (smLength != 0 && ado >= smStart && ado < smStart + smLength) {
        // Only a write of the whole write mailbox fills it.
        if (ado != smStart || length < smLength) return;
        std::vector<uint8_t> request(data, data + smLength);
        if (s.mailbox) {
            for (auto& message : s.mailbox(request)) s.pendingMailbox.push_back(message);
        }
        refreshMailbox(s);
        return;
    }
    const uint16_t previousControl = s.get16(0x0120);
    (void)previousControl;
    // Stored first, because the handlers below read their registers back from memory and may
    // combine bytes of this write with ones written earlier.
    for (uint16_t i = 0; i < length; ++i) s.memory[static_cast<uint16_t>(ado + i)] = data[i];
    if (covers(ado, length, 0x0900, 1) && ado <= 0x0900) {
        for (int port = 0; port < 4; ++port) {
            for (int b = 0; b < 4; ++b)
                s.memory[0x0900 + 4 * port + b] = static_cast<uint8_t>(s.latchPortTimes[port] >> (8 * b));
        }
        for (int b = 0; b < 8; ++b) s.memory[0x0918 + b] = static_cast<uint8_t>(s.latchLocalTime >> (8 * b));
    }
    if (covers(ado, length, 0x0120, 2)) {
        const uint16_t control = s.get16(0x0120);
        const uint16_t requested = control & 0x0F;
        uint16_t status = s.get16(0x0130);
        // With status 0x11, a control of 0x02 changes nothing, while 0x12 acknowledges the error
        // and, unless state 2 is refused, moves to it.
        if ((status & 0x10) != 0 && (control & 0x10) == 0) return;   // error stays until acknowledged
        if (requested == s.refusedState && requested != 0) {
            // A refusal keeps the current state and adds the error bit: in state 2, refusing 4
            // gives status 0x12.
            s.setState(static_cast<uint16_t>((status & 0x0F) | 0x10), 0x0011);
        } else if (requested != 0) {
            s.setState(requested, 0);
        } else {
            s.setState(status & 0x0F, 0);
        }
    }
    if (covers(ado, length, 0x0502, 2)) {
        const uint16_t command = s.get16(0x0502);
        const uint16_t word = s.get16(0x0504);
        uint16_t status = s.eightByteSii ? 0x40 : 0;
        if ((command & 0x0300) != 0 && s.missingAcks > 0) {
            --s.missingAcks;
            status |= 0x2000;
        } else if ((command & 0x0100) != 0) {
            const size_t n = s.eightByteSii ? 8 : 4;
            for (size_t i = 0; i < n; ++i) {
                const size_t byte = static_cast<size_t>(word) * 2 + i;
                s.memory[0x0508 + i] = byte < s.eeprom.size() ? s.eeprom[byte] : 0xFF;
            }
        } else if ((command & 0x0200) != 0) {
            const size_t byte = static_cast<size_t>(word) * 2;
            if (byte + 1 < s.eeprom.size()) {
                s.eeprom[byte] = s.memory[0x0508];
                s.eeprom[byte + 1] = s.memory[0x0509];
            }
        }
        // Replaces the command bits in the same register, so the master's next read finds the
        // command finished.
        s.put16(0x0502, status);
    }
    if (covers(ado, length, 0x080E, 1)) {
        // Repeat request: acknowledge it and offer the last message again.
        const uint8_t toggle = s.memory[0x080E] & 0x02;
        if (toggle != (s.memory[0x080F] & 0x02)) ++s.repeatRequests;
        s.memory[0x080F] = static_cast<uint8_t>((s.memory[0x080F] & ~0x02) | toggle);
        if (!s.pendingMailbox.empty() || (s.memory[0x080D] & 0x08) != 0) s.memory[0x080D] |= 0x08;
    }
}

// Loads at most one message, and only when no delay is running, the mailbox has a length and is
// empty, and something is queued. Otherwise the queue stays as it is for a later call.
void Segment::refreshMailbox(SimSlave& s) {
    const uint16_t start = s.get16(0x0808), length = s.get16(0x080A);
    if (s.delayLeft > 0) return;
    if (length == 0 || (s.memory[0x080D] & 0x08) != 0 || s.pendingMailbox.empty()) return;
    std::vector<uint8_t> message = std::move(s.pendingMailbox.front());
    s.pendingMailbox.erase(s.pendingMailbox.begin());
    // Cleared over the full length so that a short message is not followed by the tail of an
    // earlier one; start + length must stay within the 64 KiB.
    std::fill(s.memory.begin() + start, s.memory.begin() + start + length, 0);
    if (!message.empty()) std::memcpy(s.memory.data() + start, message.data(), std::min<size_t>(message.size(), length));
    s.memory[0x080D] |= 0x08;
}

void Segment::handleDatagram(uint8_t command, uint16_t& adp, uint16_t ado, uint8_t* data, uint16_t length,
                             uint16_t& counter) {
    // Logical commands use both address fields as one 32-bit address with ado as the high half:
    // adp 0x0000 and ado 0x0001 give 0x00010000.
    const uint32_t logical = static_cast<uint32_t>(adp) | (static_cast<uint32_t>(ado) << 16);
    for (SimSlave& s : slaves_) {
        // An absent slave does not count up adp, so the slaves behind it move one position
        // forward.
        if (!s.present) continue;
        const uint16_t station = s.get16(0x0010);
        switch (command) {
            case 1:    // APRD
            case 2:    // APWR
            case 3:    // APRW
            case 13: { // ARMW
                // The slave that sees 0 is addressed: adp 0xFFFF reaches the first slave unchanged
                // and the second as 0, and leaves a chain of three as 2.
                const bool addressed = adp == 0;
                if (addressed) {
                    // Kept because the read overwrites data, while the write half must store what
                    // the frame brought.
                    const std::vector<uint8_t> incoming(data, data + length);
                    if (command == 1 || command == 3 || command == 13) {
                        readRegisters(s, ado, data, length, false);
                        ++counter;
                    }
                    if (command == 2 || command == 3) {
                        writeRegisters(s, ado, incoming.data(), length);
                        counter = static_cast<uint16_t>(counter + (command == 3 ? 2 : 1));
                    }
                } else if (command == 13) {
                    // Slaves before the addressed one store the incoming data, those behind it the
                    // value it read.
                    writeRegisters(s, ado, data, length);
                    ++counter;
                }
                ++adp;
                break;
            }
            case 4:     // FPRD
            case 5:     // FPWR
            case 6:     // FPRW
            case 14: {  // FRMW
                if (station == adp) {
                    const std::vector<uint8_t> incoming(data, data + length);
                    if (command == 4 || command == 6 || command == 14) {
                        // Taken before the read, which clears the full bit. Reading an empty
                        // mailbox leaves the counter alone, which is how the master can tell that
                        // no message was waiting.
                        const uint8_t before = s.memory[0x080D];
                        readRegisters(s, ado, data, length, false);
                        const uint16_t smStart = s.get16(0x0808), smLength = s.get16(0x080A);
                        const bool blocked = smLength != 0 && ado == smStart && (before & 0x08) == 0;
                        if (!blocked) ++counter;
                    }
                    if (command == 5 || command == 6) {
                        writeRegisters(s, ado, incoming.data(), length);
                        counter = static_cast<uint16_t>(counter + (command == 6 ? 2 : 1));
                    }
                } else if (command == 14) {
                    writeRegisters(s, ado, data, length);
                    ++counter;
                }
                break;
            }
            case 7:    // BRD
            case 8:    // BWR
            case 9: {  // BRW
                const std::vector<uint8_t> incoming(data, data + length);
                if (command == 7 || command == 9) {
                    readRegisters(s, ado, data, length, true);
                    ++counter;
                }
                if (command == 8 || command == 9) {
                    writeRegisters(s, ado, incoming.data(), length);
                    counter = static_cast<uint16_t>(counter + (command == 9 ? 2 : 1));
                }
                ++adp;
                break;
            }
            case 10:    // LRD
            case 11:    // LWR
            case 12: {  // LRW
                bool read = false, wrote = false;
                for (int f = 0; f < 4; ++f) {
                    const uint8_t* fmmu = s.memory.data() + 0x0600 + 16 * f;
                    if (fmmu[12] == 0) continue;
                    const uint32_t start = static_cast<uint32_t>(fmmu[0]) | (fmmu[1] << 8) | (fmmu[2] << 16) |
                                           (static_cast<uint32_t>(fmmu[3]) << 24);
                    const uint16_t size = get16(fmmu + 4);
                    const uint16_t physical = get16(fmmu + 8);
                    for (uint32_t b = 0; b < size; ++b) {
                        const uint32_t at = start + b;
                        // Only the overlap is exchanged: a 4-byte entry at 0x10000 and a 4-byte
                        // datagram at 0x10002 share the entry's last two bytes, which map to
                        // data[0] and data[1].
                        if (at < logical || at >= logical + length) continue;
                        uint8_t& byte = data[at - logical];
                        if (fmmu[11] == 1 && command != 11) {
                            byte = s.memory[static_cast<uint16_t>(physical + b)];
                            read = true;
                        } else if (fmmu[11] == 2 && command != 10) {
                            s.memory[static_cast<uint16_t>(physical + b)] = byte;
                            wrote = true;
                        }
                    }
                }
                // Counted once per slave, however many entries matched: LRW adds 1 for reading
                // only, 2 for writing only and 3 for both.
                if (read) ++counter;
                if (wrote) counter = static_cast<uint16_t>(counter + (command == 12 ? 2 : 1));
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace ecat_test
