#include "modbus/src/modbus_serial_adapter.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <spdlog/fmt/bin_to_hex.h>
#include <spdlog/spdlog.h>

#include "common/logger.hpp"
#include "common/process_end.hpp"
#include "common/usec_timers.hpp"
#include "common/usec_timers_api_cli.hpp"
#include "modbus/src/message_validator.hpp"
#include "modbus/src/modbus_frame_assembler.hpp"
#include "modbus/src/modbus_frame_predictor.hpp"
#include "modbus/src/protocol_options_util.hpp"
#include "plugin-libs/serial/serial_hardware_helper.hpp"
#include "plugin-libs/serial/serial_hardware_util.hpp"
#include "modbus/src/serial_message_disassembler.hpp"
#include "plugin-framework/framework_clock.hpp"
#include "plugin-framework/i_bus_hardware.hpp"

namespace crv {

namespace {

// Every time of the adapter is the framework clock's, in microseconds.
uint64_t nowUsec() { return frameworkClock().getRelativeTimeAsUsec(); }

constexpr uint8_t OL_MAGIC_0 = 0x4F;
constexpr uint8_t OL_MAGIC_1 = 0x4C;
constexpr uint32_t VCP_CHARACTER_TIME = 9;
constexpr uint32_t VCP_READ_TIMEOUT_MS = 11;
constexpr uint32_t RTU_DEFAULT_BAUD = 19200;
constexpr int64_t NS_PER_MS = 1'000'000;
// What a read asks for while the answer's length is still unknown.
constexpr size_t HEADER_READ = 4;

// Milliseconds since a time; 0 for a time still ahead.
int64_t msSince(uint64_t startUsec) {
    const uint64_t now = nowUsec();
    return now > startUsec ? static_cast<int64_t>((now - startUsec) / 1000) : 0;
}

// The logging library's hex dump, built only when trace lines go through.
template <typename Fn>
void traceHex(spdlog::logger& log, Fn&& line) {
    if (log.should_log(spdlog::level::trace)) line();
}

}  // namespace

ModbusSerialAdapter::ModbusSerialAdapter(BusHardwareId const& id, TransportType transport)
    : logger(cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS)),
      busHardwareId(id),
      serialPort("", 9600, serial::Timeout(), serial::bytesize_t::eightbits, serial::parity_t::none,
                 serial::stopbits_t::one, serial::flowcontrol_t::none),
      transportType(transport) {}

ModbusSerialAdapter::~ModbusSerialAdapter() {
    (void)closeBus();
    if (usecTimersStatus == 0) (void)finalizeUsecTimers();
}

BusHardwareId ModbusSerialAdapter::getBusHardwareId() const { return busHardwareId; }

// --- bus, options and time-outs ------------------------------------------------------------------------------

ResultVoid ModbusSerialAdapter::openBus(BusHardwareOptions const& options) {
    logger->trace("SerialHardware.openBus with BusHardwareOptions: {} ", options.toString());
    if (usecTimersStatus != 0) {
        ResultVoid timers = initializeUsecTimers();
        if (timers.hasError()) {
            usecTimersStatus = static_cast<int32_t>(timers.getExErrorCode());
            if (usecTimersStatus == 0) usecTimersStatus = -1;
            return timers;
        }
        usecTimersStatus = 0;
    }
    if (serialPort.isOpen()) {
        logger->trace("Bus already open");
        return ResultVoid();
    }
    if (transportType == TransportType::RTU) {
        ResultVoid checked = checkAllParameter(options);
        if (checked.hasError()) return checked;
    }
    const char* warmUpTexts[] = {"First attempt to open the COM port failed! {}",
                                 "Second attempt to open the COM port failed! {}"};
    for (const char* text : warmUpTexts) {
        try {
            setAllBusHardwareOptions(options);
            serialPort.open();
            (void)serialPort.available();
            serialPort.flush();
            serialPort.close();
        } catch (std::exception const& e) {
            logger->warn(fmt::runtime(text), e.what());
            (void)closeBus();
            frameworkSleepMs(10);
        }
    }
    try {
        setAllBusHardwareOptions(options);
        serialPort.open();
        dropLeftovers();
        opened = true;
    } catch (std::exception const& e) {
        logger->error("Opening serial port returned error: {}", e.what());
        (void)closeBus();
        return ResultVoid(CrvErrorCode::BusUnavailable, std::string("Opening serial port returned error: ") + e.what());
    }
    return ResultVoid();
}

