#pragma once

// The AL states of the slaves (read, requested, awaited) and the transport of one mailbox message to or
// from a slave. Results as in context.hpp.

#include <stdint.h>

#include "ethercat/src/master/context.hpp"

extern "C" {

// ---------------------------------------------------------------------------------------------------
// AL states

// The lowest state of all slaves (also entry 0's state); every slave's state and code filled in.
EC_EXPORT int ecx_readstate(ecx_context* context);
// Writes the slave's (or for 0 entry 0's, to all) state field to AL control.
EC_EXPORT int ecx_writestate(ecx_context* context, uint16_t slave);
// Polls until the state is reached or the time-out passes; the state reached, 0 after a failure that is
// not worth retrying.
EC_EXPORT uint16_t ecx_statecheck(ecx_context* context, uint16_t slave, uint16_t requested, int timeout);

// ---------------------------------------------------------------------------------------------------
// Mailbox transport

// 1 when the slave's write mailbox is empty within the time-out, else 0.
EC_EXPORT int ecx_mbxempty(ecx_context* context, uint16_t slave, int timeout);
// Writes the whole write mailbox from `mailbox`; 0 for a slave without a valid mailbox or a mailbox that
// stays full.
EC_EXPORT int ecx_mbxsend(ecx_context* context, uint16_t slave, ec_mbxbuft* mailbox, int timeout);
// Reads the next message into `mailbox` (> 0); emergencies and error replies are filed and waited past;
// a message whose own length does not fit what the read mailbox delivered is filed as a packet error
// (code EC_PKTERR_MBXLENGTH) and answers 0. EC_TIMEOUT when the mailbox never filled.
EC_EXPORT int ecx_mbxreceive(ecx_context* context, uint16_t slave, ec_mbxbuft* mailbox, int timeout);

}
