/*
 * Counts how often one bus hardware is open, without a lock; a new object starts at 0 until
 * increment() is called, and reaching 0 closes nothing here.
 */
#include "core/open_bus_hardware_reference.hpp"

namespace crv {

OpenBusHardwareReference::OpenBusHardwareReference(const BusHardwareId& id, const BusHardwareOptions& opts,
                                                   std::shared_ptr<IPluginApi> pluginApi,
                                                   std::shared_ptr<IPluginMeta> pluginMeta,
                                                   std::shared_ptr<IPluginOd> pluginOd)
    : busHwId(id), options(opts), api(std::move(pluginApi)), meta(std::move(pluginMeta)), od(std::move(pluginOd)) {}

// An atomic cannot be copied, so its value is loaded; from then on the two objects count
// separately.
OpenBusHardwareReference::OpenBusHardwareReference(const OpenBusHardwareReference& other)
    : count(other.count.load()),
      busHwId(other.busHwId),
      options(other.options),
      api(other.api),
      meta(other.meta),
      od(other.od) {}

OpenBusHardwareReference::~OpenBusHardwareReference() = default;

void OpenBusHardwareReference::increment() {
    count.fetch_add(1);
}

void OpenBusHardwareReference::decrement() {
    int32_t current = count.load();
    // A failed exchange reloads current and repeats the test for 0, so two callers at 1 leave 0,
    // not -1.
    while (current != 0 && !count.compare_exchange_weak(current, current - 1)) {
    }
}

int32_t OpenBusHardwareReference::getCount() const {
    return count.load();
}

}  // namespace crv
