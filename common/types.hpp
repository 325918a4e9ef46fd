#pragma once

// The shared value types in one include.
#include "common/bus_hardware_id.hpp"
#include "common/bus_hardware_options.hpp"
#include "common/bus_hw_options_default.hpp"
#include "common/bus_states.hpp"
#include "common/connection_state.hpp"
#include "common/device_descriptor.hpp"
#include "common/device_handle.hpp"
#include "common/device_id.hpp"
#include "common/error_code.hpp"
#include "common/od_index.hpp"
#include "common/od_types.hpp"
#include "common/od_types_helper.hpp"
#include "common/result.hpp"
#include "common/sampler_interface.hpp"
#include "common/sampler_notify.hpp"
#include "common/sampler_types.hpp"
