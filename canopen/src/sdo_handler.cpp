/*
 * Reads and writes object dictionary entries of one node as an SDO client. Each transfer holds
 * transactionMutex from start to end and consists of one or more exchanges: the request is sent,
 * then the caller sleeps on responseCondition until update, running on the receive thread, has
 * stored the matching answer. The awaited answer and the received one are single slots guarded by
 * responseMutex, which is why transfers must not overlap. Values too long for one frame travel in
 * segments of up to seven bytes with an alternating toggle bit. Protocol failures come back as
 * results, and most also abort the transfer on the node.
 */
#include "canopen/src/sdo_handler.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "canopen/src/canopen_coder.hpp"
#include "canopen/src/canopen_decoder.hpp"
#include "canopen/src/clock_wait.hpp"
#include "common/canopen_errorcode_util.hpp"
#include "common/exceptions.hpp"
#include "common/logger.hpp"
#include "common/process_end.hpp"

namespace crv {
namespace {

constexpr char kDistributorGone[] = "Message Distributor not available";
// SDO abort codes, sent to the node in bytes 4-7. The toggle and out-of-memory codes also go into
// the caller's result.
constexpr uint32_t kAbortGeneral = 0x05000000;
constexpr uint32_t kAbortToggle = 0x05030000;
constexpr uint32_t kAbortTimeout = 0x05040000;
constexpr uint32_t kAbortOutOfMemory = 0x05040005;
// Every SDO frame carries eight data bytes.
constexpr std::size_t kSdoFrameLength = 8;

// Joins up to four bytes, lowest first: 0x00 0x00 0x04 0x05 gives 0x05040000. A frame too short
// for the range raises std::out_of_range.
uint32_t littleEndian(CanMessage const& message, std::size_t first, std::size_t count) {
    uint32_t value = 0;
    for (std::size_t k = 0; k < count; ++k) {
        value |= static_cast<uint32_t>(message.data.at(first + k)) << (8 * k);
    }
    return value;
}

}  // namespace

inline namespace canopen {
ResultMessage::~ResultMessage() = default;
}  // namespace canopen

SdoHandler::SdoHandler(NodeId const& nodeId, std::shared_ptr<ICanMessageDistributor> distributor)
    : nodeId(nodeId), distributor(distributor), logger(cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN)) {}

SdoHandler::~SdoHandler() = default;

// Passes at most one answer to the waiting exchange. Once responseReceived is set further frames
// are dropped, so a second answer cannot overwrite the first before the waiter has copied it.
void SdoHandler::update(CanMessage const& message) {
    {
        std::lock_guard<std::mutex> lock(responseMutex);
        if (!awaited || responseReceived || !isAnswerTo(message, awaited->kind, awaited->odIndex)) {
            // A late answer to an exchange that timed out, or a frame of another client: taking it would
            // hand the waiting exchange another object's value.
            if (logger->should_log(spdlog::level::warn)) {
                logger->warn("Dropped SDO frame that answers no waiting exchange: {}", message.toString());
            }
            return;
        }
        response = message;
        responseReceived = true;
    }
    // Notified after the mutex is released, so the woken waiter does not run straight into a lock
    // still held here.
    responseCondition.notify_one();
}

// Decides whether a frame belongs to the exchange in progress, by its command specifier and, where
// the frame carries one, its object address.
bool SdoHandler::isAnswerTo(CanMessage const& answer, CommandSpecifier expected, OdIndex const& odIndex) {
    // A short frame counts as the answer, so that the exchange ends at once with a protocol error
    // instead of running into its time-out.
    if (answer.data.size() < kSdoFrameLength) {
        return true;
    }
    // The index travels low byte first: 0x6041 subindex 0 is matched by the bytes 0x41 0x60 0x00.
    const bool sameObject = answer.data[1] == (odIndex.getIndex() & 0xFF) &&
                            answer.data[2] == (odIndex.getIndex() >> 8) && answer.data[3] == odIndex.getSubIndex();
    // An abort can answer any kind of request, so it is matched by its object alone, also during a
    // segmented transfer.
    if (answer.data[0] == 0x80) {
        return sameObject;
    }
    if (Decoder::getCommandSpecifierResponse(answer) != expected) {
        return false;
    }
    // Segments carry no index: their kind (and, for uploads, the toggle bit checked later) is all there is.
    return expected == CommandSpecifier::UploadSegment || expected == CommandSpecifier::DownloadSegment || sameObject;
}