ResultVoid ModbusSerialAdapter::closeBus() {
    logger->trace("SerialHardware.closeBus");
    try {
        if (serialPort.isOpen()) serialPort.close();
    } catch (...) {
    }
    return ResultVoid();
}

void ModbusSerialAdapter::setAllBusHardwareOptions(BusHardwareOptions const& options) {
    uint32_t baud = RTU_DEFAULT_BAUD;
    ResultString baudText = SerialHardwareHelper::baudRateAsStringFromBusHardwareOptions(options);
    if (!baudText.hasError()) {
        ResultInt number = SerialHardwareHelper::baudrateFromString(baudText.getResult());
        if (!number.hasError()) baud = static_cast<uint32_t>(number.getResult());
    }
    serial::parity_t parity = serial::parity_t::even;
    serial::stopbits_t stopbits = serial::stopbits_t::one;
    ResultString parityText = SerialHardwareHelper::parityAsStringFromBusHardwareOptions(options);
    if (!parityText.hasError()) {
        ResultParity converted = SerialHardwareHelper::parityFromString(parityText.getResult());
        if (!converted.hasError()) {
            parity = converted.getResult();
            stopbits = SerialHardwareHelper::stopBitsForParity(parity).getResult();
        }
    }
    serialPort.setBaudrate(baud);
    serialPort.setBytesize(serial::bytesize_t::eightbits);
    serialPort.setFlowcontrol(serial::flowcontrol_t::none);
    serialPort.setParity(parity);
    serialPort.setPort(busHardwareId.getHardwareSpecifier());
    serialPort.setStopbits(stopbits);

    uint32_t readTimeoutMs = VCP_READ_TIMEOUT_MS;
    if (transportType == TransportType::VCP) {
        characterTime = VCP_CHARACTER_TIME;
    } else {
        // A zero or negative rate only reaches here on VCP-less paths that skipped the check; keep the
        // division defined.
        characterTime = 110000000u / std::max<uint32_t>(baud, 1u);
        readTimeoutMs = characterTime / 10000 + 11;
    }
    setNominalTimeout();
    serial::Timeout timeout;
    timeout.interByteMs = serial::Timeout::NO_LIMIT;
    timeout.readConstantMs = readTimeoutMs;
    timeout.readPerByteMs = 0;
    timeout.writeConstantMs = 0;
    timeout.writePerByteMs = 0;
    serialPort.setTimeout(timeout);
}

ResultVoid ModbusSerialAdapter::checkAllParameter(BusHardwareOptions const& options) const {
    ResultVoid baud = SerialBusOptionsChecker::checkBaudRate(options);
    if (baud.hasError()) return baud;
    ResultString parityText = SerialHardwareHelper::parityAsStringFromBusHardwareOptions(options);
    if (parityText.hasError()) return ResultVoid(CrvErrorCode::GeneralError, parityText.getError());
    ResultParity parity = SerialHardwareHelper::parityFromString(parityText.getResult());
    if (parity.hasError()) return ResultVoid(CrvErrorCode::GeneralError, parity.getError());
    return SerialBusOptionsChecker::checkStopBits(options);
}

ResultVoid ModbusSerialAdapter::connectDevice(DeviceId const& device) {
    logger->trace("SerialHardware.connectDevice with DeviceId: {}", device.toString());
    return ResultVoid();
}

ResultVoid ModbusSerialAdapter::disconnectDevice(DeviceId const& device) {
    logger->trace("SerialHardware.disconnectDevice with DeviceId: {}", device.toString());
    return ResultVoid();
}

TransportType ModbusSerialAdapter::getTransportType() { return transportType; }

ResultVoid ModbusSerialAdapter::setTransportType(TransportType) { return ResultVoid(); }

void ModbusSerialAdapter::setMinimumTimeout() { responseTimeout = MINIMUM_TIMEOUT_MS; }

void ModbusSerialAdapter::setNominalTimeout() { responseTimeout = nominalTimeout; }

