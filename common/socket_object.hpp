#pragma once

// A plug-in's client of the host's socket service: it creates one ISocket component through the class
// factory and forwards each BSD-socket operation to it, turning every failed status into a ResultVoid
// (the status as extended error code; AccessDenied for EPERM and EACCES, CommunicationError otherwise)
// and logging it on the owner's module logger.

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "common/socket_interface.hpp"

namespace spdlog {
class logger;
}

namespace crv {

class SocketObject {
public:
    // Keeps the logger (may be null: nothing is logged); no component yet.
    explicit SocketObject(std::shared_ptr<spdlog::logger> logger);
    // Releases the component; the host closes a socket still open.
    ~SocketObject();
    SocketObject(const SocketObject&) = delete;
    SocketObject& operator=(const SocketObject&) = delete;

    // Creates the component: ResourceUnavailable "Failed to create socket object." when the host has none.
    ResultVoid createObject();
    // The socket's handle, all ones when there is none.
    uint64_t getHandle();

    ResultVoid create(int domain, int type, int protocol);
    ResultVoid destroy();
    ResultVoid shutDown(int how);
    ResultVoid getOption(int level, int name, void* value, uint32_t* length);
    ResultVoid setOption(int level, int name, const void* value, uint32_t length);
    ResultVoid control(unsigned long request, void* argument);
    ResultVoid bindToAddr(const void* address, uint32_t length);
    // Waits up to the time-out for the conditions whose outs are given (each may be null); no condition
    // within the time is a success with the outs false.
    ResultVoid checkStatus(bool* readable, bool* writable, bool* error, unsigned long timeoutUsec);
    ResultVoid read(void* buffer, uint32_t size, uint32_t* received, int flags);
    ResultVoid write(const void* data, uint32_t length, uint32_t* sent, int flags);
    ResultVoid readFrom(void* address, uint32_t* addressLength, void* buffer, uint32_t size, uint32_t* received,
                        int flags);
    ResultVoid writeTo(const void* address, uint32_t addressLength, const void* data, uint32_t length, uint32_t* sent,
                       int flags);

    // The result of a failed status: the message, AccessDenied or CommunicationError, the status.
    ResultVoid handleError(const char* message, int32_t status);
    ResultVoid handleError(const std::string& message, int32_t status);

private:
    ResultVoid answer(int32_t status, const char* message);
    ResultVoid answer(int32_t status, const std::string& message);

    ISocket* socket = nullptr;
    std::shared_ptr<spdlog::logger> logger;
};

}  // namespace crv
