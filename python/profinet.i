// The Profinet service: ProfinetDCP, the proxy of the one service object that the accessor hands out.
// Python never makes or destroys the service: it has no constructor, and delete_ProfinetDCP leaves a
// proxy that does not own its object alone (conventions.i), so the service that
// CorvaneAccessor.getProfinetDCP returns lives on with the accessor core. Every operation answers a new
// result that Python owns; a failed operation raises nothing.

%{
#include "core/profinet/profinet_dcp.hpp"
%}

%nodefaultctor crv::ProfinetDCP;
%include "core/profinet/profinet_dcp.hpp"
