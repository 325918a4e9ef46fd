// The native start-up of the extension module, run by its static initialisation when Python loads it
// (before the interpreter calls PyInit__corvane_python_3_12): the host services are registered and the
// address of the class factory CvGetClassObject is published in the environment, so that every plug-in
// the accessor loads later finds them. The accessor core itself is built at load by the core
// (core/corvane_accessor_instance.cpp); registering twice does nothing.

#include "core/platform/host_services.hpp"

namespace {

[[maybe_unused]] const bool hostServicesRegistered = [] {
    crv::platform::registerHostServices();
    return true;
}();

}  // namespace
