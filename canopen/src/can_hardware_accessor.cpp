#include "canopen/src/can_hardware_accessor.hpp"

#include <memory>

#include <spdlog/logger.h>

#include "common/logger.hpp"

// The adapter factories the build holds (canopen/CMakeLists.txt defines one name per factory).
#if defined(CORVANE_CAN_IXXAT_FACTORY)
#include "canopen/src/adapters/ixxat_hardware_factory.hpp"
#endif
#if defined(CORVANE_CAN_KW_FACTORY)
#include "canopen/src/adapters/kw_hardware_factory.hpp"
#endif
#if defined(CORVANE_CAN_PEAK_FACTORY)
#include "canopen/src/adapters/peak_hardware_factory.hpp"
#endif

namespace crv {

CanHardwareAccessor::CanHardwareAccessor() {
    const auto moduleLogger = cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN);
#if defined(CORVANE_CAN_IXXAT_FACTORY)
    hardwareFactories.push_back(std::make_unique<IxxatHardwareFactory>(moduleLogger));
#endif
#if defined(CORVANE_CAN_KW_FACTORY)
    hardwareFactories.push_back(std::make_unique<KwHardwareFactory>(moduleLogger));
#endif
#if defined(CORVANE_CAN_PEAK_FACTORY)
    hardwareFactories.push_back(std::make_unique<PeakHardwareFactory>(moduleLogger));
#endif
    logger = moduleLogger;
}

CanHardwareAccessor::~CanHardwareAccessor() = default;

}  // namespace crv
