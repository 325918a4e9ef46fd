#pragma once

#include <cstdint>
#include <string>

namespace crv {

// A CANopen node number; only ever 1..127.
class NodeId {
public:
    // Throws InvalidArgumentException (602) for a number outside 1..127.
    NodeId(int32_t nodeId);
    NodeId(NodeId const& other) = default;
#if !defined(SWIG)
    NodeId& operator=(NodeId const& other) = default;
#endif
    virtual ~NodeId();

    int32_t getNodeId() const { return nodeId; }
    // Throws InvalidArgumentException (602) for a number outside 1..127 and keeps the stored one.
    void setNodeId(int32_t value);
    bool checkNodeIdValid(int32_t value) const;
    // "0x" and the number in lower-case hexadecimal: node 10 is "0xa".
    std::string toString() const;

private:
    int32_t nodeId = 1;
};

}  // namespace crv