// Carries out one request and its answer; every transfer is built from calls to it. The caller
// must hold transactionMutex, because there is one slot for the awaited answer. A result without
// error holds a frame of at least eight bytes with the expected specifier, which is why callers
// index its data without checking the size.
ResultMessage SdoHandler::manageTransmitAndErrorHandling(CanMessage const& request, CommandSpecifier expected,
                                                         OdIndex const& odIndex) {
    auto target = distributor.lock();
    if (!target) {
        logger->trace(kDistributorGone);
        return ResultMessage(CrvErrorCode::BusUnavailable, kDistributorGone);
    }

    // The end of the process stops a transfer at its next exchange. A transfer under way (its segments, or
    // an exchange whose answer is still awaited) is aborted on the node too, so that the node drops what it
    // got of it; the caller answers the end's error, and nothing of the transfer is reported as done.
    if (processEnd::begun()) {
        if (expected == CommandSpecifier::UploadSegment || expected == CommandSpecifier::DownloadSegment) {
            sendAbortMessage(odIndex, kAbortGeneral);
        }
        return stoppedByTheEnd(odIndex);
    }

    // Locked before the send and first released inside the wait: an answer that arrives in between
    // blocks in update until the waiter is ready, so it cannot be missed. sendMessage must
    // therefore not deliver an answer on this same thread.
    std::unique_lock<std::mutex> lock(responseMutex);
    // Clears what the previous exchange left behind; a stale flag would end the wait at once with
    // the old answer.
    responseReceived = false;
    awaited = Awaited{expected, odIndex};
    const ResultVoid sent = target->sendMessage(request);
    if (sent.hasError()) {
        // Nothing is awaited any more, so frames that still arrive are dropped by update.
        awaited.reset();
        // The adapter held the request back because the end began on its way there: as before a request, a
        // transfer under way is aborted on the node.
        if (processEnd::isStop(sent)) {
            lock.unlock();
            if (expected == CommandSpecifier::UploadSegment || expected == CommandSpecifier::DownloadSegment) {
                sendAbortMessage(odIndex, kAbortGeneral);
            }
            return stoppedByTheEnd(odIndex);
        }
        return ResultMessage(sent);
    }
    if (logger->should_log(spdlog::level::trace)) {
        logger->trace("Sent message: {}", request.toString());
    }

    // A negative time-out is raised to 0 before the cast, which would otherwise turn it into a
    // huge unsigned wait. The wait takes microseconds: 50 ms become 50000.
    const auto waitFor = getTimeout();
    const bool answered = waitOnFrameworkClock(lock, responseCondition,
                                               static_cast<uint64_t>(std::max<int64_t>(waitFor.count(), 0)) * 1000,
                                               [this] { return responseReceived; });
    // Reset before the outcome is looked at, so an answer arriving from here on is dropped as
    // late, whichever way the exchange ends.
    awaited.reset();
    // The end of the process, begun while the answer was awaited, stops the exchange whether or not the
    // answer came meanwhile: an answer that came after the end began is not taken, however quickly the node
    // gave it. A request left unanswered, or a transfer under way, is aborted on the node, as before a
    // request.
    if (processEnd::begun()) {
        lock.unlock();
        if (!answered || expected == CommandSpecifier::UploadSegment || expected == CommandSpecifier::DownloadSegment) {
            sendAbortMessage(odIndex, kAbortGeneral);
        }
        return stoppedByTheEnd(odIndex);
    }
    if (!answered) {
        logger->error("No answer received: Timeout {}ms", waitFor.count());
        const std::string text = "Timeout waiting for answer to: " + request.toString();
        logger->error(text);
        sendAbortMessage(odIndex, kAbortTimeout);
        return ResultMessage(CrvErrorCode::TimeoutError, text);
    }
    // The mutex is still held, so the frame cannot change while it is copied.
    const CanMessage answer = response;

    if (answer.data.size() < kSdoFrameLength) {
        // Not an SDO frame: nothing in it can be read as one.
        const std::string text = "The answer is no SDO frame of 8 bytes: " + answer.toString();
        logger->error(text);
        sendAbortMessage(odIndex, kAbortGeneral);
        return ResultMessage(CrvErrorCode::ProtocolError, text);
    }

    // The node has ended the transfer itself, so no abort is sent back. Its reason stands in bytes
    // 4-7 and goes to the caller both as an error code and as the raw number.
    if (Decoder::isInSdoWindow(answer) && answer.data[0] == 0x80) {
        const uint32_t abortCode = littleEndian(answer, 4, 4);
        const std::string text =
            fmt::format("The SDO access to {0} was aborted via Sdo abort: 0x{1:08X}", odIndex.toString(), abortCode);
        logger->error(text);
        return ResultMessage(ErrorCodeUtil::getResultErrorCode(abortCode), abortCode, text);
    }

    // Complete frames with another specifier were already dropped by update, apart from those
    // starting with 0x80, which its filter matches by object alone.
    const CommandSpecifier received = Decoder::getCommandSpecifierResponse(answer);
    if (received != expected) {
        const std::string text = fmt::format("The answer was not the expected, Command-Specifier {0} but was {1}",
                                             static_cast<int32_t>(expected), static_cast<int32_t>(received));
        logger->error(text);
        sendAbortMessage(odIndex, kAbortGeneral);
        if (logger->should_log(spdlog::level::trace)) {
            logger->trace("Received message: {}", answer.toString());
        }
        return ResultMessage(CrvErrorCode::ProtocolError, text);
    }
    if (logger->should_log(spdlog::level::trace)) {
        logger->trace("Received message: {}", answer.toString());
    }
    return ResultMessage(answer);
}

