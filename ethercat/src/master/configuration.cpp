/*
 * Brings up a ring of EtherCAT slaves and lays their process data into one buffer. ecx_config_init
 * counts the slaves, gives them station addresses, describes each from its SII in the context's
 * slave table and asks for PRE_OP. One of the two map functions must follow: it sizes each slave's
 * data, programs sync managers and FMMUs, fills the group entry and asks for SAFE_OP. Entry 0 of
 * the slave table stands for the master and carries totals. The recover and reconfigure functions
 * later replay what the table holds for a single slave, so they depend on a configuration that
 * succeeded.
 */
#include "ethercat/src/master/configuration.hpp"

#include "ethercat/src/master/coe_transfer.hpp"
#include "ethercat/src/master/sii.hpp"
#include "ethercat/src/master/soe.hpp"
#include "ethercat/src/master/states_mailbox.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint16_t FIRST_STATION = 0x1000;     // station address = FIRST_STATION + position
// Used while ecx_recover_slave identifies a device; it must stay outside the range of
// FIRST_STATION plus a position.
constexpr uint16_t TEMPORARY_STATION = 0xFFFF;
constexpr uint16_t DEFAULT_WRITE_MAILBOX = 0x1000;
constexpr uint16_t DEFAULT_READ_MAILBOX = 0x1080;
constexpr uint16_t DEFAULT_MAILBOX_LENGTH = 0x0080;
constexpr uint32_t WRITE_MAILBOX_FLAGS = 0x00010026;
constexpr uint32_t READ_MAILBOX_FLAGS = 0x00010022;
// Bit 16 of the combined flags word is the lowest bit of the activate byte, since the control byte
// sits in the low half. Both mailbox flag words above already contain it.
constexpr uint32_t SM_ENABLE = 0x00010000;

