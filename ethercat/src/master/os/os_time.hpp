#pragma once

// Wall-clock time stamps of the master (error records, the distributed clocks' master time).

#include <stdint.h>

#define EC_OS_EXPORT __attribute__((visibility("default")))

extern "C" {

// Whole seconds (cut to 32 bits) and microseconds (0 to 999,999) of the realtime clock.
typedef struct ec_timet {
    uint32_t sec;
    uint32_t usec;
} ec_timet;

EC_OS_EXPORT void getCurrentTime(ec_timet* out);
}
