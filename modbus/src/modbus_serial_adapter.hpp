#pragma once

// The Modbus transport over one serial port: plain Modbus RTU on a serial line, or the OL-framed frames of
// the maker's USB virtual COM ports (VCP), which also carry the bootloader's command blocks. All I/O runs
// on the calling thread; the callers serialise the calls on one adapter.
//
// The end of the process (common/process_end.hpp) reaches every exchange at its next step: a request or OL
// frame is not sent once it has begun (the write looks at it last, after the inter-frame gap), and a receive looks at it before each read (a read waits about 11 ms at
// most, a character's time more, however long the frame: one of thousands of bytes at a low rate comes in
// as many reads). The exchange then abandons its frame, closes the port and answers the end's stop
// (OperationAborted, processEnd::STOPPED_TEXT); what the peer still sends is dropped by the port's next
// opening, in this process or another.
//
// The drive answers a request that the end cut off all the same, and may do so while the next opening
// (this process's or the next program's) already waits for the answer to its own first request; a slave
// that answered late does the same. Bytes before the first request of an opening are dropped as another
// opening's; a receive drops every frame that is not the answer to its request (answerReceiveStep) and
// takes the answer behind it, while the response time-out lasts, counted from the request: a dropped frame
// gives the answer no more time. A frame is judged whole, however few bytes each read brings: by its length,
// or where the line's silence ends it. When the time-out ends and whole frames were dropped, the exchange answers
// as if it had taken the last of them: the error of its CRC, its slave address or its length, or its PDU,
// which the transmit handler's check of the answer refuses (another function code, another object). Only
// a receive that dropped no whole frame answers TimeoutError. Bytes found on the line before a request
// (also those an opening drops) are logged as garbage.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/bus_hardware_id.hpp"
#include "modbus/src/i_modbus_adapter.hpp"
#include "plugin-libs/serial/serial.hpp"

namespace spdlog {
class logger;
}

namespace crv {

class ModbusSerialAdapter : public IModbusAdapter {
public:
    ModbusSerialAdapter(BusHardwareId const& id, TransportType transport);
    ~ModbusSerialAdapter() override;
    ModbusSerialAdapter(ModbusSerialAdapter const&) = delete;
    ModbusSerialAdapter& operator=(ModbusSerialAdapter const&) = delete;

    BusHardwareId getBusHardwareId() const override;
    ResultVoid openBus(BusHardwareOptions const& options) override;
    ResultVoid closeBus() override;
    ResultVoid scanDevices(Probe const& probe, std::vector<DeviceId> const& known, std::vector<DeviceId>& found,
                           CrvScanBusCallback* callback) override;
    ResultVoid connectDevice(DeviceId const& device) override;
    ResultVoid disconnectDevice(DeviceId const& device) override;
    ResultMessage sendMessage(DeviceId const& device, Message const& request) override;
    ResultVoid sendOlFrame(DeviceId const& device, std::vector<uint8_t> const& payload) override;
    ResultArrayByte receiveOlFrame(DeviceId const& device) override;
    TransportType getTransportType() override;
    ResultVoid setTransportType(TransportType type) override;
    void setMinimumTimeout() override;
    void setNominalTimeout() override;
    void setAdditionalTimeout(DeviceId const& device, std::chrono::milliseconds extra) override;
    ResultVoid stopForTheEnd() override { return abandonAtEnd(); }

    // The response time-out in force (ms) and the time of one character (100 ns units).
    int64_t getResponseTimeout() const { return responseTimeout; }
    uint32_t getCharacterTime() const { return characterTime; }
    // The RTU inter-frame gap: 3.5 characters, at least 3 ms.
    int64_t interFrameGapNs() const;
    // When the last complete response was collected, in microseconds of the framework clock: the gap
    // before the next request counts from here.
    uint64_t lastResponseEnd() const { return lastFrameTime; }

    // The pieces of a receive that look only at the bytes. A VCP receive drops what comes before the OL
    // magic (the count dropped); an OL frame's whole length from its header, once the header is there; a
    // received frame (the predicted length of bytes at the front) to the answer's PDU or an error.
    static size_t dropBeforeOlMagic(std::vector<uint8_t>& buffer);
    static std::optional<size_t> olFrameLength(std::vector<uint8_t> const& buffer);
    static ResultMessage assembleAnswer(TransportType transportType, std::vector<uint8_t> const& receiveBuffer,
                                        std::optional<size_t> const& predictedLength, uint8_t expectedAddress,
                                        spdlog::logger& log);

