#include "common/process_end.hpp"

#include <atomic>

#include "common/exceptions.hpp"

namespace crv::processEnd {
namespace {
// Trivially destructible: read by plug-in threads while the process's static objects go.
std::atomic<bool> ending{false};
}  // namespace

bool begun() noexcept { return ending.load(std::memory_order_acquire); }

void begin() noexcept { ending.store(true, std::memory_order_release); }

ResultVoid stopped() { return ResultVoid(CrvErrorCode::OperationAborted, 0, STOPPED_TEXT); }

bool isStop(Result const& answer) {
    return answer.getErrorCode() == CrvErrorCode::OperationAborted && answer.getError() == STOPPED_TEXT;
}

void throwIfBegun() {
    if (begun()) throw OstrelException(STOPPED_TEXT, CrvErrorCode::OperationAborted, 0);
}

void resetForTest() noexcept { ending.store(false, std::memory_order_release); }

}  // namespace crv::processEnd
