#pragma once

#include <memory>

#include <spdlog/logger.h>

namespace crv {

// The module logger "corvane_canopen" for code without an object of its own (the SDO codec), fetched on
// first use so that no static initialiser depends on another's order.
spdlog::logger& canopenLog();

}  // namespace crv
