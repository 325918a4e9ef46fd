// The callback classes. Python classes derive from them and the native side calls them through
// directors, taking the interpreter lock for each call.

%{
#include "common/callbacks.hpp"
#include "common/sampler_notify.hpp"
%}

%feature("director") crv::CrvCallback;
%feature("director") crv::CrvDataTransferCallback;
%feature("director") crv::CrvScanBusCallback;
%feature("director") crv::CrvLoggingCallback;
%feature("director") crv::SamplerNotify;

// A callback parameter takes None: no callback.
%typemap(check) crv::CrvCallback *, crv::CrvDataTransferCallback *, crv::CrvScanBusCallback *,
                crv::CrvLoggingCallback *, crv::SamplerNotify * ""

%include "common/sampler_notify.hpp"
%include "common/callbacks.hpp"
