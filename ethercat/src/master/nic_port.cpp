#include "ethercat/src/master/nic_port.hpp"

#include <errno.h>

#include <cstring>

#include "common/usec_timers_api_cli.hpp"
#include "ethercat/src/master/os/os_error.hpp"
#include "ethercat/src/master/os/os_ethernet.hpp"
#include "ethercat/src/master/os/os_lock.hpp"
#include "ethercat/src/master/os/os_thread.hpp"

namespace {

constexpr uint16_t PRIMARY_SOURCE_WORD = 0x0101;
constexpr uint16_t SECONDARY_SOURCE_WORD = 0x0404;
constexpr int SMALLEST_FRAME = EC_ETHERNET_HEADER + EC_ECAT_HEADER + EC_DATAGRAM_HEADER + EC_WKC_SIZE;
// The longest wait (microseconds of the monotonic clock) of a thread for the port's signal while another
// thread reads, before it looks at its own timer again; the reader raises the signal at least as often
// (its read waits less than this for a frame).
constexpr uint32_t READER_WAIT_USEC = 1000;

// Whether the wait for a frame may go on: its timer runs and the end of the process does not refuse it.
// Every wait of the port for a frame or a buffer goes through here, so that once the end has begun a call
// in flight ends at its next look with the result of a wait that ran out.
bool waitGoesOn(const USEC_TIME_POINT* timer) {
    return endRefusesWaits() == 0 && isUsecTimerExpired(timer) == S_FALSE;
}

int readState(const int* state) { return static_cast<int>(ect_vread32(reinterpret_cast<const uint32_t*>(state))); }
void writeState(int* state, int value) { ect_vwrite32(reinterpret_cast<uint32_t*>(state), static_cast<uint32_t>(value)); }

ec_port_stack* stackOf(ecx_nic_port* port, int secondary) {
    if (secondary == 0) return &port->stack;
    return port->secondary != nullptr ? &port->secondary->stack : nullptr;
}

// The working counter of the last datagram of a stored answer (starting with its EtherCAT header),
// found by walking the datagrams by their own length fields within `length` bytes: padding behind the
// frame is never taken for a counter. -1 when the datagrams do not fit into `length`.
int lastWorkingCounter(const uint8_t* answer, int length) {
    int offset = EC_ECAT_HEADER;
    for (int datagrams = 0; datagrams < EC_BUFSIZE; ++datagrams) {
        if (offset + EC_DATAGRAM_HEADER > length) return -1;
        const uint16_t lengthWord = ec_get16(answer + offset + 6);
        const int counterAt = offset + EC_DATAGRAM_HEADER + (lengthWord & 0x07FF);
        if (counterAt + EC_WKC_SIZE > length) return -1;
        if ((lengthWord & 0x8000) == 0) return ec_get16(answer + counterAt);
        offset = counterAt + EC_WKC_SIZE;
    }
    return -1;
}

// Whether an answer (from its EtherCAT header on) can be the one to the request sent under the same
// index: the same EtherCAT header, and a first datagram with the same command, length word (but for the
// circulating bit, which a slave may set) and the address parts that no slave changes (position and
// broadcast addresses are counted up on the way; configured and logical ones are not). A late answer to
// an earlier request that timed out under this index is thus never taken for the answer to a newer one.
bool answersRequest(const uint8_t* answer, const uint8_t* request) {
    constexpr int first = EC_ECAT_HEADER;
    if (ec_get16(answer) != ec_get16(request) || answer[first] != request[first]) return false;
    if ((ec_get16(answer + first + 6) & 0xBFFF) != (ec_get16(request + first + 6) & 0xBFFF)) return false;
    if (ec_get16(answer + first + 4) != ec_get16(request + first + 4)) return false;
    switch (request[first]) {
    case EC_CMD_FPRD: case EC_CMD_FPWR: case EC_CMD_FPRW: case EC_CMD_FRMW:
    case EC_CMD_LRD: case EC_CMD_LWR: case EC_CMD_LRW:
        return ec_get16(answer + first + 2) == ec_get16(request + first + 2);
    default:
        return true;
    }
}

void clearPortLocks(ecx_nic_port* port) {
    freeLock(port->indexLock);
    freeLock(port->txLock);
    freeLock(port->rxLock);
    freeSignal(port->rxSignal);
    port->indexLock = port->txLock = port->rxLock = port->rxSignal = nullptr;
}

void pointPrimaryStack(ecx_nic_port* port) {
    port->stack.handle = &port->handle;
    port->stack.txBuffers = port->txBuffers;
    port->stack.txLengths = port->txLengths;
    port->stack.tempBuffer = port->tempBuffer;
    port->stack.rxBuffers = port->rxBuffers;
    port->stack.rxStates = port->rxStates;
    port->stack.rxSource = port->rxSource;
}

void prepareTransmitBuffers(ecx_nic_port* port) {
    for (int i = 0; i < EC_MAXBUF; ++i) {
        ec_setupheader(port->txBuffers[i]);
        writeState(&port->rxStates[i], EC_BUF_EMPTY);
    }
    ec_setupheader(port->dummyBuffer);
}

}  // namespace

