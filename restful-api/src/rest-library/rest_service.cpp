#include "restful-api/src/rest-library/rest_service.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <istream>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "common/bus_hw_options_default.hpp"
#include "common/logger.hpp"
#include "common/process_end.hpp"
#include "plugin-framework/framework_clock.hpp"
#include "plugin-framework/i_bus_hardware.hpp"
#include "restful-api/src/rest-library/rest_answer_reader.hpp"

namespace crv {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

const std::shared_ptr<spdlog::logger>& RESTService::logger = cvlog::Logger::getLogger(cvlog::CORVANE_REST);

namespace {

// The code a step reads when its completion never ran.
error_code cancelledCode() { return error_code(ECANCELED, boost::system::system_category()); }

// The most bytes of a request handed to the socket at once.
constexpr std::size_t kRequestPiece = 65536;

bool isCancelled(error_code const& code) {
    return code.value() == ECANCELED && code.category() == boost::system::system_category();
}

}  // namespace

struct RESTService::Io {
    asio::io_context context;
    tcp::socket socket{context};
    std::optional<tcp::resolver::results_type> endpoints;
};

RESTService::RESTService(std::string_view driveAddress, Options const& options)
    : io(std::make_unique<Io>()), driveAddress(driveAddress) {
    setOptions(options);
}

RESTService::~RESTService() {
    io->endpoints.reset();
    error_code ignored;
    if (io->socket.is_open()) io->socket.close(ignored);
}

uint32_t RESTService::getTimeoutOption(Options const& options, std::string const& name, uint32_t defaultValue) {
    auto it = options.find(name);
    if (it == options.end()) return defaultValue;
    const char* text = it->second.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE) return defaultValue;
    if (value < 1 || value > 4294967295LL) return defaultValue;
    return static_cast<uint32_t>(value);
}

void RESTService::setOptions(Options const& options) {
    RESTfulBus const& rest = busHwOptionsDefaults.restfulBus;
    connectTimeout = getTimeoutOption(options, rest.CONNECT_TIMEOUT_OPTION_NAME,
                                      static_cast<uint32_t>(rest.DEFAULT_CONNECT_TIMEOUT));
    requestTimeout = getTimeoutOption(options, rest.REQUEST_TIMEOUT_OPTION_NAME,
                                      static_cast<uint32_t>(rest.DEFAULT_REQUEST_TIMEOUT));
    responseTimeout = getTimeoutOption(options, rest.RESPONSE_TIMEOUT_OPTION_NAME,
                                       static_cast<uint32_t>(rest.DEFAULT_RESPONSE_TIMEOUT));
}

void RESTService::logError(std::string const& text) { logger->error(text); }

void RESTService::throwError(error_code const& code, const char* step) {
    throw boost::system::system_error(code.failed() ? code : cancelledCode(), step);
}

void RESTService::checkError(error_code const& code, const char* step) {
    if (code.failed()) throwError(code, step);
}

void RESTService::runService(uint32_t timeoutMs) {
    io->context.restart();
    // The deadline is the framework clock's; the context runs in slices of real time between readings of
    // it, and never for more slices than the time-out holds, so a clock that does not move ends it too.
    // The end of the process ends the step at the next slice, as a passed deadline does.
    constexpr uint64_t sliceUsec = 20000;
    IFrameworkClock& clock = frameworkClock();
    const uint64_t deadline = clock.getRelativeTimeAsUsec() + uint64_t{timeoutMs} * 1000;
    const uint64_t slices = uint64_t{timeoutMs} * 1000 / sliceUsec + 1;
    for (uint64_t slice = 0; slice < slices && !io->context.stopped(); ++slice) {
        const uint64_t now = clock.getRelativeTimeAsUsec();
        if (now >= deadline || processEnd::begun()) break;
        io->context.run_for(std::chrono::microseconds(std::min(deadline - now, sliceUsec)));
    }
    if (io->context.stopped()) return;
    // The deadline passed: closing the socket completes the pending step as cancelled.
    error_code code;
    io->socket.close(code);
    if (code.failed()) throwError(code, "close");
    io->context.run(code);
    if (code.failed()) throwError(code, "run");
}

