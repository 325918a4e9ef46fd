// Result and the result classes. Every class derives from Result alone; a proxy of any result class
// stands wherever a Result is expected.

%{
#include "common/result.hpp"
%}

// Results used only inside the plug-ins.
%ignore crv::ResultByte;
%ignore crv::ResultUInt16;

// The sampled data are handed out as a view into the result (views.i).
CORVANE_PART_VIEW(std::vector<crv::SampleData>, getResult)

// A result only holds its payload: reading it, copying it out and destroying the result never wait on
// anything, so these calls keep the interpreter lock (each read gives its result three such calls).
%nothread;
%include "common/result.hpp"
%clearnothread;
