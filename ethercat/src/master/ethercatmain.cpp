/*
 * Runs the middle layer of the master on top of the datagram calls: context life cycle, error
 * ring, AL states, mailbox transport, SII EEPROM access and cyclic process data. ect_alloc_context
 * builds the context that the other functions share. Failures inside a mailbox exchange go into
 * its error ring, and SII bytes pass through a cache holding one slave at a time. Process data is
 * split in two: a send puts its frames on the index stack, and the next receive collects them and
 * empties the stack, so each send needs its receive before the next send.
 */
#include "ethercat/src/master/ethercatmain.hpp"

#include <errno.h>
#include <stdlib.h>

#include <cstring>

#include "common/cvcom.hpp"
#include "common/usec_timers_api_cli.hpp"
#include "ethercat/src/master/os/os_error.hpp"
#include "ethercat/src/master/os/os_lock.hpp"
#include "ethercat/src/master/os/os_thread.hpp"

namespace {

// One slot of the ring stays free, so head == tail can only mean an empty list; the ring therefore
// holds at most EC_MAXELIST records.
constexpr int ERROR_SLOTS = EC_MAXELIST + 1;

// Wraps at the end of the ring: slot EC_MAXELIST is followed by slot 0.
int16_t nextSlot(int16_t slot) { return static_cast<int16_t>(slot + 1 >= ERROR_SLOTS ? 0 : slot + 1); }

// Only S_FALSE counts as running. Any other status, a failure of the timer call included, reads as
// expired, so the polling loops end instead of spinning on a broken timer.
bool timerRunning(const USEC_TIME_POINT* timer) { return isUsecTimerExpired(timer) == S_FALSE; }

// A negative time becomes 0. Cast directly, -1 would turn into 4294967295 microseconds, a wait of
// more than an hour.
void startTimer(USEC_TIME_POINT* timer, int usec) { startUsecTimer(timer, static_cast<uint32_t>(usec > 0 ? usec : 0)); }

// Releases whatever a context holds; the status of dropping its timer reference.
int releaseContext(ecx_context* context) {
    // Also runs on a half-built context after a failed allocation: the port may be null here, and
    // free accepts the null members below. The port is closed before its secondary and the port
    // itself are freed, because closing still works on them.
    if (context->port != nullptr) {
        ecx_closenic(context->port);
        ::free(context->port->secondary);
        ::free(context->port);
    }
    ::free(context->slaves);
    ::free(context->slaveCount);
    ::free(context->groups);
    ::free(context->siiBuffer);
    ::free(context->siiMap);
    if (context->errorList != nullptr) {
        freeLock(context->errorList->lock);
        context->errorList->head = context->errorList->tail = 0;
        ::free(context->errorList);
    }
    ::free(context->indexStack);
    ::free(context->errorFlag);
    ::free(context->dcTime);
    ::free(context->smCommType);
    ::free(context->pdoAssign);
    ::free(context->pdoDesc);
    ::free(context->siiSM);
    ::free(context->siiFMMU);
    ::free(context);
    // Gives back the reference that ect_alloc_context took, so each context must come through here
    // exactly once.
    return dereferenceUsecTimers();
}

void writeErrnoText(char* errorText, size_t errorSize, int code) {
    if (errorText == nullptr || errorSize == 0) return;
    char text[256] = {};
    // This is the strerror_r variant that returns the message pointer; the message may lie in a
    // static string and leave the local array untouched, so the returned pointer is the one to
    // copy.
    const char* message = ::strerror_r(code, text, sizeof text);
    copyStrWithEllipsis(errorText, errorSize, message != nullptr ? message : text);
}

// Completes a record: the caller fills just the code fields in `codes`, and the time, place, type
// and thread are set here before the record enters the ring.
void fileError(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex, int32_t type,
               const ec_errort& codes) {
    ec_errort error = codes;
    getCurrentTime(&error.time);
    error.slave = slave;
    error.index = index;
    error.subIndex = subIndex;
    error.errorType = type;
    // The thread id lets a caller fetch the errors of its own transfers with ecx_poperror while
    // other threads use the same context.
    error.threadKey = currentThreadId();
    ecx_pusherror(context, &error);
}

// Checks against the table size, not against the number of slaves found. Slave 0 passes, since
// entry 0 stands for all slaves together in the state functions.
bool validSlave(const ecx_context* context, uint16_t slave) { return context != nullptr && slave < EC_MAXSLAVE; }

// Up to four tries of a datagram while its result is worth retrying.
template <typename Call>
int withTries(Call call) {
    // The loop ends early on success or on a result that another try would not change; after four
    // retriable failures the last one is returned.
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
    // Selects how `address` is read: as an auto-increment position (APRD/APWR) or as a configured
    // station address (FPRD/FPWR).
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
    // that is not worth retrying; or EC_TIMEOUT.
    int waitNotBusy(const USEC_TIME_POINT* timer, uint16_t* status) const {
        // The status is polled before the timer is looked at, so even an expired timer gets one
        // real poll, and a slave that is already idle is never reported as a timeout.
        for (;;) {
            uint8_t word[2] = {0, 0};
            const int result = read(ECT_REG_EEPSTAT, 2, word, EC_TIMEOUTRET);
            *status = ec_get16(word);
            if (result > 0 && (*status & 0x8000) == 0) return result;
            // A lost frame is polled again until the timer ends, while any other failure is handed
            // up at once.
            if (result <= 0 && !ect_is_retriable_wkc(result)) return result;
            if (!timerRunning(timer)) return EC_TIMEOUT;
            sleepUsec(EC_LOCALDELAY);
        }
    }

    // Clears pending error bits; EC_SENDFAILED stops the caller, anything else goes on.
    int clearErrors(uint16_t status) const {
        // The mask covers bits 11 to 14. A status of 0x2000 left by an earlier command, for
        // example, gives a nonzero result and causes the clearing write; 0x0040 does not.
        if ((status & 0x7800) == 0) return 1;
        uint8_t zero[2] = {0, 0};
        const int result = write(ECT_REG_EEPCTL, 2, zero, EC_TIMEOUTRET3);
        return result == EC_SENDFAILED ? result : 1;
    }

    // Control word and word address travel in one datagram, so the slave never starts a command
    // with an old address. The last two bytes are the upper half of the address, zero because word
    // numbers here have 16 bits.
    int command(uint16_t code, uint16_t word) const {
        uint8_t frame[6];
        ec_put16(frame, code);
        ec_put16(frame + 2, word);
        ec_put16(frame + 4, 0);
        return withTries([&] { return write(ECT_REG_EEPCTL, 6, frame, EC_TIMEOUTRET); });
    }

    // Waits for idle, clears old error bits, issues the read command, waits again and then fetches
    // the data. The EEPROM must already be assigned to the master. *value stays 0 on every
    // failure.
    int readItem(uint16_t word, int timeout, uint64_t* value) const {
        *value = 0;
        USEC_TIME_POINT timer{};
        startTimer(&timer, timeout);
        uint16_t status = 0;
        int result = waitNotBusy(&timer, &status);
        if (result <= 0) return result;
        result = clearErrors(status);
        if (result <= 0) return result;
        // Counts commands, not repeats: the command goes out at most three times before EC_TIMEOUT
        // is returned.
        int acknowledges = 3;
        for (;;) {
            result = command(0x0100, word);
            if (result <= 0) return result;
            sleepUsec(EC_LOCALDELAY);
            // The timer restarts for each command, so `timeout` limits a single wait and not the
            // whole call. With three commands there are four waits, and the call can last about
            // four times the timeout.
            startTimer(&timer, timeout);
            result = waitNotBusy(&timer, &status);
            if (result <= 0) return result;
            // Bit 0x2000 set after the command makes the loop issue it again after a pause of 1
            // ms.
            if ((status & 0x2000) == 0) break;
            if (--acknowledges == 0) return EC_TIMEOUT;
            sleepUsec(1000);
        }
        // The slave's status tells how much one read delivers. With 4 bytes the rest of `data`
        // stays zero, so the upper 32 bits of the value are 0.
        const uint16_t length = (status & 0x0040) != 0 ? 8 : 4;
        uint8_t data[8] = {};
        result = withTries([&] { return read(ECT_REG_EEPDAT, length, data, EC_TIMEOUTRET); });
        if (result > 0) *value = ec_get64(data);
        return result;
    }

    // Follows the same steps as readItem, with the data register filled before each command. A
    // positive result is that of the last status poll, after the slave has finished the write.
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
            // The data word must be in the register before the command that stores it. It sits
            // inside the loop, so a repeated command is preceded by fresh data as well.
            result = withTries([&] { return write(ECT_REG_EEPDAT, 2, data, EC_TIMEOUTRET); });
            if (result <= 0) return result;
            result = command(0x0201, word);
            if (result <= 0) return result;
            sleepUsec(2 * EC_LOCALDELAY);
            // As in readItem, each wait gets the full timeout again.
            startTimer(&timer, timeout);
            result = waitNotBusy(&timer, &status);
            if (result <= 0) return result;
            if ((status & 0x2000) == 0) return result;
            if (--acknowledges == 0) return EC_TIMEOUT;
            sleepUsec(1000);
        }
    }
};