void RESTService::connectServer() {
    if (!io->endpoints) {
        tcp::resolver resolver(io->context);
        error_code code;
        auto results = resolver.resolve(std::string(driveAddress), "http", code);
        ++resolveCount;
        if (code.failed()) throwError(code, "resolve");
        io->endpoints = std::move(results);
    }
    // The drive's addresses in turn, all within one connect time-out, until one takes the connection. Each
    // attempt opens its socket first, so that the look at the end is the last thing before the connection
    // request leaves.
    IFrameworkClock& clock = frameworkClock();
    const uint64_t deadline = clock.getRelativeTimeAsUsec() + uint64_t{connectTimeout} * 1000;
    error_code code = asio::error::not_found;
    for (tcp::resolver::results_type::value_type const& entry : *io->endpoints) {
        const tcp::endpoint endpoint = entry.endpoint();
        error_code ignored;
        if (io->socket.is_open()) io->socket.close(ignored);
        io->socket.open(endpoint.protocol(), code);
        if (code.failed()) continue;
        if (processEnd::begun()) throwError(cancelledCode(), "connectServer");
        code = cancelledCode();
        io->socket.async_connect(endpoint, [&code](error_code const& ec) { code = ec; });
        const uint64_t now = clock.getRelativeTimeAsUsec();
        runService(static_cast<uint32_t>(now >= deadline ? 0 : (deadline - now + 999) / 1000));
        if (!code.failed() || isCancelled(code)) break;
    }
    checkError(code, "connectServer");
    io->socket.set_option(tcp::no_delay(true), code);
    if (code.failed()) throwError(code, "set_option");
}

void RESTService::writeRequest(std::string const& request) {
    error_code code = cancelledCode();
    std::size_t written = 0;
    // Asked before every piece of the request goes out, the first one included: once the end of the process
    // has begun, no further piece leaves and the request counts as cut off.
    const auto untilTheEnd = [](error_code const& ec, std::size_t) -> std::size_t {
        return ec.failed() || processEnd::begun() ? 0 : kRequestPiece;
    };
    asio::async_write(io->socket, asio::buffer(request), untilTheEnd,
                      [&code, &written](error_code const& ec, std::size_t n) {
                          code = ec;
                          written = n;
                      });
    runService(requestTimeout);
    if (!code.failed() && written < request.size()) code = cancelledCode();
    checkError(code, "writeRequest");
}

bool RESTService::parseStatusLine(std::istream& stream, unsigned& status, RESTResponse& response) {
    std::string version;
    if (!(stream >> version) || !(stream >> status)) {
        response.setup(CrvErrorCode::CommunicationError, 0, "Response stream error.");
        return false;
    }
    if (version.compare(0, 5, "HTTP/") != 0) {
        response.setup(CrvErrorCode::ProtocolError, 0, "Invalid http version.");
        return false;
    }
    return true;
}

void RESTService::readResponse(RESTResponse& response, bool requestHasBody) {
    using Stage = RESTAnswerReader::Stage;
    IFrameworkClock& clock = frameworkClock();
    RESTAnswerReader reader(responseTimeout, BODY_TIMEOUT_FACTOR, MAX_RESPONSE_SIZE, clock.getRelativeTimeAsUsec());
    std::array<char, RESTAnswerReader::READ_PIECE> piece{};
    while (true) {
        const Stage stage = reader.stage();
        if (stage == Stage::Refused) {
            if (response.getErrorCode() == CrvErrorCode::CommunicationError) {
                logger->error("Response stream error: '{}'", reader.bytes());
            }
            return;
        }
        if (stage == Stage::Whole) {
            if (logger->should_log(spdlog::level::trace)) {
                logger->trace("RESTService::readResponse: got response '{}'", reader.bytes());
            }
            return;
        }
        const char* step = stage == Stage::StatusLine ? "readResponse(1)"
                           : stage == Stage::Header   ? "readResponse(2)"
                                                    : "readResponse(3)";
        const size_t count = reader.bytesToRead();
        // A head that fills the size cap has no end to find; a body that fills it is too long.
        if (count == 0) {
            throwError(stage == Stage::Body ? error_code(asio::error::message_size) : error_code(asio::error::not_found),
                       step);
        }
        const uint32_t wait = reader.waitMs(clock.getRelativeTimeAsUsec());
        if (wait == 0) throwError(cancelledCode(), step);
        error_code code = cancelledCode();
        std::size_t got = 0;
        io->socket.async_read_some(asio::buffer(piece.data(), count), [&code, &got](error_code const& ec, std::size_t n) {
            code = ec;
            got = n;
        });
        runService(wait);
        if (got > 0) reader.received(piece.data(), got, clock.getRelativeTimeAsUsec(), response);
        // The end of the stream ends the body (and settles a status line that waited for more bytes);
        // before the body it is an error.
        if (code == asio::error::eof && reader.ended(requestHasBody, response)) continue;
        checkError(code, step);
    }
}

