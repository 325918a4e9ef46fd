/*
 * Requests a fixed FIFO priority for a thread and reports a refusal by log line and return value.
 */
#include "common/realtime_thread.hpp"

#include <sched.h>
#include <spdlog/logger.h>

#include <cstring>

namespace crv {

bool applyRealtimeScheduling(pthread_t thread, const char* purpose, const std::shared_ptr<spdlog::logger>& logger) {
    sched_param parameter{};
    parameter.sched_priority = REALTIME_FIFO_PRIORITY;
    const int error = pthread_setschedparam(thread, SCHED_FIFO, &parameter);
    if (error == 0) return true;
    if (logger) {
        char text[128] = {};
        // This strerror_r returns the message, perhaps a static string with text left untouched,
        // so the pointer is read, not the buffer.
        const char* reason = ::strerror_r(error, text, sizeof text);
        logger->info("Real-time scheduling (SCHED_FIFO, priority {}) refused for the {} thread ({}); it runs at "
                     "normal priority.",
                     REALTIME_FIFO_PRIORITY, purpose != nullptr ? purpose : "worker", reason != nullptr ? reason : "");
    }
    return false;
}

}  // namespace crv
