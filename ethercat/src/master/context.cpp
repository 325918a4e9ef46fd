/*
 * Builds and tears down the master context, and keeps the ring of error records that its callers
 * file and take. ect_alloc_context takes a timer reference, allocates each table, then opens one
 * port or a redundant pair; a failure after the context exists goes through releaseContext, which
 * also ends ect_free_context. The error functions share the ring and its lock, which ecx_init or
 * ecx_init_redundant creates, so one of these has to run before an error is pushed, popped or
 * looked up. The error flag is written under that same lock, which keeps it in step with the ring.
 */
#include "ethercat/src/master/context.hpp"

#include <errno.h>
#include <stdlib.h>

#include <cstring>

#include "common/usec_timers_api_cli.hpp"
#include "ethercat/src/master/context_helpers.hpp"
#include "ethercat/src/master/os/os_error.hpp"
#include "ethercat/src/master/os/os_lock.hpp"
#include "ethercat/src/master/os/os_thread.hpp"

using namespace ecx_detail;

namespace {

// One slot stays unused: with all slots filled, head would equal tail and a full ring would look
// empty.
constexpr int ERROR_SLOTS = EC_MAXELIST + 1;

// Steps round the ring: from ERROR_SLOTS - 1 the next slot is 0.
int16_t nextSlot(int16_t slot) { return static_cast<int16_t>(slot + 1 >= ERROR_SLOTS ? 0 : slot + 1); }

// Releases whatever a context holds; the status of dropping its timer reference.
int releaseContext(ecx_context* context) {
    // Copes with a half-built context, since the zeroed allocation leaves members not yet reached
    // null and free ignores null. The port is closed before its memory goes, and the secondary
    // port is freed first because it is reached through the port.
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
    // Balances the reference taken at the start of ect_alloc_context, so this must run once for
    // each context.
    return dereferenceUsecTimers();
}

// Relies on the strerror_r variant that returns a pointer; the message may lie outside the local
// buffer, so the returned pointer is what gets copied.
void writeErrnoText(char* errorText, size_t errorSize, int code) {
    if (errorText == nullptr || errorSize == 0) return;
    char text[256] = {};
    const char* message = ::strerror_r(code, text, sizeof text);
    copyStrWithEllipsis(errorText, errorSize, message != nullptr ? message : text);
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------------
// Context

int ect_alloc_context(ecx_context** out, const char* interfaceName, const char* secondInterfaceName, char* errorText,
                      size_t errorSize) {
    if (out != nullptr) *out = nullptr;
    if (errorText != nullptr && errorSize != 0) errorText[0] = '\0';
    if (out == nullptr || interfaceName == nullptr || interfaceName[0] == '\0') {
        writeErrnoText(errorText, errorSize, EINVAL);
        return EINVAL;
    }
    // Taken before any allocation, so every later failure has to drop it again: directly while
    // there is no context, afterwards through releaseContext.
    const int32_t timers = referenceUsecTimers();
    if (timers < 0) {
        if (errorText != nullptr && errorSize != 0) PlatformGetErrorText(timers, errorText, errorSize);
        return -1;
    }
    auto* context = static_cast<ecx_context*>(::calloc(1, sizeof(ecx_context)));
    if (context == nullptr) {
        // errno is read before the calls that follow can change it; -1 replaces an errno of 0 so
        // that the failure is not returned as success.
        const int error = errno != 0 ? errno : -1;
        writeErrnoText(errorText, errorSize, error);
        dereferenceUsecTimers();
        return error;
    }
    const bool redundant = secondInterfaceName != nullptr && secondInterfaceName[0] != '\0';
    // From here each allocation runs only if the ones before it succeeded. The first failure
    // clears the flag and leaves the remaining pointers null, so a single check at the end is
    // enough.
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
    // Hooked up before the completeness check so that releaseContext finds and frees the secondary
    // port on the failure path too.
    if (context->port != nullptr) context->port->secondary = secondary;
    if (!complete) {
        if (context->port == nullptr) ::free(secondary);
        releaseContext(context);
        writeErrnoText(errorText, errorSize, ENOMEM);
        return ENOMEM;
    }
    const int opened = redundant ? ecx_init_redundant(context, secondary, interfaceName, secondInterfaceName,
                                                      errorText, errorSize)
                                 : ecx_init(context, interfaceName, errorText, errorSize);
    // The port set-up reports success with a positive result, unlike this function, which returns
    // 0.
    if (opened > 0) {
        *out = context;
        return 0;
    }
    // Saved first, because closing the port and freeing memory may overwrite errno.
    const int error = errno != 0 ? errno : -1;
    releaseContext(context);
    return error;
}

// Clears the caller's pointer before anything is released, so a second call with the same variable
// finds null and returns 0.
int ect_free_context(ecx_context** context) {
    if (context == nullptr || *context == nullptr) return 0;
    ecx_context* released = *context;
    *context = nullptr;
    return releaseContext(released);
}

int ecx_init(ecx_context* context, const char* interfaceName, char* errorText, size_t errorSize) {
    // An existing lock is kept, so initialising the same context again does not replace it.
    if (context->errorList->lock == nullptr) context->errorList->lock = allocLock(1);
    if (context->errorList->lock == nullptr) return -1;
    return ecx_setupnic(context->port, interfaceName, 0, errorText, errorSize);
}

// Opens the first interface as port 0 and the second as port 1, and prepares the dummy frame only
// once both are open. The secondary port is attached first, and from then on releaseContext frees
// it together with the port.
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
        // Closing the first interface may change errno, which ect_alloc_context reads for its
        // result, so the cause of the second failure is restored.
        const int error = errno;
        ecx_closenic(port);
        errno = error;
        return 0;
    }
    // The dummy frame the second port sends: one BRD of 2 bytes from the secondary source address.
    uint8_t* dummy = port->dummyBuffer;
    // Bytes 6 to 11 of an Ethernet header hold the source address.
    std::memcpy(dummy + 6, secMAC, 6);
    // The upper four bits hold frame type 1, the lower bits the datagram bytes: 2 of data, 10 of
    // header and 2 of working counter give 0x100E.
    ec_put16(dummy + EC_ETHERNET_HEADER, 0x1000 + 2 + EC_DATAGRAM_HEADER + EC_WKC_SIZE);
    uint8_t* datagram = dummy + EC_ETHERNET_HEADER + EC_ECAT_HEADER;
    std::memset(datagram, 0, EC_DATAGRAM_HEADER + 2 + EC_WKC_SIZE);
    datagram[0] = EC_CMD_BRD;
    ec_put16(datagram + 6, 2);
    port->dummyLength = EC_ETHERNET_HEADER + EC_ECAT_HEADER + EC_DATAGRAM_HEADER + 2 + EC_WKC_SIZE;
    return 1;
}

