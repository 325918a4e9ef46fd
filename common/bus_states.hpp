#pragma once

#include <string>

#if !defined(SWIG)
#include "common/process_end.hpp"
#endif

namespace crv {

// The state texts of the bus families that have states. They cross every interface as exact,
// case-sensitive upper-case texts. Each structure is filled by its constructor and never changes.

// The NMT state that a CANopen device last reported (UNKNOWN until it reports one).
struct CanOpenNmtState {
    CanOpenNmtState();
    ~CanOpenNmtState();
#if !defined(SWIG)
    bool operator==(const CanOpenNmtState&) const = default;
#endif
    const std::string STOPPED;          // 4
    const std::string PRE_OPERATIONAL;  // 127
    const std::string OPERATIONAL;      // 5
    const std::string INITIALIZATION;   // 0, boot-up
    const std::string UNKNOWN;
};

// The CANopen NMT commands that an application can request.
struct CanOpenNmtService {
    CanOpenNmtService();
    ~CanOpenNmtService();
#if !defined(SWIG)
    bool operator==(const CanOpenNmtService&) const = default;
#endif
    const std::string START;                // command specifier 1
    const std::string STOP;                 // 2
    const std::string PRE_OPERATIONAL;      // 128
    const std::string RESET;                // 129
    const std::string RESET_COMMUNICATION;  // 130
};

// EtherCAT application-layer states. The texts use hyphens ("PRE-OPERATIONAL") where the CANopen texts
// use underscores.
struct EtherCATState {
    EtherCATState();
    ~EtherCATState();
#if !defined(SWIG)
    bool operator==(const EtherCATState&) const = default;
#endif
    const std::string NONE;              // 0
    const std::string INIT;              // 1
    const std::string PRE_OPERATIONAL;   // 2
    const std::string BOOT;              // 3
    const std::string SAFE_OPERATIONAL;  // 4
    const std::string OPERATIONAL;       // 8
};

// One copy per translation unit; all copies are equal. Kept at the end of the process like
// busHwOptionsDefaults (a plug-in's thread may still read them while the exit handlers run).
#if defined(SWIG)
static const CanOpenNmtState canOpenNmtState;
static const CanOpenNmtService canOpenNmtService;
static const EtherCATState EtherCATStates;
#else
static const processEnd::Kept<CanOpenNmtState> keptCanOpenNmtState;
static const processEnd::Kept<CanOpenNmtService> keptCanOpenNmtService;
static const processEnd::Kept<EtherCATState> keptEtherCATStates;
static const CanOpenNmtState& canOpenNmtState = *keptCanOpenNmtState;
static const CanOpenNmtService& canOpenNmtService = *keptCanOpenNmtService;
static const EtherCATState& EtherCATStates = *keptEtherCATStates;
#endif

}  // namespace crv