void RESTService::disconnectServer() {
    if (!io->socket.is_open()) return;
    error_code ignored;
    io->socket.cancel(ignored);
    io->socket.shutdown(tcp::socket::shutdown_both, ignored);
    error_code code;
    io->socket.close(code);
    if (code.failed()) logError(code.message());
}

bool RESTService::stoppedByTheEnd(RESTResponse& response) {
    disconnectServer();
    return response.setup(CrvErrorCode::OperationAborted, 0, processEnd::STOPPED_TEXT);
}

void RESTService::handleError(RESTResponse& response, error_code const& code, std::string const& text) {
    if (processEnd::begun()) {
        (void)stoppedByTheEnd(response);
        return;
    }
    if (isCancelled(code)) {
        disconnectServer();
        response.setup(CrvErrorCode::TimeoutError, 0, text);
        return;
    }
    if (!text.empty()) logError(text);
    disconnectServer();
    response.setup(CrvErrorCode::CommunicationError, 0, text);
}

bool RESTService::Transact(RESTResponse& response, RESTCommand const& command) {
    if (driveAddress.empty()) {
        response.setup(CrvErrorCode::CommunicationError, 0, "Missing device IP address.");
        return false;
    }
    response.reset();
    const bool fileMode = command.hasFileData();
    const bool hasBody = fileMode || command.hasValue();
    try {
        while (true) {
            // Nothing goes out once the end of the process has begun, also between two portions of a file.
            if (processEnd::begun()) return stoppedByTheEnd(response);
            const std::string request =
                fileMode ? command.makeNextFilePortionCommandText() : command.makeCommandText();
            if (request.empty()) break;
            connectServer();
            logger->trace("RESTService::Transact: sending '{}'", request);
            writeRequest(request);
            readResponse(response, hasBody);
            disconnectServer();
            // An answer that came after the end began, however quickly, is not taken: the exchange that the
            // end met answers its stop.
            if (processEnd::begun()) return stoppedByTheEnd(response);
            if (!fileMode) break;
            if (!response.isSuccess()) return false;
            // The application's own answer to a portion's report is not looked at; a device that it released
            // in the report gets no further portion.
            const ResultVoid reported = command.callUploadCallback();
            if (IBusHardware::TransferCallback::isRelease(reported)) {
                response.setup(reported.getErrorCode(), reported.getExErrorCode(), reported.getError());
                return false;
            }
        }
    } catch (boost::system::system_error const& e) {
        handleError(response, e.code(), e.what());
        return false;
    } catch (std::exception const& e) {
        logError(e.what());
        disconnectServer();
        response.setup(CrvErrorCode::GeneralError, 0, e.what());
        return false;
    }
    return response.isSuccess();
}

bool RESTService::Transact(RESTResponse& response, OdIndex const& index, const char* value) {
    try {
        return Transact(response, RESTCommand(index, value));
    } catch (std::exception const& e) {
        logError(e.what());
        return response.setup(CrvErrorCode::GeneralError, 0, e.what());
    }
}

bool RESTService::Transact(RESTResponse& response, std::string const& fileName, std::vector<uint8_t> const& data,
                           CrvDataTransferCallback* callback) {
    try {
        return Transact(response, RESTCommand(fileName, data, callback));
    } catch (std::exception const& e) {
        logError(e.what());
        return response.setup(CrvErrorCode::GeneralError, 0, e.what());
    }
}

bool RESTService::Execute(RESTResponse& response, std::string_view driveAddress, OdIndex const& index,
                          Options const& options, const char* value) {
    try {
        RESTService service(driveAddress, options);
        return service.Transact(response, index, value);
    } catch (std::exception const& e) {
        logError(e.what());
        return response.setup(CrvErrorCode::GeneralError, 0, e.what());
    }
}

bool RESTService::Execute(RESTResponse& response, std::string_view driveAddress, std::string const& fileName,
                          std::vector<uint8_t> const& data, CrvDataTransferCallback* callback,
                          Options const& options) {
    try {
        RESTService service(driveAddress, options);
        return service.Transact(response, fileName, data, callback);
    } catch (std::exception const& e) {
        logError(e.what());
        return response.setup(CrvErrorCode::GeneralError, 0, e.what());
    }
}

}  // namespace crv
