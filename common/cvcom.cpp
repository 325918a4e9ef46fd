/*
 * Gives a plug-in its way to the host's service objects and turns status numbers into text. A
 * creation request takes a lock, runs inside a guard that logs and maps exceptions to statuses,
 * and ends in a factory whose address is read from the environment, parsed, matched against the
 * loaded symbols and then cached. That cached pointer is shared state, protected only by the lock
 * in CvCreateInstance. The text lookup stands apart from this path and keeps no state.
 */
#include "common/cvcom.hpp"

#include <dlfcn.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>

#include <spdlog/spdlog.h>

#include "common/logger.hpp"

extern "C" const char* const cszCvGetClassObject = "CvGetClassObject";

namespace crv::com {

int32_t runFactoryCall(const char* name, IUnknown*& object, const IID& iid,
                       const std::shared_ptr<spdlog::logger>& logger,
                       int32_t (*call)(IUnknown*& object, const IID& iid,
                                       const std::shared_ptr<spdlog::logger>& logger)) {
    object = nullptr;
    std::string prefix;
    // Building the label allocates and may throw; the bare name then serves instead, so the call
    // itself still goes ahead.
    try {
        prefix = std::string(name) + "(" + castIIDToString(iid) + ")";
    } catch (...) {
        prefix.clear();
    }
    const char* label = prefix.empty() ? name : prefix.c_str();
    int32_t status = E_UNEXPECTED;
    try {
        if (logger) logger->trace("{}", label);
        status = call(object, iid, logger);
        if (status < 0 && logger) {
            if (status == E_NOINTERFACE)
                logger->warn("{}: E_NOINTERFACE", label);
            else
                logger->error("{}: {:08X}", label, static_cast<uint32_t>(status));
        }
    } catch (const std::bad_alloc&) {
        status = E_OUTOFMEMORY;
        // Logging inside a handler could throw again and leave the function, so that exception is
        // swallowed and the status already set stands.
        try {
            if (logger) logger->error("{}: E_OUTOFMEMORY", label);
        } catch (...) {
        }
    } catch (const std::exception& e) {
        status = E_UNEXPECTED;
        try {
            if (logger) logger->error("{}: E_UNEXPECTED (cause: {})", label, e.what());
        } catch (...) {
        }
    } catch (...) {
        status = E_UNEXPECTED;
        try {
            if (logger) logger->error("{}: E_UNEXPECTED (cause: unknown exception)", label);
        } catch (...) {
        }
    }
    // The call may have written to object before it failed; clearing it keeps a negative status
    // paired with a null object.
    if (status < 0) object = nullptr;
    return status;
}

int32_t parseFactoryAddress(const char* text, uint64_t& address, const std::shared_ptr<spdlog::logger>& logger) {
    address = 0;
    // Exactly 16 hexadecimal digits; strtoull alone would also take blanks, a sign or a "0x" prefix.
    bool wellFormed = text != nullptr;
    // A shorter text ends the loop at its terminating zero, which is no hex digit, so text[16] is
    // read only after 16 digits. The cast is needed because isxdigit is undefined for negative
    // char values.
    for (int i = 0; wellFormed && i < 16; ++i) wellFormed = std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
    if (wellFormed) {
        // A 17th digit means a longer number, not trailing text: "00007F0012345678;" passes,
        // "00007F00123456789" does not.
        wellFormed = !std::isxdigit(static_cast<unsigned char>(text[16]));
    }
    uint64_t value = 0;
    if (wellFormed) {
        char* end = nullptr;
        // strtoull never clears errno, so a value left by an earlier call would be taken for its
        // failure.
        errno = 0;
        value = std::strtoull(text, &end, 16);
        wellFormed = errno == 0 && end == text + 16 && value != 0 && value != UINT64_MAX;
    }
    if (!wellFormed) {
        if (logger) logger->error("\"{}\" is not valud value for the variable {}.", text ? text : "", cszCvGetClassObject);
        return E_UNEXPECTED;
    }
    address = value;
    return S_OK;
}

int32_t verifyFactoryAddress(uint64_t address, const std::shared_ptr<spdlog::logger>& logger) {
    Dl_info info{};
    const void* pointer = reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
    // dladdr reports the nearest symbol at or below the address, so the name alone would also
    // match an address inside the function; comparing dli_saddr demands its first byte.
    const bool found = dladdr(pointer, &info) != 0 && info.dli_sname != nullptr && info.dli_saddr == pointer &&
                       std::strcmp(info.dli_sname, cszCvGetClassObject) == 0;
    if (!found) {
        if (logger)
            logger->error("The variable {} holds {:016X}, which is not the address of the host's {}.",
                          cszCvGetClassObject, address, cszCvGetClassObject);
        return E_UNEXPECTED;
    }
    return S_OK;
}

std::shared_ptr<spdlog::logger> coreLogger() { return cvlog::Logger::getLogger(cvlog::CORVANE_CORE); }

namespace {

// Must run under CvCreateInstance's lock, since factory has none of its own. A failed attempt
// leaves it null, so the next call reads the variable again.
int32_t CreateInstance(IUnknown*& object, const IID& iid, const std::shared_ptr<spdlog::logger>& logger) {
    // Set once by the first call that finds a valid factory; kept for the life of the process.
    static PFN_CvGetClassObject factory = nullptr;
    if (factory == nullptr) {
        if (logger) logger->trace("Trying to get value of {} variable.", cszCvGetClassObject);
        const char* text = std::getenv(cszCvGetClassObject);
        if (text == nullptr) {
            if (logger) logger->error("The variable {} is not defined.", cszCvGetClassObject);
            return CV_E_NOT_DEFINED;
        }
        uint64_t address = 0;
        int32_t status = parseFactoryAddress(text, address, logger);
        if (status < 0) return status;
        status = verifyFactoryAddress(address, logger);
        if (status < 0) return status;
        factory = reinterpret_cast<PFN_CvGetClassObject>(static_cast<uintptr_t>(address));
    }
    return factory(object, iid, logger);
}

}  // namespace
}  // namespace crv::com

