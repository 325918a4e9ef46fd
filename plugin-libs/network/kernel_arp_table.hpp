#pragma once

// The access to the kernel's IPv4 address-resolution table that the plug-ins share: sending one change
// request (SIOCSARP, SIOCDARP) on a datagram socket of the host's socket service, and the inter-process
// lock under which a process of this system changes the table. The Modbus ARP entry helper and the REST
// plug-in's ARP table both build on it, so both take the same lock with the same patience and fail with the
// same result when another process holds it. The REST plug-in's table also reads "/proc/net/arp" through
// it, by its scanned columns; the Modbus helper reads the file by blank-separated fields of its own.

#include <net/if_arp.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "common/inter_process_lock.hpp"
#include "common/result.hpp"

namespace spdlog {
class logger;
}

namespace crv {

class KernelArpTable {
public:
    static constexpr char LOCK_NAME[] = "corvane_modify_arp_table";
    // Attempts, 1 ms apart, to take the lock: about five seconds.
    static constexpr size_t LOCK_ATTEMPTS = 5000;
    // How long after its beginning, on its clock, the end of the process goes on trying to take the lock
    // that another holder keeps, to restore what a program's open bootloader links changed (lockAtTheEnd).
    static constexpr std::chrono::milliseconds END_LOCK_WAIT{500};
    static constexpr size_t LINE_SIZE = 512;

    // One line of the table, as scanned; texts longer than their buffers are cut by the scan.
    struct Line {
        char address[32] = {};
        unsigned hardwareType = 0;
        unsigned flags = 0;
        char hardwareAddress[32] = {};
        char mask[32] = {};
        char device[256] = {};
    };

    // The number of fields (0 to 6) scanned from one line of the table.
    static int parseLine(const char* text, Line& line);

    // Hands every complete line after the column headings to visit, in file order, until visit answers
    // false. A line of 4 or 5 fields is skipped; one of fewer fields ends the reading (the end of the
    // table). 0, or the errno of the failed open (ENOENT when the table does not exist).
    static int read(std::function<bool(Line const&)> const& visit);

    // One change request on a datagram socket of the host's socket service: 0 or an errno value.
    // socketFailed (may be null) tells whether the socket could not be had at all.
    static int change(unsigned long command, arpreq& request, std::shared_ptr<spdlog::logger> const& logger,
                      bool* socketFailed = nullptr);

    // Whether this process may change the table, found out without changing it: false only when the kernel
    // refuses it the right to administer the network (EPERM, EACCES). A socket that cannot be had tells
    // nothing of the right (true): the change itself then answers. Logs nothing.
    static bool mayChange();

    // Takes the table's inter-process lock on the caller's lock object, held until that object ends.
    // Another process holding it past the attempts gives TimeoutError with the system's text of
    // ETIMEDOUT (extended code ETIMEDOUT); the end of the process stops the attempts with the end's stop
    // (OperationAborted, processEnd::STOPPED_TEXT).
    static ResultVoid lock(InterProcessLock& lock);
    // lock for the end's own restore (an end step, see common/process_end.hpp): the attempts, 1 ms apart,
    // go on once the end has begun, until the end's clock (processEnd::leftOfTheEnd) reads END_LOCK_WAIT
    // past the end's beginning, however long each pause took; the last attempt follows the last pause,
    // which began before that moment. One attempt when nothing is left (or the end has not begun); another
    // holder that keeps the lock that long gives TimeoutError as above.
    static ResultVoid lockAtTheEnd(InterProcessLock& lock);
};

}  // namespace crv
