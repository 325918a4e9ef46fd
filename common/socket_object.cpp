/*
 * Forwards each socket operation to a single host component and turns its signed status into a
 * ResultVoid. Control starts at createObject, which obtains the component; until it has succeeded,
 * operations answer E_HANDLE without calling anything, and getHandle gives all ones. A status of
 * zero or more is a success, while a negative one goes through handleError, which logs it and
 * picks the error code. The one reference taken at creation is held until the destructor releases
 * it. No lock is taken here.
 */
#include "common/socket_object.hpp"

#include <spdlog/spdlog.h>

namespace crv {

SocketObject::SocketObject(std::shared_ptr<spdlog::logger> logger) : logger(std::move(logger)) {}

SocketObject::~SocketObject() {
    if (socket != nullptr) socket->Release();
}

ResultVoid SocketObject::createObject() {
    static const char* const kText = "Failed to create socket object.";
    // A repeated call succeeds and keeps the present component; creating another would overwrite
    // the pointer and lose the reference that the destructor has to release.
    if (socket != nullptr) return ResultVoid();
    IUnknown* object = nullptr;
    const int32_t status = CvCreateInstance(object, IID_ISocket, logger);
    // A null object counts as a failure even with a non-negative status, since the pointer is used
    // below; the extended code is then that non-negative status.
    if (status < 0 || object == nullptr) {
        handleError(kText, status);  // for its log lines
        // The result of handleError is dropped because it could only say AccessDenied or
        // CommunicationError, while a component that cannot be had is reported as
        // ResourceUnavailable.
        return ResultVoid(CrvErrorCode::ResourceUnavailable, static_cast<uint32_t>(status), kText);
    }
    socket = static_cast<ISocket*>(object);
    return ResultVoid();
}

uint64_t SocketObject::getHandle() {
    // Preset to all ones, so this is what the caller gets without a component. The status of
    // GetHandle is not looked at.
    uint64_t handle = UINT64_MAX;
    if (socket != nullptr) socket->GetHandle(&handle);
    return handle;
}

ResultVoid SocketObject::answer(int32_t status, const char* message) {
    // Only the sign decides: zero and positive statuses are successes, and the message is used for
    // a negative one alone.
    return status >= 0 ? ResultVoid() : handleError(message, status);
}

ResultVoid SocketObject::answer(int32_t status, const std::string& message) { return answer(status, message.c_str()); }

// Every operation on an object whose component was never created fails like a closed socket.
#define CV_SOCKET_CALL(text, call) answer(socket != nullptr ? socket->call : E_HANDLE, text)

ResultVoid SocketObject::create(int domain, int type, int protocol) {
    return CV_SOCKET_CALL("Failed to create socket.", Create(domain, type, protocol));
}

ResultVoid SocketObject::destroy() { return CV_SOCKET_CALL("Failed to close the socket.", Destroy()); }

ResultVoid SocketObject::shutDown(int how) { return CV_SOCKET_CALL("Failed to shutdown the socket.", ShutDown(how)); }

ResultVoid SocketObject::getOption(int level, int name, void* value, uint32_t* length) {
    // Written out instead of using CV_SOCKET_CALL, whose text argument is evaluated on every call;
    // here the message is formatted only after a failure. setOption and control do the same.
    const int32_t status = socket != nullptr ? socket->GetOption(level, name, value, length) : E_HANDLE;
    if (status >= 0) return ResultVoid();
    return handleError(fmt::format("Failed to get option {}::{} on the socket.", level, name), status);
}

ResultVoid SocketObject::setOption(int level, int name, const void* value, uint32_t length) {
    const int32_t status = socket != nullptr ? socket->SetOption(level, name, value, length) : E_HANDLE;
    if (status >= 0) return ResultVoid();
    return handleError(fmt::format("Failed to set option {}::{} on the socket.", level, name), status);
}

ResultVoid SocketObject::control(unsigned long request, void* argument) {
    // Control takes 32 bits, but unsigned long has 64 on 64-bit Linux. The mask keeps the low
    // half, so a sign-extended 0xFFFFFFFF80000001 is passed on as 0x80000001; the error text shows
    // the request unmasked.
    const int32_t status =
        socket != nullptr ? socket->Control(static_cast<uint32_t>(request & 0xFFFFFFFFul), argument) : E_HANDLE;
    if (status >= 0) return ResultVoid();
    return handleError(fmt::format("Failed to control ({}) the socket.", request), status);
}

ResultVoid SocketObject::bindToAddr(const void* address, uint32_t length) {
    return CV_SOCKET_CALL("Failed to bind the socket.", Bind(address, length));
}

ResultVoid SocketObject::checkStatus(bool* readable, bool* writable, bool* error, unsigned long timeoutUsec) {
    // The outs are cleared before the call, so a time-out or a failure leaves them false and not
    // at the caller's old values.
    if (readable) *readable = false;
    if (writable) *writable = false;
    if (error) *error = false;
    int16_t r = 0, w = 0, e = 0;
    const int32_t status = socket != nullptr ? socket->CheckStatus(readable ? &r : nullptr, writable ? &w : nullptr,
                                                                   error ? &e : nullptr, timeoutUsec)
                                             : E_HANDLE;
    // Tested before the general failure check, so that an elapsed wait is neither logged nor
    // returned as an error.
    if (status == CV_E_TIMEOUT) return ResultVoid();  // no condition within the time
    if (status < 0) return handleError("Failed to check status of the socket.", status);
    // The component marks a condition that holds with -1, not 1, hence the comparison: -1 becomes
    // true, 0 false.
    if (readable) *readable = r == -1;
    if (writable) *writable = w == -1;
    if (error) *error = e == -1;
    return ResultVoid();
}

ResultVoid SocketObject::read(void* buffer, uint32_t size, uint32_t* received, int flags) {
    return CV_SOCKET_CALL("Failed to receive data from the socket.", Read(buffer, size, received, flags));
}

ResultVoid SocketObject::write(const void* data, uint32_t length, uint32_t* sent, int flags) {
    // The result tells only whether the call failed. The count in sent is not compared with length
    // here, so a caller that needs everything sent must check it.
    return CV_SOCKET_CALL("Failed to send data over the socket.", Write(data, length, sent, flags));
}

ResultVoid SocketObject::readFrom(void* address, uint32_t* addressLength, void* buffer, uint32_t size,
                                  uint32_t* received, int flags) {
    return CV_SOCKET_CALL("Failed to receive data from the socket from the specified address.",
                          ReadFrom(address, addressLength, buffer, size, received, flags));
}

ResultVoid SocketObject::writeTo(const void* address, uint32_t addressLength, const void* data, uint32_t length,
                                 uint32_t* sent, int flags) {
    return CV_SOCKET_CALL("Failed to send data over the socket to the specified address.",
                          WriteTo(address, addressLength, data, length, sent, flags));
}

#undef CV_SOCKET_CALL

ResultVoid SocketObject::handleError(const std::string& message, int32_t status) {
    return handleError(message.c_str(), status);
}

ResultVoid SocketObject::handleError(const char* message, int32_t status) {
    const std::string text = message != nullptr ? message : "";
    if (logger) {
        // An exception thrown while logging is swallowed, so that the caller still receives the
        // socket's own error.
        try {
            if (status < 0) {
                char statusText[256];
                // The platform's text for the status is logged first, and only if there is one;
                // the operation's message follows in any case.
                if (PlatformGetErrorText(status, statusText, sizeof statusText) >= 0 && statusText[0] != '\0')
                    logger->error("{}", statusText);
            }
            logger->error("{}", text);
        } catch (...) {
        }
    }
    // The low 16 bits are taken as the errno: 0x8007000D gives 13 and so AccessDenied, 0x80070068
    // gives 104 and so CommunicationError. The upper bits play no part in this, but the full
    // status is kept as the extended code.
    const uint32_t error = static_cast<uint32_t>(status) & 0xFFFFu;
    const bool denied = error == 1 || error == 13 || status == E_ACCESSDENIED;
    return ResultVoid(denied ? CrvErrorCode::AccessDenied : CrvErrorCode::CommunicationError,
                      static_cast<uint32_t>(status), text);
}

}  // namespace crv
