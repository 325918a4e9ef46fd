#pragma once

// What the core calls of its platform services.

#include <cstdint>

namespace crv::platform {

// Registers the creators of every host service (timers, network adapters, sockets, raw Ethernet) in the
// class-factory registry and publishes the address of CvGetClassObject in the environment variable
// "CvGetClassObject". Run it once when the module is loaded, before any plug-in is loaded; further calls
// do nothing.
void registerHostServices();

// One use of the host's raw Ethernet access, as the core's own users of the service take it. The first
// use checks that the process may open packet sockets: E_ACCESSDENIED when the system refuses (logged
// "Failed to initialize packet capture library."), another failure status for other errors.
int32_t referenceEthernetAPI();
// Gives one use back; CV_E_NOT_DEFINED when none is held.
int32_t dereferenceEthernetAPI();

}  // namespace crv::platform
