// Fuzz target of the SDO client's answer path and the codec's getters: the node's answers come from the
// input, frame by frame (a length byte, then up to eight data bytes), each followed by an abort of the
// object, which ends the exchange when the client drops the frame as no answer of its; when the input is
// used up the node only aborts, so every operation ends. Any exception other than the documented refusal
// of a sizeless expedited number is a finding.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "canopen/src/can_message_distributor.hpp"
#include "canopen/src/canopen_decoder.hpp"
#include "canopen/src/sdo_handler.hpp"
#include "canopen/tests/support/fake_can_adapter.hpp"
#include "common/exceptions.hpp"

namespace {

using crv::CanMessage;

struct Script {
    // An abort (code 0x08000000) of the object the request names, or of 0x2000:01, the object the
    // harness writes, for a download segment, which names none.
    static CanMessage abort(CanMessage const* request = nullptr) {
        CanMessage frame;
        frame.cobId = 0x585;
        frame.data = {0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x08};
        if (request != nullptr && request->data.size() >= 4 && (request->data[0] >> 5) != 0) {
            std::copy_n(request->data.begin() + 1, 3, frame.data.begin() + 1);
        }
        return frame;
    }

    std::mutex mutex;
    const uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;

    CanMessage next(CanMessage const* request) {
        std::lock_guard<std::mutex> lock(mutex);
        CanMessage answer;
        answer.cobId = 0x585;
        if (pos >= size) {
            return abort(request);
        }
        const std::size_t length = data[pos++] % 10;  // 9: an over-long frame of twelve bytes
        answer.data.clear();
        for (std::size_t i = 0; i < (length == 9 ? 12 : length); ++i) {
            answer.data.push_back(pos < size ? data[pos++] : 0);
        }
        return answer;
    }
};

void decodeAll(CanMessage const& frame) {
    using crv::Decoder;
    try {
        (void)Decoder::getDataLengthFromMessageInfo(frame);
        (void)Decoder::getSdoMessageType(frame);
        (void)Decoder::getNmtState(frame);
        (void)Decoder::getCommandSpecifierRequest(frame);
        (void)Decoder::getCommandSpecifierResponse(frame);
        (void)Decoder::getSdoSegmentedValue(frame);
        (void)Decoder::getBlockSize(frame);
        (void)Decoder::getSdoErrorDescription(frame);
        (void)Decoder::getIndex(frame);
        (void)Decoder::getSubindex(frame);
        (void)Decoder::getSdoValue(frame);
    } catch (const std::out_of_range&) {
        // short frames: the getters' bounds checks
    } catch (const crv::InvalidArgumentException&) {
        // no expedited length
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Script script;
    static auto adapter = std::make_shared<crv::test::FakeCanAdapter>();
    static auto distributor = std::make_shared<crv::CanMessageDistributor>(adapter);
    static auto handler = [] {
        auto sdo = std::make_shared<crv::SdoHandler>(crv::NodeId(5), distributor);
        // Only a frame the harness lost would wait this long.
        sdo->setTimeout(std::chrono::milliseconds(100));
        distributor->addObserver(sdo, 0x585);
        adapter->setObserver(distributor);
        adapter->setResponder([](CanMessage const& request) {
            if (request.cobId != 0x605 || request.data.at(0) == 0x80) {
                return std::vector<CanMessage>{};  // the client's own aborts are not answered
            }
            CanMessage answer = script.next(&request);
            decodeAll(answer);
            return std::vector<CanMessage>{answer, Script::abort(&request)};
        });
        return sdo;
    }();

    if (size == 0) {
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(script.mutex);
        script.data = data + 1;
        script.size = size - 1;
        script.pos = 0;
    }
    const crv::OdIndex address(0x2000, 1);
    try {
        switch (data[0] % 5) {
            case 0:
                (void)handler->readFromOd(address);
                break;
            case 1:
                (void)handler->readBytesFromDomain(address);
                break;
            case 2:
                (void)handler->readStringFromOd(address);
                break;
            case 3:
                (void)handler->writeBytesToOd(address, std::vector<uint8_t>(data[0] % 40, 0x5A));
                break;
            default:
                (void)handler->writeToOd(address, crv::MessageLength::TwoBytes, 0x1234);
                break;
        }
    } catch (const crv::InvalidArgumentException&) {
        // a sizeless expedited answer to a number read
    }
    adapter->clearSent();
    return 0;
}
