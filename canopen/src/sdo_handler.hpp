#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "canopen/src/can_message.hpp"
#include "canopen/src/i_can_message_distributor.hpp"
#include "canopen/src/i_can_message_observer.hpp"
#include "canopen/src/node_id.hpp"
#include "canopen/src/sdo_types.hpp"
#include "common/od_index.hpp"
#include "common/result.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// The CANopen plug-in's own names, kept apart from the classes of the same names in the Modbus plug-in.
inline namespace canopen {

// The outcome of one SDO exchange: the answer frame on success.
class ResultMessage : public Result {
public:
    ResultMessage(CanMessage const& value) : message(value) {}
    ResultMessage(CrvErrorCode const& code, std::string const& text) : Result(code, 0, text) {}
    ResultMessage(CrvErrorCode const& code, uint32_t const exCode, std::string const& text)
        : Result(code, exCode, text) {}
    explicit ResultMessage(Result const& other) : Result(other) {}
    ~ResultMessage() override;

    CanMessage getResult() const { return message; }

private:
    CanMessage message;
};

}  // namespace canopen

// The SDO client (CiA 301) of one node: expedited and segmented uploads and downloads, one operation at
// a time, requests on 0x600 + node and answers on 0x580 + node. A frame is taken as the answer only
// while an exchange waits and only when it answers that exchange (its command specifier, and for an
// initiate answer or an abort also index and sub-index); any other frame, a node's late answer to an
// exchange that timed out among them, is dropped and logged. A node's abort code travels as the result's
// extended code.
//
// Locks: transactionMutex for a whole operation, then responseMutex around each exchange; update (on the
// adapter's receive thread, under the distributor's mutex) takes only responseMutex.
class SdoHandler : public ICanMessageObserver {
public:
    SdoHandler(NodeId const& nodeId, std::shared_ptr<ICanMessageDistributor> distributor);
    ~SdoHandler() override;
    SdoHandler(SdoHandler const&) = delete;
    SdoHandler& operator=(SdoHandler const&) = delete;

    void update(CanMessage const& message) override;

    NodeId getNodeId() const { return nodeId; }
    void setTimeout(std::chrono::milliseconds value) { timeout.store(value.count()); }
    std::chrono::milliseconds getTimeout() const { return std::chrono::milliseconds(timeout.load()); }

    // A number, always expedited.
    ResultVoid writeToOd(OdIndex const& odIndex, MessageLength length, int64_t value);
    // A number from an expedited answer, zero-extended.
    ResultInt readFromOd(OdIndex const& odIndex);
    // Bytes, always segmented.
    ResultVoid writeBytesToOd(OdIndex const& odIndex, std::vector<uint8_t> const& data);
    // Text of sub-index 0 of the index, whatever sub-index is given; zero bytes stay in the text.
    ResultString readStringFromOd(OdIndex const& odIndex);
    // Bytes of the object, expedited or segmented as the node answers.
    ResultArrayByte readBytesFromDomain(OdIndex const& odIndex);
    // As readBytesFromDomain, of sub-index 0.
    ResultArrayByte readBytesFromOd(OdIndex const& odIndex);

    ResultArrayByte handleByteUpload(OdIndex const& odIndex, CanMessage& answer);
    ResultArrayByte readBytesFromOdNormal(OdIndex const& odIndex, CanMessage& answer);
    // One exchange: send the request, wait for the answer, check it against the expected kind.
    ResultMessage manageTransmitAndErrorHandling(CanMessage const& request, CommandSpecifier expected,
                                                 OdIndex const& odIndex);
    void sendAbortMessage(OdIndex const& odIndex, uint32_t abortCode);
    // What an exchange that the end of the process stopped answers (common/process_end.hpp).
    ResultMessage stoppedByTheEnd(OdIndex const& odIndex);

    // Whether a frame answers an exchange of that kind about that object. Frames too short for SDO are
    // let through, so that the exchange reports them.
    static bool isAnswerTo(CanMessage const& answer, CommandSpecifier expected, OdIndex const& odIndex);

    // The most bytes an upload may bring: a larger announced size, or a transfer without size that runs
    // past it, is aborted (0x05040005, out of memory) with ProtocolError.
    static constexpr uint32_t MAX_UPLOAD_SIZE = 1u << 20;
    // A whole segmented upload may last the exchange time-out this many times, plus once for every eight
    // segments that its size (or MAX_UPLOAD_SIZE without one) needs, so a node that answers every segment
    // just in time cannot stretch it without end.
    static constexpr uint64_t UPLOAD_TIMEOUT_ROUNDS = 2;
    static constexpr uint64_t UPLOAD_SEGMENTS_PER_ROUND = 8;

private:
    ResultArrayByte uploadBytes(OdIndex const& odIndex, OdIndex const& requested);

    // The exchange that waits for its answer, under responseMutex.
    struct Awaited {
        CommandSpecifier kind;
        OdIndex odIndex;
    };

    std::mutex transactionMutex;
    std::mutex responseMutex;
    std::atomic<int64_t> timeout{1000};
    NodeId nodeId;
    std::weak_ptr<ICanMessageDistributor> distributor;
    std::shared_ptr<spdlog::logger> logger;
    CanMessage response;
    bool responseReceived = false;
    std::optional<Awaited> awaited;
    std::condition_variable responseCondition;
};

// Builders of the client's frames and two helpers of the upload.
class SdoHandlerUtil {
public:
    // No remote request, standard identifier, self-send.
    static void setMessageDefaults(CanMessage& message);
    // 40 ii ii ss 00 00 00 00 on 0x600 + node.
    static CanMessage createReadMessage(OdIndex const& odIndex, NodeId const& nodeId);
    // Expedited initiate download with size: 23/27/2B/2F ii ii ss and the value's low bytes.
    static CanMessage createWriteMessage(OdIndex const& odIndex, MessageLength const& length, int64_t value,
                                         NodeId const& nodeId);
    // 80 ii ii ss and the abort code.
    static CanMessage generateSdoAbortMessage(OdIndex const& odIndex, NodeId const& nodeId, uint32_t abortCode);
    // "0xIIII:0xSS" of the frame, or "Unknown OD-Address".
    static std::string getEntryString(CanMessage const& message);
    // The value bytes of an expedited answer with size; ProtocolError without one.
    static ResultArrayByte readBytesFromOdExpedited(CanMessage& answer);
};

}  // namespace crv
