// The container classes. They come last, so that the parameters of the classes declared before take
// container objects only; their own constructors and methods take any Python sequence or mapping whose
// items convert.

%{
#include <array>
#include <map>
#include <string>
#include <vector>
%}

%template(IntVector) std::vector<int64_t>;
%template(ByteVector) std::vector<uint8_t>;
%template(BusHWIdVector) std::vector<crv::BusHardwareId>;
%template(DeviceIdVector) std::vector<crv::DeviceId>;
%template(OdIndexVector) std::vector<crv::OdIndex>;
#if defined(CORVANE_WITH_PROFINET)
%template(ProfinetDeviceVector) std::vector<crv::ProfinetDevice>;
#endif
%template(SampleDataVector) std::vector<crv::SampleData>;
%template(SampledValueVector) std::vector<crv::SampledValue>;
%template(MacAddress) std::array<uint8_t, 6>;
%template(StringIntMap) std::map<std::string, int>;
%template(StringStringMap) std::map<std::string, std::string>;
