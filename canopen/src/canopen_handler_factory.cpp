/*
 * Builds the protocol handler of one node and registers it at the distributor for the COB-ID that
 * the node sends on. The distributor is dereferenced without a check, so callers must pass one
 * that is not null. For node 5 the NMT handler listens at 0x705 and the SDO handler at 0x585.
 */
#include "canopen/src/can_service_container.hpp"
#include "common/exceptions.hpp"

namespace crv {

std::shared_ptr<ICanMessageObserver> CanOpenHandlerFactory::createAndSetDistributor(
    HandlerType const& type, NodeId const& nodeId, std::shared_ptr<ICanMessageDistributor> distributor) {
    const auto node = static_cast<uint32_t>(nodeId.getNodeId());
    switch (type) {
        case HandlerType::NmtHandlerType: {
            auto handler = std::make_shared<NmtHandler>(nodeId, distributor);
            distributor->addObserver(handler, 0x700 + node);
            return handler;
        }
        case HandlerType::SdoHandlerType: {
            auto handler = std::make_shared<SdoHandler>(nodeId, distributor);
            distributor->addObserver(handler, 0x580 + node);
            return handler;
        }
        case HandlerType::PdoHandlerType:
            throw OstrelException("CanOpenHandlerFactory: HandlerType::PdoHandlerType not supported",
                                  CrvErrorCode::InvalidOperation, 0);
    }
    // Reached by a type that no case names; nothing has been registered then, and the caller gets
    // a null pointer.
    return nullptr;
}

}  // namespace crv
