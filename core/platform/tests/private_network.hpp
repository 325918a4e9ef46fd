#pragma once

// A private network namespace for one test: the calling thread enters a new, empty namespace (its
// sockets, the commands it runs and the threads it starts afterwards live there) and returns to its
// original namespace at the end; the private one disappears with its last socket.

#include <string>

namespace crv::test {

class PrivateNetwork {
public:
    PrivateNetwork();
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    // False when the system refuses a new namespace; reason() tells why.
    bool entered() const { return entered_; }
    const std::string& reason() const { return reason_; }

    // Runs an iproute2 command line inside the namespace ("link add ..."); false when it fails.
    bool ip(const std::string& arguments) const;

    // A veth pair whose two ends are up and carry no address and no automatic IPv6 link-local address.
    bool addVethPair(const std::string& a, const std::string& b) const;

    // Waits (bounded, about 20 s at most) until the named link reports the operational state "up".
    bool waitUntilUp(const std::string& name) const;

    // A name unique to this process: prefix + pid (at most 15 characters with a suffix of two).
    static std::string uniqueName(const std::string& prefix);

private:
    int original_ = -1;
    bool entered_ = false;
    std::string reason_;
};

}  // namespace crv::test