extern "C" {

const uint8_t priMAC[6] = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
const uint8_t secMAC[6] = {0x04, 0x04, 0x04, 0x04, 0x04, 0x04};

uint32_t ect_vread32(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

void ect_vwrite32(uint32_t* word, uint32_t value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

void ec_setupheader(void* frame) {
    auto* b = static_cast<uint8_t*>(frame);
    std::memset(b, 0xFF, 6);
    std::memcpy(b + 6, priMAC, 6);
    b[12] = 0x88;
    b[13] = 0xA4;
}

int ecx_setupnic(ecx_nic_port* port, const char* interfaceName, int secondary, char* errorText, size_t errorSize) {
    if (errorText != nullptr && errorSize != 0) errorText[0] = '\0';
    if (port == nullptr) return 0;
    if (secondary != 0) {
        ecx_secondary_port* second = port->secondary;
        if (second == nullptr || second->handle != nullptr) return 0;
        port->redundant = 1;
        second->stack.handle = &second->handle;
        second->stack.txBuffers = port->txBuffers;
        second->stack.txLengths = port->txLengths;
        second->stack.tempBuffer = second->tempBuffer;
        second->stack.rxBuffers = second->rxBuffers;
        second->stack.rxStates = second->rxStates;
        second->stack.rxSource = second->rxSource;
        for (int i = 0; i < EC_MAXBUF; ++i) writeState(&second->rxStates[i], EC_BUF_EMPTY);
        second->handle = ethernetOpen(interfaceName, 0x88A4, errorText, errorSize);
        if (second->handle == nullptr) return 0;
        prepareTransmitBuffers(port);
        return 1;
    }

    port->handle = nullptr;
    if (port->secondary != nullptr) port->secondary->handle = nullptr;
    port->indexLock = port->txLock = port->rxLock = port->rxSignal = nullptr;
    port->indexLock = allocLock(0);
    if (port->indexLock != nullptr) port->txLock = allocLock(0);
    if (port->txLock != nullptr) port->rxLock = allocLock(0);
    if (port->rxLock != nullptr) port->rxSignal = allocSignal();
    if (port->rxSignal == nullptr) {
        const int error = errno;
        if (errorText != nullptr && errorSize != 0) getOsErrorText(errorText, errorSize, error);
        clearPortLocks(port);
        errno = error;
        return 0;
    }
    port->lastIndex = 0;
    port->redundant = 0;
    pointPrimaryStack(port);
    for (int i = 0; i < EC_MAXBUF; ++i) writeState(&port->rxStates[i], EC_BUF_EMPTY);
    port->handle = ethernetOpen(interfaceName, 0x88A4, errorText, errorSize);
    if (port->handle == nullptr) {
        const int error = errno;
        clearPortLocks(port);
        errno = error;
        return 0;
    }
    prepareTransmitBuffers(port);
    return 1;
}

int ecx_closenic(ecx_nic_port* port) {
    if (port == nullptr) return 0;
    const int error = errno;
    clearPortLocks(port);
    if (port->handle != nullptr) {
        ethernetClose(port->handle);
        port->handle = nullptr;
    }
    if (port->secondary != nullptr && port->secondary->handle != nullptr) {
        ethernetClose(port->secondary->handle);
        port->secondary->handle = nullptr;
    }
    errno = error;
    return 0;
}

void ecx_setbufstat(ecx_nic_port* port, int index, int state) {
    if (index < 0 || index >= EC_MAXBUF) return;
    writeState(&port->rxStates[index], state);
    if (port->redundant == 1 && port->secondary != nullptr) writeState(&port->secondary->rxStates[index], state);
}

int ect_getindex(ecx_nic_port* port, int waitUsec, uint8_t* index) {
    lock_handle_guard guard(port->indexLock);
    int remaining = waitUsec;
    for (;;) {
        int start = port->lastIndex;
        if (start < 0 || start >= EC_MAXBUF) start = EC_MAXBUF - 1;
        for (int step = 1; step < EC_MAXBUF; ++step) {
            const int candidate = (start + step) % EC_MAXBUF;
            if (readState(&port->rxStates[candidate]) == EC_BUF_EMPTY) {
                writeState(&port->rxStates[candidate], EC_BUF_ALLOC);
                if (port->redundant == 1 && port->secondary != nullptr)
                    writeState(&port->secondary->rxStates[candidate], EC_BUF_ALLOC);
                port->lastIndex = candidate;
                *index = static_cast<uint8_t>(candidate);
                return 0;
            }
        }
        if (remaining <= 0 || endRefusesWaits() != 0) return EC_NOBUFFER;
        const int pause = remaining < EC_BUFFERWAITSLICE ? remaining : EC_BUFFERWAITSLICE;
        sleepUsec(static_cast<uint32_t>(pause));
        remaining -= pause;
    }
}

int ecx_outframe(ecx_nic_port* port, int index, int secondary) {
    ec_port_stack* stack = stackOf(port, secondary);
    if (stack == nullptr || index < 0 || index >= EC_MAXBUF) return -1;
    // Every frame of the master leaves here: once the end refuses this thread's waits, none leaves, however
    // long the way from the caller's last look took (its answer would never be waited for).
    if (endRefusesWaits() != 0) return 0;
    const int length = static_cast<int>(ect_vread32(reinterpret_cast<const uint32_t*>(&stack->txLengths[index])));
    // Marked as sent before it leaves: an answer that comes back while the send call is still returning
    // is then filed for its owner by whichever thread reads it, instead of being dropped.
    writeState(&stack->rxStates[index], EC_BUF_TX);
    const int sent = ethernetSend(*stack->handle, stack->txBuffers[index], static_cast<size_t>(length));
    if (sent <= 0) writeState(&stack->rxStates[index], EC_BUF_EMPTY);
    return sent;
}

int ecx_outframe_red(ecx_nic_port* port, int index) {
    uint8_t* frame = port->txBuffers[index];
    frame[8] = PRIMARY_SOURCE_WORD >> 8;
    frame[9] = PRIMARY_SOURCE_WORD & 0xFF;
    const int sent = ecx_outframe(port, index, 0);
    if (port->redundant == 1 && port->secondary != nullptr) {
        lock_handle_guard guard(port->txLock);
        port->dummyBuffer[17] = static_cast<uint8_t>(index);
        port->dummyBuffer[8] = SECONDARY_SOURCE_WORD >> 8;
        port->dummyBuffer[9] = SECONDARY_SOURCE_WORD & 0xFF;
        writeState(&port->secondary->rxStates[index], EC_BUF_TX);
        // The dummy frame looks at the end last too, after the wait for the lock.
        const int dummySent = endRefusesWaits() != 0 ? 0
                                                    : ethernetSend(port->secondary->handle, port->dummyBuffer,
                                                                   static_cast<size_t>(port->dummyLength));
        if (dummySent <= 0) writeState(&port->secondary->rxStates[index], EC_BUF_EMPTY);
    }
    return sent;
}

}  // extern "C"

namespace {

// Reads one frame from the handle and files it under its index: the working counter when it is the answer
// for `index`, EC_NOFRAME when nothing came, EC_OTHERFRAME for anything else. The caller holds the receive
// lock.
int readAndFile(ecx_nic_port* port, ec_port_stack* stack, int index) {
    const int count = ethernetRecv(*stack->handle, stack->tempBuffer, EC_BUFSIZE);
    port->lastReadLength = count > 0 ? count : 0;
    if (count <= 0) return EC_NOFRAME;
    const uint8_t* frame = stack->tempBuffer;
    if (count < SMALLEST_FRAME || frame[12] != 0x88 || frame[13] != 0xA4 ||
        std::memcmp(frame + 6, priMAC, 6) == 0) {
        return EC_OTHERFRAME;
    }
    const int answerIndex = frame[17];
    const int ecatLength = ec_get16(frame + EC_ETHERNET_HEADER) & 0x0FFF;
    if (answerIndex >= EC_MAXBUF || ecatLength + 1 >= count) return EC_OTHERFRAME;

    const bool own = answerIndex == index;
    if (!own && readState(&stack->rxStates[answerIndex]) != EC_BUF_TX) return EC_OTHERFRAME;
    const int sentLength =
        static_cast<int>(ect_vread32(reinterpret_cast<const uint32_t*>(&stack->txLengths[answerIndex])));
    if (sentLength < SMALLEST_FRAME || count < sentLength) return EC_OTHERFRAME;
    const int stored = sentLength - EC_ETHERNET_HEADER;
    // On a redundant ring the dummy frame of the other port comes back under the same index, so the
    // request check is made on a single port only.
    if (port->redundant != 1 &&
        !answersRequest(frame + EC_ETHERNET_HEADER, stack->txBuffers[answerIndex] + EC_ETHERNET_HEADER)) {
        return EC_OTHERFRAME;
    }
    const int counter = lastWorkingCounter(frame + EC_ETHERNET_HEADER, stored);
    if (counter < 0) return EC_OTHERFRAME;
    std::memcpy(stack->rxBuffers[answerIndex], frame + EC_ETHERNET_HEADER, static_cast<size_t>(stored));
    stack->rxSource[answerIndex] = (frame[8] << 8) | frame[9];
    writeState(&stack->rxStates[answerIndex], own ? EC_BUF_COMPLETE : EC_BUF_RCVD);
    return own ? counter : EC_OTHERFRAME;
}

}  // namespace

extern "C" {

int ecx_inframe(ecx_nic_port* port, int index, int secondary) {
    ec_port_stack* stack = stackOf(port, secondary);
    if (stack == nullptr) return EC_NOFRAME;
    // The answer another thread's read filed for this index, if it came.
    auto takeFiled = [&](int* counter) {
        if (index < 0 || index >= EC_MAXBUF || readState(&stack->rxStates[index]) != EC_BUF_RCVD) return false;
        const int length = static_cast<int>(ect_vread32(reinterpret_cast<const uint32_t*>(&stack->txLengths[index])));
        *counter = lastWorkingCounter(stack->rxBuffers[index], length - EC_ETHERNET_HEADER);
        writeState(&stack->rxStates[index], EC_BUF_COMPLETE);
        return true;
    };
    // Read before the first look, so that an answer filed between that look and the wait below is seen.
    const uint32_t seen = signalCount(port->rxSignal);
    int filed = EC_NOFRAME;
    if (takeFiled(&filed)) return filed;

    // One thread at a time reads the handle (a read waits briefly in the kernel for a frame) and files
    // every answer it reads for its owner. The others do not queue for the lock behind that wait: they
    // wait for the port's signal, take their answer the moment it is filed, and one of them reads next
    // when the reader is done.
    if (tryAcquireLock(port->rxLock) != 0) {
        waitSignal(port->rxSignal, seen, READER_WAIT_USEC);
        return takeFiled(&filed) ? filed : EC_NOFRAME;
    }
    const int result = takeFiled(&filed) ? filed : readAndFile(port, stack, index);
    releaseLock(port->rxLock);
    raiseSignal(port->rxSignal);
    return result;
}

int ecx_waitinframe_red(ecx_nic_port* port, int index, const USEC_TIME_POINT* timer) {
    const bool redundant = port->redundant == 1 && port->secondary != nullptr;
    int primary = EC_NOFRAME;
    int second = redundant ? EC_NOFRAME : 0;
    do {
        if (primary < 0) primary = ecx_inframe(port, index, 0);
        if (redundant && second < 0) second = ecx_inframe(port, index, 1);
    } while ((primary < 0 || second < 0) && waitGoesOn(timer));
    if (!redundant) return primary;

    const int p = primary >= 0 ? port->rxSource[index] : 0;
    const int s = second >= 0 ? port->secondary->rxSource[index] : 0;
    const int stored = static_cast<int>(ect_vread32(reinterpret_cast<const uint32_t*>(&port->txLengths[index]))) -
                       EC_ETHERNET_HEADER;
    if (p == SECONDARY_SOURCE_WORD && s == PRIMARY_SOURCE_WORD) {
        std::memcpy(port->rxBuffers[index], port->secondary->rxBuffers[index], static_cast<size_t>(stored));
        return second;
    }
    const bool resend = (p == 0 && s == SECONDARY_SOURCE_WORD) || (p == PRIMARY_SOURCE_WORD && s == SECONDARY_SOURCE_WORD);
    if (!resend || endRefusesWaits() != 0) return primary;
    if (p == PRIMARY_SOURCE_WORD) {
        std::memcpy(port->txBuffers[index] + EC_ETHERNET_HEADER, port->rxBuffers[index], static_cast<size_t>(stored));
    }
    USEC_TIME_POINT retry{};
    startUsecTimer(&retry, EC_TIMEOUTRET);
    if (ecx_outframe(port, index, 1) > 0) {
        int counter = EC_NOFRAME;
        do {
            counter = ecx_inframe(port, index, 1);
        } while (counter < 0 && waitGoesOn(&retry));
        if (counter >= 0) {
            std::memcpy(port->rxBuffers[index], port->secondary->rxBuffers[index], static_cast<size_t>(stored));
            return counter;
        }
    }
    return primary;
}

int ecx_waitinframe(ecx_nic_port* port, int index, int timeoutUsec) {
    USEC_TIME_POINT timer{};
    startUsecTimer(&timer, static_cast<uint32_t>(timeoutUsec > 0 ? timeoutUsec : 0));
    return ecx_waitinframe_red(port, index, &timer);
}

int ecx_srconfirm(ecx_nic_port* port, int index, int timeoutUsec) {
    const uint32_t overallUsec = static_cast<uint32_t>(timeoutUsec > 0 ? timeoutUsec : 0);
    USEC_TIME_POINT overall{};
    startUsecTimer(&overall, overallUsec);
    int counter = EC_NOFRAME;
    do {
        // Once the end has begun nothing new goes out: no answer would be waited for.
        if (endRefusesWaits() != 0) return EC_NOFRAME;
        if (ecx_outframe_red(port, index) <= 0) return endRefusesWaits() != 0 ? EC_NOFRAME : EC_SENDFAILED;
        USEC_TIME_POINT attempt{};
        const uint32_t longestTry = EC_TIMEOUTRET;
        startUsecTimer(&attempt, overallUsec < longestTry ? overallUsec : longestTry);
        counter = ecx_waitinframe_red(port, index, &attempt);
    } while (counter < 0 && waitGoesOn(&overall));
    return counter;
}
}
