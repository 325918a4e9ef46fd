/*
 * Exchanges a group's process data in two halves: a send that puts logical frames on the wire
 * without waiting, and a receive that collects their answers. Between them the context's index
 * stack keeps each frame's buffer index, the target of its inputs and their length. For a group
 * with DC, the first frame also carries a datagram that reads the reference clock. The stack and
 * the DC offsets are shared by the whole context, so a send should be followed by the receive of
 * the same group, one thread at a time.
 */
#include "ethercat/src/master/process_data_exchange.hpp"

#include <cstring>

namespace {

// Sends one logical frame without waiting and records it for the receive, which copies the first
// `answerLength` bytes of its answer to `answerTo` (nothing when null).
int sendLogicalFrame(ecx_context* context, uint8_t command, uint32_t logical, uint32_t length, uint8_t* data,
                     uint8_t* answerTo, uint32_t answerLength, bool withDcTime, uint16_t dcStation) {
    ecx_nic_port* port = context->port;
    // Checked before an index is taken, so a refused frame leaves no buffer in use. The DC
    // datagram needs room in the same frame for its header, 8 data bytes and working counter.
    if (length > EC_MAXDATAGRAMDATA ||
        (withDcTime && length > EC_MAXDATAGRAMDATA - (EC_DATAGRAM_HEADER + 8 + EC_WKC_SIZE))) {
        return EC_FRAMEOVERFLOW;
    }
    uint8_t index = 0;
    if (ect_getindex(port, 0, &index) < 0) return EC_NOBUFFER;
    const uint16_t size = static_cast<uint16_t>(length);
    ecx_setupdatagram(port, port->txBuffers[index], command, index, static_cast<uint16_t>(logical & 0xFFFF),
                      static_cast<uint16_t>(logical >> 16), size, data);
    if (withDcTime) {
        uint8_t time[8];
        ec_put64(time, static_cast<uint64_t>(*context->dcTime));
        // FRMW reads the clock of the station addressed and writes it into the slaves that follow,
        // so one datagram both fetches and spreads the time.
        const int offset = ecx_adddatagram(port, port->txBuffers[index], EC_CMD_FRMW, index, false, dcStation,
                                           ECT_REG_DCSYSTIME, 8, time);
        context->dcDatagramOffset = static_cast<uint16_t>(offset);
        context->dcDatagramLength = size;
    }
    ecx_outframe_red(port, index);
    ec_idxstackT* stack = context->indexStack;
    if (stack->pushed < EC_MAXBUF) {
        stack->index[stack->pushed] = index;
        stack->data[stack->pushed] = answerLength > 0 ? answerTo : nullptr;
        // Never longer than the data sent, so the receive does not copy the counter or the DC
        // datagram as inputs.
        stack->length[stack->pushed] = static_cast<uint16_t>(answerLength < size ? answerLength : size);
        ++stack->pushed;
    } else {
        // Without a stack entry the receive would not know of this frame, so its buffer is given
        // back here.
        ecx_setbufstat(port, index, EC_BUF_EMPTY);
    }
    return 1;
}

// Answers 1 when its frames are out, 0 when there is nothing to send, or the negative error of the
// first frame that failed. Frames sent before a failure stay on the stack, and the next receive
// collects them.
int sendProcessData(ecx_context* context, uint8_t group, bool overlap) {
    if (context == nullptr || group >= context->maxGroups) return 0;
    const ec_group_entry& g = context->groups[group];
    const uint32_t outputBytes = g.outputBytes;
    const uint32_t inputBytes = g.inputBytes;
    // With 10 output and 6 input bytes, the overlapped image is 10 bytes long and the other one
    // 16.
    const uint32_t total = overlap ? (outputBytes > inputBytes ? outputBytes : inputBytes) : outputBytes + inputBytes;
    if (total == 0) return 0;
    bool dcPending = g.hasDc != 0;
    const uint16_t dcStation = context->slaves[g.dcReferenceSlave < EC_MAXSLAVE ? g.dcReferenceSlave : 0].stationAddress;
    const uint16_t most = EC_MAXSEGMENTS;
    const uint16_t segments = g.segmentCount < most ? g.segmentCount : most;

    if (g.blockLrwCount == 0) {
        uint8_t* data = outputBytes > 0 ? g.outputs : g.inputs;
        uint32_t logical = g.logicalStart;
        uint32_t sent = 0;
        for (uint16_t segment = 0; sent < total && segment < segments; ++segment) {
            uint32_t length = g.segmentSize[segment];
            if (length > total - sent) length = total - sent;
            // Overlapped, the answer holds the inputs, which follow the outputs in the I/O map: only the
            // part of it that lies within the inputs is copied, so that a group with more outputs than
            // inputs is not copied past the map's end.
            uint8_t* answerTo = overlap ? data + outputBytes : data;
            uint32_t answerLength = length;
            // For 10 output and 6 input bytes in segments of 4 and 6, the first answer gives 4
            // bytes and the second only the remaining 2.
            if (overlap) answerLength = sent >= inputBytes ? 0 : (length < inputBytes - sent ? length : inputBytes - sent);
            const int result = sendLogicalFrame(context, EC_CMD_LRW, logical, length, data, answerTo, answerLength,
                                                dcPending, dcStation);
            if (result < 0) return result;
            // Only the first frame carries the DC datagram; the receive looks for the time in
            // stack entry 0 alone.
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
        uint32_t logical = g.logicalStart + outputBytes;
        uint32_t done = 0;
        uint16_t segment = g.inputSegment;
        // The inputs may begin inside a segment that the outputs also use. With segments of 80 and
        // 60 bytes and 100 output bytes, `inputSegment` 1 and `inputOffset` 20 leave 40 bytes for
        // the first LRD; later segments count whole.
        uint32_t length = segment < segments ? g.segmentSize[segment] - g.inputOffset : 0;
        while (done < inputBytes && segment < segments) {
            if (length > inputBytes - done) length = inputBytes - done;
            const int result =
                sendLogicalFrame(context, EC_CMD_LRD, logical, length, data, data, length, dcPending, dcStation);
            if (result < 0) return result;
            dcPending = false;
            logical += length;
            data += length;
            done += length;
            ++segment;
            length = segment < segments ? g.segmentSize[segment] : 0;
        }
    }
    if (outputBytes > 0) {
        uint8_t* data = g.outputs;
        uint32_t logical = g.logicalStart;
        uint32_t done = 0;
        for (uint16_t segment = 0; done < outputBytes && segment < segments; ++segment) {
            uint32_t length = g.segmentSize[segment];
            // In the same example the LWR frames carry 80 and then 20 bytes, stopping where the
            // inputs begin.
            if (length > outputBytes - done) length = outputBytes - done;
            const int result =
                sendLogicalFrame(context, EC_CMD_LWR, logical, length, data, data, length, dcPending, dcStation);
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

int ecx_send_processdata_group(ecx_context* context, uint8_t group) { return sendProcessData(context, group, false); }
int ecx_send_overlap_processdata_group(ecx_context* context, uint8_t group) { return sendProcessData(context, group, true); }
int ecx_send_processdata(ecx_context* context) { return sendProcessData(context, 0, false); }
int ecx_send_overlap_processdata(ecx_context* context) { return sendProcessData(context, 0, true); }

// Takes the answers in the order sent, copies the inputs out and returns the summed working
// counters. `group` only tells whether the first frame holds the DC time; the frames themselves
// come from the stack.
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
        // Each frame is given the full `timeout`, so several lost frames can add up to a multiple
        // of it.
        const int counter = ecx_waitinframe(port, index, timeout);
        if (counter >= 0) {
            const uint8_t* answer = port->rxBuffers[index];
            const uint8_t command = answer[EC_ECAT_HEADER];
            const bool reads = command == EC_CMD_LRD || command == EC_CMD_LRW;
            if (reads || command == EC_CMD_LWR) {
                int own = counter;
                uint16_t length = stack->length[i];
                if (i == 0 && dcGroup) {
                    // The logical datagram's own counter follows its data, before the DC datagram.
                    if (length > context->dcDatagramLength) length = context->dcDatagramLength;
                    own = ec_get16(answer + EC_FIRST_DATA + context->dcDatagramLength);
                    *context->dcTime = static_cast<int64_t>(ec_get64(answer + context->dcDatagramOffset));
                }
                if (reads) {
                    if (stack->data[i] != nullptr) std::memcpy(stack->data[i], answer + EC_FIRST_DATA, length);
                    sum += own;
                } else {
                    // LRW counts a successful write as 2 and LWR as 1. With 3 slaves written and 2
                    // read, LRW gives 8; here LRD adds 2 and LWR 2 * 3, which makes the same 8.
                    sum += 2 * own;
                }
                taken = true;
            }
        }
        // Done for lost frames too; otherwise each would keep its index and the buffers would run
        // out.
        ecx_setbufstat(port, index, EC_BUF_EMPTY);
    }
    stack->pushed = stack->pulled = 0;
    // `taken` tells answers that no slave processed, with a sum of 0, from no usable answer at
    // all.
    return taken ? sum : EC_NOFRAME;
}

int ecx_receive_processdata(ecx_context* context, int timeout) { return ecx_receive_processdata_group(context, 0, timeout); }
}