// Indexes the slave table without a check, so callers run validSlave first.
EepromAccess byStation(ecx_context* context, uint16_t slave) {
    return EepromAccess{context->port, false, context->slaves[slave].stationAddress};
}

// Switches the EEPROM between master and PDI and remembers the owner in the slave's entry. Returns
// 1 without any traffic when the entry already names the wanted owner, and 0 for a slave number
// outside the table.
int handOver(ecx_context* context, uint16_t slave, bool toMaster, bool byPosition) {
    if (!validSlave(context, slave)) return 0;
    ec_slave_entry& entry = context->slaves[slave];
    // Each slave increments a position address as the frame passes, and the one that sees 0
    // responds. Slave 1 therefore gets 0, slave 2 gets 0xFFFF and slave 3 gets 0xFFFE.
    const EepromAccess access{context->port, byPosition,
                              byPosition ? static_cast<uint16_t>(1 - slave) : entry.stationAddress};
    if (toMaster) {
        if (entry.eepromAtPdi == 0) return 1;
        // Taking over needs two writes, first 2 and then 0. The first result is not looked at; the
        // second one alone decides whether the entry is changed and what the caller gets.
        uint8_t value = 2;
        withTries([&] { return access.write(ECT_REG_EEPCFG, 1, &value, EC_TIMEOUTRET); });
        value = 0;
        const int result = withTries([&] { return access.write(ECT_REG_EEPCFG, 1, &value, EC_TIMEOUTRET); });
        if (result > 0) entry.eepromAtPdi = 0;
        return result;
    }
    if (entry.eepromAtPdi == 1) return 1;
    uint8_t value = 1;
    const int result = withTries([&] { return access.write(ECT_REG_EEPCFG, 1, &value, EC_TIMEOUTRET); });
    // The entry changes only after a confirmed write, so a failed handover is tried again by the
    // next call.
    if (result > 0) entry.eepromAtPdi = 1;
    return result;
}

// Gives the EEPROM back to the PDI when it was there before the outermost SII function of this thread
// started (the SII functions call one another; only the outermost one hands it back).
thread_local int siiDepth = 0;
// Scope guard for the SII functions. Its constructor reads the slave's entry, so context and slave
// number must be checked before one is created.
struct PdiRestore {
    ecx_context* context;
    uint16_t slave;
    bool wasAtPdi;
    // wasAtPdi is set before the depth is raised. When ecx_siistring calls ecx_siifind, the outer
    // guard sees depth 0 and may record the PDI as owner; the inner one sees depth 1 and records
    // false. The EEPROM thus stays with the master until the outer function returns.
    PdiRestore(ecx_context* c, uint16_t s)
        : context(c), slave(s), wasAtPdi(siiDepth == 0 && c->slaves[s].eepromAtPdi != 0) {
        ++siiDepth;
    }
    ~PdiRestore() {
        --siiDepth;
        // Relies on the entry's owner flag: if no byte had to be read from the slave, the flag
        // still names the PDI and the call returns without traffic.
        if (wasAtPdi) ect_eeprom2pdi(context, slave);
    }
    // A copy would lower the depth a second time and hand the EEPROM back twice.
    PdiRestore(const PdiRestore&) = delete;
    PdiRestore& operator=(const PdiRestore&) = delete;
};