void ModbusSerialAdapter::setAdditionalTimeout(DeviceId const&, std::chrono::milliseconds extra) {
    responseTimeout = nominalTimeout + extra.count();
}

// --- message exchange ----------------------------------------------------------------------------------------

int64_t ModbusSerialAdapter::interFrameGapNs() const {
    return std::max<int64_t>(350 * static_cast<int64_t>(characterTime), MIN_GAP_NS);
}

bool ModbusSerialAdapter::nanoSleep(long nanoseconds) const { return posixNanoSleep(nanoseconds) >= 0; }

void ModbusSerialAdapter::noteWritten(size_t bytes) {
    transmitDuration = (static_cast<uint64_t>(bytes) * characterTime + 9999) / 10000;
}

ResultVoid ModbusSerialAdapter::writeFrame(std::vector<uint8_t> const& frame) {
    // The last look at the end before the bytes leave: after the inter-frame gap, the drain and the logging,
    // however long those took, nothing goes out once the end has begun.
    if (processEnd::begun()) return abandonAtEnd();
    const size_t written = serialPort.write(frame);
    if (written < frame.size()) return ResultVoid(CrvErrorCode::CommunicationError, "Error sending bytes to serial port");
    noteWritten(written);
    return ResultVoid();
}

void ModbusSerialAdapter::dropLeftovers() {
    // Bytes that reached the line while no one here had the port open (the tail of an answer to another
    // opening, say one that the end of a process abandoned) answer nothing of this opening: they are
    // garbage found before its first request.
    const size_t left = serialPort.available();
    if (left != 0) {
        std::vector<uint8_t> garbage;
        serialPort.read(garbage, left);
        logger->warn("Found garbage (unexpected data) in serial port buffer {}",
                     spdlog::to_hex(garbage.begin(), garbage.end(), 32));
        logger->debug("Dropped {} bytes left on the line before the opening", left);
    }
    serialPort.flushInput();
}

ResultVoid ModbusSerialAdapter::abandonAtEnd() {
    // At the end of the process no request follows that this answer could be mistaken for: the frame in
    // flight is abandoned and the port closed, instead of waiting for the rest of the answer.
    logger->debug("The end of the process abandons the exchange on {}; the port is closed",
                  busHardwareId.getHardwareSpecifier());
    try {
        if (serialPort.isOpen()) serialPort.flushInput();
    } catch (...) {
    }
    (void)closeBus();
    return processEnd::stopped();
}

void ModbusSerialAdapter::drainStrayBytes() {
    const bool firstRequest = std::exchange(opened, false);
    const size_t waiting = serialPort.available();
    if (waiting == 0) return;
    receiveBuffer.clear();
    serialPort.read(receiveBuffer, waiting);
    logger->warn("Found garbage (unexpected data) in serial port buffer {}",
                 spdlog::to_hex(receiveBuffer.begin(), receiveBuffer.end(), 32));
    // Nothing was asked on this opening yet: the bytes were sent to another one (the answer to a request
    // that the end of another program cut off, coming after it closed the port).
    if (firstRequest)
        logger->debug("Dropped {} bytes that reached the line after the opening, before its first request", waiting);
}

void ModbusSerialAdapter::keepInterFrameGap() {
    const int64_t gap = interFrameGapNs();
    logger->trace("Minimum sleep interval: {} ms", gap / NS_PER_MS);
    const uint64_t now = nowUsec();
    const int64_t elapsed = !anyFrame ? gap : static_cast<int64_t>(now > lastFrameTime ? now - lastFrameTime : 0) * 1000;
    if (elapsed >= gap) {
        logger->trace("Passed us since last frame: {} ns ({} ms)", elapsed, elapsed / NS_PER_MS);
        return;
    }
    logger->trace("Sleep for: {} ns", gap - elapsed);
    if (!nanoSleep(static_cast<long>(gap - elapsed))) {
        // Without the host's timers the gap is still kept, by the framework clock's sleep.
        frameworkClock().sleepUsec(static_cast<uint64_t>(gap - elapsed + 999) / 1000);
    }
}

