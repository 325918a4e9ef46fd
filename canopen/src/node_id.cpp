/*
 * Holds a node number within 1..127: the constructor goes through the setter, which checks the
 * range and throws before it stores anything.
 */
#include "canopen/src/node_id.hpp"

#include <fmt/format.h>

#include "common/exceptions.hpp"

namespace crv {

NodeId::NodeId(int32_t value) { setNodeId(value); }

NodeId::~NodeId() = default;

void NodeId::setNodeId(int32_t value) {
    if (!checkNodeIdValid(value)) {
        throw InvalidArgumentException(fmt::format("Given node id {} is out of range 1-127 (inc).", value));
    }
    nodeId = value;
}

bool NodeId::checkNodeIdValid(int32_t value) const { return value >= 1 && value <= 127; }

std::string NodeId::toString() const { return fmt::format("0x{:x}", nodeId); }

}  // namespace crv
