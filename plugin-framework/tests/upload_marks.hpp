#pragma once

// An application's upload callback that notes, at each report, whether the device is marked as under an
// upload as the callback finds it. Any bus's tests use it.

#include <utility>
#include <vector>

#include "common/callbacks.hpp"
#include "common/device_descriptor.hpp"
#include "common/result.hpp"

namespace crv::test {

struct UploadMarks : CrvDataTransferCallback {
    explicit UploadMarks(DeviceDescriptor const& device) : device(device) {}
    ResultVoid callback(DataTransferInfo info, int32_t) override {
        seen.emplace_back(info, device.uploadUnderWay);
        return ResultVoid();
    }
    DeviceDescriptor const& device;
    std::vector<std::pair<DataTransferInfo, bool>> seen;
};

}  // namespace crv::test
