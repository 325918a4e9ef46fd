/*
 * Creates service objects by interface identifier. Registrations put creator functions into one
 * map guarded by a mutex; CvGetClassObject finds the creator there and calls it, and its address
 * is published through the environment. The table look-up and the lock-free reference count serve
 * the objects so created.
 */
#include "core/platform/class_factory.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace crv::platform {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, ClassObjectCreator> creators;
};

// Created by the first registration and never freed, so that it outlives every static object.
Registry* classObjectCreators = nullptr;
std::once_flag registryOnce;

// Built on first use, so a registration may run during static initialization, whichever source
// file comes first.
Registry& registry() {
    std::call_once(registryOnce, [] { classObjectCreators = new Registry(); });
    return *classObjectCreators;
}

}  // namespace

ClassObjectRegistration::ClassObjectRegistration(const IID& iid, ClassObjectCreator creator) {
    Registry& table = registry();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.creators.emplace(castIIDToString(iid), creator);  // an existing entry stays
}

int32_t createRegisteredClassObject(IUnknown*& object, const IID& iid, const std::shared_ptr<spdlog::logger>&) {
    object = nullptr;
    ClassObjectCreator creator = nullptr;
    {
        Registry& table = registry();
        std::lock_guard<std::mutex> lock(table.mutex);
        const auto entry = table.creators.find(castIIDToString(iid));
        if (entry == table.creators.end()) return E_NOINTERFACE;
        creator = entry->second;
    }
    // Called after the lock is released: a creator that asks for another registered object would
    // otherwise block on the same mutex.
    const int32_t status = creator(object);
    if (status < 0) object = nullptr;
    return status;
}

void publishCvGetClassObject() {
    // 16 digits and the terminating zero.
    char text[17];
    std::snprintf(text, sizeof text, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&CvGetClassObject)));
    ::setenv(cszCvGetClassObject, text, 1);
}

int32_t lookupFunction(const BindTableRow* rows, size_t count, CV_PROC* function, const char* name) {
    if (function == nullptr) return E_POINTER;
    *function = nullptr;
    // The output is already null here, so each failure from this point on leaves no stale
    // function.
    if (name == nullptr) return E_POINTER;
    if (*name == '\0') return E_INVALIDARG;
    for (size_t row = 0; row < count; ++row) {
        if (std::strcmp(rows[row].name, name) == 0) {
            *function = rows[row].function;
            return S_OK;
        }
    }
    return E_NOTIMPL;
}

uint32_t IUnknownImpl::addReference() {
    uint32_t count = references_.load();
    do {
        // Refuses at the maximum, since wrapping to 0 would make a live object look released.
        if (count == UINT32_MAX) return 0;
    } while (!references_.compare_exchange_weak(count, count + 1));
    return count + 1;
}

uint32_t IUnknownImpl::releaseReference(bool& reachedZero) {
    reachedZero = false;
    uint32_t count = references_.load();
    do {
        if (count == 0) return 0;
    } while (!references_.compare_exchange_weak(count, count - 1));
    // count is the value before the exchange, so just the call that goes from 1 to 0 reports true.
    // A call at 0 also returns 0 but leaves the flag false, which prevents a second delete.
    reachedZero = count == 1;
    return count - 1;
}

}  // namespace crv::platform

extern "C" int32_t CvGetClassObject(IUnknown*& object, const IID& iid, const std::shared_ptr<spdlog::logger>& logger) {
    return crv::com::runFactoryCall("CvGetClassObject", object, iid, logger, &crv::platform::createRegisteredClassObject);
}
