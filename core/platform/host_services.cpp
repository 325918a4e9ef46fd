/*
 * Puts the creators of four POSIX services into the class-factory registry on the first
 * registration call and only then publishes the lookup entry point. The registrations are
 * function-local statics, so they last until the process exits. The two Ethernet calls merely
 * forward to the POSIX use count.
 */
#include "core/platform/host_services.hpp"

#include <mutex>

#include "common/cvcomiid.hpp"
#include "core/platform/class_factory.hpp"
#include "core/platform/posix/services.hpp"

namespace crv::platform {

void registerHostServices() {
    static std::once_flag once;
    std::call_once(once, [] {
        static const ClassObjectRegistration timers(IID_IPosixMicrosecondTimers, &posix::createMicrosecondTimers);
        static const ClassObjectRegistration adapters(IID_INetworkAdapters, &posix::createNetworkAdapters);
        static const ClassObjectRegistration sockets(IID_ISocket, &posix::createSocket);
        static const ClassObjectRegistration ethernet(IID_IEthernetSocket, &posix::createEthernetSocket);
        publishCvGetClassObject();
    });
}

int32_t referenceEthernetAPI() { return posix::referenceEthernetAPI(); }

int32_t dereferenceEthernetAPI() { return posix::dereferenceEthernetAPI(); }

}  // namespace crv::platform
