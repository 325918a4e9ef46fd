#pragma once

// The end of the process as a plug-in sees it.
//
// The host's exit handler calls the plug-in's exported "pluginEnd" before the exit destroys the plug-in's
// static objects. From then on the plug-in's long work (a scan, a transfer, a wait for a drive's answer)
// stops at its next step with OperationAborted and STOPPED_TEXT: the host's bounded wait for the call in
// flight ends early, and no thread of the plug-in runs on into the destruction of what it uses.
//
// Every image (the core, each plug-in) has a state of its own.

#include "common/result.hpp"

namespace crv::processEnd {

inline constexpr char STOPPED_TEXT[] = "The process is ending: the operation was stopped.";

// Whether this image's end has begun.
bool begun() noexcept;
// Begins the end; it never ends again.
void begin() noexcept;
// What work stopped by the end answers: OperationAborted with STOPPED_TEXT.
ResultVoid stopped();
// For the waits that long work goes through: throws OstrelException with OperationAborted and
// STOPPED_TEXT once the end has begun, so that the work ends at its next wait and the plug-in's boundary
// answers that error.
void throwIfBegun();

// Takes the end back: for a test program that ends more than once, never for a process that ends.
void resetForTest() noexcept;

}  // namespace crv::processEnd
