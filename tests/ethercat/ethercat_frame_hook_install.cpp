// Kept apart from the hook itself: only a program that installs the hook into the core's registry links
// the core's class factory (a program with a class factory of its own uses createFrameHookSocket).

#include "core/platform/class_factory.hpp"
#include "core/platform/host_services.hpp"
#include "tests/ethercat/ethercat_frame_hook.hpp"

namespace crv::test::ecatsim {

int32_t installFrameHook() {
    // The registry keeps the first creator of an interface, so the hook must come before the host's own.
    static const crv::platform::ClassObjectRegistration hook(IID_IEthernetSocket, &createFrameHookSocket);
    crv::platform::registerHostServices();
    IUnknown* object = nullptr;
    const int32_t status = crv::platform::createRegisteredClassObject(object, IID_IEthernetSocket, nullptr);
    if (status < 0 || object == nullptr) return status < 0 ? status : E_UNEXPECTED;
    void* binder = nullptr;
    int32_t result = object->QueryInterface(IID_IFunctionBinder, &binder);
    CV_PROC connect = nullptr;
    if (result >= 0) {
        result = static_cast<IFunctionBinder*>(binder)->GetFunction(&connect, "ethernetConnect");
        static_cast<IFunctionBinder*>(binder)->Release();
    }
    object->Release();
    // The hook's own functions tell it apart from the real service registered before it.
    IUnknown* probe = nullptr;
    createFrameHookSocket(probe);
    void* probeBinder = nullptr;
    probe->QueryInterface(IID_IFunctionBinder, &probeBinder);
    CV_PROC own = nullptr;
    static_cast<IFunctionBinder*>(probeBinder)->GetFunction(&own, "ethernetConnect");
    static_cast<IFunctionBinder*>(probeBinder)->Release();
    probe->Release();
    return result >= 0 && connect == own ? S_OK : E_UNEXPECTED;
}

}  // namespace crv::test::ecatsim
