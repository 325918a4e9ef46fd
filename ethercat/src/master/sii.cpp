/*
 * Reads and writes the configuration EEPROM of EtherCAT slaves and picks categories out of its
 * contents. EepromAccess runs the register sequence for one slave: wait until not busy, clear
 * error bits, give the command, wait again. The ect_ functions offer that by position, station
 * address or slave number, and handOver records in eepromAtPdi whether the master or the PDI holds
 * the EEPROM. The category parsers take their bytes from ecx_siigetbyte, whose cache in the
 * context holds one slave at a time. Each parser holds a PdiRestore, so that nested calls hand the
 * EEPROM back once, when the outermost one ends.
 */
#include "ethercat/src/master/sii.hpp"

#include <algorithm>
#include <cstring>

#include "ethercat/src/master/context_helpers.hpp"

using namespace ecx_detail;

namespace {

// Up to four tries of a datagram while its result is worth retrying.
template <typename Call>
int withTries(Call call) {
    int result = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        result = call();
        if (result > 0 || !ect_is_retriable_wkc(result)) break;
    }
    return result;
}

// The EEPROM registers of one slave, by position or by station address.
struct EepromAccess {
    ecx_nic_port* port;
    bool byPosition;
    uint16_t address;

    int read(uint16_t reg, uint16_t length, void* data, int timeout) const {
        return byPosition ? ecx_APRD(port, address, reg, length, data, timeout)
                          : ecx_FPRD(port, address, reg, length, data, timeout);
    }
    int write(uint16_t reg, uint16_t length, void* data, int timeout) const {
        return byPosition ? ecx_APWR(port, address, reg, length, data, timeout)
                          : ecx_FPWR(port, address, reg, length, data, timeout);
    }

    // Polls the control/status word until the busy bit clears: its result (> 0) and the status; a result
    // that is not worth retrying; or EC_TIMEOUT. The time-out rests on a look sent once the time was up:
    // a look sent before, whose answer a busy host took in only after it, shows the EEPROM busy at a
    // moment within the time (the first look after a command always does) and leads to one more look.
    int waitNotBusy(const USEC_TIME_POINT* timer, uint16_t* status) const {
        for (;;) {
            const bool last = !timerRunning(timer);
            uint8_t word[2] = {0, 0};
            const int result = read(ECT_REG_EEPSTAT, 2, word, EC_TIMEOUTRET);
            *status = ec_get16(word);
            // word is zeroed for every look, so a lost one can leave status at 0, which has the
            // busy bit clear. Only result > 0 shows that the slave answered.
            if (result > 0 && (*status & 0x8000) == 0) return result;
            if (result <= 0 && !ect_is_retriable_wkc(result)) return result;
            if (last) return EC_TIMEOUT;
            sleepUsec(EC_LOCALDELAY);
        }
    }

    // Clears pending error bits; EC_SENDFAILED stops the caller, anything else goes on.
    int clearErrors(uint16_t status) const {
        if ((status & 0x7800) == 0) return 1;
        uint8_t zero[2] = {0, 0};
        const int result = write(ECT_REG_EEPCTL, 2, zero, EC_TIMEOUTRET3);
        return result == EC_SENDFAILED ? result : 1;
    }

    // Code and word address travel in one datagram, so the address is in place when the command
    // takes effect. The address field has four bytes; the upper two are 0 because word has 16
    // bits.
    int command(uint16_t code, uint16_t word) const {
        uint8_t frame[6];
        ec_put16(frame, code);
        ec_put16(frame + 2, word);
        ec_put16(frame + 4, 0);
        return withTries([&] { return write(ECT_REG_EEPCTL, 6, frame, EC_TIMEOUTRET); });
    }

