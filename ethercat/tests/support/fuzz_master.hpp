#pragma once

// The stand-in host as a fuzz target wants it, and the master context the target runs all its inputs on.

#include <cstdint>

#include "ethercat/src/master/ethercat.hpp"
#include "ethercat/tests/support/fake_host.hpp"

namespace ecat_test {

// Makes the stand-in host fresh, keeping no record of frames or sleeps (the inputs are millions); a read
// of an empty queue moves its clock `idleReadAdvanceUsec`.
inline void resetQuietHost(uint32_t idleReadAdvanceUsec = 500) {
    FakeHost::instance().reset();
    FakeHost::instance().setRecording(false);
    FakeHost::instance().setIdleReadAdvance(idleReadAdvanceUsec);
}

// The quiet host made fresh and a master context opened on it on `interfaceName`; nullptr if the context
// could not be opened.
inline ecx_context* openFuzzContext(const char* interfaceName, uint32_t idleReadAdvanceUsec = 500) {
    resetQuietHost(idleReadAdvanceUsec);
    ecx_context* context = nullptr;
    char error[256] = {};
    if (ect_alloc_context(&context, interfaceName, nullptr, error, sizeof error) != 0) return nullptr;
    return context;
}

}  // namespace ecat_test
