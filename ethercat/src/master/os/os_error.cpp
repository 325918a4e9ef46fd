/*
 * Fetches, sets and describes error numbers of the calling thread, with C functions that wrap the
 * class and bound every text to the caller's buffer.
 */
#include "ethercat/src/master/os/os_error.hpp"

#include <errno.h>

#include <cstring>

#include "common/cvcom.hpp"

namespace os {

int OsError::getLastError() { return errno; }

void OsError::setLastError(int code) { errno = code; }

std::string OsError::getOsErrorText(int code) {
    if (code == 0) return std::string();
    char text[512] = {};
    PlatformGetErrorText(code, text, sizeof text);
    text[sizeof text - 1] = '\0';
    return std::string(text);
}

}  // namespace os

extern "C" {

int getLastError(void) { return os::OsError::getLastError(); }

void setLastError(int code) { os::OsError::setLastError(code); }

char* getOsErrorText(char* destination, size_t size, int code) {
    if (destination == nullptr || size == 0) return nullptr;
    destination[0] = '\0';
    if (code == 0) return destination;
    // Building the string can throw, and no exception may pass out of a C function; the caller
    // then gets the empty text already written above.
    try {
        const std::string text = os::OsError::getOsErrorText(code);
        if (text.empty()) return destination;
        return copyStrWithEllipsis(destination, size, text.c_str());
    } catch (...) {
        return destination;
    }
}

char* copyStrWithEllipsis(char* destination, size_t size, const char* source) {
    if (destination == nullptr || size == 0) return nullptr;
    destination[0] = '\0';
    if (size <= 4) return nullptr;
    if (source == nullptr || source[0] == '\0') return destination;
    const size_t length = std::strlen(source);
    if (length < size) {
        std::memcpy(destination, source, length + 1);
        return destination;
    }
    // With size 8, "abcdefghij" becomes "abcd...": 4 characters are kept, and the second copy
    // brings the dots together with their terminator, filling the buffer exactly.
    std::memcpy(destination, source, size - 4);
    std::memcpy(destination + size - 4, "...", 4);
    return destination;
}
}
