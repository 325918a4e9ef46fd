#include "canopen/src/can_hardware_accessor.hpp"

#include <memory>

#include <spdlog/logger.h>

#include "canopen/src/adapters/ixxat_hardware_factory.hpp"
#include "canopen/src/adapters/kw_hardware_factory.hpp"
#include "canopen/src/adapters/peak_hardware_factory.hpp"
#include "common/logger.hpp"

namespace crv {

// The factories in the order in which bus hardware is listed: Ixxat, KW, PEAK.
CanHardwareAccessor::CanHardwareAccessor() {
    const auto moduleLogger = cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN);
    hardwareFactories.push_back(std::make_unique<IxxatHardwareFactory>(moduleLogger));
    hardwareFactories.push_back(std::make_unique<KwHardwareFactory>(moduleLogger));
    hardwareFactories.push_back(std::make_unique<PeakHardwareFactory>(moduleLogger));
    logger = moduleLogger;
}

CanHardwareAccessor::~CanHardwareAccessor() = default;

}  // namespace crv
