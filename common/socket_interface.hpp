#pragma once

// The host's socket service (IID_ISocket): one object wraps at most one operating-system socket; every
// operation is the BSD-socket call with its answer turned into a status. Plug-ins use it through
// crv::SocketObject.

#include <cstdint>

#include "common/cvcom.hpp"

struct ISocket : public IUnknown {
    // The socket's handle, all ones when there is none.
    virtual int32_t GetHandle(uint64_t* handle) = 0;
    virtual int32_t Create(int domain, int type, int protocol) = 0;
    virtual int32_t Destroy() = 0;
    virtual int32_t ShutDown(int how) = 0;
    virtual int32_t GetOption(int level, int name, void* value, uint32_t* length) = 0;
    virtual int32_t SetOption(int level, int name, const void* value, uint32_t length) = 0;
    virtual int32_t Control(uint32_t command, void* argument) = 0;
    virtual int32_t Bind(const void* address, uint32_t length) = 0;
    // Waits up to the time-out for the conditions whose outs are given; each given out is -1 when its
    // condition holds, else 0. CV_E_TIMEOUT when none held within the time.
    virtual int32_t CheckStatus(int16_t* readable, int16_t* writable, int16_t* error, uint64_t timeoutUsec) = 0;
    // The bytes waiting to be read; 0 without a socket or when the query fails.
    virtual int32_t GetReadableByteCount(int32_t* count) = 0;
    virtual int32_t Read(void* buffer, uint32_t size, uint32_t* received, int flags) = 0;
    virtual int32_t Write(const void* data, uint32_t length, uint32_t* sent, int flags) = 0;
    virtual int32_t ReadFrom(void* address, uint32_t* addressLength, void* buffer, uint32_t size,
                             uint32_t* received, int flags) = 0;
    virtual int32_t WriteTo(const void* address, uint32_t addressLength, const void* data, uint32_t length,
                            uint32_t* sent, int flags) = 0;

protected:
    ~ISocket() = default;
};
