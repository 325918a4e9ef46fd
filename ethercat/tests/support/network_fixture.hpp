#pragma once

// What the tests of the network runtime share: a lock folder of the test program's own, a framework clock
// that moves only when someone sleeps, byte helpers, and the pieces of a scripted master that every script
// has alike (the tables its context points at, the context handed out, the error records kept by thread).

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/platform_paths.hpp"
#include "ethercat/src/network/ethercat_network.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace ecat_test {

// Makes a fresh folder /tmp/corvane-<name>-XXXXXX and points the runtime's interface locks at it, so that
// the program's lock files meet none of another program running beside it; returns the folder (/tmp if
// none could be made). The folder goes with its lock files when the program ends.
inline std::string useOwnLockFolder(const std::string& name) {
    static std::string made;
    std::string pattern = "/tmp/corvane-" + name + "-XXXXXX";
    if (made.empty() && ::mkdtemp(pattern.data()) != nullptr) {
        made = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
    }
    std::string const folder = made.empty() ? "/tmp" : made;
    // The platform paths may have been read already (a logger made at start-up reads them): the folder is
    // set there too, not only for what the environment hands on.
    ::setenv("CORVANE_TEST_LOCK_FOLDER", folder.c_str(), 1);
    crv::paths::redirect(crv::paths::Location::LockFolder, folder);
    return folder;
}

// Framework time that moves only when someone sleeps (or a script moves `now` on).
class VirtualClock : public crv::IFrameworkClock {
public:
    uint64_t getRelativeTimeAsUsec() override { return now; }
    void sleepUsec(uint64_t usec) override { now += usec; }
    std::atomic<uint64_t> now{1000000};
};

// The `size` bytes of `value`, least significant first.
inline std::vector<uint8_t> le(uint64_t value, std::size_t size) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return bytes;
}

// The bytes as lower-case hexadecimal text, two digits each.
inline std::string hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The tables a scripted master's context points at, and the ring of error records it files, each for the
// thread that filed it.
struct ScriptedContext {
    ec_slave_entry slaves[EC_MAXSLAVE] = {};
    ec_group_entry groups[EC_MAXGROUP] = {};
    int slaveCount = 0;
    bool errorFlag = false;
    ecx_context context{};
    std::vector<ec_errort> ring;

    ScriptedContext() {
        context.slaves = slaves;
        context.slaveCount = &slaveCount;
        context.maxSlaves = EC_MAXSLAVE;
        context.groups = groups;
        context.maxGroups = EC_MAXGROUP;
        context.errorFlag = &errorFlag;
    }
    ScriptedContext(const ScriptedContext&) = delete;
    ScriptedContext& operator=(const ScriptedContext&) = delete;

    // An SDO abort filed for the calling thread, as the master files it.
    void fileSdoAbort(uint16_t slave, uint16_t index, uint8_t sub, int32_t code) {
        ec_errort record{};
        record.slave = slave;
        record.index = index;
        record.subIndex = sub;
        record.errorType = EC_ERR_TYPE_SDO_ERROR;
        record.abortCode = code;
        record.threadKey = currentThreadId();
        ring.push_back(record);
    }
};

// Binds the context functions of `a` to the scripted context that `scripted()` returns: the context is
// handed out and let go, and the error records are popped and looked for by the key of the thread that
// filed them (0: any thread).
template <auto scripted>
void bindScriptedContext(rt::MasterApi& a) {
    a.allocContext = [](ecx_context** out, const char*, const char*, char*, size_t) {
        *out = &scripted().context;
        return 0;
    };
    a.freeContext = [](ecx_context** c) {
        *c = nullptr;
        return 0;
    };
    a.popError = [](ecx_context*, uint64_t key, ec_errort* out) {
        auto& ring = scripted().ring;
        for (auto it = ring.begin(); it != ring.end(); ++it) {
            if (key == 0 || it->threadKey == key) {
                *out = *it;
                ring.erase(it);
                return true;
            }
        }
        return false;
    };
    a.isError = [](ecx_context*, uint64_t key) {
        for (const auto& r : scripted().ring) {
            if (key == 0 || r.threadKey == key) return true;
        }
        return false;
    };
}

}  // namespace ecat_test
