// The sampler's records: SamplerTrigger, SamplerConfiguration, SampledValue, SampleData, and the
// enumerations SamplerState, SamplerTriggerCondition and SamplerMode.

%{
#include "common/sampler_types.hpp"
%}

%include "common/sampler_types.hpp"

// The two limits are module constants as well as class attributes.
%pythoncode %{
SamplerConfiguration_SAMPLER_CONFIGURATION_VERSION = _corvane_python_3_12.SamplerConfiguration_SAMPLER_CONFIGURATION_VERSION
SamplerConfiguration_MAX_TRACKED_ADDRESSES = _corvane_python_3_12.SamplerConfiguration_MAX_TRACKED_ADDRESSES
%}
