#pragma once

// Real-time scheduling for the threads that keep a cycle (the sampler's harvester, the EtherCAT
// process-data thread): one place decides the policy and priority and logs when the system refuses it.

#include <pthread.h>

#include <memory>

namespace spdlog {
class logger;
}

namespace crv {

// The priority every cyclic thread of the system asks for under SCHED_FIFO.
inline constexpr int REALTIME_FIFO_PRIORITY = 40;

// Switches `thread` to SCHED_FIFO at REALTIME_FIFO_PRIORITY. Without the right to real-time scheduling
// the thread keeps its normal priority and the refusal is logged once per call on `logger` (when given),
// naming `purpose` ("sampler harvester", ...). True when the system granted the policy.
bool applyRealtimeScheduling(pthread_t thread, const char* purpose, const std::shared_ptr<spdlog::logger>& logger);

}  // namespace crv
