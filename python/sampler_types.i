// The sampler's records: SamplerTrigger, SamplerConfiguration, SampledValue, SampleData, and the
// enumerations SamplerState, SamplerTriggerCondition and SamplerMode.

%{
#include "common/sampler_types.hpp"
%}

// The members that are records or vectors are views into their record (views.i).
CORVANE_MEMBER_VIEW(crv::SamplerTrigger, startTrigger)
CORVANE_MEMBER_VIEW(crv::SamplerTrigger, stopTrigger)
CORVANE_MEMBER_VIEW(std::vector<crv::OdIndex>, trackedAddresses)
CORVANE_MEMBER_VIEW(crv::OdIndex, address)
CORVANE_MEMBER_VIEW(std::vector<crv::SampledValue>, sampledValues)

%include "common/sampler_types.hpp"

// The two limits are module constants as well as class attributes.
%pythoncode %{
SamplerConfiguration_SAMPLER_CONFIGURATION_VERSION = _corvane_python_3_12.SamplerConfiguration_SAMPLER_CONFIGURATION_VERSION
SamplerConfiguration_MAX_TRACKED_ADDRESSES = _corvane_python_3_12.SamplerConfiguration_MAX_TRACKED_ADDRESSES
%}
