// The sampler interface of the accessor. A notification object given to start reaches the sampler
// through a relay (callbacks.i) of that run, which holds the Python object until the run's final report
// has been delivered or the interpreter shuts down, and is freed once the plug-in calls it no more.

%{
#include "common/sampler_interface.hpp"
%}

%header %{
namespace corvane::binding {

// With the interpreter lock released. The relay is registered before the start, since the run's final
// report may come before the start returns.
SWIGINTERN crv::ResultVoid startSampler(crv::SamplerInterface& sampler, crv::DeviceHandle handle,
                                        crv::SamplerNotify* notify, int64_t applicationData, PyObject* owner) {
    if (notify == nullptr) {
        return sampler.start(handle, nullptr, applicationData);
    }
    auto* relay = new NotifyRelay();
    {
        SWIG_PYTHON_THREAD_BEGIN_BLOCK;
        relay->held.hold(notify, owner);
        notifyRelays().insert(relay);
        SWIG_PYTHON_THREAD_END_BLOCK;
    }
    crv::ResultVoid result = sampler.start(handle, relay, applicationData);
    {
        // A start that failed delivers nothing later: its reports, if any, have been delivered. The relay
        // goes now unless a delivery is still in progress, or the run goes on: then the last one frees it.
        SWIG_PYTHON_THREAD_BEGIN_BLOCK;
        relay->startReturned(result.hasError());
        SWIG_PYTHON_THREAD_END_BLOCK;
    }
    return result;
}

}  // namespace corvane::binding
%}

%feature("action") crv::SamplerInterface::start {
  result = corvane::binding::startSampler(*arg1, arg2, arg3, arg4, swig_obj[2]);
}

%include "common/sampler_interface.hpp"