// Ends an exchange because the process is ending; logged at debug level, as this is no failure of
// the node.
ResultMessage SdoHandler::stoppedByTheEnd(OdIndex const& odIndex) {
    if (logger->should_log(spdlog::level::debug)) {
        logger->debug("The SDO access to {} was stopped: the process is ending", odIndex.toString());
    }
    return ResultMessage(processEnd::stopped());
}

// Sends the abort and waits for nothing, since the protocol has no answer to it. The result of the
// send is ignored because the caller already has an outcome to report. It does not touch
// responseMutex, so it may be called with or without that lock.
void SdoHandler::sendAbortMessage(OdIndex const& odIndex, uint32_t abortCode) {
    auto target = distributor.lock();
    if (!target) {
        return;
    }
    // An abort only ever tells the node to drop a transfer: it leaves also once the end has begun.
    CanMessage abort = SdoHandlerUtil::generateSdoAbortMessage(odIndex, nodeId, abortCode);
    abort.leavesAtTheEnd = true;
    target->sendMessage(abort);
}

// Writes a value that fits into the request frame itself, so a single exchange completes the
// transfer and only its success matters.
ResultVoid SdoHandler::writeToOd(OdIndex const& odIndex, MessageLength length, int64_t value) {
    std::lock_guard<std::mutex> transaction(transactionMutex);
    const CanMessage request = SdoHandlerUtil::createWriteMessage(odIndex, length, value, nodeId);
    const ResultMessage answer = manageTransmitAndErrorHandling(request, CommandSpecifier::InitiateDownload, odIndex);
    if (answer.hasError()) {
        return ResultVoid(answer);
    }
    return ResultVoid();
}

// Reads a value of up to four bytes that the node packs into its first answer. When the command
// byte names no length, the exception from Decoder::getSdoValue leaves this method in place of a
// result.
ResultInt SdoHandler::readFromOd(OdIndex const& odIndex) {
    std::lock_guard<std::mutex> transaction(transactionMutex);
    if (distributor.expired()) {
        logger->trace("Could not read from Od, Index {0}, Message Distributor not available", odIndex.toString());
        return ResultInt(CrvErrorCode::BusUnavailable, kDistributorGone);
    }
    const ResultMessage answer = manageTransmitAndErrorHandling(SdoHandlerUtil::createReadMessage(odIndex, nodeId),
                                                                CommandSpecifier::InitiateUpload, odIndex);
    if (answer.hasError()) {
        return ResultInt(answer);
    }
    const CanMessage frame = answer.getResult();
    // Bit 0x02 marks an expedited answer: 0x43 has it, 0x41 does not. In the second case the node
    // is waiting for segment requests that will not come, so the transfer is aborted.
    if ((frame.data[0] & 0x02) == 0) {
        sendAbortMessage(odIndex, kAbortGeneral);
        return ResultInt(CrvErrorCode::ProtocolError, "The response is a normal transfer, expected expedited transfer");
    }
    return ResultInt(Decoder::getSdoValue(frame));
}