// Closes the port only; the context and its tables stay allocated until ect_free_context.
void ecx_close(ecx_context* context) {
    if (context != nullptr) ecx_closenic(context->port);
}

// ---------------------------------------------------------------------------------------------------
// Error list

void ecx_pusherror(ecx_context* context, const ec_errort* error) {
    if (context == nullptr || error == nullptr) return;
    ec_eringt* list = context->errorList;
    lock_handle_guard guard(list->lock);
    ec_errort& slot = list->error[list->head];
    slot = *error;
    if (slot.threadKey == 0) slot.threadKey = currentThreadId();
    slot.signal = true;
    list->head = nextSlot(list->head);
    // After the write, head meeting tail means the ring is full; moving tail on gives up the
    // oldest record and restores the unused slot.
    if (list->head == list->tail) list->tail = nextSlot(list->tail);
    *context->errorFlag = true;
}

bool ecx_poperror(ecx_context* context, uint64_t key, ec_errort* out) {
    if (context == nullptr || out == nullptr) return false;
    ec_eringt* list = context->errorList;
    lock_handle_guard guard(list->lock);
    if (list->head == list->tail) return false;
    // The search starts at the oldest record, so the first match is the thread's oldest.
    int16_t found = list->tail;
    if (key != 0) {
        while (found != list->head && list->error[found].threadKey != key) found = nextSlot(found);
        if (found == list->head) return false;
    }
    // Cleared before the copy, so the caller's record also arrives with signal false.
    list->error[found].signal = false;
    *out = list->error[found];
    if (found == list->tail) {
        list->tail = nextSlot(list->tail);
    } else {
        // Close the gap so that the remaining records keep their order.
        int16_t slot = found;
        // With records in slots 2, 3 and 4 and head at 5, taking slot 3 moves record 4 into it and
        // head steps back to 4.
        for (int16_t next = nextSlot(slot); next != list->head; next = nextSlot(next)) {
            list->error[slot] = list->error[next];
            slot = next;
        }
        list->head = static_cast<int16_t>(list->head == 0 ? ERROR_SLOTS - 1 : list->head - 1);
    }
    // Records of other threads keep the flag set, even when the caller has taken all of its own.
    if (list->head == list->tail) *context->errorFlag = false;
    return true;
}

bool ecx_iserror(ecx_context* context, uint64_t key) {
    if (context == nullptr) return false;
    ec_eringt* list = context->errorList;
    lock_handle_guard guard(list->lock);
    if (key == 0) return list->head != list->tail;
    for (int16_t slot = list->tail; slot != list->head; slot = nextSlot(slot))
        if (list->error[slot].threadKey == key) return true;
    return false;
}

// Only the error code is filled in here, the other code fields staying zero; fileError adds the
// time, the slave, the object and the calling thread.
void ecx_packeterror(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex, uint16_t code) {
    ec_errort codes{};
    codes.errorCode = code;
    fileError(context, slave, index, subIndex, EC_ERR_TYPE_PACKET_ERROR, codes);
}

// A working counter, even 0, is an answer from the network and gives false.
bool ect_is_retriable_wkc(int result) {
    return result == EC_NOFRAME || result == EC_OTHERFRAME || result == EC_TIMEOUT || result == EC_NOBUFFER;
}

// 7 is followed by 1, so 0 is never returned; a starting counter of 0 gives 1.
uint8_t ec_nextmbxcnt(uint8_t counter) {
    const int next = counter + 1;
    return static_cast<uint8_t>(next >= 8 ? 1 : next);
}

void ec_clearmbx(ec_mbxbuft* mailbox) {
    if (mailbox != nullptr) std::memset(*mailbox, 0, EC_MAXMBX);
}
}  // extern "C"
