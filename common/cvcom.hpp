#pragma once

// The component-object layer as both sides see it: the base interface with its reference counting, the
// function binder, the client entry CvCreateInstance through which a plug-in reaches the host's services,
// and the text of a status.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/cvcom_status.hpp"
#include "common/cvcomiid.hpp"

namespace spdlog {
class logger;
}

// The base of every component interface. A factory hands out a new object with one reference owned by
// the caller; every copied pointer is AddRef'ed and every owner calls Release once.
struct IUnknown {
    // On success `object` holds this object as the asked interface with one more reference; on failure
    // it is null.
    virtual int32_t QueryInterface(const IID& iid, void** object) = 0;
    // The new reference count.
    virtual uint32_t AddRef() = 0;
    // The new reference count; the object destroys itself when it reaches 0.
    virtual uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

// Any C function, as handed out by a binder; the caller casts it back to its real type.
typedef void (*CV_PROC)(void);

// Looks up the C functions of a service by name.
struct IFunctionBinder : public IUnknown {
    // Stores the address of the named function in *function (null on failure): E_POINTER for a null
    // name, E_INVALIDARG for an empty one, E_NOTIMPL for a name the service does not have.
    virtual int32_t GetFunction(CV_PROC* function, const char* name) = 0;

protected:
    ~IFunctionBinder() = default;
};

// The host's class factory, whose address the host publishes in the environment variable
// "CvGetClassObject" (16 upper-case hexadecimal digits).
using PFN_CvGetClassObject = int32_t (*)(IUnknown*& object, const IID& iid,
                                         const std::shared_ptr<spdlog::logger>& logger);

extern "C" {
// The name of the environment variable and of the host's exported factory.
CV_EXPORT extern const char* const cszCvGetClassObject;

// Creates a host service object for `iid` through the host's class factory. `object` is null on failure.
// Serialised per plug-in; never throws. The logger may be empty (nothing is logged).
CV_EXPORT int32_t CvCreateInstance(IUnknown*& object, const IID& iid, const std::shared_ptr<spdlog::logger>& logger);

// Writes the text of a status or of an error number into the caller's buffer (at least 32 bytes).
CV_EXPORT int32_t PlatformGetErrorText(int32_t value, char* buffer, size_t size);
}

namespace crv::com {

// Runs one factory call with the layer's logging and exception rules: the prefix "{name}({iid})" at
// trace level; a failure "{prefix}: E_NOINTERFACE" (warning) or "{prefix}: {status:08X}" (error); an
// allocation failure answers E_OUTOFMEMORY, any other exception E_UNEXPECTED. Nothing escapes.
// Shared by the client's CvCreateInstance and the host's CvGetClassObject.
int32_t runFactoryCall(const char* name, IUnknown*& object, const IID& iid,
                       const std::shared_ptr<spdlog::logger>& logger,
                       int32_t (*call)(IUnknown*& object, const IID& iid,
                                       const std::shared_ptr<spdlog::logger>& logger));

// Reads a factory address from the text of the environment variable: exactly 16 hexadecimal digits
// (anything may follow them), neither 0 nor all ones. Answers S_OK and the address, or E_UNEXPECTED
// (logged) for a text of another form.
int32_t parseFactoryAddress(const char* text, uint64_t& address, const std::shared_ptr<spdlog::logger>& logger);

// Checks that an address is the start of a function exported under the name "CvGetClassObject" by a
// loaded image (the host). Answers S_OK, or E_UNEXPECTED (logged) when it is anything else.
int32_t verifyFactoryAddress(uint64_t address, const std::shared_ptr<spdlog::logger>& logger);

// The logger of the host-service clients and of the host services: the module logger "corvane_core".
std::shared_ptr<spdlog::logger> coreLogger();

}  // namespace crv::com