// Writes a byte sequence as a segmented download: the first exchange announces the size, then each
// segment is confirmed before the next one leaves. Empty data still sends one segment, with the
// command byte 0x0F: no data bytes, last segment.
ResultVoid SdoHandler::writeBytesToOd(OdIndex const& odIndex, std::vector<uint8_t> const& data) {
    std::lock_guard<std::mutex> transaction(transactionMutex);
    if (distributor.expired()) {
        logger->error(kDistributorGone);
        return ResultVoid(CrvErrorCode::BusUnavailable, kDistributorGone);
    }
    // The size has to fit the four-byte field of the first request.
    if (data.size() > 0xFFFFFFFFull) {
        return ResultVoid(CrvErrorCode::InvalidArguments, "data-size to write exceeded maximal number of segments");
    }

    CanMessage message;
    SdoHandlerUtil::setMessageDefaults(message);
    message.cobId = 0x600 + static_cast<uint32_t>(nodeId.getNodeId());
    Coder::setCommandSpecifier(message, CommandSpecifier::InitiateDownload, true);
    Coder::setSdoNormalTransfer(message, true);
    Coder::setSdoSizeIndicated(message, true);
    Coder::setSdoIndex(message, odIndex.getIndex());
    Coder::setSdoSubindex(message, odIndex.getSubIndex());
    Coder::setSdoData(message, MessageLength::FourBytes, static_cast<int64_t>(data.size()));
    const ResultMessage initiated =
        manageTransmitAndErrorHandling(message, CommandSpecifier::InitiateDownload, odIndex);
    if (initiated.hasError()) {
        return ResultVoid(initiated);
    }

    message.data.assign(kSdoFrameLength, 0);
    // Starts set because the loop flips the bit before each segment; the first one must go out
    // with the toggle clear.
    Coder::setToggleBit(message, true);
    std::size_t sent = 0;
    bool last = false;
    while (!last) {
        const std::size_t remaining = data.size() - sent;
        const std::size_t count = std::min<std::size_t>(7, remaining);
        // Comparing with "<=" makes a full segment the last one when the size is a multiple of
        // seven: 14 bytes take two segments, without an empty third.
        last = remaining <= 7;
        // Read from the previous segment's command byte, so it has to come before the frame is
        // cleared.
        const bool toggle = (message.data[0] & 0x10) == 0;
        // Clearing the whole frame keeps bytes of the previous segment out of the unused tail of a
        // short one.
        message.data.assign(kSdoFrameLength, 0);
        Coder::setToggleBit(message, toggle);
        // Bits 1-3 count the unused bytes and bit 0 marks the end. Ten bytes go out as a segment
        // of seven with 0x00, then one of three with 0x10 | (4 << 1) | 1 = 0x19.
        message.data[0] = static_cast<uint8_t>(message.data[0] | ((7 - count) << 1) | (last ? 1 : 0));
        std::copy_n(data.begin() + static_cast<long>(sent), count, message.data.begin() + 1);
        sent += count;

        const ResultMessage confirmed =
            manageTransmitAndErrorHandling(message, CommandSpecifier::DownloadSegment, odIndex);
        if (confirmed.hasError()) {
            return ResultVoid(confirmed);
        }
        // Segment answers carry no index, so the toggle bit is what tells this confirmation from a
        // repeated earlier one.
        const bool answeredToggle = (confirmed.getResult().data[0] & 0x10) != 0;
        if (answeredToggle != toggle) {
            sendAbortMessage(odIndex, kAbortToggle);
            const std::string text =
                fmt::format("The SDO access to {0} was aborted, because toggle bit not alternated.", odIndex.toString());
            logger->error(text);
            return ResultVoid(CrvErrorCode::ProtocolError, kAbortToggle, text);
        }
    }
    return ResultVoid();
}