// Joins two cached bytes, low byte first: 0x1E and 0x00 give 30. A valid word lies in 0 to 0xFFFF,
// so -1 is unmistakably a failed read.
int siiWord(ecx_context* context, uint16_t slave, int address) {
    const int low = ecx_siigetbyte(context, slave, static_cast<uint16_t>(address));
    const int high = ecx_siigetbyte(context, slave, static_cast<uint16_t>(address + 1));
    if (low < 0 || high < 0) return -1;
    return low | (high << 8);
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------------
// Context

int ect_alloc_context(ecx_context** out, const char* interfaceName, const char* secondInterfaceName, char* errorText,
                      size_t errorSize) {
    // Cleared first, so that the caller holds null after any failure. It is set again only once
    // the network port is open.
    if (out != nullptr) *out = nullptr;
    if (errorText != nullptr && errorSize != 0) errorText[0] = '\0';
    if (out == nullptr || interfaceName == nullptr || interfaceName[0] == '\0') {
        writeErrnoText(errorText, errorSize, EINVAL);
        return EINVAL;
    }
    // Taken before any other resource; every failure after this point must drop it, either
    // directly or through releaseContext.
    const int32_t timers = referenceUsecTimers();
    if (timers < 0) {
        if (errorText != nullptr && errorSize != 0) PlatformGetErrorText(timers, errorText, errorSize);
        return -1;
    }
    auto* context = static_cast<ecx_context*>(::calloc(1, sizeof(ecx_context)));
    if (context == nullptr) {
        // errno is saved before further library calls can change it. -1 replaces a zero errno,
        // because a return of 0 would mean success.
        const int error = errno != 0 ? errno : -1;
        writeErrnoText(errorText, errorSize, error);
        dereferenceUsecTimers();
        return error;
    }
    const bool redundant = secondInterfaceName != nullptr && secondInterfaceName[0] != '\0';
    // `complete` chains the allocations: after the first failure the remaining ones are skipped,
    // and their members stay null from the calloc of the context, which is what releaseContext
    // expects.
    bool complete = (context->port = static_cast<ecx_nic_port*>(::calloc(1, sizeof(ecx_nic_port)))) != nullptr;
    ecx_secondary_port* secondary = nullptr;
    if (complete && redundant) {
        secondary = static_cast<ecx_secondary_port*>(::calloc(1, sizeof(ecx_secondary_port)));
        complete = secondary != nullptr;
    }
    complete = complete && (context->slaves = static_cast<ec_slave_entry*>(::calloc(EC_MAXSLAVE, sizeof(ec_slave_entry))));
    context->maxSlaves = EC_MAXSLAVE;
    complete = complete && (context->slaveCount = static_cast<int*>(::calloc(1, sizeof(int))));
    complete = complete && (context->groups = static_cast<ec_group_entry*>(::calloc(EC_MAXGROUP, sizeof(ec_group_entry))));
    context->maxGroups = EC_MAXGROUP;
    complete = complete && (context->siiBuffer = static_cast<uint8_t*>(::calloc(EC_MAXEEPBUF, 1)));
    complete = complete && (context->siiMap = static_cast<uint32_t*>(::calloc(EC_MAXEEPBITMAP, sizeof(uint32_t))));
    complete = complete && (context->errorList = static_cast<ec_eringt*>(::calloc(1, sizeof(ec_eringt))));
    complete = complete && (context->indexStack = static_cast<ec_idxstackT*>(::calloc(1, sizeof(ec_idxstackT))));
    complete = complete && (context->errorFlag = static_cast<bool*>(::calloc(1, sizeof(bool))));
    complete = complete && (context->dcTime = static_cast<int64_t*>(::calloc(1, sizeof(int64_t))));
    complete = complete && (context->smCommType = static_cast<ec_SMcommtypet*>(::calloc(1, sizeof(ec_SMcommtypet))));
    complete = complete && (context->pdoAssign = static_cast<ec_PDOassignt*>(::calloc(1, sizeof(ec_PDOassignt))));
    complete = complete && (context->pdoDesc = static_cast<ec_PDOdesct*>(::calloc(1, sizeof(ec_PDOdesct))));
    complete = complete && (context->siiSM = static_cast<ec_eepromSMt*>(::calloc(1, sizeof(ec_eepromSMt))));
    complete = complete && (context->siiFMMU = static_cast<ec_eepromFMMUt*>(::calloc(1, sizeof(ec_eepromFMMUt))));
    // From here the port owns the secondary, and releaseContext frees it along with the port.
    // Until now the local pointer was the one reference to it.
    if (context->port != nullptr) context->port->secondary = secondary;
    if (!complete) {
        if (context->port == nullptr) ::free(secondary);
        releaseContext(context);
        writeErrnoText(errorText, errorSize, ENOMEM);
        return ENOMEM;
    }
    // Both init functions report success with a value above 0; the failure paths below depend on
    // errno still describing the failed open.
    const int opened = redundant ? ecx_init_redundant(context, secondary, interfaceName, secondInterfaceName,
                                                      errorText, errorSize)
                                 : ecx_init(context, interfaceName, errorText, errorSize);
    if (opened > 0) {
        *out = context;
        return 0;
    }
    // Read before releaseContext, whose closing and freeing can overwrite errno.
    const int error = errno != 0 ? errno : -1;
    releaseContext(context);
    return error;
}

// The caller's pointer is nulled before the release, so a second call with the same variable does
// nothing and returns 0. Otherwise the result is the status of dropping the timer reference.
int ect_free_context(ecx_context** context) {
    if (context == nullptr || *context == nullptr) return 0;
    ecx_context* released = *context;
    *context = nullptr;
    return releaseContext(released);
}

int ecx_init(ecx_context* context, const char* interfaceName, char* errorText, size_t errorSize) {
    // An existing lock is kept, so opening again after ecx_close does not leak one. It must exist
    // before any traffic, since filing an error takes it without a check.
    if (context->errorList->lock == nullptr) context->errorList->lock = allocLock(1);
    if (context->errorList->lock == nullptr) return -1;
    return ecx_setupnic(context->port, interfaceName, 0, errorText, errorSize);
}

// Opens the two interfaces in turn and prepares the dummy frame. The secondary is attached to the
// port but stays allocated by the caller.
int ecx_init_redundant(ecx_context* context, ecx_secondary_port* secondary, const char* interfaceName,
                       const char* secondInterfaceName, char* errorText, size_t errorSize) {
    if (context->errorList->lock == nullptr) context->errorList->lock = allocLock(1);
    if (context->errorList->lock == nullptr) return -1;
    ecx_nic_port* port = context->port;
    port->secondary = secondary;
    int result = ecx_setupnic(port, interfaceName, 0, errorText, errorSize);
    if (result <= 0) return result;
    result = ecx_setupnic(port, secondInterfaceName, 1, errorText, errorSize);
    if (result <= 0) {
        // Closing the first interface may change errno, and ect_alloc_context reads it after this
        // return to report why the second one did not open.
        const int error = errno;
        ecx_closenic(port);
        errno = error;
        return 0;
    }
    // The dummy frame the second port sends: one BRD of 2 bytes from the secondary source address.
    uint8_t* dummy = port->dummyBuffer;
    // Bytes 6 to 11 of an Ethernet header are the source address.
    std::memcpy(dummy + 6, secMAC, 6);
    // EtherCAT header word: type 1 in the top four bits and the datagram length below. With a
    // 10-byte datagram header, 2 data bytes and a 2-byte working counter that is 0x1000 + 14 =
    // 0x100E.
    ec_put16(dummy + EC_ETHERNET_HEADER, 0x1000 + 2 + EC_DATAGRAM_HEADER + EC_WKC_SIZE);
    uint8_t* datagram = dummy + EC_ETHERNET_HEADER + EC_ECAT_HEADER;
    // Zeroes the addresses, the data and the working counter; each slave that handles the
    // broadcast read adds to the counter, so it has to start at 0.
    std::memset(datagram, 0, EC_DATAGRAM_HEADER + 2 + EC_WKC_SIZE);
    datagram[0] = EC_CMD_BRD;
    // The length field sits at byte 6 of the datagram header, after command, index and the two
    // address words.
    ec_put16(datagram + 6, 2);
    port->dummyLength = EC_ETHERNET_HEADER + EC_ECAT_HEADER + EC_DATAGRAM_HEADER + 2 + EC_WKC_SIZE;
    return 1;
}

// Closes the port but frees nothing: the context still has to go to ect_free_context.
void ecx_close(ecx_context* context) {
    if (context != nullptr) ecx_closenic(context->port);
}

// ---------------------------------------------------------------------------------------------------
// Error list

void ecx_pusherror(ecx_context* context, const ec_errort* error) {
    // Never fails for lack of room: a full ring gives up its oldest record. The record is copied,
    // so the caller's may be a local variable.
    if (context == nullptr || error == nullptr) return;
    ec_eringt* list = context->errorList;
    lock_handle_guard guard(list->lock);
    ec_errort& slot = list->error[list->head];
    slot = *error;
    // Key 0 means "any thread" when records are fetched, so a record without a key gets the id of
    // the calling thread.
    if (slot.threadKey == 0) slot.threadKey = currentThreadId();
    slot.signal = true;
    list->head = nextSlot(list->head);
    // Head has caught up with tail, which would read as empty. Moving tail forward drops the
    // oldest record and keeps the newest EC_MAXELIST.
    if (list->head == list->tail) list->tail = nextSlot(list->tail);
    *context->errorFlag = true;
}

// Takes out the oldest record, or with a nonzero key the oldest one of that thread. Returns false
// and leaves *out unchanged when there is none.
bool ecx_poperror(ecx_context* context, uint64_t key, ec_errort* out) {
    if (context == nullptr || out == nullptr) return false;
    ec_eringt* list = context->errorList;
    lock_handle_guard guard(list->lock);
    if (list->head == list->tail) return false;
    int16_t found = list->tail;
    if (key != 0) {
        while (found != list->head && list->error[found].threadKey != key) found = nextSlot(found);
        // The search reached the free slot at head, so no record carries this key.
        if (found == list->head) return false;
    }
    list->error[found].signal = false;
    *out = list->error[found];
    // The oldest record leaves by moving the tail alone; nothing has to be copied.
    if (found == list->tail) {
        list->tail = nextSlot(list->tail);
    } else {
        // Close the gap so that the remaining records keep their order.
        int16_t slot = found;
        // With tail 2, head 6 and the record found in slot 3, slots 4 and 5 move to 3 and 4 and
        // head goes back to 5.
        for (int16_t next = nextSlot(slot); next != list->head; next = nextSlot(next)) {
            list->error[slot] = list->error[next];
            slot = next;
        }
        list->head = static_cast<int16_t>(list->head == 0 ? ERROR_SLOTS - 1 : list->head - 1);
    }
    // The flag covers the records of all threads, so it drops only when the whole ring is empty
    // and not when one thread has fetched its last record.
    if (list->head == list->tail) *context->errorFlag = false;
    return true;
}

// Looks without removing anything. With key 0 any record counts, otherwise the ring is searched
// for one of that thread.
bool ecx_iserror(ecx_context* context, uint64_t key) {
    if (context == nullptr) return false;
    ec_eringt* list = context->errorList;
    lock_handle_guard guard(list->lock);
    if (key == 0) return list->head != list->tail;
    for (int16_t slot = list->tail; slot != list->head; slot = nextSlot(slot))
        if (list->error[slot].threadKey == key) return true;
    return false;
}

void ecx_packeterror(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex, uint16_t code) {
    // Value-initialised, so the code fields that a packet error does not use are zero and not
    // stack contents.
    ec_errort codes{};
    codes.errorCode = code;
    fileError(context, slave, index, subIndex, EC_ERR_TYPE_PACKET_ERROR, codes);
}

// Picks out the failures where sending the datagram again may help. withTries, waitNotBusy and
// ecx_statecheck give up at once on anything else that is not a success.
bool ect_is_retriable_wkc(int result) {
    return result == EC_NOFRAME || result == EC_OTHERFRAME || result == EC_TIMEOUT || result == EC_NOBUFFER;
}

// Cycles through 1 to 7: 0 gives 1, 6 gives 7, and 7 gives 1 again. 0 is never returned, as the
// mailbox protocol reserves it.
uint8_t ec_nextmbxcnt(uint8_t counter) {
    const int next = counter + 1;
    return static_cast<uint8_t>(next >= 8 ? 1 : next);
}

// Clears the full EC_MAXMBX bytes whatever the slave's mailbox length is, so no remains of an
// earlier message go out with a shorter one.
void ec_clearmbx(ec_mbxbuft* mailbox) {
    if (mailbox != nullptr) std::memset(*mailbox, 0, EC_MAXMBX);
}

// ---------------------------------------------------------------------------------------------------
// AL states

int ecx_readstate(ecx_context* context) {
    // Entry 0 collects the state of all slaves together; entries 1 to count belong to the single
    // slaves.
    ec_slave_entry* slaves = context->slaves;
    const int count = *context->slaveCount;
    uint8_t word[2] = {0, 0};
    // One broadcast covers the usual case of all slaves in the same state. Its result is the
    // working counter, to which each slave that was read adds 1, and so shows whether anyone is
    // absent.
    const int answered = ecx_BRD(context->port, 0, ECT_REG_ALSTAT, 2, word, EC_TIMEOUTRET);
    const uint16_t combined = ec_get16(word);
    const bool noError = (combined & EC_STATE_ERROR) == 0;
    bool allPresent = false;
    if (noError) {
        slaves[0].alStatusCode = 0;
        allPresent = answered >= count;
    }
    // The low four bits hold the state. One slave in PRE-OP (2) and one in SAFE-OP (4) combine to
    // 6, which is no state, so the slaves are then read one by one.
    const uint16_t lowest = combined & 0x0F;
    const bool valid = lowest == EC_STATE_INIT || lowest == EC_STATE_PRE_OP || lowest == EC_STATE_BOOT ||
                       lowest == EC_STATE_SAFE_OP || lowest == EC_STATE_OPERATIONAL;
    if (valid) {
        slaves[0].state = lowest;
        // The slaves OR their states into a broadcast: only a single state bit proves that they all
        // share it. 3 is BOOT, but also INIT | PRE-OP: it is resolved slave by slave below.
        if (noError && allPresent && lowest != EC_STATE_BOOT) {
            for (int s = 1; s <= count && s < EC_MAXSLAVE; ++s) {
                slaves[s].state = lowest;
                slaves[s].alStatusCode = 0;
            }
            return lowest;
        }
    }

    // Reset because the loop below ORs the status codes of all slaves into it.
    slaves[0].alStatusCode = 0;
    // Starts above every state, so the first slave read replaces it. With no slave to read it is
    // returned as it is.
    uint16_t lowestRead = 0xFF;
    ecx_nic_port* port = context->port;
    for (int first = 1; first <= count && first < EC_MAXSLAVE; first += EC_MAXSTATEBATCH) {
        const int last = (first + EC_MAXSTATEBATCH - 1 < count ? first + EC_MAXSTATEBATCH - 1 : count);
        // Bounded by the slave table as well as by the count. If a batch were 64, 70 slaves would
        // give a second round with first 65, last 70 and batch 6.
        const int batch = (last < EC_MAXSLAVE - 1 ? last : EC_MAXSLAVE - 1) - first + 1;
        // Six bytes from ECT_REG_ALSTAT cover the state word at offset 0 and the status code at
        // offset 4.
        uint8_t status[EC_MAXSTATEBATCH][6] = {};
        bool answeredBy[EC_MAXSTATEBATCH] = {};
        uint8_t index = 0;
        // Without a free frame buffer the round is skipped, and its slaves are recorded below as
        // not having answered.
        if (ect_getindex(port, EC_TIMEOUTRET3, &index) == 0) {
            int offsets[EC_MAXSTATEBATCH] = {};
            for (int i = 0; i < batch; ++i) {
                const uint16_t station = slaves[first + i].stationAddress;
                if (i == 0) {
                    ecx_setupdatagram(port, port->txBuffers[index], EC_CMD_FPRD, index, station, ECT_REG_ALSTAT, 6,
                                      nullptr);
                    // The data of the first datagram lies at a fixed place in the answer; for the
                    // added ones ecx_adddatagram returns it.
                    offsets[i] = EC_FIRST_DATA;
                } else {
                    // The flag i + 1 < batch says that another datagram follows. It must be false
                    // for the last one, which ends the chain in the frame.
                    offsets[i] = ecx_adddatagram(port, port->txBuffers[index], EC_CMD_FPRD, index, i + 1 < batch,
                                                 station, ECT_REG_ALSTAT, 6, nullptr);
                }
            }
            if (ecx_srconfirm(port, index, EC_TIMEOUTRET3) >= 0) {
                const uint8_t* answer = port->rxBuffers[index];
                for (int i = 0; i < batch; ++i) {
                    if (offsets[i] <= 0) continue;
                    // The working counter comes right after the 6 data bytes. 0 means that no
                    // slave with this station address took the datagram, so the bytes are not a
                    // status.
                    answeredBy[i] = ec_get16(answer + offsets[i] + 6) > 0;
                    if (answeredBy[i]) std::memcpy(status[i], answer + offsets[i], 6);
                }
            }
            // Needed after a failed exchange too, or the buffer would stay occupied.
            ecx_setbufstat(port, index, EC_BUF_EMPTY);
        }
        for (int i = 0; i < batch; ++i) {
            ec_slave_entry& entry = slaves[first + i];
            // A slave that did not answer gets state 0, which also pulls the returned lowest state
            // down to 0 and so cannot go unnoticed.
            entry.state = answeredBy[i] ? ec_get16(status[i]) : 0;
            entry.alStatusCode = answeredBy[i] ? ec_get16(status[i] + 4) : 0;
            slaves[0].alStatusCode |= entry.alStatusCode;
            const uint16_t state = entry.state & 0x0F;
            if (state < lowestRead) lowestRead = state;
        }
    }
    slaves[0].state = lowestRead;
    return lowestRead;
}

// Sends the state that the caller has stored in the slave's entry, and returns without waiting for
// the change; ecx_statecheck does that. Slave 0 addresses all slaves with one broadcast.
int ecx_writestate(ecx_context* context, uint16_t slave) {
    if (!validSlave(context, slave)) return 0;
    if (slave == 0) {
        uint8_t word[2];
        ec_put16(word, context->slaves[0].state);
        return ecx_BWR(context->port, 0, ECT_REG_ALCTL, 2, word, EC_TIMEOUTRET3);
    }
    return ecx_FPWRw(context->port, context->slaves[slave].stationAddress, ECT_REG_ALCTL, context->slaves[slave].state,
                     EC_TIMEOUTRET3);
}

// Polls until the state is reached or the time is up, and returns the last state seen, so the
// caller must compare it with the requested one. For slave 0 the states of all slaves are ORed,
// and a match needs that combination to equal `requested`.
uint16_t ecx_statecheck(ecx_context* context, uint16_t slave, uint16_t requested, int timeout) {
    if (!validSlave(context, slave) || slave > *context->slaveCount) return 0;
    ec_slave_entry& entry = context->slaves[slave];
    USEC_TIME_POINT start{};
    getRelativeTimePoint(&start);
    uint16_t status = 0;
    uint16_t state = 0;
    for (;;) {
        uint8_t data[6] = {};
        int result;
        if (slave > 0) {
            result = ecx_FPRD(context->port, entry.stationAddress, ECT_REG_ALSTAT, 6, data, EC_TIMEOUTRET);
            if (result > 0) entry.alStatusCode = ec_get16(data + 4);
        } else {
            result = ecx_BRD(context->port, 0, ECT_REG_ALSTAT, 2, data, EC_TIMEOUTRET);
        }
        // A lost answer counts as status 0, so an older state is not reported as current.
        status = result > 0 ? ec_get16(data) : 0;
        state = status & 0x0F;
        if (result <= 0 && !ect_is_retriable_wkc(result)) {
            state = 0;
            break;
        }
        // Tested before the time, so a timeout of 0 still gives one poll and can succeed.
        if (state == requested) break;
        USEC_TIME_POINT now{};
        getRelativeTimePoint(&now);
        const uint64_t elapsed = evalElapsedTimeUsec(&start, &now, nullptr);
        if (timeout <= 0 || elapsed >= static_cast<uint64_t>(timeout)) break;
        // The pause is 1 ms, or the remaining time if that is shorter: with 300 microseconds left
        // it sleeps 300, and one last poll follows close to the deadline.
        const uint64_t rest = static_cast<uint64_t>(timeout) - elapsed;
        sleepUsec(static_cast<uint32_t>(rest < 1000 ? rest : 1000));
    }
    // The entry keeps the whole status word with the error bit, while the return value holds just
    // the four state bits.
    entry.state = status;
    return state;
}

// ---------------------------------------------------------------------------------------------------
// Mailbox transport

int ecx_mbxempty(ecx_context* context, uint16_t slave, int timeout) {
    // Polls the status of sync manager 0 until bit 0x08, mailbox full, is clear. Returns 1 then
    // and 0 when the time is up; at least one poll is made.
    if (!validSlave(context, slave)) return 0;
    const uint16_t station = context->slaves[slave].stationAddress;
    USEC_TIME_POINT timer{};
    startTimer(&timer, timeout);
    do {
        uint8_t status = 0;
        const int result = ecx_FPRD(context->port, station, ECT_REG_SM0STAT, 1, &status, EC_TIMEOUTRET);
        if (result > 0 && (status & 0x08) == 0) return 1;
        // Pauses only when the slave reported a full mailbox. After a lost answer `status` is
        // still 0 and the poll repeats at once.
        if ((status & 0x08) != 0 && timeout > EC_LOCALDELAY) sleepUsec(EC_LOCALDELAY);
    } while (timerRunning(&timer));
    return 0;
}

int ecx_mbxsend(ecx_context* context, uint16_t slave, ec_mbxbuft* mailbox, int timeout) {
    if (!validSlave(context, slave) || mailbox == nullptr) return 0;
    const ec_slave_entry& entry = context->slaves[slave];
    // The write below sends mbxWriteLength bytes from a buffer of EC_MAXMBX, so a longer mailbox
    // would read past its end. 0 marks a slave without a mailbox.
    if (entry.mbxWriteLength < 1 || entry.mbxWriteLength > EC_MAXMBX) return 0;
    // The slave must have taken the previous message first. The caller's timeout is spent on this
    // wait; the write after it has its own fixed limit.
    if (ecx_mbxempty(context, slave, timeout) == 0) return 0;
    // The full mailbox length goes out even for a short message, because the sync manager marks
    // the mailbox as full only once its last byte is written.
    return ecx_FPWR(context->port, entry.stationAddress, entry.mbxWriteOffset, entry.mbxWriteLength, *mailbox,
                    EC_TIMEOUTRET3);
}

// Returns the next message meant for the caller. Mailbox errors, CoE emergencies and EoE frames
// taken by the hook are handled here and the wait goes on. One timer covers all of it, so a slave
// sending many emergencies cannot prolong the call beyond the timeout by much.
int ecx_mbxreceive(ecx_context* context, uint16_t slave, ec_mbxbuft* mailbox, int timeout) {
    if (!validSlave(context, slave) || mailbox == nullptr) return 0;
    const ec_slave_entry& entry = context->slaves[slave];
    const uint16_t readLength = entry.mbxReadLength;
    if (readLength < 1 || readLength > EC_MAXMBX) return 0;
    ecx_nic_port* port = context->port;
    const uint16_t station = entry.stationAddress;
    uint8_t* message = *mailbox;
    USEC_TIME_POINT timer{};
    startTimer(&timer, timeout);
    // Last known word of sync manager 1, with the status in the low byte and the activation in the
    // high byte. The repeat request below flips a bit in it, so it has to be current.
    uint16_t smWord = 0;

    // Waits until the read mailbox is full: > 0, the last poll's failure, or EC_TIMEOUT.
    auto waitFull = [&]() -> int {
        int result = 0;
        do {
            uint8_t word[2] = {0, 0};
            result = ecx_FPRD(port, station, ECT_REG_SM1STAT, 2, word, EC_TIMEOUTRET);
            if (result > 0) smWord = ec_get16(word);
            if (result > 0 && (smWord & 0x08) != 0) return result;
            if ((ec_get16(word) & 0x08) == 0 && timeout > EC_LOCALDELAY) sleepUsec(EC_LOCALDELAY);
        } while (timerRunning(&timer));
        // Separates a failed last poll, whose result is passed on, from a slave that responded but
        // had nothing to deliver.
        return result <= 0 ? result : EC_TIMEOUT;
    };

    int result = waitFull();
    if (result <= 0) return result;
    do {
        // Reads the whole mailbox, not just the message: the sync manager frees it for the next
        // message when the last byte has been read.
        result = ecx_FPRD(port, station, entry.mbxReadOffset, readLength, message, EC_TIMEOUTRET);
        if (result > 0) {
            // With a 128-byte read mailbox and a 6-byte header, a length of up to 122 is accepted.
            const ec_mbxheadert header = ec_getmbxheader(message);
            // The message's own length must lie within what the read mailbox delivered.
            if (header.length + EC_MBXHEADER_SIZE > readLength) {
                ecx_packeterror(context, slave, 0, 0, EC_PKTERR_MBXLENGTH);
                return 0;
            }
            const uint8_t type = header.mbxType & 0x0F;
            bool consumed = false;
            if (type == ECT_MBXT_ERR) {
                // The error code is at bytes 8 and 9, that is bytes 2 and 3 after the 6-byte
                // header, so a shorter message does not contain it.
                if (header.length < 4) {
                    ecx_packeterror(context, slave, 0, 0, EC_PKTERR_MBXLENGTH);
                    return 0;
                }
                ec_errort codes{};
                codes.errorCode = ec_get16(message + 8);
                fileError(context, slave, 0, 0, EC_ERR_TYPE_MBX_ERROR, codes);
                consumed = true;
            } else if (type == ECT_MBXT_COE && header.length >= 2 && (ec_get16(message + 6) >> 12) == ECT_COES_EMERGENCY) {
                // An emergency needs 10 bytes after the mailbox header, 2 of CoE header and 8 of
                // data; that is what makes bytes 8 to 15 below part of the message.
                if (header.length < 10) {
                    ecx_packeterror(context, slave, 0, 0, EC_PKTERR_MBXLENGTH);
                    return 0;
                }
                ec_errort codes{};
                codes.errorCode = ec_get16(message + 8);
                codes.errorRegister = message[10];
                codes.byte1 = message[11];
                codes.word1 = ec_get16(message + 12);
                codes.word2 = ec_get16(message + 14);
                fileError(context, slave, 0, 0, EC_ERR_TYPE_EMERGENCY, codes);
                consumed = true;
            } else if (type == ECT_MBXT_EOE && header.length >= 1 && (message[6] & 0x0F) == 0 &&
                       context->eoeHook != nullptr) {
                // The hook decides: with a result above 0 the frame is done with, otherwise it is
                // returned to the caller like any other message.
                consumed = context->eoeHook(context, slave, message) > 0;
            }
            if (!consumed) return result;
            // Filed or handed on: wait for the next message of the slave.
            result = 0;
            // `result` was set to 0 because `continue` jumps to the loop condition, which would
            // otherwise see the counter of the consumed message and end the loop with it.
            if (waitFull() <= 0) return 0;
            continue;
        }
        // The read was lost: ask the slave to put its message into the mailbox again.
        const uint16_t repeat = static_cast<uint16_t>(smWord ^ 0x0200);
        // Flipping bit 0x0200 is the request itself, not its value: 0x0109 becomes 0x0309, and a
        // second repeat turns the bit back.
        uint8_t word[2];
        ec_put16(word, repeat);
        ecx_FPWR(port, station, ECT_REG_SM1STAT, 2, word, EC_TIMEOUTRET);
        smWord = repeat;
        // Bit 0x0200 of the word is bit 0x02 of its high byte, and the slave confirms the request
        // by showing the same value in bit 0x02 of ECT_REG_SM1CONTR.
        const uint8_t wanted = (repeat & 0x0200) != 0 ? 0x02 : 0x00;
        do {
            uint8_t control = 0;
            const int polled = ecx_FPRD(port, station, ECT_REG_SM1CONTR, 1, &control, EC_TIMEOUTRET);
            if (polled > 0 && (control & 0x02) == wanted) break;
        } while (timerRunning(&timer));
        // The message is read again only after the mailbox has filled once more. When the time
        // runs out here, the failed result of the lost read is returned.
        if (timerRunning(&timer)) {
            const int full = waitFull();
            if (full <= 0 && !timerRunning(&timer)) break;
        }
    } while (result <= 0 && timerRunning(&timer));
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Slave information EEPROM

int ect_eeprom2master(ecx_context* context, uint16_t slave) { return handOver(context, slave, true, false); }
// The destructor of PdiRestore calls this when the outermost SII function ends.
int ect_eeprom2pdi(ecx_context* context, uint16_t slave) { return handOver(context, slave, false, false); }
// The variants with position addresses work before the slaves have station addresses.
int ect_eeprom2master_apwr(ecx_context* context, uint16_t slave) { return handOver(context, slave, true, true); }
int ect_eeprom2pdi_apwr(ecx_context* context, uint16_t slave) { return handOver(context, slave, false, true); }

// `position` is the raw auto-increment address, such as 0 for the first slave and 0xFFFF for the
// second, not a slave number. The EEPROM is not taken over here; the caller must have done so.
int ect_readeepromAP(ecx_context* context, uint16_t position, uint16_t word, int timeout, uint64_t* value) {
    uint64_t ignored = 0;
    return EepromAccess{context->port, true, position}.readItem(word, timeout, value != nullptr ? value : &ignored);
}

// Takes a station address and, like the position variant, expects the EEPROM to be with the
// master.
int ect_readeepromFP(ecx_context* context, uint16_t station, uint16_t word, int timeout, uint64_t* value) {
    uint64_t ignored = 0;
    return EepromAccess{context->port, false, station}.readItem(word, timeout, value != nullptr ? value : &ignored);
}

// Stores one 16-bit word and returns after the slave has finished. The EEPROM must be with the
// master beforehand.
int ect_writeeepromAP(ecx_context* context, uint16_t position, uint16_t word, uint16_t data, int timeout) {
    return EepromAccess{context->port, true, position}.writeWord(word, data, timeout);
}

int ect_writeeepromFP(ecx_context* context, uint16_t station, uint16_t word, uint16_t data, int timeout) {
    return EepromAccess{context->port, false, station}.writeWord(word, data, timeout);
}

// Takes the EEPROM over first and leaves it with the master. A caller that wants it back at the
// PDI calls ect_eeprom2pdi.
int ect_readeeprom(ecx_context* context, uint16_t slave, uint16_t word, int timeout, uint32_t* value) {
    if (value != nullptr) *value = 0;
    if (!validSlave(context, slave)) return 0;
    int result = ect_eeprom2master(context, slave);
    if (result <= 0) return result;
    uint64_t item = 0;
    result = ect_readeepromFP(context, context->slaves[slave].stationAddress, word, timeout, &item);
    // Keeps the low 32 bits even if the slave delivered 8 bytes, so the result has the same form
    // for all slaves.
    if (result > 0 && value != nullptr) *value = static_cast<uint32_t>(item);
    return result;
}

int ect_writeeeprom(ecx_context* context, uint16_t slave, uint16_t word, uint16_t data, int timeout) {
    if (!validSlave(context, slave)) return 0;
    const int result = ect_eeprom2master(context, slave);
    if (result <= 0) return result;
    return ect_writeeepromFP(context, context->slaves[slave].stationAddress, word, data, timeout);
}

// First half of a split read: starts the command and returns without waiting for the data. Calling
// it for many slaves and then ect_readeeprom2 for each lets their EEPROMs work at the same time.
// Failures are not reported from here.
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

// Second half of the split read: waits until the slave is idle and fetches 4 bytes. Needs a
// preceding ect_readeeprom1 for the same slave, which also took the EEPROM over.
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

// Returns 0 on failure, which a caller cannot tell from a stored 0; where that matters,
// ect_readeepromFP gives the result as well.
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

// Like the other value forms, gives 0 both for a failure and for a stored 0.
uint32_t ecx_readeeprom2_value(ecx_context* context, uint16_t slave, int timeout) {
    uint32_t value = 0;
    ect_readeeprom2(context, slave, timeout, &value);
    return value;
}

// Returns one SII byte (0 to 255) or -1, reading from the slave only if the byte is not cached.
// This may take the EEPROM over, so the SII functions hold a PdiRestore around their calls.
int ecx_siigetbyte(ecx_context* context, uint16_t slave, uint16_t address) {
    if (context == nullptr || slave >= EC_MAXSLAVE) return -1;
    // The cache belongs to one slave at a time. Clearing the map is enough to void the old bytes,
    // but alternating between two slaves byte by byte would empty it on each call.
    if (slave != context->siiSlave) {
        std::memset(context->siiMap, 0, EC_MAXEEPBITMAP * sizeof(uint32_t));
        context->siiSlave = slave;
    }
    if (address >= EC_MAXEEPBUF) return -1;
    // One bit per byte: address 70 is bit 6 of map word 2.
    if ((context->siiMap[address / 32] >> (address % 32)) & 1u) return context->siiBuffer[address];
    if (ect_eeprom2master(context, slave) <= 0) return -1;
    const uint64_t item = ecx_readeepromFP_value(context, context->slaves[slave].stationAddress,
                                                 static_cast<uint16_t>(address / 2), EC_TIMEOUTEEP);
    // The EEPROM is addressed in words, so a read starts at an even byte. For address 7 word 3 is
    // read, and bytes 6 to 9 enter the cache, or 6 to 13 with 8-byte reads.
    const int even = (address / 2) * 2;
    int count = context->slaves[slave].eightByteSii != 0 ? 8 : 4;
    // Cuts the last read so that it does not write past the buffer.
    if (even + count > EC_MAXEEPBUF) count = EC_MAXEEPBUF - even;
    for (int i = 0; i < count; ++i) {
        context->siiBuffer[even + i] = static_cast<uint8_t>(item >> (8 * i));
        context->siiMap[(even + i) / 32] |= 1u << ((even + i) % 32);
    }
    return context->siiBuffer[address];
}

// Walks the chain of categories, each made of a type word, a length word and the data. Returns the
// byte position of the length word, so the data begins 2 further on, or 0 if the category is
// absent or cannot be read.
int16_t ecx_siifind(ecx_context* context, uint16_t slave, uint16_t category) {
    if (context == nullptr || slave >= EC_MAXSLAVE) return 0;
    PdiRestore restore(context, slave);
    int position = ECT_SII_START * 2;
    for (;;) {
        // The end of the buffer is treated like the end marker 0xFFFF, so the walk stops even when
        // the marker is never met.
        const int type = position + 1 < EC_MAXEEPBUF ? siiWord(context, slave, position) : 0xFFFF;
        if (type < 0 || type == 0xFFFF) return 0;
        if (type == category) return static_cast<int16_t>(position + 2);
        const int length = position + 3 < EC_MAXEEPBUF ? siiWord(context, slave, position + 2) : -1;
        if (length < 0) return 0;
        // The length counts words: a category at byte 128 with length 10 takes 4 + 20 bytes, and
        // the next one starts at 152.
        position += 4 + 2 * length;
        if (position + 1 >= EC_MAXEEPBUF) return 0;
    }
}

// Copies string `number`, counted from 1, into `text`, which needs room for EC_MAXNAME + 1
// characters. Number 0 or one beyond the count gives an empty text; without a string category
// `text` is left as it was.
void ecx_siistring(ecx_context* context, char* text, uint16_t slave, uint16_t number) {
    if (context == nullptr || text == nullptr || slave >= EC_MAXSLAVE) return;
    PdiRestore restore(context, slave);
    const int position = ecx_siifind(context, slave, ECT_SII_STRING);
    if (position <= 0) return;
    const int count = ecx_siigetbyte(context, slave, static_cast<uint16_t>(position + 2));
    text[0] = '\0';
    if (number == 0 || count < 0 || number > count) return;
    int at = position + 3;
    // The strings follow one another, each behind its length byte, so reaching number 3 means
    // stepping over 1 and 2. With lengths 4 and 6 that is 5 + 7 = 12 bytes.
    for (int n = 1; n < number; ++n) {
        const int length = ecx_siigetbyte(context, slave, static_cast<uint16_t>(at));
        if (length < 0) return;
        at += length + 1;
    }
    const int length = ecx_siigetbyte(context, slave, static_cast<uint16_t>(at));
    if (length < 0) return;
    int copied = 0;
    // Longer strings are cut to EC_MAXNAME characters, and a failed byte ends the text at what has
    // been read.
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
    // The length is in words and each usage takes one byte, so 2 words describe 4 FMMUs.
    fmmu->count = static_cast<uint8_t>(length > 0 ? 2 * length : 0);
    const int most = EC_MAXFMMU;
    // Only EC_MAXFMMU usages fit into the array while `count` keeps the number announced, so a
    // loop over `usage` must respect both limits.
    const int limit = fmmu->count < most ? fmmu->count : most;
    for (int i = 0; i < limit; ++i) {
        const int usage = ecx_siigetbyte(context, slave, static_cast<uint16_t>(position + 2 + i));
        fmmu->usage[i] = static_cast<uint8_t>(usage < 0 ? 0 : usage);
    }
    return fmmu->count;
}

// Finds the sync-manager category and loads its first entry. The position and count stored here
// are what ecx_siiSMnext works from, so this call has to come first.
int ecx_siiSM(ecx_context* context, uint16_t slave, ec_eepromSMt* sm) {
    if (context == nullptr || sm == nullptr || slave >= EC_MAXSLAVE) return 0;
    PdiRestore restore(context, slave);
    sm->count = 0;
    const int position = ecx_siifind(context, slave, ECT_SII_SM);
    sm->categoryPosition = static_cast<uint16_t>(position > 0 ? position : 0);
    if (position <= 0) return 0;
    const int length = siiWord(context, slave, position);
    // An entry takes 8 bytes, that is 4 words: a length of 16 words means four sync managers.
    sm->count = static_cast<uint8_t>(length > 0 ? length / 4 : 0);
    if (sm->count > 0) ecx_siiSMnext(context, slave, sm, 0);
    return sm->count;
}

// Loads entry n, counted from 0, over the previous one in `sm`. Returns 0 and changes nothing when
// n is not below the count, which ends a caller's loop.
int ecx_siiSMnext(ecx_context* context, uint16_t slave, ec_eepromSMt* sm, uint16_t n) {
    if (context == nullptr || sm == nullptr || slave >= EC_MAXSLAVE || n >= sm->count) return 0;
    PdiRestore restore(context, slave);
    // Skips the length word and n entries: entry 2 begins 18 bytes after the category position.
    const int at = sm->categoryPosition + 2 + 8 * n;
    auto byte = [&](int offset) {
        const int value = ecx_siigetbyte(context, slave, static_cast<uint16_t>(at + offset));
        // A byte that cannot be read becomes 0, and the entry is still reported as loaded.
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

// Collects the PDOs of one direction and returns the sum of their bits. Direction 0 selects
// category ECT_SII_PDO, any other value the one after it. PDOs are stored from index 1 on.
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
    int at = position + 2;
    // Counts the words used so far. With length 16 and two PDOs of one entry each it goes from 1
    // to 9 and then 17, which ends the loop.
    int words = 1;
    int sum = 0;
    do {
        const uint16_t count = ++pdo->count;
        // A PDO header takes 8 bytes: its index in bytes 0 and 1, the number of entries in byte 2
        // and the sync manager in byte 3.
        pdo->index[count] = static_cast<uint16_t>(byte(at) | (byte(at + 1) << 8));
        const int entries = byte(at + 2);
        const int sm = byte(at + 3);
        pdo->smNumber[count] = static_cast<uint16_t>(sm);
        pdo->bitSize[count] = 0;
        at += 8;
        words += 4;
        // A PDO assigned to sync manager 0 or to none in range carries no process data by default:
        // its entries are stepped over, and its size stays 0.
        if (sm >= 1 && sm < EC_MAXSM) {
            for (int e = 0; e < entries; ++e) {
                // Byte 5 of each 8-byte entry is its length in bits. Two entries of 16 and 8 bits
                // make a PDO of 24.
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
    } while (words < length && pdo->count < EC_MAXEEPDO - 1 && at < EC_MAXEEPBUF);
    return sum;
}

// Copies the SII from its first category on until 32 bits of ones appear or word 0x0800 has been
// read. With the categories beginning at word 0x40, the buffer needs up to 3976 bytes: an offset
// of 3968 plus a last write of 8.
void ecx_esidump(ecx_context* context, uint16_t slave, uint8_t* buffer) {
    if (context == nullptr || buffer == nullptr || slave >= EC_MAXSLAVE) return;
    PdiRestore restore(context, slave);
    if (ect_eeprom2master(context, slave) <= 0) return;
    const uint16_t step = context->slaves[slave].eightByteSii != 0 ? 4 : 2;
    int position = 0;
    for (uint16_t word = ECT_SII_START; word <= 0x0800; word = static_cast<uint16_t>(word + step)) {
        const uint64_t value = ecx_readeepromFP_value(context, context->slaves[slave].stationAddress, word, EC_TIMEOUTEEP);
        // Always stores 8 bytes. With 4-byte reads the position advances by 4, so the next value
        // overwrites the zero upper half.
        ec_put64(buffer + position, value);
        position += 2 * step;
        if (static_cast<uint32_t>(value) == 0xFFFFFFFFu) break;
    }
}
}

// ---------------------------------------------------------------------------------------------------
// Process data

namespace {

// Sends one logical frame without waiting and records it for the receive.
int sendLogicalFrame(ecx_context* context, uint8_t command, uint32_t logical, uint32_t length, uint8_t* data,
                     uint8_t* answerTo, bool withDcTime, uint16_t dcStation) {
    ecx_nic_port* port = context->port;
    // With the time datagram the frame must also hold a second datagram header, 8 data bytes and
    // another working counter, so less process data fits.
    if (length > EC_MAXDATAGRAMDATA ||
        (withDcTime && length > EC_MAXDATAGRAMDATA - (EC_DATAGRAM_HEADER + 8 + EC_WKC_SIZE))) {
        return EC_FRAMEOVERFLOW;
    }
    uint8_t index = 0;
    // Does not wait for a buffer: the cyclic send reports EC_NOBUFFER at once instead of delaying
    // the cycle.
    if (ect_getindex(port, 0, &index) < 0) return EC_NOBUFFER;
    const uint16_t size = static_cast<uint16_t>(length);
    // A logical address fills both address fields of the datagram, low half first: 0x00012345 is
    // passed as 0x2345 and 0x0001.
    ecx_setupdatagram(port, port->txBuffers[index], command, index, static_cast<uint16_t>(logical & 0xFFFF),
                      static_cast<uint16_t>(logical >> 16), size, data);
    if (withDcTime) {
        uint8_t time[8];
        ec_put64(time, static_cast<uint64_t>(*context->dcTime));
        // FRMW lets the reference slave put its system time into the datagram and the other slaves
        // take it over, so one frame both exchanges data and distributes the time.
        const int offset = ecx_adddatagram(port, port->txBuffers[index], EC_CMD_FRMW, index, false, dcStation,
                                           ECT_REG_DCSYSTIME, 8, time);
        context->dcDatagramOffset = static_cast<uint16_t>(offset);
        // The receive needs this length to find the working counter of the process data, which in
        // such a frame is followed by the time datagram.
        context->dcDatagramLength = size;
    }
    ecx_outframe_red(port, index);
    ec_idxstackT* stack = context->indexStack;
    // The stack is the receive's only record of what to collect. Without a free entry the buffer
    // is released at once, since no receive would do it later.
    if (stack->pushed < EC_MAXBUF) {
        stack->index[stack->pushed] = index;
        stack->data[stack->pushed] = answerTo;
        stack->length[stack->pushed] = size;
        ++stack->pushed;
    } else {
        ecx_setbufstat(port, index, EC_BUF_EMPTY);
    }
    return 1;
}

// Splits a group's process image into frames along its segments. An error ends the send at once;
// frames already sent stay on the stack for the next receive.
int sendProcessData(ecx_context* context, uint8_t group, bool overlap) {
    if (context == nullptr || group >= context->maxGroups) return 0;
    const ec_group_entry& g = context->groups[group];
    const uint32_t outputBytes = g.outputBytes;
    const uint32_t inputBytes = g.inputBytes;
    // With overlap, inputs and outputs share the logical range, so the larger side decides: 8
    // output and 12 input bytes take 12 instead of 20.
    const uint32_t total = overlap ? (outputBytes > inputBytes ? outputBytes : inputBytes) : outputBytes + inputBytes;
    if (total == 0) return 0;
    // True until the first frame is out. The receive looks for the time datagram in frame 0 alone,
    // so it must not move to a later one.
    bool dcPending = g.hasDc != 0;
    const uint16_t dcStation = context->slaves[g.dcReferenceSlave < EC_MAXSLAVE ? g.dcReferenceSlave : 0].stationAddress;
    const uint16_t most = EC_MAXSEGMENTS;
    const uint16_t segments = g.segmentCount < most ? g.segmentCount : most;

    if (g.blockLrwCount == 0) {
        // The image starts with the outputs; a group with inputs only starts at the inputs.
        uint8_t* data = outputBytes > 0 ? g.outputs : g.inputs;
        uint32_t logical = g.logicalStart;
        uint32_t sent = 0;
        for (uint16_t segment = 0; sent < total && segment < segments; ++segment) {
            uint32_t length = g.segmentSize[segment];
            // The last segment may be larger than what remains: with 100 bytes left and a segment
            // of 400, 100 are sent.
            if (length > total - sent) length = total - sent;
            // With overlap the answer is stored outputBytes behind the data sent, so the inputs
            // read do not overwrite the outputs.
            uint8_t* answerTo = overlap ? data + outputBytes : data;
            const int result = sendLogicalFrame(context, EC_CMD_LRW, logical, length, data, answerTo, dcPending, dcStation);
            if (result < 0) return result;
            dcPending = false;
            logical += length;
            data += length;
            sent += length;
        }
        return 1;
    }

    // Slaves that cannot take LRW: the inputs with LRD, then the outputs with LWR.
    if (inputBytes > 0) {
        uint8_t* data = g.inputs;
        // The inputs follow the outputs in the logical address space.
        uint32_t logical = g.logicalStart + outputBytes;
        uint32_t done = 0;
        uint16_t segment = g.inputSegment;
        // The inputs can begin inside a segment that the outputs partly fill. With a segment of
        // 1000 and an offset of 200 the first read takes 800 bytes; the later ones start at
        // segment borders.
        uint32_t length = segment < segments ? g.segmentSize[segment] - g.inputOffset : 0;
        while (done < inputBytes && segment < segments) {
            if (length > inputBytes - done) length = inputBytes - done;
            const int result = sendLogicalFrame(context, EC_CMD_LRD, logical, length, data, data, dcPending, dcStation);
            if (result < 0) return result;
            dcPending = false;
            logical += length;
            data += length;
            done += length;
            ++segment;
            length = segment < segments ? g.segmentSize[segment] : 0;
        }
    }
    // Starts again at segment 0. The time datagram travels with the first LWR only if no LRD
    // carried it before.
    if (outputBytes > 0) {
        uint8_t* data = g.outputs;
        uint32_t logical = g.logicalStart;
        uint32_t done = 0;
        for (uint16_t segment = 0; done < outputBytes && segment < segments; ++segment) {
            uint32_t length = g.segmentSize[segment];
            if (length > outputBytes - done) length = outputBytes - done;
            const int result = sendLogicalFrame(context, EC_CMD_LWR, logical, length, data, data, dcPending, dcStation);
            if (result < 0) return result;
            dcPending = false;
            logical += length;
            data += length;
            done += length;
        }
    }
    return 1;
}

}  // namespace

extern "C" {

// The group calls differ only in whether inputs and outputs share logical addresses; the calls
// without a group number below use group 0.
int ecx_send_processdata_group(ecx_context* context, uint8_t group) { return sendProcessData(context, group, false); }
int ecx_send_overlap_processdata_group(ecx_context* context, uint8_t group) { return sendProcessData(context, group, true); }
int ecx_send_processdata(ecx_context* context) { return sendProcessData(context, 0, false); }
int ecx_send_overlap_processdata(ecx_context* context) { return sendProcessData(context, 0, true); }

// Collects the frames of the last send in the order they were sent and returns the sum of their
// working counters, or EC_NOFRAME if none came back. `group` has to be the one that was sent, as
// it decides whether frame 0 is searched for the time datagram.
int ecx_receive_processdata_group(ecx_context* context, uint8_t group, int timeout) {
    if (context == nullptr) return EC_NOFRAME;
    ec_idxstackT* stack = context->indexStack;
    if (stack->pulled >= stack->pushed) {
        stack->pushed = stack->pulled = 0;
        return EC_NOFRAME;
    }
    ecx_nic_port* port = context->port;
    const bool dcGroup = group < context->maxGroups && context->groups[group].hasDc != 0;
    int sum = 0;
    bool taken = false;
    for (int i = stack->pulled; i < stack->pushed; ++i) {
        const uint8_t index = stack->index[i];
        // The timeout applies to each frame: with three lost frames the call can take three times
        // as long.
        const int counter = ecx_waitinframe(port, index, timeout);
        if (counter >= 0) {
            const uint8_t* answer = port->rxBuffers[index];
            // Received frames are stored without their Ethernet header, so the first datagram
            // begins right after the EtherCAT header.
            const uint8_t command = answer[EC_ECAT_HEADER];
            const bool reads = command == EC_CMD_LRD || command == EC_CMD_LRW;
            if (reads || command == EC_CMD_LWR) {
                int own = counter;
                uint16_t length = stack->length[i];
                // In the frame with the time datagram the counter returned by the wait is not used
                // for the process data; the one right behind the first datagram's data is read
                // instead.
                if (i == 0 && dcGroup) {
                    length = context->dcDatagramLength;
                    own = ec_get16(answer + EC_FIRST_DATA + length);
                    *context->dcTime = static_cast<int64_t>(ec_get64(answer + context->dcDatagramOffset));
                }
                if (reads) {
                    // Only reading commands bring input data back; the answer to an LWR just
                    // repeats the outputs.
                    if (stack->data[i] != nullptr) std::memcpy(stack->data[i], answer + EC_FIRST_DATA, length);
                    sum += own;
                } else {
                    // Makes LRD plus LWR comparable with LRW, where a slave adds 1 for a read and
                    // 2 for a write. Three slaves with inputs and outputs give 9 with LRW, and 3 +
                    // 2 * 3 = 9 here.
                    sum += 2 * own;
                }
                taken = true;
            }
        }
        // Runs for lost frames as well; otherwise each lost frame would cost one buffer until none
        // is left for sending.
        ecx_setbufstat(port, index, EC_BUF_EMPTY);
    }
    stack->pushed = stack->pulled = 0;
    // If only some frames came back, the sum is lower than expected but not negative, so callers
    // detect a partial loss by comparing it with the expected counter.
    return taken ? sum : EC_NOFRAME;
}

int ecx_receive_processdata(ecx_context* context, int timeout) { return ecx_receive_processdata_group(context, 0, timeout); }
}
