/*
 * Matches an earlier id against a fresh scan in up to three full passes over the candidates. A
 * weaker key is tried only after the stronger one has failed for the whole list, and within a pass
 * the first hit in list order wins.
 */
#include "plugin-libs/usb/modbus_vcp_device_id_utils.hpp"

#include <algorithm>

namespace crv {

ResultDeviceId VcpDeviceIdUtils::findExactDeviceId(std::vector<DeviceId> const& candidates, DeviceId const& wanted) {
    const auto& wantedExtra = wanted.getExtraId();
    if (!wantedExtra.empty()) {
        for (const auto& candidate : candidates) {
            const auto& extra = candidate.getExtraId();
            // The size test comes first because std::equal would otherwise read past the end of
            // wantedExtra.
            if (extra.size() <= wantedExtra.size() && std::equal(extra.begin(), extra.end(), wantedExtra.begin())) {
                return ResultDeviceId(candidate);
            }
        }
    }
    for (const auto& candidate : candidates) {
        if (candidate.getDeviceId() == wanted.getDeviceId()) return ResultDeviceId(candidate);
    }
    const auto wantedName = wanted.getExtraStringId();
    if (!wantedName.empty()) {
        for (const auto& candidate : candidates) {
            if (candidate.getExtraStringId() == wantedName) return ResultDeviceId(candidate);
        }
    }
    return ResultDeviceId(CrvErrorCode::GeneralError, 0, "Device not found");
}

}  // namespace crv
