#pragma once

// Error numbers of the calling thread and their texts, and the bounded copy every error text of the
// master goes through.

#include <stddef.h>

#include <string>

#include "ethercat/src/master/os/os_time.hpp"

namespace os {

class OsError {
public:
    // The calling thread's errno.
    static int getLastError();
    static void setLastError(int code);
    // Empty for 0; otherwise the host's text of the number or status.
    static std::string getOsErrorText(int code);
};

}  // namespace os

extern "C" {

EC_OS_EXPORT int getLastError(void);
EC_OS_EXPORT void setLastError(int code);

// The text of `code` in `destination` (cut with "..." when too long). Null for a null destination or
// size 0; for code 0 an empty text and the destination.
EC_OS_EXPORT char* getOsErrorText(char* destination, size_t size, int code);

// Copies `source` into `destination`; a source too long is cut to size - 4 characters followed by
// "...". Null (and nothing or only the terminator written) for a null destination, a size of 0 or a size
// of 4 or less; the destination otherwise.
EC_OS_EXPORT char* copyStrWithEllipsis(char* destination, size_t size, const char* source);
}