// Asks for the entry at requested and leaves it to the node's first answer whether the value is
// already in it or follows in segments. The mutex is held until the last segment is in.
ResultArrayByte SdoHandler::uploadBytes(OdIndex const& odIndex, OdIndex const& requested) {
    std::lock_guard<std::mutex> transaction(transactionMutex);
    const ResultMessage answer = manageTransmitAndErrorHandling(SdoHandlerUtil::createReadMessage(requested, nodeId),
                                                                CommandSpecifier::InitiateUpload, requested);
    if (answer.hasError()) {
        return ResultArrayByte(answer);
    }
    CanMessage frame = answer.getResult();
    return handleByteUpload(requested, frame);
}

ResultArrayByte SdoHandler::readBytesFromDomain(OdIndex const& odIndex) { return uploadBytes(odIndex, odIndex); }

// Reads subindex 0 whatever subindex the argument carries; readBytesFromDomain keeps the caller's
// subindex.
ResultArrayByte SdoHandler::readBytesFromOd(OdIndex const& odIndex) {
    return uploadBytes(odIndex, OdIndex(odIndex.getIndex(), 0));
}

// Takes the bytes over one for one as characters; zero bytes are kept and no encoding is
// converted.
ResultString SdoHandler::readStringFromOd(OdIndex const& odIndex) {
    const ResultArrayByte bytes = readBytesFromOd(OdIndex(odIndex.getIndex(), 0));
    if (bytes.hasError()) {
        return ResultString(bytes);
    }
    const auto value = bytes.getResult();
    return ResultString(std::string(value.begin(), value.end()), false);
}

// Needs transactionMutex held by the caller, since a segmented upload goes on with further
// exchanges.
ResultArrayByte SdoHandler::handleByteUpload(OdIndex const& odIndex, CanMessage& answer) {
    if ((answer.data.at(0) & 0x02) != 0) {
        return SdoHandlerUtil::readBytesFromOdExpedited(answer);
    }
    return readBytesFromOdNormal(odIndex, answer);
}

