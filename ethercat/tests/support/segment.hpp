#pragma once

// A small scripted slave chain for the master's unit tests: each slave has 64 KiB of register memory
// (a controller with eight FMMUs and eight sync managers) and handles the datagrams of a frame in wiring
// order as a slave controller does (position addresses counted up on the way, station addresses from
// 0x0010, broadcasts ORed, working counters +1 per read and write, +3 for a read-write), the AL
// control/status pair, the SII EEPROM interface with 4- or 8-byte items and the two mailbox sync
// managers. The answer goes back with the first byte of its source address changed and padded to 60
// bytes, as a real segment answers. Tests change any register or behaviour directly.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ethercat/tests/support/fake_host.hpp"

namespace ecat_test {

struct SimSlave {
    std::vector<uint8_t> memory = std::vector<uint8_t>(0x10000, 0);
    std::vector<uint8_t> eeprom = std::vector<uint8_t>(4096, 0xFF);
    bool eightByteSii = false;
    int missingAcks = 0;          // the next read/write commands that end with bit 13 set
    bool present = true;          // false: frames pass without being handled
    // Distributed clocks: what a write to 0x0900 latches into the port receive times (0x0900-0x090C)
    // and the 64-bit receive time of the processing unit (0x0918).
    uint32_t latchPortTimes[4] = {0, 0, 0, 0};
    uint64_t latchLocalTime = 0;
    uint16_t refusedState = 0;    // a requested state the slave refuses (error flag and code 0x0011)
    // Answers a message written into the write mailbox (SM0); the messages it returns are put one by
    // one into the read mailbox (SM1) as the master empties it.
    std::function<std::vector<std::vector<uint8_t>>(const std::vector<uint8_t>& request)> mailbox;
    std::vector<std::vector<uint8_t>> pendingMailbox;
    // Messages after the first of an answer appear only after this many reads of the SM1 status (a
    // slave that takes its time), and the repeat requests the master made.
    int mailboxDelay = 0;
    int delayLeft = 0;
    int repeatRequests = 0;

    uint16_t get16(uint16_t at) const { return static_cast<uint16_t>(memory[at] | (memory[at + 1] << 8)); }
    void put16(uint16_t at, uint16_t v) {
        memory[at] = static_cast<uint8_t>(v);
        memory[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    void setState(uint16_t state, uint16_t code = 0) {
        put16(0x0130, state);
        put16(0x0134, code);
    }
    // Mailbox sync managers as the SII would describe them.
    void configureMailbox(uint16_t writeStart, uint16_t writeLength, uint16_t readStart, uint16_t readLength);
};

class Segment {
public:
    explicit Segment(int slaves, std::string interfaceName = "ecat0");
    ~Segment();

    // Starts answering the frames the master writes on the interface (through the fake host).
    void attach();

    SimSlave& slave(int position) { return slaves_[static_cast<size_t>(position - 1)]; }
    int count() const { return static_cast<int>(slaves_.size()); }

    // Faults: drop the next n frames; answer the next frame twice.
    void dropFrames(int n) { drop_ = n; }
    void duplicateNext() { duplicate_ = true; }
    // Drops every frame for which the predicate holds (before any slave sees it).
    void dropWhen(std::function<bool(const Frame&)> predicate) { dropWhen_ = std::move(predicate); }
    int framesHandled() const { return handled_; }

    // Handles one frame and answers it (public for tests that build frames themselves).
    Frame process(const Frame& frame);

private:
    void handleDatagram(uint8_t command, uint16_t& adp, uint16_t ado, uint8_t* data, uint16_t length,
                        uint16_t& counter);
    void readRegisters(SimSlave& s, uint16_t ado, uint8_t* data, uint16_t length, bool orInto);
    void writeRegisters(SimSlave& s, uint16_t ado, const uint8_t* data, uint16_t length);
    void refreshMailbox(SimSlave& s);

    std::mutex mutex_;   // frames from several threads are handled one at a time, as on the cable
    std::vector<SimSlave> slaves_;
    std::string interface_;
    int drop_ = 0;
    std::function<bool(const Frame&)> dropWhen_;
    bool duplicate_ = false;
    int handled_ = 0;
};

}  // namespace ecat_test
