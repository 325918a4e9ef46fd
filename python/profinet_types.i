// The Profinet records that results carry: ProfinetDevice and ResultProfinetDevices.

%{
#include "core/profinet/profinet_device.hpp"
%}

// The devices are handed out as a view into the result; the view holds the result's proxy, so that it
// never outlives the devices it shows.
%typemap(out, noblock=1) std::vector<crv::ProfinetDevice> const &getResult {
  $result = SWIG_NewPointerObj(SWIG_as_voidptr($1), $descriptor, 0);
  corvane::binding::holdOwner($result, swig_obj[0]);
}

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