    // The time-out covers each wait, not the whole call: one wait before the first command and one
    // after each of up to three commands. With 20000 us the waits alone can take about 80000 us.
    // The master must already hold the EEPROM, since nothing here takes it from the PDI.
    int readItem(uint16_t word, int timeout, uint64_t* value) const {
        *value = 0;
        USEC_TIME_POINT timer{};
        startTimer(&timer, timeout);
        uint16_t status = 0;
        int result = waitNotBusy(&timer, &status);
        if (result <= 0) return result;
        result = clearErrors(status);
        if (result <= 0) return result;
        int acknowledges = 3;
        for (;;) {
            result = command(0x0100, word);
            if (result <= 0) return result;
            sleepUsec(EC_LOCALDELAY);
            startTimer(&timer, timeout);
            result = waitNotBusy(&timer, &status);
            if (result <= 0) return result;
            // With bit 0x2000 set the command is given again after 1000 us. acknowledges runs 3,
            // 2, 1, 0, so the third such answer ends in EC_TIMEOUT.
            if ((status & 0x2000) == 0) break;
            if (--acknowledges == 0) return EC_TIMEOUT;
            sleepUsec(1000);
        }
        const uint16_t length = (status & 0x0040) != 0 ? 8 : 4;
        // All eight bytes start at 0, so a four-byte item leaves the upper half of *value at 0.
        uint8_t data[8] = {};
        result = withTries([&] { return read(ECT_REG_EEPDAT, length, data, EC_TIMEOUTRET); });
        if (result > 0) *value = ec_get64(data);
        return result;
    }

    // Works like readItem, except that the data register is filled before the command, which
    // starts the write from what that register holds. Every round repeats both steps. Success is
    // the positive result of the last wait; the word is not read back for comparison.
    int writeWord(uint16_t word, uint16_t value, int timeout) const {
        USEC_TIME_POINT timer{};
        startTimer(&timer, timeout);
        uint16_t status = 0;
        int result = waitNotBusy(&timer, &status);
        if (result <= 0) return result;
        result = clearErrors(status);
        if (result <= 0) return result;
        int acknowledges = 3;
        for (;;) {
            uint8_t data[2];
            ec_put16(data, value);
            result = withTries([&] { return write(ECT_REG_EEPDAT, 2, data, EC_TIMEOUTRET); });
            if (result <= 0) return result;
            result = command(0x0201, word);
            if (result <= 0) return result;
            sleepUsec(2 * EC_LOCALDELAY);
            startTimer(&timer, timeout);
            result = waitNotBusy(&timer, &status);
            if (result <= 0) return result;
            if ((status & 0x2000) == 0) return result;
            if (--acknowledges == 0) return EC_TIMEOUT;
            sleepUsec(1000);
        }
    }
};

EepromAccess byStation(ecx_context* context, uint16_t slave) {
    return EepromAccess{context->port, false, context->slaves[slave].stationAddress};
}

// Records the new holder only after the slave answered, so a failed hand-over is tried again on
// the next call. When the record already names the wanted side, it returns 1 without any traffic.
int handOver(ecx_context* context, uint16_t slave, bool toMaster, bool byPosition) {
    if (!validSlave(context, slave)) return 0;
    ec_slave_entry& entry = context->slaves[slave];
    // Every slave a frame passes adds 1 to a position address, and the one that receives 0
    // answers. Slave 1 therefore gets 0, slave 2 gets 0xFFFF and slave 3 gets 0xFFFE.
    const EepromAccess access{context->port, byPosition,
                              byPosition ? static_cast<uint16_t>(1 - slave) : entry.stationAddress};
    if (toMaster) {
        if (entry.eepromAtPdi == 0) return 1;
        uint8_t value = 2;
        // Taking the EEPROM needs two writes, 2 and then 0. The result of the first is dropped;
        // the second decides whether the master counts as the holder.
        withTries([&] { return access.write(ECT_REG_EEPCFG, 1, &value, EC_TIMEOUTRET); });
        value = 0;
        const int result = withTries([&] { return access.write(ECT_REG_EEPCFG, 1, &value, EC_TIMEOUTRET); });
        if (result > 0) entry.eepromAtPdi = 0;
        return result;
    }
    if (entry.eepromAtPdi == 1) return 1;
    uint8_t value = 1;
    const int result = withTries([&] { return access.write(ECT_REG_EEPCFG, 1, &value, EC_TIMEOUTRET); });
    if (result > 0) entry.eepromAtPdi = 1;
    return result;
}