    // One step of a receive over the bytes so far, taken after every read that brought bytes: `frame`, the
    // length of the whole frame at the front once it is there; otherwise `overflow` when the bytes passed
    // RECEIVE_BUFFER_CAP without forming one; otherwise `read`, the bytes the next read asks for (never 0):
    // those the known frame still misses, or a header's worth while its length is unknown. `dropped`: the
    // bytes dropped from the front, of which `truncated` to resynchronise on the OL magic (VCP answers and
    // OL frames). `refused` (answerReceiveStep only): the last whole frame that it dropped, as it came.
    struct ReceiveStep {
        std::optional<size_t> frame;
        bool overflow = false;
        size_t read = 0;
        size_t dropped = 0;
        size_t truncated = 0;
        std::vector<uint8_t> refused;
    };
    // A Modbus answer on this transport (RTU, or VCP in OL frames); the buffer loses what it dropped.
    static ReceiveStep messageReceiveStep(TransportType transportType, std::vector<uint8_t>& buffer);
    // The answer to a request (its PDU) to slave `address` among the bytes so far, as messageReceiveStep
    // reads them, with what cannot be that answer dropped from the front (`dropped` counts it too): a
    // frame that fails its CRC or is too short to carry one, an RTU frame of another slave, a PDU that
    // MessageValidator::mayAnswer refuses, and bytes that begin none of them. A refused whole frame whose
    // CRC holds goes at once; anything else a byte at a time, so that an answer behind the bytes is found.
    // A `frame` then is one that may answer the request, with a good CRC; `refused` holds the last whole
    // frame dropped (one whose CRC fails too), which answers the exchange if no answer comes in time.
    // Bytes are judged as whole frames, as the line delivered them: a frame at the front that cannot be the
    // answer waits for the rest of its bytes (its length from its function code, on VCP its header) until
    // `silent` says that the line's silence has ended it (a read that brought nothing, or the time-out);
    // then it goes. A frame whose CRC fails answers for the exchange only where a frame begins
    // (`frameStart`, kept by the caller across the steps of one receive, true at its start), never as a
    // slice out of the bytes of another one.
    static ReceiveStep answerReceiveStep(TransportType transportType, std::vector<uint8_t>& buffer, uint8_t address,
                                         std::vector<uint8_t> const& request, bool silent, bool& frameStart);
    // How many bytes of a refused frame (`have` at the buffer's front) whose CRC fails go at once.
    static size_t refusedBytes(TransportType transportType, std::vector<uint8_t> const& buffer, size_t have);
    // An OL frame as the bootloader's blocks come; the buffer loses what it dropped.
    static ReceiveStep olReceiveStep(std::vector<uint8_t>& buffer);
    // The payload of the whole OL frame at the buffer's front (`frameLength` bytes, as the step gave it), or
    // ProtocolError for a frame of a protocol version this adapter does not speak.
    static ResultArrayByte olPayload(std::vector<uint8_t> const& buffer, size_t frameLength);

    static constexpr int64_t NOMINAL_TIMEOUT_MS = 1000;
    static constexpr int64_t MINIMUM_TIMEOUT_MS = 100;
    static constexpr int64_t MIN_GAP_NS = 3'000'000;
    static constexpr size_t OL_HEADER_SIZE = 4;
    static constexpr size_t OL_MAX_PAYLOAD = 4095;
    // Bounds of one receive: no frame is longer than an OL frame with the largest length field, and a
    // receive that keeps getting bytes without completing a frame ends after this many time-outs.
    static constexpr size_t RECEIVE_BUFFER_CAP = 0xFFFF + OL_HEADER_SIZE;
    static constexpr int64_t RECEIVE_DEADLINE_FACTOR = 10;

private:
    void setAllBusHardwareOptions(BusHardwareOptions const& options);
    ResultVoid checkAllParameter(BusHardwareOptions const& options) const;
    void drainStrayBytes();
    void dropLeftovers();
    ResultVoid abandonAtEnd();
    void keepInterFrameGap();
    ResultMessage serialReceiveMessage(uint8_t expectedAddress, Message const& request);
    ResultMessage noAnswer(std::vector<uint8_t> const& lastRefused, uint8_t expectedAddress);
    ResultMessage assembleMessage(std::optional<size_t> const& predictedLength, uint8_t expectedAddress);
    bool nanoSleep(long nanoseconds) const;
    void noteWritten(size_t bytes);
    // The one way bytes leave for the line: the end's stop once the end has begun, else the write.
    ResultVoid writeFrame(std::vector<uint8_t> const& frame);

    std::shared_ptr<spdlog::logger> logger;
    BusHardwareId busHardwareId;
    serial::Serial serialPort;
    TransportType transportType;
    std::vector<uint8_t> receiveBuffer;
    uint32_t characterTime = 5729;
    uint64_t lastFrameTime = 0;  // framework clock, microseconds
    bool anyFrame = false;       // no gap is kept before the first request
    bool opened = false;         // no request yet since the port's opening
    uint64_t transmitDuration = 0;
    int64_t responseTimeout = NOMINAL_TIMEOUT_MS;
    int64_t nominalTimeout = NOMINAL_TIMEOUT_MS;
    int32_t usecTimersStatus = 1;
};

}  // namespace crv