ResultMessage ModbusSerialAdapter::sendMessage(DeviceId const& device, Message const& request) {
    if (logger->should_log(spdlog::level::trace)) {
        logger->trace("SerialHardware.sendMessage with Message {}", request.toString());
    }
    const uint8_t address = static_cast<uint8_t>(device.getDeviceId() & 0xFF);
    ResultVoid valid = MessageValidator::validateSlaveAddress(address);
    if (valid.hasError()) return ResultMessage(valid);
    if (processEnd::begun()) return ResultMessage(abandonAtEnd());
    // A number above 255 would otherwise reach the slave of its low byte.
    if (device.getDeviceId() > 0xFF)
        return ResultMessage(CrvErrorCode::ProtocolError,
                             fmt::format("Slave address {} must be within range (1-247)", device.getDeviceId()));
    logger->trace("Set message Slave address to {}", device.getDeviceId());
    const std::vector<uint8_t> frame =
        ModbusFrameAssembler::assembleFrameBytesFromMessage(request, device, transportType);
    try {
        // The gap first: bytes that trail the previous answer arrive during it and are drained with the
        // rest, instead of landing in front of this request's answer.
        if (transportType == TransportType::RTU) keepInterFrameGap();
        drainStrayBytes();
        traceHex(*logger, [&] { logger->trace("Bytes send buffer {}", spdlog::to_hex(frame.begin(), frame.end(), 32)); });
        ResultVoid sent = writeFrame(frame);
        if (sent.hasError()) return ResultMessage(sent);
        ResultMessage received = serialReceiveMessage(address, request);
        if (!received.hasError() && logger->should_log(spdlog::level::trace)) {
            logger->trace("MODBUS message received {}", received.getResult().toString());
        }
        return received;
    } catch (std::exception const& e) {
        logger->trace("sendMessage failed: {}", e.what());
        return ResultMessage(CrvErrorCode::BusUnavailable, std::string("IO error: ") + e.what());
    } catch (...) {
        logger->trace("sendMessage failed");
        return ResultMessage(CrvErrorCode::BusUnavailable, "Unexpected error");
    }
}

size_t ModbusSerialAdapter::dropBeforeOlMagic(std::vector<uint8_t>& buffer) {
    size_t removed = 0;
    while (buffer.size() - removed > 1 && !(buffer[removed] == OL_MAGIC_0 && buffer[removed + 1] == OL_MAGIC_1))
        ++removed;
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(removed));
    return removed;
}

std::optional<size_t> ModbusSerialAdapter::olFrameLength(std::vector<uint8_t> const& buffer) {
    if (buffer.size() > 3 && buffer[0] == OL_MAGIC_0 && buffer[1] == OL_MAGIC_1)
        return ((size_t(buffer[2]) << 8) | buffer[3]) + OL_HEADER_SIZE;
    return std::nullopt;
}

ModbusSerialAdapter::ReceiveStep ModbusSerialAdapter::messageReceiveStep(TransportType transportType,
                                                                        std::vector<uint8_t>& buffer) {
    ReceiveStep step;
    if (transportType == TransportType::VCP) step.dropped = step.truncated = dropBeforeOlMagic(buffer);
    const std::optional<size_t> predicted = ModbusFramePredictor(transportType).predictFrameLength(buffer);
    if (predicted && buffer.size() >= *predicted) {
        step.frame = predicted;
    } else if (buffer.size() > RECEIVE_BUFFER_CAP) {
        step.overflow = true;
    } else {
        step.read = predicted ? *predicted - buffer.size() : HEADER_READ;
    }
    return step;
}

