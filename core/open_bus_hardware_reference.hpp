#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/plugin_api_meta.hpp"

namespace crv {

// One open bus hardware in the core: its id and options as first opened, how often it is open, and the
// plug-in objects that serve it (kept alive while it is open).
class OpenBusHardwareReference {
public:
    OpenBusHardwareReference(const BusHardwareId& busHwId, const BusHardwareOptions& options,
                             std::shared_ptr<IPluginApi> api, std::shared_ptr<IPluginMeta> meta,
                             std::shared_ptr<IPluginOd> od);
    OpenBusHardwareReference(const OpenBusHardwareReference& other);
    OpenBusHardwareReference& operator=(const OpenBusHardwareReference&) = delete;
    virtual ~OpenBusHardwareReference();

    void increment();
    // Lowers the count by one; a count of 0 stays 0.
    void decrement();
    int32_t getCount() const;

    BusHardwareId getBusHardwareId() const { return busHwId; }
    BusHardwareOptions getOptions() const { return options; }
    const BusHardwareId& busHardwareId() const { return busHwId; }
    const BusHardwareOptions& busHardwareOptions() const { return options; }
    std::shared_ptr<IPluginApi> getPluginApi() const { return api; }
    std::shared_ptr<IPluginOd> getPluginOd() const { return od; }

private:
    std::atomic<int32_t> count{0};
    BusHardwareId busHwId;
    BusHardwareOptions options;
    std::shared_ptr<IPluginApi> api;
    std::shared_ptr<IPluginMeta> meta;
    std::shared_ptr<IPluginOd> od;
};

}  // namespace crv
