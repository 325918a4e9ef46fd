/*
 * Reads and requests slaves' AL states and carries single mailbox messages, with each function
 * building on register datagrams sent through the context's port. State results land in the shared
 * slave table, where entry 0 stands for the whole network and receives combined values. A send
 * first waits for the slave's write mailbox to drain; a receive waits for the read mailbox to
 * fill, files or hands on messages the caller did not ask for, and requests a repeat when a read
 * is lost. The polling waits decide whether a look is the last before sending it, so even a zero
 * time-out gets one look.
 */
#include "ethercat/src/master/states_mailbox.hpp"

#include <cstring>

#include "ethercat/src/master/context_helpers.hpp"

using namespace ecx_detail;

extern "C" {

// ---------------------------------------------------------------------------------------------------
// AL states

int ecx_readstate(ecx_context* context) {
    // Tries one broadcast first and returns early if that proves a common state; otherwise it
    // reads the slaves in batches. A failed broadcast leaves the word at 0, which is no valid
    // state and so leads to the batches too.
    ec_slave_entry* slaves = context->slaves;
    const int count = *context->slaveCount;
    uint8_t word[2] = {0, 0};
    const int answered = ecx_BRD(context->port, 0, ECT_REG_ALSTAT, 2, word, EC_TIMEOUTRET);
    const uint16_t combined = ec_get16(word);
    const bool noError = (combined & EC_STATE_ERROR) == 0;
    bool allPresent = false;
    if (noError) {
        slaves[0].alStatusCode = 0;
        // The broadcast's working counter counts the slaves that answered. With fewer than
        // expected, the combined word says nothing about the silent ones.
        allPresent = answered >= count;
    }
    const uint16_t lowest = combined & 0x0F;
    // A mix such as SAFE-OP | OPERATIONAL gives 0x0C, which matches none of these and is resolved
    // slave by slave.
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

    slaves[0].alStatusCode = 0;
    // Starts above every 4-bit state, so the first slave read replaces it; with no slaves to read,
    // 0xFF is what is returned.
    uint16_t lowestRead = 0xFF;
    ecx_nic_port* port = context->port;
    for (int first = 1; first <= count && first < EC_MAXSLAVE; first += EC_MAXSTATEBATCH) {
        // With 130 slaves the batches are 1-64, 65-128 and 129-130. The second bound keeps the
        // batch inside the slave table.
        const int last = (first + EC_MAXSTATEBATCH - 1 < count ? first + EC_MAXSTATEBATCH - 1 : count);
        const int batch = (last < EC_MAXSLAVE - 1 ? last : EC_MAXSLAVE - 1) - first + 1;
        // Slaves start as unanswered, so a missing buffer or a lost frame leaves the whole batch
        // with state 0.
        uint8_t status[EC_MAXSTATEBATCH][6] = {};
        bool answeredBy[EC_MAXSTATEBATCH] = {};
        uint8_t index = 0;
        if (ect_getindex(port, EC_TIMEOUTRET3, &index) == 0) {
            int offsets[EC_MAXSTATEBATCH] = {};
            for (int i = 0; i < batch; ++i) {
                const uint16_t station = slaves[first + i].stationAddress;
                // The first datagram sets up the frame and the others are appended to it. A full
                // batch takes 64 x (10 + 6 + 2) = 1152 bytes plus 16 of headers, which fits one
                // Ethernet frame.
                if (i == 0) {
                    ecx_setupdatagram(port, port->txBuffers[index], EC_CMD_FPRD, index, station, ECT_REG_ALSTAT, 6,
                                      nullptr);
                    offsets[i] = EC_FIRST_DATA;
                } else {
                    offsets[i] = ecx_adddatagram(port, port->txBuffers[index], EC_CMD_FPRD, index, i + 1 < batch,
                                                 station, ECT_REG_ALSTAT, 6, nullptr);
                }
            }
            if (ecx_srconfirm(port, index, EC_TIMEOUTRET3) >= 0) {
                const uint8_t* answer = port->rxBuffers[index];
                for (int i = 0; i < batch; ++i) {
                    if (offsets[i] <= 0) continue;
                    // The working counter sits right behind the six data bytes; 0 means no slave
                    // handled this datagram, so its data is not an answer.
                    answeredBy[i] = ec_get16(answer + offsets[i] + 6) > 0;
                    if (answeredBy[i]) std::memcpy(status[i], answer + offsets[i], 6);
                }
            }
            // The buffer is given back whether or not the frame was answered, since a buffer kept
            // here would be missing for later frames.
            ecx_setbufstat(port, index, EC_BUF_EMPTY);
        }
        for (int i = 0; i < batch; ++i) {
            ec_slave_entry& entry = slaves[first + i];
            entry.state = answeredBy[i] ? ec_get16(status[i]) : 0;
            // The read starts at 0x0130 and the status code register is 0x0134, hence byte 4 of
            // the six.
            entry.alStatusCode = answeredBy[i] ? ec_get16(status[i] + 4) : 0;
            slaves[0].alStatusCode |= entry.alStatusCode;
            // Masks the error indication so that 0x14 ranks as SAFE-OP (4). A silent slave counts
            // as 0 and pulls the network's lowest state down to 0.
            const uint16_t state = entry.state & 0x0F;
            if (state < lowestRead) lowestRead = state;
        }
    }
    slaves[0].state = lowestRead;
    return lowestRead;
}

// The caller stores the wanted state in the table entry before calling. Since reads overwrite the
// same field, a state read in between would be written back instead.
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

uint16_t ecx_statecheck(ecx_context* context, uint16_t slave, uint16_t requested, int timeout) {
    if (!validSlave(context, slave) || slave > *context->slaveCount) return 0;
    ec_slave_entry& entry = context->slaves[slave];
    USEC_TIME_POINT start{};
    getRelativeTimePoint(&start);
    uint16_t status = 0;
    uint16_t state = 0;
    // The wait ends by its time only on a look sent once the time was up: a look sent before it, whose
    // answer a busy host took in later, says nothing of the slave after the moment it passed the slave.
    auto elapsedUsec = [&start] {
        USEC_TIME_POINT now{};
        getRelativeTimePoint(&now);
        return evalElapsedTimeUsec(&start, &now, nullptr);
    };
    for (;;) {
        // Fixed before the datagram goes out, so the final look starts after the time is up.
        const bool last = timeout <= 0 || elapsedUsec() >= static_cast<uint64_t>(timeout) || endRefusesWaits() != 0;
        uint8_t data[6] = {};
        int result;
        if (slave > 0) {
            result = ecx_FPRD(context->port, entry.stationAddress, ECT_REG_ALSTAT, 6, data, EC_TIMEOUTRET);
            if (result > 0) entry.alStatusCode = ec_get16(data + 4);
        } else {
            result = ecx_BRD(context->port, 0, ECT_REG_ALSTAT, 2, data, EC_TIMEOUTRET);
        }
        status = result > 0 ? ec_get16(data) : 0;
        state = status & 0x0F;
        // Retriable failures count as state 0 and are polled again; others end the wait at once.
        if (result <= 0 && !ect_is_retriable_wkc(result)) {
            state = 0;
            break;
        }
        if (state == requested || last) break;
        const uint64_t elapsed = elapsedUsec();
        if (elapsed >= static_cast<uint64_t>(timeout)) continue;
        // Sleeps at most 1 ms and not past the time-out: with 300 us left it sleeps 300 us, then
        // takes the last look.
        const uint64_t rest = static_cast<uint64_t>(timeout) - elapsed;
        sleepUsec(static_cast<uint32_t>(rest < 1000 ? rest : 1000));
    }
    // The table keeps the full word with the error indication, while the caller gets the bare
    // state: 0x14 is stored, 4 returned.
    entry.state = status;
    return state;
}

// ---------------------------------------------------------------------------------------------------
// Mailbox transport

int ecx_mbxempty(ecx_context* context, uint16_t slave, int timeout) {
    if (!validSlave(context, slave)) return 0;
    const uint16_t station = context->slaves[slave].stationAddress;
    USEC_TIME_POINT timer{};
    startTimer(&timer, timeout);
    // The wait gives up only on a look sent after its time-out: a look sent before, whose answer a busy
    // host took in only after it, leads to one more look.
    for (;;) {
        const bool last = !timerRunning(&timer);
        uint8_t status = 0;
        const int result = ecx_FPRD(context->port, station, ECT_REG_SM0STAT, 1, &status, EC_TIMEOUTRET);
        // Bit 3 is the mailbox-full flag. A lost read also leaves status at 0, so the working
        // counter must confirm that the mailbox is really empty.
        if (result > 0 && (status & 0x08) == 0) return 1;
        if (last) return 0;
        if ((status & 0x08) != 0 && timeout > EC_LOCALDELAY) sleepUsec(EC_LOCALDELAY);
    }
}

int ecx_mbxsend(ecx_context* context, uint16_t slave, ec_mbxbuft* mailbox, int timeout) {
    if (!validSlave(context, slave) || mailbox == nullptr) return 0;
    const ec_slave_entry& entry = context->slaves[slave];
    // The upper bound keeps the write below from reading past the end of the caller's buffer.
    if (entry.mbxWriteLength < 1 || entry.mbxWriteLength > EC_MAXMBX) return 0;
    if (ecx_mbxempty(context, slave, timeout) == 0) return 0;
    // The full length is written even for a short message, because a mailbox sync manager turns
    // full when its last byte is written.
    return ecx_FPWR(context->port, entry.stationAddress, entry.mbxWriteOffset, entry.mbxWriteLength, *mailbox,
                    EC_TIMEOUTRET3);
}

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
    // Low byte is the SM1 status, high byte its activate register, which holds the repeat request
    // bit. The last answered poll's value is kept for the repeat below.
    uint16_t smWord = 0;

    // Waits until the read mailbox is full: > 0, the last poll's failure, or EC_TIMEOUT. As the empty
    // wait, it gives up only on a look sent after the time-out.
    auto waitFull = [&]() -> int {
        for (;;) {
            const bool last = !timerRunning(&timer);
            uint8_t word[2] = {0, 0};
            const int result = ecx_FPRD(port, station, ECT_REG_SM1STAT, 2, word, EC_TIMEOUTRET);
            if (result > 0) smWord = ec_get16(word);
            if (result > 0 && (smWord & 0x08) != 0) return result;
            if (last) return result <= 0 ? result : EC_TIMEOUT;
            if ((ec_get16(word) & 0x08) == 0 && timeout > EC_LOCALDELAY) sleepUsec(EC_LOCALDELAY);
        }
    };

    int result = waitFull();
    if (result <= 0) return result;
    do {
        result = ecx_FPRD(port, station, entry.mbxReadOffset, readLength, message, EC_TIMEOUTRET);
        if (result > 0) {
            const ec_mbxheadert header = ec_getmbxheader(message);
            // The message's own length must lie within what the read mailbox delivered.
            if (header.length + EC_MBXHEADER_SIZE > readLength) {
                ecx_packeterror(context, slave, 0, 0, EC_PKTERR_MBXLENGTH);
                return 0;
            }
            const uint8_t type = header.mbxType & 0x0F;
            bool consumed = false;
            if (type == ECT_MBXT_ERR) {
                // The error code at bytes 8-9 needs four bytes behind the 6-byte header; likewise
                // the emergency below needs ten to reach byte 15.
                if (header.length < 4) {
                    ecx_packeterror(context, slave, 0, 0, EC_PKTERR_MBXLENGTH);
                    return 0;
                }
                ec_errort codes{};
                codes.errorCode = ec_get16(message + 8);
                fileError(context, slave, 0, 0, EC_ERR_TYPE_MBX_ERROR, codes);
                consumed = true;
            } else if (type == ECT_MBXT_COE && header.length >= 2 && (ec_get16(message + 6) >> 12) == ECT_COES_EMERGENCY) {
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
                // A hook result of 0 or less leaves the message unconsumed, and it is returned to
                // the caller like an ordinary answer.
                consumed = context->eoeHook(context, slave, message) > 0;
            }
            if (!consumed) return result;
            // Filed or handed on: wait for the next message of the slave.
            result = 0;
            if (waitFull() <= 0) return 0;
            continue;
        }
        // The read was lost: ask the slave to put its message into the mailbox again.
        const uint16_t repeat = static_cast<uint16_t>(smWord ^ 0x0200);
        uint8_t word[2];
        ec_put16(word, repeat);
        ecx_FPWR(port, station, ECT_REG_SM1STAT, 2, word, EC_TIMEOUTRET);
        smWord = repeat;
        // The slave acknowledges by showing the same toggle value in bit 1 of the SM1 control
        // byte. Waiting for it keeps the next read from running ahead of the repeated message.
        const uint8_t wanted = (repeat & 0x0200) != 0 ? 0x02 : 0x00;
        do {
            uint8_t control = 0;
            const int polled = ecx_FPRD(port, station, ECT_REG_SM1CONTR, 1, &control, EC_TIMEOUTRET);
            if (polled > 0 && (control & 0x02) == wanted) break;
        } while (timerRunning(&timer));
        if (timerRunning(&timer)) {
            const int full = waitFull();
            // Leaves with the failed read's result; with time remaining, the loop reads the
            // mailbox again.
            if (full <= 0 && !timerRunning(&timer)) break;
        }
    } while (result <= 0 && timerRunning(&timer));
    return result;
}
}  // extern "C"
