#pragma once

#include "common/process_end.hpp"

namespace crv::test {

// Begins the end of the process for a test and takes it back when the test ends, however it ends.
struct ProcessEndGuard {
    ProcessEndGuard() = default;
    ProcessEndGuard(ProcessEndGuard const&) = delete;
    ProcessEndGuard& operator=(ProcessEndGuard const&) = delete;
    ~ProcessEndGuard() { processEnd::resetForTest(); }
    void begin() { processEnd::begin(); }
};

}  // namespace crv::test
