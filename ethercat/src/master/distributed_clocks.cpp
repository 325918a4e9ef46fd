/*
 * Sets up the clocks of the slaves in one pass and programs their sync signals on request.
 * ecx_configdc broadcasts one write that makes the slaves latch the receive time of the same frame
 * at their ports, then walks the slaves in index order, linking those with a clock into a list and
 * writing each one's time offset and delay. A slave's delay builds on its parent's port times,
 * entry port and delay, so a parent has to come before its children. The consumedPorts bits carry
 * state through that walk: each branch takes one port of its parent. The sync functions share
 * programSync and need no result of the walk but the station address.
 */
#include "ethercat/src/master/distributed_clocks.hpp"

#include "ethercat/src/master/os/os_time.hpp"

namespace {

// Seconds from 1970-01-01 to 2000-01-01, where the slaves' system time starts.
constexpr uint64_t EPOCH_2000 = 946684800u;
// The first cyclic start lies at least this far (ns) after the slave's current time.
constexpr uint64_t SYNC_START_DELAY = 100000000;

int32_t portTime(const ec_slave_entry& s, int port) { return port >= 0 && port < 4 ? s.portTime[port] : 0; }

// The receive times are the low 32 bits of a slave's clock, which wrap every 4.3 s: the time from one to
// another is their difference modulo 2^32.
int32_t timeBetween(int32_t earlier, int32_t later) {
    // Subtracting as unsigned keeps the wrap harmless: from 0xFFFFFFF0 to 0x00000010 gives 0x20,
    // so 32 ns.
    return static_cast<int32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}

// The previous active port of `port` on the ring 0 -> 3 -> 1 -> 2 -> 0.
int previousPort(const ec_slave_entry& s, int port) {
    // Each row lists the other three ports going backwards round the ring. With ports 0 and 1
    // active, port 1 tries 3 first, finds it inactive and answers 0.
    static const int order[4][3] = {{2, 1, 3}, {3, 0, 2}, {1, 3, 0}, {0, 2, 1}};
    if (port < 0 || port > 3) return port;
    for (int candidate : order[port])
        if ((s.activePorts >> candidate) & 1) return candidate;
    return port;
}

// The parent's port towards a child: the first unconsumed of 3, 1, 2, 0 (consumed now), else 0.
int consumeParentPort(ec_slave_entry& parent) {
    // Ports are tried in the order in which the frame leaves a slave entered at port 0, so
    // children visited in index order get their own branches. Clearing the bit keeps the next
    // child from getting the same port.
    for (int port : {3, 1, 2, 0}) {
        if ((parent.consumedPorts >> port) & 1) {
            parent.consumedPorts = static_cast<uint8_t>(parent.consumedPorts & ~(1 << port));
            return port;
        }
    }
    return 0;
}

void write(ecx_context* context, uint16_t station, uint16_t reg, uint16_t length, void* data) {
    ecx_FPWR(context->port, station, reg, length, data, EC_TIMEOUTRET);
}

// The working counter is dropped, so callers preload the buffer with the value that should stand
// if no answer is copied into it.
void read(ecx_context* context, uint16_t station, uint16_t reg, uint16_t length, void* data) {
    ecx_FPRD(context->port, station, reg, length, data, EC_TIMEOUTRET);
}

void programSync(ecx_context* context, uint16_t slave, bool activate, uint8_t activation, uint32_t cycle0,
                 const uint32_t* cycle1, int32_t shift) {
    if (context == nullptr || slave == 0 || slave >= EC_MAXSLAVE) return;
    ec_slave_entry& s = context->slaves[slave];
    const uint16_t station = s.stationAddress;
    uint8_t byte = 0;
    // The sync unit is switched off before its start time and cycles change, and switched on again
    // by the last write, when they are in place.
    write(context, station, ECT_REG_DCSYNCACT, 1, &byte);
    write(context, station, ECT_REG_DCCUC, 1, &byte);
    uint8_t now[8] = {};
    read(context, station, ECT_REG_DCSYSTIME, 8, now);
    // The system time is an unsigned 64-bit count of nanoseconds: the start is reckoned modulo 2^64, as
    // the slave compares it.
    uint64_t start = ec_get64(now) + SYNC_START_DELAY;
    uint32_t cycle = cycle0;
    // For two signals the start is aligned to a combined cycle: cycle0 = 1000000 and cycle1 =
    // 500000 give 1000000, while cycle1 = 1000000 gives 2000000.
    if (cycle1 != nullptr && cycle0 != 0) cycle = (*cycle1 / cycle0 + 1) * cycle0;
    // Moves to the next whole multiple, even from an exact one: 2450300000 with a cycle of 1000000
    // becomes 2451000000. A cycle of 0 skips this, which also avoids dividing by zero.
    if (cycle != 0) start = (start / cycle + 1) * cycle;
    // Widening through int64_t first extends the sign, so a negative shift moves the start back.
    start += static_cast<uint64_t>(static_cast<int64_t>(shift));
    uint8_t buffer[8];
    ec_put64(buffer, start);
    write(context, station, ECT_REG_DCSTART0, 8, buffer);
    ec_put32(buffer, cycle0);
    write(context, station, ECT_REG_DCCYCLE0, 4, buffer);
    if (cycle1 != nullptr) {
        ec_put32(buffer, *cycle1);
        write(context, station, ECT_REG_DCCYCLE1, 4, buffer);
    }
    // Deactivating still writes the start and cycle registers, but leaves the activation at 0.
    byte = activate ? activation : 0;
    write(context, station, ECT_REG_DCSYNCACT, 1, &byte);
    s.dcActive = activate ? 1 : 0;
    s.dcShift = shift;
    s.dcCycle = static_cast<int32_t>(cycle0);
}

}  // namespace