ModbusSerialAdapter::ReceiveStep ModbusSerialAdapter::answerReceiveStep(TransportType transportType,
                                                                       std::vector<uint8_t>& buffer, uint8_t address,
                                                                       std::vector<uint8_t> const& request, bool silent,
                                                                       bool& frameStart) {
    const size_t h = SerialHardwareUtil::getHeaderOffset(transportType);
    size_t dropped = 0;
    size_t truncated = 0;
    std::vector<uint8_t> refused;
    // Every pass that does not answer drops a byte at least: no more passes than bytes.
    for (;;) {
        ReceiveStep step = messageReceiveStep(transportType, buffer);
        dropped += step.dropped;
        truncated += step.truncated;
        step.dropped = dropped;
        step.truncated = truncated;
        // The bytes of the frame at the front so far; of a whole frame, the CRC's two are no part of the PDU.
        const size_t have = step.frame ? *step.frame : buffer.size();
        const size_t pduEnd = step.frame ? have - 2 : have;
        const bool crcGood =
            step.frame && have >= h + 4 && SerialMessageDisassembler::verifyCrcOfFrame(buffer, h, have);
        // A whole frame whose length (on VCP, its header's) is not the one of its PDU answers nothing either.
        const std::optional<size_t> pduLength =
            crcGood ? ProtocolOptionsUtil::getLengthOfMessage(buffer, h + 1) : std::nullopt;
        const bool lengthFits = !pduLength || have - 3 - h == *pduLength;
        const bool fits = (!step.frame || (crcGood && lengthFits)) &&
                          (transportType != TransportType::RTU || have <= h || buffer[h] == address) &&
                          (pduEnd <= h + 1 || MessageValidator::mayAnswer(request, buffer.data() + h + 1, pduEnd - h - 1));
        // A frame is judged whole: bytes that do not begin the answer wait for the rest of their frame (by its
        // length) until the line's silence ends it, as one frame, however few bytes each read brings.
        if (fits || (!step.frame && !silent)) {
            step.refused = std::move(refused);
            return step;
        }
        // Only a frame that the line delivered as one answers for the exchange: one whose CRC holds (it ends
        // where it says), or one that begins where a frame begins (the first bytes, or those after a frame
        // or a silence); a slice out of the bytes of a frame that failed its CRC is none.
        const bool whole = crcGood || frameStart || transportType == TransportType::VCP;
        if (step.frame && whole) refused.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(have));
        const size_t drop = crcGood ? have : refusedBytes(transportType, buffer, have);
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(drop));
        dropped += drop;
        frameStart = crcGood || (silent && buffer.empty());
    }
}

size_t ModbusSerialAdapter::refusedBytes(TransportType transportType, std::vector<uint8_t> const& buffer, size_t have) {
    // On RTU the bytes that failed may hide the start of the answer: one goes. On VCP the frame goes up to
    // an OL magic within it (where an answer could begin), as the bytes of the frame, not ahead of one.
    if (transportType != TransportType::VCP) return 1;
    for (size_t at = 1; at + 1 < have; ++at) {
        if (buffer[at] == OL_MAGIC_0 && buffer[at + 1] == OL_MAGIC_1) return at;
    }
    return have;
}

ModbusSerialAdapter::ReceiveStep ModbusSerialAdapter::olReceiveStep(std::vector<uint8_t>& buffer) {
    ReceiveStep step;
    // Bytes ahead of the frame (the tail of an earlier answer) would otherwise hide its header for good.
    step.dropped = step.truncated = dropBeforeOlMagic(buffer);
    const std::optional<size_t> announced = olFrameLength(buffer);
    if (announced && buffer.size() >= *announced) {
        step.frame = announced;
    } else if (buffer.size() > RECEIVE_BUFFER_CAP) {
        step.overflow = true;
    } else {
        step.read = announced ? *announced - buffer.size() : OL_HEADER_SIZE;
    }
    return step;
}

ResultArrayByte ModbusSerialAdapter::olPayload(std::vector<uint8_t> const& buffer, size_t frameLength) {
    if (frameLength < OL_HEADER_SIZE || frameLength > buffer.size())
        return ResultArrayByte(CrvErrorCode::ProtocolError, "Incomplete OL frame");
    // The length field's high nibble is the protocol version; only version 0 is spoken here.
    if (buffer[2] & 0xF0) return ResultArrayByte(CrvErrorCode::ProtocolError, "Unsupported Ostrel protocol");
    return ResultArrayByte(std::vector<uint8_t>(buffer.begin() + OL_HEADER_SIZE,
                                                buffer.begin() + static_cast<std::ptrdiff_t>(frameLength)));
}

