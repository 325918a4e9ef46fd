#pragma once
// The simulated segment's control channel as the tests in its lab reach it (python -m sim.ethercat_lab
// names the channel's UNIX socket in CORVANE_ECAT_CONTROL), and the one field reader the tests need of its
// JSON answers.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace crv::test::ecatsim {

// One request (a JSON line) on the lab's control channel: its answer line, empty when there is no lab or
// no answer.
inline std::string labControl(const std::string& request) {
    const char* path = std::getenv("CORVANE_ECAT_CONTROL");
    if (path == nullptr) return {};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string line = request + "\n";
        if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char c = 0;
            for (int i = 0; i < (1 << 20) && ::read(fd, &c, 1) == 1 && c != '\n'; ++i) answer.push_back(c);
        }
    }
    ::close(fd);
    return answer;
}

// A field of a control answer as text (enough for the numbers and hex strings the tests compare), searched
// from `from` on; empty when it is missing.
inline std::string jsonField(const std::string& json, const std::string& name, std::size_t from = 0) {
    std::size_t at = json.find("\"" + name + "\"", from);
    if (at == std::string::npos) return {};
    at = json.find(':', at) + 1;
    while (at < json.size() && (json[at] == ' ' || json[at] == '"')) ++at;
    std::size_t end = at;
    while (end < json.size() && json[end] != ',' && json[end] != '"' && json[end] != '}') ++end;
    return json.substr(at, end - at);
}

}  // namespace crv::test::ecatsim
