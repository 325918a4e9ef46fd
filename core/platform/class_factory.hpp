#pragma once

// The host's side of the component-object layer: the registry of service creators, the exported class
// factory CvGetClassObject, the publication of its address, and the base classes of the service objects.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/cvcom.hpp"

extern "C" {
// The class factory: creates an object of the service registered for `iid` and hands it out with one
// reference (E_NOINTERFACE when none is registered). Its address is published in the environment
// variable "CvGetClassObject"; the core calls it directly.
CV_EXPORT int32_t CvGetClassObject(IUnknown*& object, const IID& iid, const std::shared_ptr<spdlog::logger>& logger);
}

namespace crv::platform {

// Creates one new service object with one reference, or sets the reference to null and answers a failure.
using ClassObjectCreator = int32_t (*)(IUnknown*& object);

// Inserts {castIIDToString(iid), creator} into the process-wide registry; an identifier already present
// keeps its first creator.
class ClassObjectRegistration {
public:
    ClassObjectRegistration(const IID& iid, ClassObjectCreator creator);
};

// The registry look-up behind CvGetClassObject.
int32_t createRegisteredClassObject(IUnknown*& object, const IID& iid, const std::shared_ptr<spdlog::logger>& logger);

// Writes the environment variable "CvGetClassObject" with the address of CvGetClassObject as exactly 16
// upper-case hexadecimal digits, replacing any earlier value.
void publishCvGetClassObject();

// One row of a service's table of C functions.
struct BindTableRow {
    CV_PROC function;
    const char* name;
};

// IFunctionBinder::GetFunction over a table: the first row whose name equals `name` byte for byte.
int32_t lookupFunction(const BindTableRow* rows, size_t count, CV_PROC* function, const char* name);

// The reference count of a service object: starts at 1, never wraps (AddRef answers 0 at the maximum,
// Release answers 0 at 0).
class IUnknownImpl {
public:
    uint32_t addReference();
    // The new count; `reachedZero` tells whether this call brought it to 0.
    uint32_t releaseReference(bool& reachedZero);

private:
    std::atomic<uint32_t> references_{1};
};

// A reference count and the identifier of the interface the object implements.
class InterfaceImplementation : public IUnknownImpl {
public:
    explicit InterfaceImplementation(const IID& iid) : iid_(iid) {}
    virtual ~InterfaceImplementation() = default;
    const IID& implementedIid() const { return iid_; }

private:
    const IID& iid_;
};

// The base of every service class: `Interface` first, then the count. QueryInterface answers
// IID_IUnknown, `Iid` and whatever answersAlso() accepts (the interfaces `Interface` derives from) with
// this object; AddRef and Release count, and the last Release destroys the object.
template <class Interface, const IID& Iid>
class InterfaceImplementationT : public Interface, public InterfaceImplementation {
public:
    InterfaceImplementationT() : InterfaceImplementation(Iid) {}

    int32_t QueryInterface(const IID& iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!(IsSameGUID(&iid, &IID_IUnknown) || IsSameGUID(&iid, &Iid) || answersAlso(iid))) return E_NOINTERFACE;
        if (addReference() == 0) return CV_E_TOO_MANY_REFS;
        *object = static_cast<Interface*>(this);
        return S_OK;
    }
    uint32_t AddRef() override { return addReference(); }
    uint32_t Release() override {
        bool reachedZero = false;
        const uint32_t count = releaseReference(reachedZero);
        if (reachedZero) delete this;
        return count;
    }

protected:
    virtual bool answersAlso(const IID& iid) const { return false; }
};

}  // namespace crv::platform
