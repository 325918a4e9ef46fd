// The Profinet records that results carry: ProfinetDevice and ResultProfinetDevices.

%{
#include "core/profinet/profinet_device.hpp"
%}

// The devices are handed out as a view into the result, and a device's MAC address as a view into the
// device (views.i).
CORVANE_PART_VIEW(std::vector<crv::ProfinetDevice>, getResult)
CORVANE_MEMBER_VIEW(%arg(std::array<uint8_t, 6>), macAddress)

// Declared here for SWIG alone (profinet_device.hpp is the native declaration): the result's forms in
// the order of its overload text, with the code and the extended code as plain values.
namespace crv {
struct ProfinetDevice {
    std::string deviceName;
    std::string deviceVendor;
    std::array<uint8_t, 6> macAddress;
    uint32_t ipAddress;
    uint32_t netMask;
    uint32_t defaultGateway;
};

class ResultProfinetDevices : public Result {
public:
    ResultProfinetDevices(std::vector<crv::ProfinetDevice> const& value);
    ResultProfinetDevices(Result const& other);
    ResultProfinetDevices(std::string const& text, CrvErrorCode code = CrvErrorCode::GeneralError,
                          uint32_t exCode = 0);
    ~ResultProfinetDevices() override;
    std::vector<crv::ProfinetDevice> const& getResult() const;
};
}