// Sends value in little-endian order, cut to length bytes; bytes past the fourth are zero, so a
// value of 0 clears a whole register block. length must not exceed the 48 bytes of the buffer.
int broadcastWrite(ecx_context* context, uint16_t reg, uint16_t length, uint32_t value) {
    uint8_t data[48] = {};
    for (int i = 0; i < 4 && i < length; ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
    return ecx_BWR(context->port, 0, reg, length, data, EC_TIMEOUTRET3);
}

// Group 0 takes in every slave, whatever group its entry names.
bool inGroup(const ec_slave_entry& s, uint8_t group) { return group == 0 || s.group == group; }

// Returns the lowest earlier position with the same vendor, product and revision, or 0 for none. 0
// is free for that because the search starts at 1. Searching only earlier positions means the
// match has already passed through the step its caller is performing.
int findSameIdentity(ecx_context* context, int position) {
    const ec_slave_entry& s = context->slaves[position];
    for (int i = 1; i < position; ++i) {
        const ec_slave_entry& other = context->slaves[i];
        if (other.vendorId == s.vendorId && other.productCode == s.productCode && other.revision == s.revision) return i;
    }
    return 0;
}

// Each sync manager takes 8 bytes of register space, so n = 2 lands at ECT_REG_SM0 + 16. The slave
// is addressed by station, so its address must be assigned first.
void writeSyncManager(ecx_context* context, const ec_slave_entry& s, int n) {
    uint8_t image[8];
    ec_putsm(image, s.sm[n]);
    ecx_FPWR(context->port, s.stationAddress, static_cast<uint16_t>(ECT_REG_SM0 + 8 * n), 8, image, EC_TIMEOUTRET3);
}

// Describes slave p from its SII, taking at most `syncManagers` sync-manager entries. False, with an error
// record for each, when a category whose entries end up in the sync managers (their own, and the PDOs that
// size them) runs past the end of the image: the slave then gets nothing from those categories.
bool readSii(ecx_context* context, int p, int syncManagers) {
    ec_slave_entry& s = context->slaves[p];
    const int general = ecx_siifind(context, static_cast<uint16_t>(p), ECT_SII_GENERAL);
    if (general > 0) {
        // A failed read counts as 0, which leaves the corresponding feature off. The offset skips
        // the two bytes ahead of the category's data.
        auto byte = [&](int n) {
            const int v = ecx_siigetbyte(context, static_cast<uint16_t>(p), static_cast<uint16_t>(general + 2 + n));
            return static_cast<uint8_t>(v < 0 ? 0 : v);
        };
        s.coeDetails = byte(5);
        s.foeDetails = byte(6);
        s.eoeDetails = byte(7);
        s.soeDetails = byte(8);
        if ((byte(11) & 0x02) != 0) {
            s.blockLrw = 1;
            context->slaves[0].blockLrw++;
        }
        // The current is a signed 16-bit value, low byte first: bytes 0x2C and 0x01 give 0x012C,
        // or 300. Entry 0 sums it over the ring.
        s.ebusCurrent = static_cast<int16_t>(byte(12) | (byte(13) << 8));
        context->slaves[0].ebusCurrent = static_cast<int16_t>(context->slaves[0].ebusCurrent + s.ebusCurrent);
    }
    if (ecx_siifind(context, static_cast<uint16_t>(p), ECT_SII_STRING) <= 0) {
        char name[64];
        // Without a string category the name is built from the identity, so the vendor and product
        // must already be in the entry.
        std::snprintf(name, sizeof name, "? M:%8.8x I:%8.8x", s.vendorId, s.productCode);
        std::memcpy(s.name, name, EC_MAXNAME);
        s.name[EC_MAXNAME] = '\0';
    } else {
        ecx_siistring(context, s.name, static_cast<uint16_t>(p), 1);
    }
    constexpr uint16_t checked[] = {ECT_SII_SM, ECT_SII_PDO, ECT_SII_PDO + 1};
    bool whole = true;
    // The loop does not stop at the first bad category, so one pass reports each of them. It has
    // to finish before the first sync manager is stored, otherwise a rejected slave would keep
    // half a description.
    for (const uint16_t category : checked) {
        if (ecx_siicheck(context, static_cast<uint16_t>(p), category) < 0) whole = false;
    }
    if (!whole) return false;
    ec_eepromSMt* sm = context->siiSM;
    const int count = ecx_siiSM(context, static_cast<uint16_t>(p), sm);
    for (int n = 0; n < count && n < syncManagers; ++n) {
        // ecx_siiSM has already delivered the first entry in sm; only the later ones need a
        // further call.
        if (n > 0) ecx_siiSMnext(context, static_cast<uint16_t>(p), sm, static_cast<uint16_t>(n));
        s.sm[n].startAddress = sm->physicalStart;
        s.sm[n].length = sm->length;
        // Control goes to the low half and activate to bit 16 upward: control 0x26 with activate
        // 0x01 gives 0x00010026, the same layout as the mailbox flag constants.
        s.sm[n].flags = static_cast<uint32_t>(sm->control) + (static_cast<uint32_t>(sm->activate) << 16);
    }
    ec_eepromFMMUt* fmmu = context->siiFMMU;
    const int fmmus = ecx_siiFMMU(context, static_cast<uint16_t>(p), fmmu);
    // A usage of 0xFF marks an unused FMMU and leaves the entry's value as it was.
    for (int n = 0; n < fmmus && n < EC_MAXFMMU; ++n)
        if (fmmu->usage[n] != 0xFF) s.fmmuFunction[n] = fmmu->usage[n];
    return true;
}

// The fallback for a slave whose mailbox gave no sizes. It first copies from an identical slave
// that is already mapped, and otherwise adds up the PDOs in the SII. Any size already in the entry
// wins, so this must run after the mailbox queries.
void mapSii(ecx_context* context, int p) {
    ec_slave_entry& s = context->slaves[p];
    if (s.outputBits > 0 || s.inputBits > 0) return;
    if (p > 1) {
        const int same = findSameIdentity(context, p);
        // A match without sizes is no use, for instance one in another group that has not been
        // mapped yet; the SII is then read for this slave itself.
        if (same > 0 && (context->slaves[same].outputBits > 0 || context->slaves[same].inputBits > 0)) {
            const ec_slave_entry& other = context->slaves[same];
            for (int n = 0; n < EC_MAXSM; ++n) {
                s.sm[n].length = other.sm[n].length;
                s.smType[n] = other.smType[n];
            }
            s.outputBits = other.outputBits;
            s.inputBits = other.inputBits;
            return;
        }
    }
    ec_eepromPDOt pdo{};
    const int inputs = ecx_siiPDO(context, static_cast<uint16_t>(p), &pdo, 0);
    for (int n = 0; n < EC_MAXSM; ++n) {
        if (pdo.smBitSize[n] > 0) {
            // Bits are rounded up to whole bytes: 12 bits need a length of 2. Type 4 marks inputs
            // and type 3, below, outputs; createMappings searches for these values.
            s.sm[n].length = static_cast<uint16_t>((pdo.smBitSize[n] + 7) / 8);
            s.smType[n] = 4;
        }
    }
    const int outputs = ecx_siiPDO(context, static_cast<uint16_t>(p), &pdo, 1);
    for (int n = 0; n < EC_MAXSM; ++n) {
        if (pdo.smBitSize[n] > 0) {
            s.sm[n].length = static_cast<uint16_t>((pdo.smBitSize[n] + 7) / 8);
            s.smType[n] = 3;
        }
    }
    s.inputBits = static_cast<uint16_t>(inputs);
    s.outputBits = static_cast<uint16_t>(outputs);
}

// Works in two passes. The first asks the slaves over the mailbox, which needs PRE_OP; the second
// fills gaps from the SII and writes the sync managers. Because the second runs in ascending
// order, mapSii finds an identical earlier slave of the group already sized.
void findMappings(ecx_context* context, uint8_t group) {
    const int count = *context->slaveCount;
    for (int p = 1; p <= count; ++p) {
        ec_slave_entry& s = context->slaves[p];
        if (!inGroup(s, group)) continue;
        ecx_statecheck(context, static_cast<uint16_t>(p), EC_STATE_PRE_OP, EC_TIMEOUTSTATE);
        // The hooks run before the sizes are read, so a PDO assignment they change is the one that
        // gets measured.
        if (s.setupHook != nullptr) s.setupHook(static_cast<uint16_t>(p));
        if (s.setupHookEx != nullptr) s.setupHookEx(context, static_cast<uint16_t>(p));
        // A slave with a configuration index keeps the sizes in its entry and is not queried,
        // though its hooks have run.
        if (s.configIndex != 0) continue;
        uint32_t outputs = 0, inputs = 0;
        bool asked = false;
        if ((s.mbxProtocols & ECT_MBXPROT_COE) != 0) {
            int found = 0;
            if ((s.coeDetails & ECT_COEDET_SDOCA) != 0) {
                found = ecx_readPDOmapCA(context, static_cast<uint16_t>(p), 0, &outputs, &inputs);
            }
            // The object-by-object read also serves as the second try when complete access found
            // nothing.
            if (found == 0) ecx_readPDOmap(context, static_cast<uint16_t>(p), &outputs, &inputs);
            asked = true;
        }
        if (outputs == 0 && inputs == 0 && (s.mbxProtocols & ECT_MBXPROT_SOE) != 0) {
            ecx_readIDNmap(context, static_cast<uint16_t>(p), &outputs, &inputs);
            // Outputs go to sync manager 2 and inputs to 3, rounded up to bytes: 20 bits give a
            // length of 3.
            s.sm[2].length = static_cast<uint16_t>((outputs + 7) / 8);
            s.sm[3].length = static_cast<uint16_t>((inputs + 7) / 8);
            asked = true;
        }
        // Sizes are stored only after a query. A slave with neither protocol keeps what its entry
        // holds, and mapSii respects that.
        if (asked) {
            s.outputBits = static_cast<uint16_t>(outputs);
            s.inputBits = static_cast<uint16_t>(inputs);
        }
    }
    for (int p = 1; p <= count; ++p) {
        ec_slave_entry& s = context->slaves[p];
        if (!inGroup(s, group)) continue;
        mapSii(context, p);
        // With a mailbox, sync managers 0 and 1 were programmed during ecx_config_init and are in
        // use by now. Without one they may carry process data and are written here.
        if (s.mbxWriteLength == 0) {
            if (s.sm[0].startAddress != 0) writeSyncManager(context, s, 0);
            if (s.sm[1].startAddress != 0) writeSyncManager(context, s, 1);
        }
        for (int n = 2; n < EC_MAXSM; ++n) {
            if (s.sm[n].startAddress == 0) continue;
            // A sync manager from 2 upward is enabled exactly when it has data to carry; one
            // without a start address is not touched at all.
            if (s.sm[n].length != 0)
                s.sm[n].flags |= SM_ENABLE;
            else
                s.sm[n].flags &= ~SM_ENABLE;
            writeSyncManager(context, s, n);
        }
        // The byte count is set only from 8 bits upward: 12 bits give 2 bytes. A smaller slave
        // keeps 0, which createMappings takes as the sign to pack it bit by bit beside its
        // neighbours.
        if (s.inputBits > 7) s.inputBytes = (s.inputBits + 7u) / 8u;
        if (s.outputBits > 7) s.outputBytes = (s.outputBits + 7u) / 8u;
    }
}

// FMMUs of one slave for its outputs (or inputs) from the logical address and bit position on.
void createMappings(ecx_context* context, uint8_t* ioMap, uint8_t group, int p, uint32_t* logical, uint8_t* bit,
                    bool inputs) {
    ec_slave_entry& s = context->slaves[p];
    ec_group_entry& g = context->groups[group];
    // Outputs are mapped first and leave this index behind the FMMUs they used, so the input call
    // continues after them.
    int fmmuIndex = s.firstUnusedFmmu;
    if (inputs && s.outputBits > 0) {
        while (fmmuIndex < EC_MAXFMMU && s.fmmu[fmmuIndex].logicalStart != 0) ++fmmuIndex;
    }
    const uint8_t wanted = inputs ? 4 : 3;
    const uint32_t bits = inputs ? s.inputBits : s.outputBits;
    const uint32_t configuredBytes = inputs ? s.inputBytes : s.outputBytes;
    uint32_t done = 0;
    int smIndex = 0;
    // Each pass builds one FMMU from one run of sync managers and counts its bytes in done. The
    // pass also moves smIndex on, so the loop ends even if the sync managers cover less than the
    // slave's size.
    while (done < (bits + 7) / 8 && smIndex < EC_MAXSM && fmmuIndex < EC_MAXFMMU) {
        while (smIndex < EC_MAXSM - 1 && s.smType[smIndex] != wanted) ++smIndex;
        ec_fmmut f{};
        f.physicalStart = s.sm[smIndex].startAddress;
        uint32_t byteCount = s.sm[smIndex].length;
        uint32_t end = static_cast<uint32_t>(s.sm[smIndex].startAddress) + s.sm[smIndex].length;
        // Sync managers of the wanted type that adjoin in the slave's memory share one FMMU. With
        // 4 bytes at 0x1100 the end is 0x1104, so a next one starting at 0x1104 is joined for 8
        // bytes in all; one at 0x1200 leaves a gap and gets its own FMMU in the next pass.
        while (byteCount * 8 < bits && smIndex < EC_MAXSM - 1) {
            int next = smIndex + 1;
            while (next < EC_MAXSM - 1 && s.smType[next] != wanted) ++next;
            if (s.sm[next].startAddress > end) break;
            smIndex = next;
            byteCount += s.sm[smIndex].length;
            end = static_cast<uint32_t>(s.sm[smIndex].startAddress) + s.sm[smIndex].length;
        }
        uint32_t size = 0;
        if (configuredBytes != 0) {
            // Byte-sized data starts on a byte boundary, so a byte partly filled by earlier
            // bit-sized slaves is closed first.
            if (*bit != 0) {
                ++*logical;
                *bit = 0;
            }
            f.logicalStart = *logical;
            f.logicalStartBit = 0;
            f.logicalEndBit = 7;
            size = byteCount;
            // The sync managers may be longer than the data still to map; 8 bytes of them with 6
            // configured and none done give 6.
            if (size > configuredBytes - done) size = configuredBytes - done;
            *logical += size;
            *bit = 0;
        } else {
            f.logicalStart = *logical;
            f.logicalStartBit = *bit;
            // Position of the last bit, counted from the start of the current byte. Starting at
            // bit 6 with 4 bits it is 9: the data ends at bit 1 of the next byte, and size becomes
            // 2.
            uint32_t position = *bit + bits - 1;
            *logical += position / 8;
            *bit = static_cast<uint8_t>(position % 8);
            size = *logical - f.logicalStart + 1;
            f.logicalEndBit = *bit;
            // Steps to the first free bit for the next slave. After an end at bit 1 that is bit 2
            // of the same byte; after an end at bit 7 it is bit 0 of the following byte.
            position = *bit + 1u;
            *logical += position / 8;
            *bit = static_cast<uint8_t>(position % 8);
        }
        f.logicalLength = static_cast<uint16_t>(size);
        done += size;
        f.physicalStartBit = 0;
        f.fmmuType = inputs ? 1 : 2;
        f.fmmuActive = 1;
        // An empty input FMMU is neither written nor counted, yet it still takes a slot in the
        // table. Each FMMU that is written raises the working counter expected of the group by
        // one.
        if (!inputs || f.logicalLength != 0) {
            uint8_t image[16];
            ec_putfmmu(image, f);
            ecx_FPWR(context->port, s.stationAddress, static_cast<uint16_t>(ECT_REG_FMMU0 + 16 * fmmuIndex), 16, image,
                     EC_TIMEOUTRET3);
            if (inputs)
                ++g.expectedInputWkc;
            else
                ++g.expectedOutputWkc;
        }
        // The buffer starts at the group's logical start: in group 1, logical address 0x10006 lies
        // at byte 6. The slave's pointer is taken from its first FMMU only, as later ones continue
        // the same data.
        uint8_t* at = ioMap + (f.logicalStart - g.logicalStart);
        if (inputs && s.inputs == nullptr) {
            s.inputs = at;
            s.inputStartBit = f.logicalStartBit;
        } else if (!inputs && s.outputs == nullptr) {
            s.outputs = at;
            s.outputStartBit = f.logicalStartBit;
        }
        s.fmmu[fmmuIndex] = f;
        ++fmmuIndex;
        ++smIndex;
    }
    s.firstUnusedFmmu = static_cast<uint8_t>(fmmuIndex);
}

// The segments of a group's logical range: each at most one frame's worth of process data.
struct Segments {
    ec_group_entry& group;
    int current = 0;
    uint32_t size = 0;
    bool overflow = false;

    // Adds one slave's bytes as a unit, so its data is not split between two frames. If the limit
    // were 100, adding 30 to 80 would close a segment of 80 and start the next with 30. Sizes
    // reach the group only when a segment closes, so the caller must store the last one itself.
    // After an overflow the refused bytes are not counted and the flag stays set.
    void grow(uint32_t bytes) {
        if (size + bytes > EC_MAXLRWDATA) {
            if (current >= EC_MAXSEGMENTS - 1 || bytes > EC_MAXLRWDATA) {
                overflow = true;   // never a segment longer than a frame carries
                return;
            }
            group.segmentSize[current] = size;
            ++current;
            size = bytes;
        } else {
            size += bytes;
        }
    }
};

// A request to a slave whose last read state shows the error indicator carries the acknowledge.
uint16_t withAckIfInError(const ec_slave_entry& s, uint16_t state) {
    // The error indicator and the acknowledge share a bit position: a last state of 0x14 turns a
    // request for 0x04 into 0x14.
    return static_cast<uint16_t>(state | (s.state & EC_STATE_ERROR));
}

// To be called once the FMMUs of slave p are written, since SAFE_OP already exchanges inputs. The
// request is sent without waiting for the slave to arrive, and not at all when the application
// changes states itself.
void requestSafeOp(ecx_context* context, ec_group_entry& g, int p) {
    ec_slave_entry& s = context->slaves[p];
    ect_eeprom2pdi(context, static_cast<uint16_t>(p));
    if (context->manualStateChange == 0)
        ecx_FPWRw(context->port, s.stationAddress, ECT_REG_ALCTL, withAckIfInError(s, EC_STATE_SAFE_OP), EC_TIMEOUTRET3);
    if (s.blockLrw != 0) ++g.blockLrwCount;
    g.ebusCurrent = static_cast<int16_t>(g.ebusCurrent + s.ebusCurrent);
}

}  // namespace