// Gives the EEPROM back to the PDI when it was there before the outermost SII function of this thread
// started (the SII functions call one another; only the outermost one hands it back).
thread_local int siiDepth = 0;
struct PdiRestore {
    ecx_context* context;
    uint16_t slave;
    bool wasAtPdi;
    // The initialisers run before the body, so the outermost instance sees depth 0 and nested ones
    // leave wasAtPdi false. Build it before the first ect_eeprom2master, which clears the very
    // flag it samples. It indexes slaves directly, so callers check context and slave first.
    PdiRestore(ecx_context* c, uint16_t s)
        : context(c), slave(s), wasAtPdi(siiDepth == 0 && c->slaves[s].eepromAtPdi != 0) {
        ++siiDepth;
    }
    ~PdiRestore() {
        --siiDepth;
        if (wasAtPdi) ect_eeprom2pdi(context, slave);
    }
    // A copy would lower siiDepth a second time without having raised it.
    PdiRestore(const PdiRestore&) = delete;
    PdiRestore& operator=(const PdiRestore&) = delete;
};

// Joins two bytes, the low one first: 0x34 and 0x12 give 0x1234. Results span 0 to 0xFFFF, which
// leaves -1 free for a byte that could not be read.
int siiWord(ecx_context* context, uint16_t slave, int address) {
    const int low = ecx_siigetbyte(context, slave, static_cast<uint16_t>(address));
    const int high = ecx_siigetbyte(context, slave, static_cast<uint16_t>(address + 1));
    if (low < 0 || high < 0) return -1;
    return low | (high << 8);
}

