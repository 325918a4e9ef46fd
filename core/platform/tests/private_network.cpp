#include "core/platform/tests/private_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/platform_paths.hpp"

namespace crv::test {

PrivateNetwork::PrivateNetwork() {
    const std::string self = crv::paths::path(crv::paths::Location::Proc, "thread-self/ns/net");
    original_ = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (original_ < 0) {
        reason_ = "cannot open " + self + ": " + std::strerror(errno);
        return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        reason_ = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
        return;
    }
    entered_ = true;
    // The loopback adapter of the new namespace stays down unless a test brings it up.
}

PrivateNetwork::~PrivateNetwork() {
    if (entered_) ::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
}

bool PrivateNetwork::ip(const std::string& arguments) const {
    if (!entered_) return false;
    const std::string command = "ip " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

bool PrivateNetwork::addVethPair(const std::string& a, const std::string& b) const {
    return ip("link add " + a + " type veth peer name " + b) && ip("link set dev " + a + " addrgenmode none") &&
           ip("link set dev " + b + " addrgenmode none") && ip("link set dev " + a + " up") &&
           ip("link set dev " + b + " up") && waitUntilUp(a) && waitUntilUp(b);
}

bool PrivateNetwork::waitUntilUp(const std::string& name) const {
    // The kernel reports a new link's operational state (and starts its transmit queue) up to a second
    // after the link came up, later on a busy machine; the bound of 20 s is only against a hang.
    // sysfs shows the namespace it was mounted in, so ask the kernel through a socket of this one.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || name.size() >= IFNAMSIZ) return false;
    bool up = false;
    for (int attempt = 0; attempt < 700 && !up; ++attempt) {
        ifreq request{};
        std::memcpy(request.ifr_name, name.c_str(), name.size());
        up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) && (request.ifr_flags & IFF_RUNNING);
        if (!up) ::usleep(30000);
    }
    ::close(fd);
    return up;
}

std::string PrivateNetwork::uniqueName(const std::string& prefix) {
    return prefix + std::to_string(::getpid() % 1000000);
}

}  // namespace crv::test