// Fetches segments until one is marked as the last. Three limits keep a node from stretching the
// transfer: the size it announced, MAX_UPLOAD_SIZE, and a deadline over all segments together.
// Bytes are returned only from a transfer that ended properly.
ResultArrayByte SdoHandler::readBytesFromOdNormal(OdIndex const& odIndex, CanMessage& answer) {
    if (distributor.expired()) {
        logger->trace("Could not read bytes from Od, Index {0}, Message Distributor not available", odIndex.toString());
        return ResultArrayByte(CrvErrorCode::BusUnavailable, kDistributorGone);
    }
    // Without the size bit the node tells no size: legal, and the transfer runs to its last segment.
    const bool sizeIndicated = (answer.data.at(0) & 0x01) != 0;
    const uint32_t announced = sizeIndicated ? littleEndian(answer, 4, 4) : 0;
    logger->trace("Normal transfer upload size {0} (indicated: {1})", announced, sizeIndicated);
    // Shared by the two size checks: the announced size before any segment is requested, and the
    // running total when no size was announced.
    auto tooLarge = [&](uint64_t size) {
        sendAbortMessage(odIndex, kAbortOutOfMemory);
        const std::string text = fmt::format("The upload of {0} brings {1} bytes or more, above the limit of {2} bytes",
                                             odIndex.toString(), size, MAX_UPLOAD_SIZE);
        logger->error(text);
        return ResultArrayByte(CrvErrorCode::ProtocolError, kAbortOutOfMemory, text);
    };
    if (announced > MAX_UPLOAD_SIZE) {
        return tooLarge(announced);
    }
    // Without an announced size the deadline is laid out for the largest upload allowed.
    const uint64_t expectedSize = sizeIndicated ? announced : MAX_UPLOAD_SIZE;
    // Rounds up to whole segments and adds one: 20 bytes give 26 / 7 + 1 = 4.
    const uint64_t segments = (expectedSize + 6) / 7 + 1;
    const uint64_t exchangeUsec = static_cast<uint64_t>(std::max<int64_t>(getTimeout().count(), 0)) * 1000;
    // The allowance grows with the number of segments. The time-out of each exchange alone would
    // not bound an upload in which the node answers every request just in time.
    const uint64_t transferUsec = exchangeUsec * (UPLOAD_TIMEOUT_ROUNDS + segments / UPLOAD_SEGMENTS_PER_ROUND);
    const FrameworkDeadline transfer(transferUsec);

    CanMessage request = SdoHandlerUtil::createReadMessage(odIndex, nodeId);
    Coder::setCommandSpecifier(request, CommandSpecifier::UploadSegment, true);
    // Set here because the loop alternates the bit before each request, which makes the first one
    // go out with it clear.
    Coder::setToggleBit(request, true);

    std::vector<uint8_t> bytes;
    for (;;) {
        Coder::alternateToggleBit(request);
        // Looked at between exchanges, so an upload can overrun the deadline by the one exchange
        // then in progress.
        if (transfer.passed()) {
            sendAbortMessage(odIndex, kAbortTimeout);
            const std::string text = fmt::format("The upload of {0} took longer than {1} ms with {2} bytes received",
                                                 odIndex.toString(), transferUsec / 1000, bytes.size());
            logger->error(text);
            return ResultArrayByte(CrvErrorCode::TimeoutError, text);
        }
        const ResultMessage segment = manageTransmitAndErrorHandling(request, CommandSpecifier::UploadSegment, odIndex);
        if (segment.hasError()) {
            return ResultArrayByte(segment);
        }
        const CanMessage frame = segment.getResult();
        // The node must repeat the toggle bit of the request; a difference means the segment is
        // not the one asked for, and its bytes would be missing or doubled in the value.
        if ((frame.data[0] & 0x10) != (request.data[0] & 0x10)) {
            sendAbortMessage(odIndex, kAbortToggle);
            const std::string text =
                fmt::format("The SDO access to {0} was aborted, because toggle bit not alternated.", odIndex.toString());
            logger->error(text);
            return ResultArrayByte(CrvErrorCode::ProtocolError, kAbortToggle, text);
        }
        // The command byte 0x05 has n = 2 in bits 1-3 and bit 0 set: five data bytes, last
        // segment.
        const int32_t length = Decoder::getSdoSegmentedLength(frame);
        const bool lastSegment = (frame.data[0] & 0x01) != 0;
        // Checked before the bytes are appended, so the total never exceeds the announced size and
        // the subtraction below cannot wrap. With 10 announced and 7 received, another segment of
        // 7 is refused.
        if (sizeIndicated && bytes.size() + static_cast<std::size_t>(length) > announced) {
            sendAbortMessage(odIndex, kAbortGeneral);
            return ResultArrayByte(
                CrvErrorCode::ProtocolError,
                fmt::format("The promised upload length of {0} byte was not correct. {1} Bytes are left in the "
                            "connection, the current message has {2} data.",
                            announced, announced - bytes.size(), length));
        }
        if (!sizeIndicated && bytes.size() + static_cast<std::size_t>(length) > MAX_UPLOAD_SIZE) {
            return tooLarge(bytes.size() + static_cast<std::size_t>(length));
        }
        // An empty segment is accepted as the last one, which is how an object without any bytes
        // ends.
        if (length == 0 && !lastSegment) {
            // A node that keeps sending empty segments would never end the upload.
            sendAbortMessage(odIndex, kAbortGeneral);
            return ResultArrayByte(CrvErrorCode::ProtocolError,
                                   "The upload segment carries no data and is not the last one: " + frame.toString());
        }
        // Byte 0 is the command byte; the data starts after it.
        bytes.insert(bytes.end(), frame.data.begin() + 1, frame.data.begin() + 1 + length);
        if (lastSegment) {
            if (sizeIndicated && bytes.size() != announced) {
                // Cut short: the bytes so far are not the object's value.
                sendAbortMessage(odIndex, kAbortGeneral);
                const std::string text = fmt::format("The upload of {0} ended after {1} of the {2} bytes announced",
                                                     odIndex.toString(), bytes.size(), announced);
                logger->error(text);
                return ResultArrayByte(CrvErrorCode::ProtocolError, text);
            }
            return ResultArrayByte(bytes);
        }
    }
}

