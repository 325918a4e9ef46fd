// The sampler interface of the accessor. A notification object given to start reaches the sampler
// through a relay (callbacks.i) that holds the Python object until the sampler of that device is stopped,
// started again or the interpreter shuts down.

%{
#include "common/sampler_interface.hpp"
%}

%header %{
namespace corvane::binding {

// Both with the interpreter lock released.
SWIGINTERN crv::ResultVoid startSampler(crv::SamplerInterface& sampler, crv::DeviceHandle handle,
                                        crv::SamplerNotify* notify, int64_t applicationData, PyObject* owner) {
    if (notify == nullptr) {
        return sampler.start(handle, nullptr, applicationData);
    }
    auto* relay = new NotifyRelay();
    {
        SWIG_PYTHON_THREAD_BEGIN_BLOCK;
        relay->held.hold(notify, owner);
        SWIG_PYTHON_THREAD_END_BLOCK;
    }
    crv::ResultVoid result = sampler.start(handle, relay, applicationData);
    SWIG_PYTHON_THREAD_BEGIN_BLOCK;
    if (result.hasError()) {
        relay->held.forget();
    } else {
        NotifyRelay*& current = notifyRelays()[handle.value];
        if (current != nullptr) {
            current->held.forget();
        }
        current = relay;
    }
    SWIG_PYTHON_THREAD_END_BLOCK;
    return result;
}

SWIGINTERN crv::ResultVoid stopSampler(crv::SamplerInterface& sampler, crv::DeviceHandle handle) {
    crv::ResultVoid result = sampler.stop(handle);
    if (!result.hasError()) {
        SWIG_PYTHON_THREAD_BEGIN_BLOCK;
        auto found = notifyRelays().find(handle.value);
        if (found != notifyRelays().end()) {
            found->second->held.forget();
        }
        SWIG_PYTHON_THREAD_END_BLOCK;
    }
    return result;
}

}  // namespace corvane::binding
%}

%feature("action") crv::SamplerInterface::start {
  result = corvane::binding::startSampler(*arg1, arg2, arg3, arg4, swig_obj[2]);
}
%feature("action") crv::SamplerInterface::stop {
  result = corvane::binding::stopSampler(*arg1, arg2);
}

%include "common/sampler_interface.hpp"
