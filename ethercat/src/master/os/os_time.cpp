#include "ethercat/src/master/os/os_time.hpp"

#include <time.h>

extern "C" void getCurrentTime(ec_timet* out) {
    if (out == nullptr) return;
    // The wall clock, not the host's monotonic timer service: error records and the clocks' master
    // time are dates, never deadlines.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    out->sec = static_cast<uint32_t>(now.tv_sec);
    out->usec = static_cast<uint32_t>(now.tv_nsec / 1000);
}
