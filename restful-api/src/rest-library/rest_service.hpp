#pragma once

// The plug-in's blocking HTTP/1.0 client: one TCP connection per request to port 80 of the drive, the
// request text of a RESTCommand written whole, the answer read to the end of the stream and turned into
// a RESTResponse. Every step (connect, write, each read) is bounded by a time-out from the bus options, and
// the end of the process stops the step in flight within 20 ms (runService). Every request of the plug-in
// passes Transact, which looks at the end before each request (each portion of a file) and after its
// answer, and the connect and the write look at it once more as the last thing before their bytes leave:
// once the end has begun nothing more is sent, not even a connection request, and an exchange that the end
// began during answers OperationAborted with the end's text, however quickly the drive answered. Resolving the drive's address
// is not bounded that way: it waits for the system's resolver, at once for a numeric address.
// The I/O runs on the calling thread only; Execute and Transact never throw.

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/callbacks.hpp"
#include "common/od_index.hpp"
#include "restful-api/src/rest-library/rest_command.hpp"
#include "restful-api/src/rest-library/rest_response.hpp"

namespace spdlog {
class logger;
}

namespace boost::system {
class error_code;
}

namespace crv {

class RESTService {
public:
    using Options = std::map<std::string, std::string>;

    // The most bytes an answer may have; a longer one fails as a communication error.
    static constexpr size_t MAX_RESPONSE_SIZE = 1u << 20;
    // The whole body must arrive within this many response time-outs.
    static constexpr uint32_t BODY_TIMEOUT_FACTOR = 10;

    // The address is not copied: the caller keeps it alive for the service's life.
    RESTService(std::string_view driveAddress, Options const& options);
    ~RESTService();
    RESTService(RESTService const&) = delete;
    RESTService& operator=(RESTService const&) = delete;

    // One object read (value null or empty) or write on a fresh service.
    static bool Execute(RESTResponse& response, std::string_view driveAddress, OdIndex const& index,
                        Options const& options, const char* value);
    // One file upload in portions on a fresh service.
    static bool Execute(RESTResponse& response, std::string_view driveAddress, std::string const& fileName,
                        std::vector<uint8_t> const& data, CrvDataTransferCallback* callback, Options const& options);

    bool Transact(RESTResponse& response, RESTCommand const& command);
    bool Transact(RESTResponse& response, OdIndex const& index, const char* value);
    bool Transact(RESTResponse& response, std::string const& fileName, std::vector<uint8_t> const& data,
                  CrvDataTransferCallback* callback);

    void setOptions(Options const& options);
    // The option's value in milliseconds (1 to 4294967295), or the default.
    static uint32_t getTimeoutOption(Options const& options, std::string const& name, uint32_t defaultValue);

    uint32_t getConnectTimeout() const { return connectTimeout; }
    uint32_t getRequestTimeout() const { return requestTimeout; }
    uint32_t getResponseTimeout() const { return responseTimeout; }
    // How often this service resolved the drive's address.
    unsigned getResolveCount() const { return resolveCount; }

    // Reads the version word and the status code of the status line; false (the response then holds the
    // error) when either is unreadable or the version does not begin with "HTTP/".
    static bool parseStatusLine(std::istream& stream, unsigned& status, RESTResponse& response);

    static void checkError(boost::system::error_code const& code, const char* step);
    [[noreturn]] static void throwError(boost::system::error_code const& code, const char* step);
    static void logError(std::string const& text);

    static const std::shared_ptr<spdlog::logger>& logger;

private:
    struct Io;

    void connectServer();
    void writeRequest(std::string const& request);
    // Reads the answer through RESTAnswerReader's steps until the stream ends (or the status line is
    // refused); a time-out, a full size cap or an early end of the stream throws.
    void readResponse(RESTResponse& response, bool requestHasBody);
    // Runs the I/O until the pending step completes, the time-out passes or the end of the process has
    // begun, which it looks at between slices of at most 20 ms of real time (then the socket is closed and
    // the step completes as cancelled).
    void runService(uint32_t timeoutMs);
    void disconnectServer();
    // Turns a failed step into the response: once the end of the process has begun, any failure answers
    // OperationAborted with the end's text, whichever step failed and why; before it, a cancelled step is
    // a time-out and anything else a communication error.
    void handleError(RESTResponse& response, boost::system::error_code const& code, std::string const& text);
    // The end's stop in the response (OperationAborted, processEnd::STOPPED_TEXT), the connection closed;
    // answers false.
    bool stoppedByTheEnd(RESTResponse& response);

    uint32_t connectTimeout = 0;
    uint32_t requestTimeout = 0;
    uint32_t responseTimeout = 0;
    std::unique_ptr<Io> io;
    std::string_view driveAddress;
    unsigned resolveCount = 0;
};

}  // namespace crv