extern "C" {

// Returns the number of slaves, the failed or empty result of the count, EC_SLAVECOUNTEXCEEDED, or
// a negative code when an SII is unusable. The slave count stays 0 in all cases but the first,
// which keeps the map functions from running.
int ecx_config_init(ecx_context* context) {
    *context->slaveCount = 0;
    // This wipes the setup hooks and group numbers too, so an application sets them after this
    // call and before mapping.
    std::memset(context->slaves, 0, sizeof(ec_slave_entry) * static_cast<size_t>(context->maxSlaves));
    std::memset(context->groups, 0, sizeof(ec_group_entry) * static_cast<size_t>(context->maxGroups));
    ecx_siigetbyte(context, 0, EC_MAXEEPBUF);
    // Each group gets 64 KiB of logical addresses: group 1 starts at 0x10000, group 2 at 0x20000.
    for (int g = 0; g < context->maxGroups; ++g) context->groups[g].logicalStart = static_cast<uint32_t>(g) << 16;

    ecx_nic_port* port = context->port;
    broadcastWrite(context, ECT_REG_DLALIAS, 1, 0);
    broadcastWrite(context, ECT_REG_ALCTL, 2, EC_STATE_INIT | EC_STATE_ACK);
    broadcastWrite(context, ECT_REG_ALCTL, 2, EC_STATE_INIT | EC_STATE_ACK);
    uint8_t word[2] = {0, 0};
    // Each slave that handles a broadcast read adds one to the working counter, so the counter is
    // the number of slaves.
    const int counted = ecx_BRD(port, 0, ECT_REG_TYPE, 2, word, EC_TIMEOUTSAFE);
    if (counted <= 0) return counted;
    // Entry 0 is the master's, so a table of n entries holds at most n - 1 slaves; a count equal
    // to the limit is already too many.
    if (counted >= EC_MAXSLAVE || counted >= context->maxSlaves) return EC_SLAVECOUNTEXCEEDED;
    *context->slaveCount = counted;

    broadcastWrite(context, ECT_REG_DLPORT, 1, 0);
    broadcastWrite(context, ECT_REG_IRQMASK, 2, 0x0004);
    broadcastWrite(context, ECT_REG_RXERR, 8, 0);
    // Mappings left from an earlier run must go before new addresses are in use. The 48 bytes span
    // three FMMU images of 16 bytes, the 32 below four sync managers of 8.
    broadcastWrite(context, ECT_REG_FMMU0, 48, 0);
    broadcastWrite(context, ECT_REG_SM0, 32, 0);
    broadcastWrite(context, ECT_REG_DCSYNCACT, 1, 0);
    broadcastWrite(context, ECT_REG_DCSYSTIME, 4, 0);
    broadcastWrite(context, ECT_REG_DCSPEEDCNT, 2, 0x1000);
    broadcastWrite(context, ECT_REG_DCTIMEFILT, 2, 0x0C00);
    broadcastWrite(context, ECT_REG_DLALIAS, 1, 0);
    broadcastWrite(context, ECT_REG_ALCTL, 2, EC_STATE_INIT | EC_STATE_ACK);
    broadcastWrite(context, ECT_REG_EEPCFG, 1, 2);
    broadcastWrite(context, ECT_REG_EEPCFG, 1, 0);

    ec_slave_entry* slaves = context->slaves;
    for (int p = 1; p <= counted; ++p) {
        ec_slave_entry& s = slaves[p];
        // Position addressing: each slave passed increments the address, and the one that sees 0
        // answers. Slave 1 is reached with 0, slave 3 with 0xFFFE.
        const uint16_t position = static_cast<uint16_t>(1 - p);
        s.interfaceType = ecx_APRDw(port, position, ECT_REG_PDICTL, EC_TIMEOUTRET3);
        ecx_APWRw(port, position, ECT_REG_STADR, static_cast<uint16_t>(FIRST_STATION + p), EC_TIMEOUTRET3);
        ecx_APWRw(port, position, ECT_REG_DLCTL, p == 1 ? 1 : 0, EC_TIMEOUTRET3);
        // The address is read back, so the entry holds what the slave really took; the
        // station-addressed calls below rely on it.
        s.stationAddress = ecx_APRDw(port, position, ECT_REG_STADR, EC_TIMEOUTRET3);
        s.aliasAddress = ecx_FPRDw(port, s.stationAddress, ECT_REG_ALIAS, EC_TIMEOUTRET3);
        const uint16_t eepromStatus = ecx_FPRDw(port, s.stationAddress, ECT_REG_EEPSTAT, EC_TIMEOUTRET3);
        s.eightByteSii = (eepromStatus & 0x0040) != 0 ? 1 : 0;
        // Starts an SII read without waiting for it. Each of the next loops collects the pending
        // value of every slave and starts the following read, so the slow memories work in
        // parallel. A collect must always match the read started one loop earlier; adding or
        // dropping one shifts all later values.
        ect_readeeprom1(context, static_cast<uint16_t>(p), ECT_SII_MANUF);
    }
    for (int p = 1; p <= counted; ++p) {
        slaves[p].vendorId = ecx_readeeprom2_value(context, static_cast<uint16_t>(p), EC_TIMEOUTEEP);
        ect_readeeprom1(context, static_cast<uint16_t>(p), ECT_SII_ID);
    }
    for (int p = 1; p <= counted; ++p) {
        slaves[p].productCode = ecx_readeeprom2_value(context, static_cast<uint16_t>(p), EC_TIMEOUTEEP);
        ect_readeeprom1(context, static_cast<uint16_t>(p), ECT_SII_REV);
    }
    for (int p = 1; p <= counted; ++p) {
        slaves[p].revision = ecx_readeeprom2_value(context, static_cast<uint16_t>(p), EC_TIMEOUTEEP);
        ect_readeeprom1(context, static_cast<uint16_t>(p), ECT_SII_RXMBXADR);
    }
    for (int p = 1; p <= counted; ++p) {
        // Offset in the low half, length in the high half: 0x00801000 is a mailbox of 0x80 bytes
        // at 0x1000. A write length of 0 means no mailbox, and then no further read is started.
        const uint32_t mailbox = ecx_readeeprom2_value(context, static_cast<uint16_t>(p), EC_TIMEOUTEEP);
        slaves[p].mbxWriteOffset = static_cast<uint16_t>(mailbox & 0xFFFF);
        slaves[p].mbxWriteLength = static_cast<uint16_t>(mailbox >> 16);
        if (slaves[p].mbxWriteLength != 0) ect_readeeprom1(context, static_cast<uint16_t>(p), ECT_SII_TXMBXADR);
    }

    bool broken = false;
    for (int p = 1; p <= counted; ++p) {
        ec_slave_entry& s = slaves[p];
        const uint16_t slave = static_cast<uint16_t>(p);
        // Has to be the same condition under which the previous loop started the read, or the
        // value collected would belong to something else.
        if (s.mbxWriteLength != 0) {
            const uint32_t mailbox = ecx_readeeprom2_value(context, slave, EC_TIMEOUTEEP);
            s.mbxReadOffset = static_cast<uint16_t>(mailbox & 0xFFFF);
            s.mbxReadLength = static_cast<uint16_t>(mailbox >> 16);
            // A slave that gives no read length gets the length of its write mailbox.
            if (s.mbxReadLength == 0) s.mbxReadLength = s.mbxWriteLength;
            ect_readeeprom1(context, slave, ECT_SII_MBXPROTO);
        }
        const uint16_t features = ecx_FPRDw(port, s.stationAddress, ECT_REG_ESCSUP, EC_TIMEOUTRET3);
        if ((features & 0x0004) != 0) s.hasDc = 1;
        const uint16_t linkStatus = ecx_FPRDw(port, s.stationAddress, ECT_REG_DLSTAT, EC_TIMEOUTRET3);
        for (int port_ = 0; port_ < 4; ++port_) {
            // Two bits for each port from bit 8 up; the value 2 means an open port with a working
            // link. A status of 0x5A00 has it for ports 0 and 1, giving topology 2 and active
            // ports 0x03.
            if (((linkStatus >> (8 + 2 * port_)) & 0x03) == 0x02) {
                ++s.topology;
                s.activePorts = static_cast<uint8_t>(s.activePorts | (1 << port_));
            }
        }
        // The controller's FMMU and sync-manager counts, its RAM size and port descriptor in one read. A
        // controller that does not answer leaves the master's own limit of sync managers.
        uint8_t resources[4] = {};
        const int described =
            ecx_FPRD(port, s.stationAddress, ECT_REG_FMMUCNT, sizeof resources, resources, EC_TIMEOUTRET3);
        s.physicalType = resources[ECT_REG_PORTDES - ECT_REG_FMMUCNT];
        const int syncManagers =
            described > 0 ? std::min<int>(resources[ECT_REG_SMCNT - ECT_REG_FMMUCNT], EC_MAXSM) : EC_MAXSM;
        // The parent: walking back, a branch end (topology 1) closes a branch, a junction (3, 4) opens one.
        if (p > 1) {
            // Example: topologies 2, 3 and 1 for slaves 1 to 3, looking for the parent of slave 4.
            // Slave 3 ends a branch (-1), slave 2 is a junction and brings the count back to 0, so
            // slave 2 is the parent. If nothing matches, the walk ends at slave 1, which is taken
            // untested.
            int branches = 0;
            int candidate = p - 1;
            for (; candidate > 1; --candidate) {
                const uint8_t t = slaves[candidate].topology;
                if (t == 1) --branches;
                if (t == 3) ++branches;
                if (t == 4) branches += 2;
                if (branches >= 0 && t > 1) break;
            }
            s.parent = static_cast<uint16_t>(candidate);
        }
        ecx_statecheck(context, slave, EC_STATE_INIT, EC_TIMEOUTSTATE);
        if (s.mbxWriteLength != 0) {
            // Preliminary values from the mailbox words; sync-manager entries in the SII may
            // replace address, length and flags below, but not the types.
            s.sm[0] = ec_smt{s.mbxWriteOffset, s.mbxWriteLength, WRITE_MAILBOX_FLAGS};
            s.sm[1] = ec_smt{s.mbxReadOffset, s.mbxReadLength, READ_MAILBOX_FLAGS};
            s.smType[0] = 1;
            s.smType[1] = 2;
            s.smType[2] = 3;
            s.smType[3] = 4;
            // Collects the protocol read started earlier in this same pass; no other SII read of
            // this slave may come between.
            s.mbxProtocols = static_cast<uint16_t>(ecx_readeeprom2_value(context, slave, EC_TIMEOUTEEP) & 0xFFFF);
        }
        // An identical slave supplies the description, which saves a slow read of the SII
        // categories. The totals in entry 0 still have to grow for each slave.
        const int same = findSameIdentity(context, p);
        if (same > 0) {
            const ec_slave_entry& other = slaves[same];
            s.coeDetails = other.coeDetails;
            s.foeDetails = other.foeDetails;
            s.eoeDetails = other.eoeDetails;
            s.soeDetails = other.soeDetails;
            if (other.blockLrw != 0) {
                s.blockLrw = 1;
                slaves[0].blockLrw++;
            }
            s.ebusCurrent = other.ebusCurrent;
            slaves[0].ebusCurrent = static_cast<int16_t>(slaves[0].ebusCurrent + s.ebusCurrent);
            std::memcpy(s.name, other.name, sizeof s.name);
            for (int n = 0; n < EC_MAXSM; ++n) {
                s.sm[n].startAddress = other.sm[n].startAddress;
                s.sm[n].length = other.sm[n].length;
                s.sm[n].flags = other.sm[n].flags;
            }
            for (int n = 0; n < EC_MAXFMMU; ++n) s.fmmuFunction[n] = other.fmmuFunction[n];
        } else if (!readSii(context, p, syncManagers)) {
            // Nothing more is written to a slave whose SII cannot be trusted; the whole configuration fails.
            broken = true;
            ect_eeprom2pdi(context, slave);
            continue;
        }
        if (s.mbxWriteLength != 0) {
            // An SII entry may have replaced the preliminary address with 0; the default mailbox
            // then takes its place.
            if (s.sm[0].startAddress == 0) {
                s.sm[0] = ec_smt{DEFAULT_WRITE_MAILBOX, DEFAULT_MAILBOX_LENGTH, WRITE_MAILBOX_FLAGS};
                s.smType[0] = 1;
            }
            if (s.sm[1].startAddress == 0) {
                s.sm[1] = ec_smt{DEFAULT_READ_MAILBOX, DEFAULT_MAILBOX_LENGTH, READ_MAILBOX_FLAGS};
                s.smType[1] = 2;
            }
            uint8_t image[16];
            ec_putsm(image, s.sm[0]);
            ec_putsm(image + 8, s.sm[1]);
            // Both mailbox sync managers go out in one write, and before the PRE_OP request,
            // because the slave's mailbox is used from that state on.
            ecx_FPWR(port, s.stationAddress, ECT_REG_SM0, 16, image, EC_TIMEOUTRET3);
        }
        // The SII reads of this slave are finished, so its own controller gets the memory back
        // before the state change.
        ect_eeprom2pdi(context, slave);
        // PRE_OP is not awaited here; findMappings checks for it before it uses the mailbox. With
        // manual state changes the application must bring the slaves there.
        if (context->manualStateChange == 0)
            ecx_FPWRw(port, s.stationAddress, ECT_REG_ALCTL, EC_STATE_PRE_OP | EC_STATE_ACK, EC_TIMEOUTRET3);
    }
    if (broken) {
        *context->slaveCount = 0;
        return -EC_ERR_TYPE_SII_CATEGORY;
    }
    return counted;
}

// Places all outputs of the group first and all inputs behind them. Two slaves with 4 output bits
// share one byte; a third with 12 input bits adds 2, so the result is 3. Returns 0 without slaves,
// buffer or valid group, and EC_FRAMEOVERFLOW if the segments cannot hold the data. The buffer
// needs room for the returned size and must outlive the mapping, since the entries keep pointers
// into it.
int ecx_config_map_group(ecx_context* context, void* ioMap, uint8_t group) {
    if (*context->slaveCount <= 0 || group >= context->maxGroups || ioMap == nullptr) return 0;
    auto* map = static_cast<uint8_t*>(ioMap);
    ec_group_entry& g = context->groups[group];
    uint32_t logical = g.logicalStart;
    uint8_t bit = 0;
    g.segmentCount = 0;
    g.expectedOutputWkc = g.expectedInputWkc = 0;
    std::memset(g.segmentSize, 0, sizeof g.segmentSize);
    findMappings(context, group);
    const int count = *context->slaveCount;
    Segments segments{g};
    for (int p = 1; p <= count; ++p) {
        if (!inGroup(context->slaves[p], group) || context->slaves[p].outputBits == 0) continue;
        const uint32_t before = logical;
        createMappings(context, map, group, p, &logical, &bit, false);
        // Slaves that share an unfinished byte add 0 here; the byte is counted when a later slave
        // fills or skips it, or by the closing step after the loop.
        segments.grow(logical - before);
    }
    // Closes a partly used byte so that inputs start on a byte of their own.
    if (bit != 0) {
        ++logical;
        bit = 0;
        segments.grow(1);
    }
    g.outputs = map;
    g.outputBytes = logical - g.logicalStart;
    // Marks where the inputs begin within the segments, so it must be taken before the first input
    // is added.
    g.inputSegment = static_cast<uint16_t>(segments.current);
    g.inputOffset = static_cast<uint16_t>(segments.size);
    if (group == 0) {
        context->slaves[0].outputs = map;
        context->slaves[0].outputBytes = g.outputBytes;
    }
    for (int p = 1; p <= count; ++p) {
        if (!inGroup(context->slaves[p], group)) continue;
        if (context->slaves[p].inputBits > 0) {
            const uint32_t before = logical;
            createMappings(context, map, group, p, &logical, &bit, true);
            segments.grow(logical - before);
        }
        // Runs for slaves without inputs as well; their outputs were mapped in the loop above.
        requestSafeOp(context, g, p);
    }
    if (bit != 0) {
        ++logical;
        segments.grow(1);
    }
    // The last segment was never closed by grow, so its size is stored here.
    g.segmentSize[segments.current] = segments.size;
    g.segmentCount = static_cast<uint16_t>(segments.current + 1);
    g.inputs = map + g.outputBytes;
    g.inputBytes = logical - g.logicalStart - g.outputBytes;
    if (group == 0) {
        context->slaves[0].inputs = g.inputs;
        context->slaves[0].inputBytes = g.inputBytes;
    }
    // Reported only at the end, after entries and slaves have been set up, so the caller has to
    // check the result before exchanging data.
    if (segments.overflow) return EC_FRAMEOVERFLOW;
    return static_cast<int>(logical - g.logicalStart);
}

// Lets inputs and outputs of a slave share the same logical addresses, which shortens the frames,
// while the buffer still keeps them apart. A slave with 2 bytes out and 3 in takes 3 logical
// bytes; a second with 1 and 1 starts at 3. Both areas then end at 4, and the buffer needs 8
// bytes.
int ecx_config_overlap_map_group(ecx_context* context, void* ioMap, uint8_t group) {
    if (*context->slaveCount <= 0 || group >= context->maxGroups || ioMap == nullptr) return 0;
    auto* map = static_cast<uint8_t*>(ioMap);
    ec_group_entry& g = context->groups[group];
    uint32_t common = g.logicalStart;
    uint32_t outputEnd = common, inputEnd = common;
    g.segmentCount = 0;
    g.expectedOutputWkc = g.expectedInputWkc = 0;
    std::memset(g.segmentSize, 0, sizeof g.segmentSize);
    findMappings(context, group);
    const int count = *context->slaveCount;
    Segments segments{g};
    for (int p = 1; p <= count; ++p) {
        ec_slave_entry& s = context->slaves[p];
        if (!inGroup(s, group)) continue;
        uint32_t out = common, in = common;
        uint8_t outBit = 0, inBit = 0;
        if (s.outputBits > 0) {
            createMappings(context, map, group, p, &out, &outBit, false);
            // Each slave starts at a whole byte here, so a partly used last byte is closed at once
            // and bits are not shared between slaves.
            if (outBit != 0) ++out;
        }
        if (s.inputBits > 0) {
            createMappings(context, map, group, p, &in, &inBit, true);
            if (inBit != 0) ++in;
        }
        if (out > outputEnd) outputEnd = out;
        if (in > inputEnd) inputEnd = in;
        // The next slave starts behind the longer of the two areas, so its addresses cannot
        // overlap with this one's.
        const uint32_t next = out > in ? out : in;
        segments.grow(next - common);
        common = next;
        requestSafeOp(context, g, p);
    }
    g.segmentSize[segments.current] = segments.size;
    g.segmentCount = static_cast<uint16_t>(segments.current + 1);
    g.inputSegment = 0;
    g.inputOffset = 0;
    g.outputBytes = outputEnd - g.logicalStart;
    g.inputBytes = inputEnd - g.logicalStart;
    g.outputs = map;
    g.inputs = map + g.outputBytes;
    for (int p = 1; p <= count; ++p) {
        ec_slave_entry& s = context->slaves[p];
        // createMappings set the input pointers as if inputs began at the start of the buffer.
        // Only now is the size of the output area known, so they are moved behind it: in the
        // example above the second slave's inputs go from byte 3 to byte 7.
        if (inGroup(s, group) && s.inputBits > 0 && s.inputs != nullptr) s.inputs += g.outputBytes;
    }
    if (group == 0) {
        context->slaves[0].outputs = g.outputs;
        context->slaves[0].outputBytes = g.outputBytes;
        context->slaves[0].inputs = g.inputs;
        context->slaves[0].inputBytes = g.inputBytes;
    }
    if (segments.overflow) return EC_FRAMEOVERFLOW;
    return static_cast<int>(g.outputBytes + g.inputBytes);
}

// Gives a slave that lost its station address, as after a power cycle, its old one back, provided
// the same device sits at the same position. A result above 0 means it is reachable again; its
// registers still need ecx_reconfig_slave.
int ecx_recover_slave(ecx_context* context, uint16_t slave, int timeout) {
    if (slave == 0 || slave >= EC_MAXSLAVE) return 0;
    ec_slave_entry& s = context->slaves[slave];
    ecx_nic_port* port = context->port;
    const uint16_t position = static_cast<uint16_t>(1 - slave);
    const uint16_t configured = s.stationAddress;
    uint8_t word[2];
    ec_put16(word, 0xFFFE);
    const int read = ecx_APRD(port, position, ECT_REG_STADR, 2, word, timeout);
    const uint16_t found = ec_get16(word);
    if (read > 0 && found == configured) return 1;
    // Only address 0 marks a device without configuration. Any other address belongs to a
    // different slave and must not be overwritten.
    if (read <= 0 || found != 0) return 0;
    // Frees the temporary address from a device that may still hold it, so that two slaves do not
    // answer the identity reads.
    ecx_FPWRw(port, TEMPORARY_STATION, ECT_REG_STADR, 0, 0);
    if (ecx_APWRw(port, position, ECT_REG_STADR, TEMPORARY_STATION, timeout) <= 0) {
        ecx_FPWRw(port, TEMPORARY_STATION, ECT_REG_STADR, 0, 0);
        return 0;
    }
    // The SII functions take a slave number, not an address, so the entry carries the temporary
    // one while they run. Both ways out below must restore it.
    s.stationAddress = TEMPORARY_STATION;
    ect_eeprom2master(context, slave);
    const uint16_t alias = ecx_FPRDw(port, TEMPORARY_STATION, ECT_REG_ALIAS, timeout);
    const uint32_t product = ecx_readeeprom_value(context, slave, ECT_SII_ID, EC_TIMEOUTEEP);
    const uint32_t vendor = ecx_readeeprom_value(context, slave, ECT_SII_MANUF, EC_TIMEOUTEEP);
    const uint32_t revision = ecx_readeeprom_value(context, slave, ECT_SII_REV, EC_TIMEOUTEEP);
    // All four values must match, so a replaced device of another type or alias is not driven with
    // the stored configuration.
    if (alias == s.aliasAddress && product == s.productCode && vendor == s.vendorId && revision == s.revision) {
        const int result = ecx_FPWRw(port, TEMPORARY_STATION, ECT_REG_STADR, configured, timeout);
        s.stationAddress = configured;
        return result;
    }
    // A foreign device goes back to address 0, the state in which a later attempt looks at it
    // again.
    ecx_FPWRw(port, TEMPORARY_STATION, ECT_REG_STADR, 0, timeout);
    s.stationAddress = configured;
    return 0;
}

// Takes a slave that answers at its station address from INIT to SAFE_OP with the sync managers
// and FMMUs stored in its entry, without reading the SII or sizing anything again. Returns the
// last state checked, so a caller compares it with SAFE_OP; 0 means the first request was not
// taken.
int ecx_reconfig_slave(ecx_context* context, uint16_t slave, int timeout) {
    if (slave == 0 || slave >= EC_MAXSLAVE) return 0;
    ec_slave_entry& s = context->slaves[slave];
    ecx_nic_port* port = context->port;
    // The slave may show its error indicator (a watchdog while it was away): it keeps it, and refuses
    // every higher state, until a request carries the acknowledge.
    if (ecx_FPWRw(port, s.stationAddress, ECT_REG_ALCTL, EC_STATE_INIT | EC_STATE_ACK, timeout) <= 0) return 0;
    ect_eeprom2pdi(context, slave);
    int state = ecx_statecheck(context, slave, EC_STATE_INIT, EC_TIMEOUTSTATE);
    if (state == EC_STATE_INIT) {
        // The sync managers must be in place before PRE_OP is requested, as the mailbox depends on
        // them.
        ec_forEachSmImage(s, [&](uint16_t reg, uint8_t* image, uint16_t size) {
            ecx_FPWR(port, s.stationAddress, reg, size, image, timeout);
        });
        ecx_FPWRw(port, s.stationAddress, ECT_REG_ALCTL, withAckIfInError(s, EC_STATE_PRE_OP), timeout);
        state = ecx_statecheck(context, slave, EC_STATE_PRE_OP, EC_TIMEOUTSTATE);
        if (state == EC_STATE_PRE_OP) {
            // The hook runs in PRE_OP, as it does during mapping, because the mailbox works there
            // and SAFE_OP has not yet fixed the PDO assignment.
            if (s.setupHook != nullptr) s.setupHook(slave);
            ecx_FPWRw(port, s.stationAddress, ECT_REG_ALCTL, withAckIfInError(s, EC_STATE_SAFE_OP), timeout);
            state = ecx_statecheck(context, slave, EC_STATE_SAFE_OP, EC_TIMEOUTSTATE);
            ec_forEachFmmuImage(s, [&](uint16_t reg, uint8_t* image, uint16_t size) {
                ecx_FPWR(port, s.stationAddress, reg, size, image, timeout);
            });
        }
    }
    return state;
}
}