ResultMessage ModbusSerialAdapter::serialReceiveMessage(uint8_t expectedAddress, Message const& request) {
    try {
        receiveBuffer.clear();
        // The answer begins within the response time-out from the request's end, and no silence inside it
        // lasts the time-out.
        const uint64_t requestEnd = nowUsec() + transmitDuration * 1000;
        uint64_t waitStart = requestEnd;
        // However lively the line, one receive ends: a peer that keeps sending bytes that never form a
        // frame meets this deadline or the buffer cap.
        const uint64_t deadline =
            requestEnd + static_cast<uint64_t>(RECEIVE_DEADLINE_FACTOR * std::max<int64_t>(responseTimeout, 1)) * 1000;
        size_t toRead = HEADER_READ;
        // The last whole frame dropped: it answers the exchange if the answer does not come in time.
        std::vector<uint8_t> lastRefused;
        // Whether the bytes at the buffer's front begin a frame on the line, and when the last byte came.
        bool frameStart = true;
        uint64_t lastByte = nowUsec();
        // The bytes so far judged (`silent`: the line's silence has ended the frame at the front): the
        // exchange's answer once it has one.
        auto judge = [&](bool silent) -> std::optional<ResultMessage> {
            ReceiveStep step =
                answerReceiveStep(transportType, receiveBuffer, expectedAddress, request.getData(), silent, frameStart);
            if (step.truncated != 0) logger->error("Truncated {} bytes from the beginning of the frame.", step.truncated);
            if (step.dropped > step.truncated)
                logger->warn("Dropped {} bytes that do not answer the request", step.dropped - step.truncated);
            if (!step.refused.empty()) lastRefused = std::move(step.refused);
            if (step.frame) {
                lastFrameTime = nowUsec();
                anyFrame = true;
                logger->trace("Collected enough bytes to assemble MODBUS message. Message Predictor message length: {}",
                              *step.frame);
                return assembleMessage(step.frame, expectedAddress);
            }
            if (step.overflow) {
                logger->error("Received {} bytes without a complete frame", receiveBuffer.size());
                return ResultMessage(CrvErrorCode::CommunicationError, "Received data does not form a frame");
            }
            if (step.dropped != 0) {
                // What was dropped gives the answer no more time: once the time-out from the request has
                // passed, the receive ends; and with nothing left, the silence counts from the request again.
                if (msSince(requestEnd) >= responseTimeout) return noAnswer(lastRefused, expectedAddress);
                if (receiveBuffer.empty()) waitStart = requestEnd;
            }
            toRead = step.read;
            return std::nullopt;
        };
        for (;;) {
            if (processEnd::begun()) return ResultMessage(abandonAtEnd());
            const size_t count = serialPort.read(receiveBuffer, toRead);
            if (count > 0) {
                const size_t more = serialPort.available();
                if (more > 0) serialPort.read(receiveBuffer, std::min(more, RECEIVE_BUFFER_CAP));
                waitStart = lastByte = nowUsec();
                traceHex(*logger, [&] {
                    logger->trace("{} bytes read at serial port [{}]", receiveBuffer.size(),
                                  spdlog::to_hex(receiveBuffer.begin(), receiveBuffer.end(), 32));
                });
            }
            // The line's silence (the inter-frame gap: 3.5 characters, at least 3 ms) since the last byte,
            // which a read that brought nothing has waited through, ends the frame on the line.
            if (count > 0 || !receiveBuffer.empty()) {
                const uint64_t now = nowUsec();
                const bool silent =
                    count == 0 && now >= lastByte && static_cast<int64_t>(now - lastByte) * 1000 >= interFrameGapNs();
                if (std::optional<ResultMessage> answer = judge(silent)) return std::move(*answer);
            }
            if (msSince(waitStart) >= responseTimeout || nowUsec() >= deadline)
                return noAnswer(lastRefused, expectedAddress);
        }
    } catch (std::exception const& e) {
        logger->trace("serialReceiveMessage failed: {}", e.what());
        return ResultMessage(CrvErrorCode::BusUnavailable, std::string("IO error: ") + e.what());
    } catch (...) {
        logger->trace("serialReceiveMessage failed");
        return ResultMessage(CrvErrorCode::BusUnavailable, "Unexpected error");
    }
}