extern "C" {

bool ecx_configdc(ecx_context* context) {
    ec_slave_entry* slaves = context->slaves;
    slaves[0].hasDc = 0;
    context->groups[0].hasDc = 0;
    uint8_t zero[4] = {0, 0, 0, 0};
    ecx_BWR(context->port, 0, ECT_REG_DCTIME0, 4, zero, EC_TIMEOUTRET);
    ec_timet wall{};
    getCurrentTime(&wall);
    // Nanoseconds since 2000: one second and 5 microseconds after that epoch give (1000000 + 5) *
    // 1000 = 1000005000.
    const uint64_t masterTime = ((static_cast<uint64_t>(wall.sec) - EPOCH_2000) * 1000000u + wall.usec) * 1000u;

    const int count = *context->slaveCount < EC_MAXSLAVE ? *context->slaveCount : EC_MAXSLAVE - 1;
    uint16_t previousDc = 0;
    uint16_t heldParent = 0;
    for (int i = 1; i <= count; ++i) {
        ec_slave_entry& s = slaves[i];
        s.consumedPorts = s.activePorts;
        if (s.hasDc == 0) {
            for (int32_t& t : s.portTime) t = 0;
            const uint16_t parent = s.parent;
            // A slave without a clock never claims a port of its parent below. The fork it hangs
            // on is therefore remembered, and if the branch ends before a clock slave turns up,
            // its port is consumed here; otherwise the fork's next branch would be given the wrong
            // port.
            if (parent > 0 && parent < EC_MAXSLAVE && slaves[parent].topology > 2) heldParent = parent;
            if (heldParent != 0 && s.topology == 1) {
                consumeParentPort(slaves[heldParent]);
                heldParent = 0;
            }
            continue;
        }
        // The first slave with a clock becomes the reference, with entry 0 as the head of the
        // list; later ones are appended behind previousDc.
        if (slaves[0].hasDc == 0) {
            slaves[0].hasDc = 1;
            slaves[0].nextDcSlave = static_cast<uint16_t>(i);
            s.previousDcSlave = 0;
            if (s.group < context->maxGroups) {
                context->groups[s.group].hasDc = 1;
                context->groups[s.group].dcReferenceSlave = static_cast<uint16_t>(i);
            }
        } else {
            slaves[previousDc].nextDcSlave = static_cast<uint16_t>(i);
            s.previousDcSlave = previousDc;
        }
        heldParent = 0;
        previousDc = static_cast<uint16_t>(i);

        const uint16_t station = s.stationAddress;
        uint8_t buffer[8];
        ec_put32(buffer, static_cast<uint32_t>(s.portTime[0]));
        read(context, station, ECT_REG_DCTIME0, 4, buffer);
        s.portTime[0] = static_cast<int32_t>(ec_get32(buffer));
        uint8_t latch[8] = {};
        read(context, station, ECT_REG_DCSOF, 8, latch);
        // The offset is what must be added to the slave's own clock to give the master's time at
        // the latched frame; the unsigned difference also holds when the slave's clock is ahead.
        ec_put64(buffer, masterTime - ec_get64(latch));
        write(context, station, ECT_REG_DCSYSOFFSET, 8, buffer);
        const uint16_t portRegisters[3] = {ECT_REG_DCTIME1, ECT_REG_DCTIME2, ECT_REG_DCTIME3};
        for (int p = 1; p < 4; ++p) {
            ec_put32(buffer, static_cast<uint32_t>(s.portTime[p]));
            read(context, station, portRegisters[p - 1], 4, buffer);
            s.portTime[p] = static_cast<int32_t>(ec_get32(buffer));
        }

        // The port the frame came in on: the active port with the earliest receive time.
        int entry = -1;
        for (int port : {0, 3, 1, 2}) {
            if (((s.activePorts >> port) & 1) == 0) continue;
            if (entry < 0 || s.portTime[port] < s.portTime[entry]) entry = port;
        }
        if (entry < 0) entry = 0;
        s.entryPort = static_cast<uint8_t>(entry);
        // The entry port leads towards the master, so it must not be handed to a child.
        s.consumedPorts = static_cast<uint8_t>(s.consumedPorts & ~(1 << entry));

        // The nearest DC ancestor and the slave just below it on the way up.
        uint16_t child = static_cast<uint16_t>(i);
        uint16_t parent = s.parent;
        // Slaves without a clock have no port times to measure with, so they are skipped and their
        // transit time becomes part of the measured line.
        while (parent > 0 && parent < EC_MAXSLAVE && slaves[parent].hasDc == 0) {
            child = parent;
            parent = slaves[parent].parent;
        }
        if (parent == 0 || parent >= EC_MAXSLAVE) continue;   // the reference clock
        ec_slave_entry& p = slaves[parent];
        int parentPort = consumeParentPort(p);
        if (p.topology == 1) parentPort = p.entryPort;
        s.parentPort = static_cast<uint8_t>(parentPort);

        // dt3 is the round trip through the parent's branch, dt1 the part spent behind this slave;
        // half the difference is the one-way delay. With parent times 1000 and 1700, slave times
        // 5000 and 5300 and a parent delay of 150, it is (700 - 300) / 2 + 150 = 350 ns.
        const int64_t dt3 = timeBetween(portTime(p, previousPort(p, parentPort)), portTime(p, parentPort));
        int64_t dt1 = 0;
        if (s.topology > 1) {
            dt1 = timeBetween(portTime(s, entry), portTime(s, previousPort(s, entry)));
            if (dt1 > dt3) dt1 = -dt1;
        }
        int64_t dt2 = 0;
        // A child whose index does not directly follow the parent's sits on a later branch, so the
        // time the frame spent in the earlier branches is added: entry at 1000 and return at 1400
        // add 400.
        if (child - parent > 1) {
            dt2 = timeBetween(portTime(p, p.entryPort), portTime(p, previousPort(p, parentPort)));
            if (dt2 < 0) dt2 = -dt2;
        }
        // Kept to the register's 32 bits (times that make no sense give a delay that makes none, not a fault).
        s.propagationDelay =
            static_cast<int32_t>(static_cast<uint32_t>((dt3 - dt1) / 2 + dt2 + p.propagationDelay));
        ec_put32(buffer, static_cast<uint32_t>(s.propagationDelay));
        write(context, station, ECT_REG_DCSYSDELAY, 4, buffer);
    }
    return slaves[0].hasDc != 0;
}

// A null second cycle leaves the SYNC1 cycle register untouched and aligns the start to `cycle`
// alone.
void ecx_dcsync0(ecx_context* context, uint16_t slave, bool activate, uint32_t cycle, int32_t shift) {
    programSync(context, slave, activate, 3, cycle, nullptr, shift);
}

void ecx_dcsync01(ecx_context* context, uint16_t slave, bool activate, uint32_t cycle0, uint32_t cycle1,
                  int32_t shift) {
    programSync(context, slave, activate, 7, cycle0, &cycle1, shift);
}
}