// Byte address just past the slave's SII image: the EEPROM size its header states (word 0x3E), but no
// further than the cache reaches. A size word whose read fails (the EEPROM cannot be taken from the PDI,
// or the item read fails) gives the cache's end, never a size read from bytes that did not come.
int siiImageEnd(ecx_context* context, uint16_t slave) {
    const int size = siiWord(context, slave, 2 * ECT_SII_SIZE);
    if (size < 0) return EC_MAXEEPBUF;
    // The size word counts units of 128 bytes, less one: 15 stands for 16 * 128 = 2048 bytes.
    const long bytes = (static_cast<long>(size) + 1) * 128;
    return bytes < EC_MAXEEPBUF ? static_cast<int>(bytes) : EC_MAXEEPBUF;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------------
// Slave information EEPROM

int ect_eeprom2master(ecx_context* context, uint16_t slave) { return handOver(context, slave, true, false); }
int ect_eeprom2pdi(ecx_context* context, uint16_t slave) { return handOver(context, slave, false, false); }
int ect_eeprom2master_apwr(ecx_context* context, uint16_t slave) { return handOver(context, slave, true, true); }
int ect_eeprom2pdi_apwr(ecx_context* context, uint16_t slave) { return handOver(context, slave, false, true); }

// position is the raw address as handOver computes it, not a slave number. A null value is allowed
// and discards the item. The caller sees to it that the master holds the EEPROM.
int ect_readeepromAP(ecx_context* context, uint16_t position, uint16_t word, int timeout, uint64_t* value) {
    uint64_t ignored = 0;
    return EepromAccess{context->port, true, position}.readItem(word, timeout, value != nullptr ? value : &ignored);
}

int ect_readeepromFP(ecx_context* context, uint16_t station, uint16_t word, int timeout, uint64_t* value) {
    uint64_t ignored = 0;
    return EepromAccess{context->port, false, station}.readItem(word, timeout, value != nullptr ? value : &ignored);
}

int ect_writeeepromAP(ecx_context* context, uint16_t position, uint16_t word, uint16_t data, int timeout) {
    return EepromAccess{context->port, true, position}.writeWord(word, data, timeout);
}

int ect_writeeepromFP(ecx_context* context, uint16_t station, uint16_t word, uint16_t data, int timeout) {
    return EepromAccess{context->port, false, station}.writeWord(word, data, timeout);
}

// Leaves the EEPROM with the master; handing it back is up to the caller. Of an eight-byte item
// only the lower four bytes, word and word + 1, are returned.
int ect_readeeprom(ecx_context* context, uint16_t slave, uint16_t word, int timeout, uint32_t* value) {
    if (value != nullptr) *value = 0;
    if (!validSlave(context, slave)) return 0;
    int result = ect_eeprom2master(context, slave);
    if (result <= 0) return result;
    uint64_t item = 0;
    result = ect_readeepromFP(context, context->slaves[slave].stationAddress, word, timeout, &item);
    if (result > 0 && value != nullptr) *value = static_cast<uint32_t>(item);
    return result;
}

int ect_writeeeprom(ecx_context* context, uint16_t slave, uint16_t word, uint16_t data, int timeout) {
    if (!validSlave(context, slave)) return 0;
    const int result = ect_eeprom2master(context, slave);
    if (result <= 0) return result;
    return ect_writeeepromFP(context, context->slaves[slave].stationAddress, word, data, timeout);
}

// Returns without waiting for the item, so reads on several slaves can overlap until
// ect_readeeprom2 collects them. Failures are not reported here. No other EEPROM command may go to
// this slave in between, or the data register would hold a different item.
void ect_readeeprom1(ecx_context* context, uint16_t slave, uint16_t word) {
    if (!validSlave(context, slave)) return;
    if (ect_eeprom2master(context, slave) <= 0) return;
    const EepromAccess access = byStation(context, slave);
    USEC_TIME_POINT timer{};
    startTimer(&timer, EC_TIMEOUTRET);
    uint16_t status = 0;
    if (access.waitNotBusy(&timer, &status) <= 0) return;
    if (access.clearErrors(status) <= 0) return;
    access.command(0x0100, word);
}

int ect_readeeprom2(ecx_context* context, uint16_t slave, int timeout, uint32_t* value) {
    if (value != nullptr) *value = 0;
    if (!validSlave(context, slave)) return 0;
    const EepromAccess access = byStation(context, slave);
    USEC_TIME_POINT timer{};
    startTimer(&timer, timeout);
    uint16_t status = 0;
    int result = access.waitNotBusy(&timer, &status);
    if (result <= 0) return result;
    uint8_t data[4] = {};
    result = withTries([&] { return access.read(ECT_REG_EEPDAT, 4, data, EC_TIMEOUTRET); });
    if (result > 0 && value != nullptr) *value = ec_get32(data);
    return result;
}

uint64_t ecx_readeepromFP_value(ecx_context* context, uint16_t station, uint16_t word, int timeout) {
    uint64_t value = 0;
    ect_readeepromFP(context, station, word, timeout, &value);
    return value;
}

uint32_t ecx_readeeprom_value(ecx_context* context, uint16_t slave, uint16_t word, int timeout) {
    uint32_t value = 0;
    ect_readeeprom(context, slave, word, timeout, &value);
    return value;
}

uint32_t ecx_readeeprom2_value(ecx_context* context, uint16_t slave, int timeout) {
    uint32_t value = 0;
    ect_readeeprom2(context, slave, timeout, &value);
    return value;
}

// Answers from siiBuffer when the byte's bit in siiMap is set; otherwise it reads the item that
// starts at the byte's word and keeps all of it. Another slave number clears the map, so switching
// between two slaves reads everything again. A miss takes the EEPROM to the master and does not
// give it back, which is why the parsers hold a PdiRestore.
int ecx_siigetbyte(ecx_context* context, uint16_t slave, uint16_t address) {
    if (context == nullptr || slave >= EC_MAXSLAVE) return -1;
    if (slave != context->siiSlave) {
        std::memset(context->siiMap, 0, EC_MAXEEPBITMAP * sizeof(uint32_t));
        context->siiSlave = slave;
    }
    if (address >= EC_MAXEEPBUF) return -1;
    if ((context->siiMap[address / 32] >> (address % 32)) & 1u) return context->siiBuffer[address];
    if (ect_eeprom2master(context, slave) <= 0) return -1;
    // A read that fails caches nothing: its bytes are unknown, not zeros, and the next call asks again.
    uint64_t item = 0;
    if (ect_readeepromFP(context, context->slaves[slave].stationAddress, static_cast<uint16_t>(address / 2),
                         EC_TIMEOUTEEP, &item) <= 0)
        return -1;
    // The item starts at an even address: byte 13 lies in word 6, so a four-byte item fills bytes
    // 12 to 15. Near the end of the buffer it is cut to what fits.
    const int even = (address / 2) * 2;
    int count = context->slaves[slave].eightByteSii != 0 ? 8 : 4;
    if (even + count > EC_MAXEEPBUF) count = EC_MAXEEPBUF - even;
    for (int i = 0; i < count; ++i) {
        context->siiBuffer[even + i] = static_cast<uint8_t>(item >> (8 * i));
        context->siiMap[(even + i) / 32] |= 1u << ((even + i) % 32);
    }
    return context->siiBuffer[address];
}

// Walks the chain of categories, each a type word, a length word and that many words of data. A
// category at byte 128 with 3 data words is followed by one at 128 + 4 + 6 = 138. The result is
// the byte address of the length word, not of the data, and callers add 2. The end mark 0xFFFF,
// the end of the cache and an unreadable word all give 0.
int16_t ecx_siifind(ecx_context* context, uint16_t slave, uint16_t category) {
    if (context == nullptr || slave >= EC_MAXSLAVE) return 0;
    PdiRestore restore(context, slave);
    int position = ECT_SII_START * 2;
    for (;;) {
        const int type = position + 1 < EC_MAXEEPBUF ? siiWord(context, slave, position) : 0xFFFF;
        if (type < 0 || type == 0xFFFF) return 0;
        if (type == category) return static_cast<int16_t>(position + 2);
        const int length = position + 3 < EC_MAXEEPBUF ? siiWord(context, slave, position + 2) : -1;
        if (length < 0) return 0;
        position += 4 + 2 * length;
        if (position + 1 >= EC_MAXEEPBUF) return 0;
    }
}

// Strings are numbered from 1 and lie one after another, each behind its length byte, so the ones
// before the wanted string are skipped by their lengths. Number 0 or one above the count gives an
// empty text; without a string category, text is not touched. The buffer needs EC_MAXNAME + 1
// bytes, the last for the terminator.
void ecx_siistring(ecx_context* context, char* text, uint16_t slave, uint16_t number) {
    if (context == nullptr || text == nullptr || slave >= EC_MAXSLAVE) return;
    PdiRestore restore(context, slave);
    const int position = ecx_siifind(context, slave, ECT_SII_STRING);
    if (position <= 0) return;
    const int count = ecx_siigetbyte(context, slave, static_cast<uint16_t>(position + 2));
    text[0] = '\0';
    if (number == 0 || count < 0 || number > count) return;
    int at = position + 3;
    for (int n = 1; n < number; ++n) {
        const int length = ecx_siigetbyte(context, slave, static_cast<uint16_t>(at));
        if (length < 0) return;
        at += length + 1;
    }
    const int length = ecx_siigetbyte(context, slave, static_cast<uint16_t>(at));
    if (length < 0) return;
    int copied = 0;
    for (; copied < length && copied < EC_MAXNAME; ++copied) {
        const int c = ecx_siigetbyte(context, slave, static_cast<uint16_t>(at + 1 + copied));
        if (c < 0) break;
        text[copied] = static_cast<char>(c);
    }
    text[copied] = '\0';
}

int ecx_siiFMMU(ecx_context* context, uint16_t slave, ec_eepromFMMUt* fmmu) {
    if (context == nullptr || fmmu == nullptr || slave >= EC_MAXSLAVE) return 0;
    PdiRestore restore(context, slave);
    fmmu->count = 0;
    std::memset(fmmu->usage, 0, sizeof fmmu->usage);
    const int position = ecx_siifind(context, slave, ECT_SII_FMMU);
    fmmu->categoryPosition = static_cast<uint16_t>(position > 0 ? position : 0);
    if (position <= 0) return 0;
    const int length = ecx_siigetbyte(context, slave, static_cast<uint16_t>(position));
    // Each word holds two one-byte usages, so a length of 2 words gives a count of 4.
    fmmu->count = static_cast<uint8_t>(length > 0 ? 2 * length : 0);
    const int most = EC_MAXFMMU;
    // count keeps what the category states, but at most EC_MAXFMMU usages are filled in, so a
    // caller walking usage has to respect both limits.
    const int limit = fmmu->count < most ? fmmu->count : most;
    for (int i = 0; i < limit; ++i) {
        const int usage = ecx_siigetbyte(context, slave, static_cast<uint16_t>(position + 2 + i));
        fmmu->usage[i] = static_cast<uint8_t>(usage < 0 ? 0 : usage);
    }
    return fmmu->count;
}

int ecx_siiSM(ecx_context* context, uint16_t slave, ec_eepromSMt* sm) {
    if (context == nullptr || sm == nullptr || slave >= EC_MAXSLAVE) return 0;
    PdiRestore restore(context, slave);
    sm->count = 0;
    const int position = ecx_siifind(context, slave, ECT_SII_SM);
    sm->categoryPosition = static_cast<uint16_t>(position > 0 ? position : 0);
    if (position <= 0) return 0;
    const int length = siiWord(context, slave, position);
    // No entry from past the end of the image, and no more than the count can hold.
    const int inImage = (siiImageEnd(context, slave) - (position + 2)) / 8;
    // An entry takes 8 bytes, or 4 words. With 32 words at position 2000 and an image end of 2048,
    // the length claims 8 entries, but (2048 - 2002) / 8 = 5 fit, so count becomes 5.
    const int count = std::min({length > 0 ? length / 4 : 0, std::max(inImage, 0), 255});
    sm->count = static_cast<uint8_t>(count);
    if (sm->count > 0) ecx_siiSMnext(context, slave, sm, 0);
    return sm->count;
}

// n counts from 0. ecx_siiSM must have filled categoryPosition and count for the same slave
// before. The entry replaces the previous one in *sm, and an unreadable byte becomes 0 without
// changing the result of 1.
int ecx_siiSMnext(ecx_context* context, uint16_t slave, ec_eepromSMt* sm, uint16_t n) {
    if (context == nullptr || sm == nullptr || slave >= EC_MAXSLAVE || n >= sm->count) return 0;
    PdiRestore restore(context, slave);
    const int at = sm->categoryPosition + 2 + 8 * n;
    auto byte = [&](int offset) {
        const int value = ecx_siigetbyte(context, slave, static_cast<uint16_t>(at + offset));
        return static_cast<uint8_t>(value < 0 ? 0 : value);
    };
    sm->physicalStart = static_cast<uint16_t>(byte(0) | (byte(1) << 8));
    sm->length = static_cast<uint16_t>(byte(2) | (byte(3) << 8));
    sm->control = byte(4);
    sm->status = byte(5);
    sm->activate = byte(6);
    sm->pdiControl = byte(7);
    return 1;
}

int ecx_siicheck(ecx_context* context, uint16_t slave, uint16_t category) {
    if (context == nullptr || slave >= EC_MAXSLAVE) return 0;
    PdiRestore restore(context, slave);
    const int position = ecx_siifind(context, slave, category);
    if (position <= 0) return 0;
    const int words = siiWord(context, slave, position);
    const int end = siiImageEnd(context, slave);
    // The data starts behind the length word. At position 1900, 50 words end at 2002 and pass an
    // image end of 2048, while 100 words end at 2102 and are filed as an error.
    if (words >= 0 && position + 2 + 2 * words <= end) return 1;
    ec_errort codes{};
    // The record carries the length in words (0 when it could not be read), the byte address of
    // the category's type word and the end of the image.
    codes.errorCode = static_cast<uint16_t>(words < 0 ? 0 : words);
    codes.word1 = static_cast<uint16_t>(position - 2);
    codes.word2 = static_cast<uint16_t>(end);
    fileError(context, slave, category, 0, EC_ERR_TYPE_SII_CATEGORY, codes);
    return -EC_ERR_TYPE_SII_CATEGORY;
}

// Adds up the mapped bits per sync manager in smBitSize and returns their total. A PDO is an
// 8-byte header with index, number of entries and sync manager, followed by 8 bytes per entry with
// the bit length at offset 5. The arrays are filled from index 1, and index[1] is cleared so that
// a missing category leaves no stale first PDO.
int ecx_siiPDO(ecx_context* context, uint16_t slave, ec_eepromPDOt* pdo, uint8_t direction) {
    if (context == nullptr || pdo == nullptr || slave >= EC_MAXSLAVE) return 0;
    PdiRestore restore(context, slave);
    pdo->length = 0;
    pdo->count = 0;
    pdo->index[1] = 0;
    std::memset(pdo->smBitSize, 0, sizeof pdo->smBitSize);
    const int position = ecx_siifind(context, slave, static_cast<uint16_t>(direction == 0 ? ECT_SII_PDO : ECT_SII_PDO + 1));
    if (position <= 0) return 0;
    pdo->categoryPosition = static_cast<uint16_t>(position);
    const int length = siiWord(context, slave, position);
    if (length <= 0) return 0;
    pdo->length = static_cast<uint16_t>(length);
    auto byte = [&](int at) {
        const int value = ecx_siigetbyte(context, slave, static_cast<uint16_t>(at));
        return value < 0 ? 0 : value;
    };
    // No PDO and no entry from past the end of the image, whatever the length says.
    const int end = siiImageEnd(context, slave);
    int at = position + 2;
    // Starting at 1 keeps a single leftover word from being taken for another PDO. With a length
    // of 40 and two PDOs of four entries each, words goes 1, 21, 41 and the loop ends.
    int words = 1;
    int sum = 0;
    while (at + 8 <= end) {
        const uint16_t count = ++pdo->count;
        pdo->index[count] = static_cast<uint16_t>(byte(at) | (byte(at + 1) << 8));
        const int entries = byte(at + 2);
        const int sm = byte(at + 3);
        pdo->smNumber[count] = static_cast<uint16_t>(sm);
        pdo->bitSize[count] = 0;
        at += 8;
        words += 4;
        // A PDO with sync manager 0 or one beyond the array keeps its index and a bit size of 0;
        // its entries are stepped over and add nothing to the sums.
        if (sm >= 1 && sm < EC_MAXSM) {
            for (int e = 0; e < entries && at + 8 <= end; ++e) {
                pdo->bitSize[count] = static_cast<uint16_t>(pdo->bitSize[count] + byte(at + 5));
                at += 8;
                words += 4;
            }
            pdo->smBitSize[sm] = static_cast<uint16_t>(pdo->smBitSize[sm] + pdo->bitSize[count]);
            sum += pdo->bitSize[count];
        } else {
            at += 8 * entries;
            words += 4 * entries;
        }
        if (words >= length || pdo->count >= EC_MAXEEPDO - 1) break;
    }
    return sum;
}

// Reads the slave directly and leaves the cache alone. An item that fails to read goes into the
// buffer as zeros, and the dump continues.
void ecx_esidump(ecx_context* context, uint16_t slave, uint8_t* buffer) {
    if (context == nullptr || buffer == nullptr || slave >= EC_MAXSLAVE) return;
    PdiRestore restore(context, slave);
    if (ect_eeprom2master(context, slave) <= 0) return;
    const uint16_t step = context->slaves[slave].eightByteSii != 0 ? 4 : 2;
    int position = 0;
    for (uint16_t word = ECT_SII_START; word <= 0x0800; word = static_cast<uint16_t>(word + step)) {
        const uint64_t value = ecx_readeepromFP_value(context, context->slaves[slave].stationAddress, word, EC_TIMEOUTEEP);
        // Eight bytes are written even for a four-byte item, whose upper half the next item
        // overwrites. The last possible item, word 0x0800, goes to offset 2 * (0x0800 - 0x40) =
        // 3968, and 3968 + 8 gives the 3976 of EC_ESIDUMP_SIZE.
        ec_put64(buffer + position, value);
        position += 2 * step;
        // An item whose lower four bytes are all ones counts as the end of the contents; it is
        // already in the buffer by then.
        if (static_cast<uint32_t>(value) == 0xFFFFFFFFu) break;
    }
}
}  // extern "C"