ResultMessage ModbusSerialAdapter::noAnswer(std::vector<uint8_t> const& lastRefused, uint8_t expectedAddress) {
    if (lastRefused.empty()) {
        logger->error("Timeout, waiting for message");
        return ResultMessage(CrvErrorCode::TimeoutError, "Timeout waiting for message");
    }
    // Frames came, but none answered the request: the exchange answers as if it had taken the last of them,
    // now that no answer can come behind it.
    logger->debug("No answer within the response time-out: the last of the frames dropped answers the exchange");
    return assembleAnswer(transportType, lastRefused, lastRefused.size(), expectedAddress, *logger);
}

ResultMessage ModbusSerialAdapter::assembleMessage(std::optional<size_t> const& predictedLength,
                                                   uint8_t expectedAddress) {
    return assembleAnswer(transportType, receiveBuffer, predictedLength, expectedAddress, *logger);
}

ResultMessage ModbusSerialAdapter::assembleAnswer(TransportType transportType, std::vector<uint8_t> const& receiveBuffer,
                                                  std::optional<size_t> const& predictedLength, uint8_t expectedAddress,
                                                  spdlog::logger& log) {
    spdlog::logger* logger = &log;
    const size_t h = SerialHardwareUtil::getHeaderOffset(transportType);
    const size_t p = predictedLength.value_or(0);
    // Room for an address and a CRC at least: a VCP header may announce less.
    if (p < h + 3 || p > receiveBuffer.size()) {
        const size_t announced = p >= h ? p - h : 0;
        logger->error("Frame of {} bytes is too short for a Modbus message", announced);
        return ResultMessage(CrvErrorCode::ProtocolError, fmt::format("Unexpected message length {}.", announced));
    }
    if (!SerialMessageDisassembler::verifyCrcOfFrame(receiveBuffer, h, p)) {
        logger->error("Invalid CRC of received frame");
        return ResultMessage(CrvErrorCode::CommunicationError, "Invalid CRC");
    }
    const uint8_t address = receiveBuffer[h];
    ResultVoid valid = MessageValidator::validateSlaveAddress(address);
    if (valid.hasError()) return ResultMessage(valid);
    // On a multi-drop line an answer from another slave is no answer to this request.
    if (transportType == TransportType::RTU && address != expectedAddress) {
        logger->error("Answer from slave address {} to a request for {}", address, expectedAddress);
        return ResultMessage(CrvErrorCode::ProtocolError,
                             fmt::format("Slave address {} of the answer does not match the request's {}", address,
                                         expectedAddress));
    }
    const std::optional<size_t> length = ProtocolOptionsUtil::getLengthOfMessage(receiveBuffer, h + 1);
    if (!length) {
        return ResultMessage(CrvErrorCode::BusUnavailable,
                             fmt::format("IO error: function code 0x{:02X} of the answer is unknown", receiveBuffer[h + 1]));
    }
    if (p - 3 - h != *length)
        return ResultMessage(CrvErrorCode::ProtocolError, fmt::format("Unexpected message length {}.", *length));
    logger->trace("Message received");
    if (receiveBuffer.size() > p) logger->warn("Received more data than expected");
    return ResultMessage(Message(std::vector<uint8_t>(receiveBuffer.begin() + static_cast<std::ptrdiff_t>(h + 1),
                                                      receiveBuffer.begin() + static_cast<std::ptrdiff_t>(h + 1 + *length))));
}

ResultVoid ModbusSerialAdapter::sendOlFrame(DeviceId const&, std::vector<uint8_t> const& payload) {
    if (payload.size() > OL_MAX_PAYLOAD) return ResultVoid(CrvErrorCode::ProtocolError, "OL Frame too big");
    if (processEnd::begun()) return abandonAtEnd();
    try {
        drainStrayBytes();
        std::vector<uint8_t> frame;
        frame.reserve(payload.size() + OL_HEADER_SIZE);
        frame.push_back(OL_MAGIC_0);
        frame.push_back(OL_MAGIC_1);
        frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
        frame.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
        frame.insert(frame.end(), payload.begin(), payload.end());
        traceHex(*logger, [&] { logger->trace("sendOlFrame: {}", spdlog::to_hex(frame.begin(), frame.end(), 32)); });
        return writeFrame(frame);
    } catch (std::exception const& e) {
        logger->trace("sendOlFrame failed: {}", e.what());
        return ResultVoid(CrvErrorCode::BusUnavailable, std::string("IO error: ") + e.what());
    } catch (...) {
        logger->trace("sendOlFrame failed");
        return ResultVoid(CrvErrorCode::BusUnavailable, "Unexpected error");
    }
}

