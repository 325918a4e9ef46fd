#pragma once

// The application's callback interfaces. The application derives from them, keeps its objects alive
// while they may be called and passes plain pointers; nothing in the library takes ownership.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/device_id.hpp"
#include "common/result.hpp"
#include "common/sampler_notify.hpp"

namespace crv {

// What an upload reports to its data-transfer callback.
enum class DataTransferInfo : int32_t {
    FileOpen = 0,  // about to read an image file; data 0 for firmware or a Strix program, 1 for a bootloader
    Init = 1,      // an upload step begins
    Progress = 2,  // data: part done in percent
    Reboot = 3,    // the drive is being rebooted
    Finished = 4,  // the upload step has ended
};

// What a bus scan reports to its scan callback.
enum class BusScanInfo : int32_t {
    Start = 0,
    Progress = 1,     // devices found so far, data the part done in percent
    FoundDevice = 2,  // devices found so far, the new one last
    Finished = 3,
};

// A general callback offered to the application; nothing in the library calls it.
class CrvCallback {
public:
    virtual ~CrvCallback() = default;
    virtual ResultVoid callback() = 0;
};

// Progress of an upload. A result with an error for any report but Finished stops the upload and becomes
// its result.
class CrvDataTransferCallback {
public:
    virtual ~CrvDataTransferCallback() = default;
    virtual ResultVoid callback(DataTransferInfo info, int32_t data) = 0;
};

// Progress of a bus scan. A result with an error for any report but Finished stops the scan and becomes
// its result.
class CrvScanBusCallback {
public:
    virtual ~CrvScanBusCallback() = default;
    virtual ResultVoid callback(BusScanInfo info, const std::vector<DeviceId>& devicesFound, int32_t data) = 0;
};

// Log records of one module: the message text, the formatted line (with its line end), the logger's name,
// the level (0 Trace to 5 Critical), the time in milliseconds since 1970-01-01 UTC and the logging
// thread's id. Every record, whichever thread logs it, reaches the callback on the callback's own delivery
// thread, in order, one at a time: never inside a call of the library, and nothing in the library waits for
// it, so the callback may call the accessor (disconnect or remove a device among others). Records that the
// callbacks' own calls log are not handed to them. When more records wait than the delivery keeps
// (common/detail/logging_callback_sink.hpp), the callback later gets one Warning record saying how many
// were dropped.
class CrvLoggingCallback {
public:
    virtual ~CrvLoggingCallback() = default;
    virtual void callback(const std::string& message, const std::string& formattedLine,
                          const std::string& loggerName, unsigned int level, uint64_t timeMs,
                          size_t threadId) = 0;
    // On the delivery thread, around each batch of records (callback is called only in between): an
    // object may take what its calls need once per batch (the binding takes the interpreter lock). A batch
    // in which the callback removed or replaced itself ends without batchEnds: once that call has returned
    // the object may be gone, and the delivery thread ends.
    virtual void batchBegins() {}
    virtual void batchEnds() {}
    // When the object is attached to a module's sink (on the attaching thread, before any call of it), and
    // once for each attachment, when no call of it follows: on the thread whose setLoggingCallback or
    // unsetLoggingCallback removed it, once no call of it runs, before that call returns; or, when the
    // callback removed itself, inside that call (the last one) on the delivery thread. Not for an
    // attachment that the end of the process let go. The binding's relay frees itself after the last.
    virtual void attached() {}
    // When an attachment of the object is removed, before the wait for its call in progress: under the
    // sink's lock, on the removing thread; it may only take note (the binding's relay stops waiting for
    // its object then, see python/callbacks.i).
    virtual void detaching() {}
    virtual void detached() {}
};

// SamplerNotify, the receiver of sampler reports, is declared in common/sampler_notify.hpp.

}  // namespace crv
