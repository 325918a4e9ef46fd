// The one process-wide accessor, built when the module is loaded and never destroyed.

#include "core/corvane_accessor.hpp"
#include "core/corvane_accessor_core.hpp"

namespace {

crv::CorvaneAccessorCore* instance() {
    // Start-up of the module: the host services (class factory and its registry, published in the
    // environment variable "CvGetClassObject") are registered here, before any plug-in can be loaded.
    static crv::CorvaneAccessorCore* const accessor = new crv::CorvaneAccessorCore();
    return accessor;
}

// Builds the accessor during the module's static initialisation.
[[maybe_unused]] crv::CorvaneAccessorCore* const builtAtLoad = instance();

}  // namespace

extern "C" crv::CorvaneAccessor* getCorvaneAccessor() {
    return instance();
}
