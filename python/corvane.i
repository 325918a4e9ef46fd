// The extension module _corvane_python_3_12 and its proxy module corvane_python_3_12.py.
//
// One interface file per concern; the order below is the order in which the declarations reach SWIG, and
// it matters: typemaps apply to the declarations that follow them, the module's constants and cvar
// variables are registered in this order, and the container classes come last. Declared before the
// containers, every container parameter of the value, result and dictionary classes takes a container
// object only (no Python list, bytes or dict), and every container they return by value is an owning
// container object; the accessor's byte parameters have typemaps of their own (accessor.i).
%module(directors="1") corvane_python_3_12

%include "conventions.i"     // argument, text, ownership and error rules of every flat function
%include "views.i"           // proxies of objects inside other objects: what they hold, how they find them
%include "constants.i"       // enumerations, plain constants, option and state-name classes, cvar
%include "values.i"          // BusHardwareId, BusHardwareOptions, DeviceId, DeviceHandle, OdIndex, converters
%include "sampler_types.i"   // the sampler's records (element classes of the sampler containers)
%include "results.i"         // Result and the result classes
%include "profinet_types.i"  // ProfinetDevice and ResultProfinetDevices
%include "od.i"              // OdTypesHelper, ObjectDictionary, ObjectEntry, ObjectSubEntry, OdLibrary
%include "callbacks.i"       // the callback classes, implemented in Python through directors
%include "sampler.i"         // SamplerInterface, with the notification objects held while a sampler runs
%include "profinet.i"        // ProfinetDCP, the Profinet service
%include "accessor.i"        // CorvaneAccessor and getCorvaneAccessor
%include "containers.i"      // the vector, array and map classes