extern "C" int32_t CvCreateInstance(IUnknown*& object, const IID& iid, const std::shared_ptr<spdlog::logger>& logger) {
    object = nullptr;
    static std::mutex createInstanceLock;
    try {
        // Held through the whole factory call and not recursive, so the factory must not re-enter
        // this function on the same thread. Locking can itself throw, hence the outer try.
        std::lock_guard<std::mutex> lock(createInstanceLock);
        return crv::com::runFactoryCall("CvCreateInstance", object, iid, logger, &crv::com::CreateInstance);
    } catch (...) {
        object = nullptr;
        return E_UNEXPECTED;
    }
}

extern "C" int32_t PlatformGetErrorText(int32_t value, char* buffer, size_t size) {
    if (buffer == nullptr) return E_POINTER;
    if (size == 0) return E_INVALIDARG;
    buffer[0] = '\0';
    if (value == 0) return S_OK;
    if (size < 32) return CV_E_INSUFFICIENT_BUFFER;

    const char* text = nullptr;
    if (value > 0) {
        text = strerrordesc_np(value);
    } else if (value == E_ACCESSDENIED) {
        // The low half is 5, which the general branch would describe as EIO.
        text = strerrordesc_np(EACCES);
    } else {
        const uint32_t bits = static_cast<uint32_t>(value);
        const uint32_t facility = (bits >> 16) & 0x1FFFu;
        const int16_t error = static_cast<int16_t>(bits & 0xFFFFu);
        // 0x8004000E gives facility 4 and error 14, the text of EFAULT; 0x8000FFFF gives facility
        // 0 and gets the fallback.
        if ((facility == 4 || facility == 7 || facility == 8) && error != 0) text = strerrordesc_np(error);
    }
    char fallback[32];
    if (text == nullptr || *text == '\0') {
        if (value >= 0)
            std::snprintf(fallback, sizeof fallback, "OS error code %d.", value);
        else
            std::snprintf(fallback, sizeof fallback, "OS result 0x%8X.", static_cast<uint32_t>(value));
        text = fallback;
    }
    const size_t length = std::strlen(text);
    // The buffer still holds the empty text set at the start, never a truncated one.
    if (length >= size) return CV_E_INSUFFICIENT_BUFFER;
    std::memcpy(buffer, text, length + 1);
    return S_OK;
}