// Marks the message as a data frame with the standard 11-bit identifier.
void SdoHandlerUtil::setMessageDefaults(CanMessage& message) {
    message.isRtrMsg = false;
    message.isExtendedFrameFormat = false;
    message.isSelfSend = true;
}

// Builds the request that opens an upload. For 0x6041 subindex 0 of node 5 it goes to COB-ID 0x605
// and starts with 0x40 0x41 0x60 0x00. The segmented upload reuses it as the base of its segment
// requests.
CanMessage SdoHandlerUtil::createReadMessage(OdIndex const& odIndex, NodeId const& nodeId) {
    CanMessage message;
    setMessageDefaults(message);
    message.cobId = 0x600 + static_cast<uint32_t>(nodeId.getNodeId());
    Coder::setCommandSpecifier(message, CommandSpecifier::InitiateUpload, true);
    Coder::setSdoIndex(message, odIndex.getIndex());
    Coder::setSdoSubindex(message, odIndex.getSubIndex());
    return message;
}

// Builds an expedited download, with the value in bytes 4-7. Writing 0x1234 as two bytes to 0x6040
// subindex 0 gives 0x2B 0x40 0x60 0x00 0x34 0x12, where 0x2B states the width of two.
CanMessage SdoHandlerUtil::createWriteMessage(OdIndex const& odIndex, MessageLength const& length, int64_t value,
                                              NodeId const& nodeId) {
    CanMessage message;
    setMessageDefaults(message);
    message.cobId = 0x600 + static_cast<uint32_t>(nodeId.getNodeId());
    Coder::setCommandSpecifier(message, CommandSpecifier::InitiateDownload, true);
    Coder::setSdoNormalTransfer(message, false);
    Coder::setSdoSizeIndicated(message, true);
    Coder::setSdoIndex(message, odIndex.getIndex());
    Coder::setSdoSubindex(message, odIndex.getSubIndex());
    Coder::setSdoLength(message, length);
    Coder::setSdoData(message, length, value);
    return message;
}

// Names the object of the transfer along with the code, which goes low byte first into bytes 4-7.
CanMessage SdoHandlerUtil::generateSdoAbortMessage(OdIndex const& odIndex, NodeId const& nodeId, uint32_t abortCode) {
    CanMessage message;
    message.cobId = 0x600 + static_cast<uint32_t>(nodeId.getNodeId());
    setMessageDefaults(message);
    Coder::setCommandSpecifier(message, CommandSpecifier::Abort, true);
    Coder::setSdoIndex(message, odIndex.getIndex());
    Coder::setSdoSubindex(message, odIndex.getSubIndex());
    Coder::setSdoData(message, MessageLength::FourBytes, abortCode);
    return message;
}

// Gives an address such as 0x6041:0x00 for display, or the fallback text when the frame yields no
// index or no subindex.
std::string SdoHandlerUtil::getEntryString(CanMessage const& message) {
    const auto index = Decoder::getIndex(message);
    const auto subindex = Decoder::getSubindex(message);
    if (!index || !subindex) {
        return "Unknown OD-Address";
    }
    return fmt::format("0x{0:04X}:0x{1:02X}", *index, *subindex);
}

// Copies the one to four value bytes out of the first answer, in the order they were received.
ResultArrayByte SdoHandlerUtil::readBytesFromOdExpedited(CanMessage& answer) {
    const auto length = Decoder::getDataLengthFromMessageInfo(answer);
    if (!length) {
        return ResultArrayByte(CrvErrorCode::ProtocolError, "No data length information found in " + answer.toString());
    }
    const auto count = static_cast<std::size_t>(*length);
    // Raises std::out_of_range when the frame ends before the last value byte, which the iterators
    // below would not notice. For two bytes it checks byte 5, and bytes 4 and 5 are copied.
    answer.data.at(3 + count);
    return ResultArrayByte(std::vector<uint8_t>(answer.data.begin() + 4, answer.data.begin() + 4 + static_cast<long>(count)));
}

}  // namespace crv