ResultArrayByte ModbusSerialAdapter::receiveOlFrame(DeviceId const&) {
    try {
        uint64_t waitStart = nowUsec() + transmitDuration * 1000;
        const uint64_t deadline =
            waitStart + static_cast<uint64_t>(RECEIVE_DEADLINE_FACTOR * std::max<int64_t>(responseTimeout, 1)) * 1000;
        receiveBuffer.clear();
        size_t request = OL_HEADER_SIZE;
        for (;;) {
            if (processEnd::begun()) return ResultArrayByte(abandonAtEnd());
            const size_t count = serialPort.read(receiveBuffer, request);
            if (count > 0) {
                const size_t more = serialPort.available();
                if (more > 0) serialPort.read(receiveBuffer, std::min(more, RECEIVE_BUFFER_CAP));
                logger->trace("{} bytes received at serial port", count);
                traceHex(*logger, [&] {
                    logger->trace("{} bytes read at serial port [{}]", receiveBuffer.size(),
                                  spdlog::to_hex(receiveBuffer.begin(), receiveBuffer.end(), 32));
                });
                waitStart = nowUsec();
                const ReceiveStep step = olReceiveStep(receiveBuffer);
                if (step.dropped != 0) logger->error("Truncated {} bytes from the beginning of the frame.", step.dropped);
                if (step.frame) {
                    traceHex(*logger, [&] {
                        logger->trace("Received OL frame: {}",
                                      spdlog::to_hex(receiveBuffer.begin(), receiveBuffer.end(), 32));
                    });
                    ResultArrayByte payload = olPayload(receiveBuffer, *step.frame);
                    if (!payload.hasError() && receiveBuffer.size() > *step.frame)
                        logger->warn("Received more data than expected");
                    return payload;
                }
                if (step.overflow) {
                    logger->error("Received {} bytes without an OL frame", receiveBuffer.size());
                    return ResultArrayByte(CrvErrorCode::CommunicationError, "Received data does not form an OL frame");
                }
                request = step.read;
            }
            if (msSince(waitStart) >= responseTimeout || nowUsec() >= deadline) {
                logger->error("Timeout, waiting for OL frame");
                return ResultArrayByte(CrvErrorCode::TimeoutError, "Timeout waiting for OL frame");
            }
        }
    } catch (std::exception const& e) {
        logger->trace("receiveOlFrame failed: {}", e.what());
        return ResultArrayByte(CrvErrorCode::BusUnavailable, std::string("IO error: ") + e.what());
    } catch (...) {
        logger->trace("receiveOlFrame failed");
        return ResultArrayByte(CrvErrorCode::BusUnavailable, "Unexpected error");
    }
}

// --- bus scan ------------------------------------------------------------------------------------------------

ResultVoid ModbusSerialAdapter::scanDevices(Probe const& probe, std::vector<DeviceId> const& known,
                                            std::vector<DeviceId>& found, CrvScanBusCallback* callback) {
    if (transportType == TransportType::VCP) {
        ResultVoid const reported = IBusHardware::reportScanProgress(callback, found, 100);
        if (reported.hasError()) return reported;
        DeviceDescriptor candidate(DeviceId(busHardwareId, 5, ""));
        return probe(known, found, callback, candidate);
    }
    for (unsigned address = 1; address <= 247; ++address) {
        ResultVoid const reported =
            IBusHardware::reportScanProgress(callback, found, static_cast<int32_t>((address - 1) * 100 / 246));
        if (reported.hasError()) return reported;
        DeviceDescriptor candidate(DeviceId(busHardwareId, address, ""));
        ResultVoid probed = probe(known, found, callback, candidate);
        if (probed.getErrorCode() == CrvErrorCode::BusUnavailable ||
            probed.getErrorCode() == CrvErrorCode::OperationAborted)
            return probed;
    }
    return ResultVoid();
}

}  // namespace crv
