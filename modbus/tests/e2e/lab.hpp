#pragma once

// The private network that sim.netns made for this program (tests/sim/netns.py): read from the
// CORVANE_LAB_* environment variables, and the JSON-lines control channel of each simulated drive.
// Also what the end-to-end programs share around the core: a private copy of the plug-in for the core to
// load (tests/support/plugin_folder.hpp), and a transfer callback that records its reports.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/callbacks.hpp"
#include "tests/support/plugin_folder.hpp"

namespace crv::test {

inline std::vector<std::string> splitList(const char* text) {
    std::vector<std::string> out;
    if (text == nullptr) return out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(item);
    return out;
}

// An IPv4 text as the device number of a network drive (first dotted byte most significant).
inline uint32_t ipNumber(const std::string& text) {
    in_addr address{};
    inet_pton(AF_INET, text.c_str(), &address);
    return ntohl(address.s_addr);
}

inline std::vector<uint8_t> macBytes(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 3) out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

struct Lab {
    std::string interface;
    std::string hostIp;
    int prefix = 0;
    std::vector<std::string> driveIps;
    std::vector<std::string> driveMacs;
    std::vector<std::string> controls;

    static std::optional<Lab> fromEnvironment() {
        const char* interface = std::getenv("CORVANE_LAB_INTERFACE");
        if (interface == nullptr) return std::nullopt;
        Lab lab;
        lab.interface = interface;
        lab.hostIp = std::getenv("CORVANE_LAB_HOST_IP") ? std::getenv("CORVANE_LAB_HOST_IP") : "";
        lab.prefix = std::getenv("CORVANE_LAB_PREFIX") ? std::atoi(std::getenv("CORVANE_LAB_PREFIX")) : 0;
        lab.driveIps = splitList(std::getenv("CORVANE_LAB_DRIVE_IPS"));
        lab.driveMacs = splitList(std::getenv("CORVANE_LAB_DRIVE_MACS"));
        lab.controls = splitList(std::getenv("CORVANE_LAB_CONTROLS"));
        return lab;
    }
};

// One request line, one answer line; an empty answer when the channel fails.
class SimControl {
public:
    explicit SimControl(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        timeval timeout{30, 0};  // the simulator's control thread answers at once; only against a hang
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~SimControl() {
        if (fd_ >= 0) ::close(fd_);
    }
    SimControl(const SimControl&) = delete;
    SimControl& operator=(const SimControl&) = delete;

    bool ok() const { return fd_ >= 0; }

    std::string request(const std::string& json) {
        if (fd_ < 0) return {};
        const std::string line = json + "\n";
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return {};
        std::string answer;
        char c = 0;
        for (size_t i = 0; i < (1u << 22); ++i) {  // bounded: answers are far shorter
            if (::recv(fd_, &c, 1, 0) != 1) return {};
            if (c == '\n') return answer;
            answer += c;
        }
        return answer;
    }

    // The fault applies after `skip` uses of it have passed.
    std::string fault(const std::string& name, int count = -1, long arg = -1, int index = -1, int skip = 0) {
        std::string json = "{\"op\": \"fault\", \"name\": \"" + name + "\", \"count\": " + std::to_string(count);
        if (arg >= 0) json += ", \"arg\": " + std::to_string(arg);
        if (index >= 0) json += ", \"index\": " + std::to_string(index);
        if (skip > 0) json += ", \"skip\": " + std::to_string(skip);
        return request(json + "}");
    }
    std::string clear() { return request("{\"op\": \"clear\"}"); }

private:
    int fd_ = -1;
};

// The hexadecimal text of a JSON answer's "hex" field, as bytes.
inline std::vector<uint8_t> hexField(const std::string& answer) {
    const std::string key = "\"hex\": \"";
    const size_t at = answer.find(key);
    std::vector<uint8_t> out;
    if (at == std::string::npos) return out;
    for (size_t i = at + key.size(); i + 1 < answer.size() && answer[i] != '"'; i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(answer.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The base64 text of a JSON answer's "base64" field, as bytes.
inline std::vector<uint8_t> base64Field(const std::string& answer) {
    const std::string key = "\"base64\": \"";
    const size_t at = answer.find(key);
    std::vector<uint8_t> out;
    if (at == std::string::npos) return out;
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint32_t bits = 0;
    int count = 0;
    for (size_t i = at + key.size(); i < answer.size() && answer[i] != '"' && answer[i] != '='; ++i) {
        const size_t value = alphabet.find(answer[i]);
        if (value == std::string::npos) break;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<uint8_t>((bits >> count) & 0xFF));
        }
    }
    return out;
}

class TransferCallback : public CrvDataTransferCallback {
public:
    ResultVoid callback(DataTransferInfo info, int32_t data) override {
        infos.push_back(info);
        if (info == DataTransferInfo::Progress) lastPercent = data;
        return ResultVoid();
    }
    std::vector<DataTransferInfo> infos;
    int32_t lastPercent = -1;
};

}  // namespace crv::test
