// The one process-wide accessor, built when the module is loaded and never destroyed.

#include "core/corvane_accessor.hpp"
#include "core/corvane_accessor_core.hpp"
#include "core/platform/host_services.hpp"

namespace {

crv::CorvaneAccessorCore* instance() {
    // Start-up of the module: the host services are registered and the class factory's address is
    // published in the environment variable "CvGetClassObject" before any plug-in can be loaded.
    static crv::CorvaneAccessorCore* const accessor = [] {
        crv::platform::registerHostServices();
        return new crv::CorvaneAccessorCore();
    }();
    return accessor;
}

// Builds the accessor during the module's static initialisation.
[[maybe_unused]] crv::CorvaneAccessorCore* const builtAtLoad = instance();

}  // namespace

extern "C" crv::CorvaneAccessor* getCorvaneAccessor() {
    return instance();
}
