/*
 * Carries out the Profinet DCP operations, each on a transport of its own that is opened for the
 * call and closed at its end. A scan multicasts an Identify request and collects the answers until
 * a deadline. Flash, reset and setup check the device record first and then share runSet(), which
 * builds a Set request, sends it and waits for the answer of that one device. Answers are tied to
 * their request by transaction id and addresses. The checks of service and IP address send no
 * frames. The two time-outs are the state that operations share.
 */
#include "core/profinet/profinet_dcp_impl.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "common/logger.hpp"
#include "common/process_end.hpp"
#include "core/profinet/dcp_constants.hpp"

namespace crv {

namespace {

constexpr size_t MAX_STATION_NAME_LENGTH = 240;
// Bounds the length of a trace line: 512 bytes take 1536 characters after the heading.
constexpr size_t MAX_DUMP_BYTES = 512;

// Kept at the end of the process (common/process_end.hpp): a Profinet call of the program's thread may
// still log while the exit destroys the core's static objects.
const std::shared_ptr<spdlog::logger>& logger() {
    static const processEnd::Kept<std::shared_ptr<spdlog::logger>> coreLogger{
        cvlog::Logger::getLogger(cvlog::CORVANE_CORE)};
    return *coreLogger;
}

// Counterpart of makeError() for checkProfinetDevice(), which is a free function and has no object
// to call it on.
ResultVoid invalidArgument(std::string const& text) {
    logger()->error("{}", text);
    return ResultVoid(CrvErrorCode::InvalidArguments, text);
}

// Explicit ranges keep the test independent of the locale; bytes of 0x80 and above, as in UTF-8
// text, fall outside all of them.
bool isStationNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Applied to the first and last character of a name; '-' and '.' are allowed between them.
bool isStationNameEnd(char c) {
    return c != '-' && c != '.';
}

// Appends the most significant byte first, as the frame needs it: 0xC0A80001 becomes C0 A8 00 01.
void appendU32(std::vector<uint8_t>& bytes, uint32_t value) {
    const uint32_t network = htonl(value);
    const auto* raw = reinterpret_cast<uint8_t const*>(&network);
    bytes.insert(bytes.end(), raw, raw + 4);
}

// Reverse of appendU32(); the caller has to make sure that four bytes are there. The casts come
// before the shifts because a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t readU32(uint8_t const* bytes) {
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

// The whole milliseconds left until the deadline; 0 when it has passed.
uint32_t millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    // The cast drops fractions, so 0.9 ms left counts as 0 and ends the wait loops.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
}

}  // namespace

// The interface is abstract, but the destructor of a derived class still calls this one, so it
// needs a definition.
ProfinetDCP::~ProfinetDCP() = default;

ProfinetDCPImpl::ProfinetDCPImpl(uint32_t scanTimeout, uint32_t responseTimeout)
    : scanTimeout(scanTimeout), responseTimeout(responseTimeout) {}

ProfinetDCPImpl::~ProfinetDCPImpl() = default;

uint32_t ProfinetDCPImpl::getScanTimeout() const {
    return scanTimeout.load();
}

// The time-outs are atomic because one thread may change them while another is in the middle of an
// operation.
void ProfinetDCPImpl::setScanTimeout(uint32_t timeout) {
    scanTimeout.exchange(timeout);
}

uint32_t ProfinetDCPImpl::getResponseTimeout() const {
    return responseTimeout.load();
}

void ProfinetDCPImpl::setResponseTimeout(uint32_t timeout) {
    responseTimeout.exchange(timeout);
}

// A new transport for each operation keeps operations of several threads from sharing a socket.
// The EtherType is converted to network byte order because the transport compares it with raw
// frame bytes.
std::unique_ptr<EthernetTransport> ProfinetDCPImpl::makeTransport() const {
    return std::make_unique<EthernetTransport>(htons(dcp::ETHER_TYPE));
}

ResultVoid ProfinetDCPImpl::lookUpAdapter(std::string const& adapterName, uint32_t flags,
                                          NetworkAdapterAddress& address) const {
    return getNetworkAdapterAddress(adapterName, flags, address);
}

int32_t ProfinetDCPImpl::referenceEthernetApi() const {
    return EthernetTransport::referenceEthernetApi();
}

void ProfinetDCPImpl::dereferenceEthernetApi() const {
    EthernetTransport::dereferenceEthernetApi();
}

// Logs the text and returns it as a result, so callers must not log it a second time.
ResultVoid ProfinetDCPImpl::makeError(CrvErrorCode code, std::string const& text, uint32_t exCode) const {
    logger()->error("{}", text);
    return ResultVoid(code, exCode, text);
}

ResultVoid ProfinetDCPImpl::getAdapterName(BusHardwareId const& busHardwareId, std::string& adapterName) const {
    logger()->trace("ProfinetDCPImpl::getAdapterName({})", busHardwareId.toString());
    adapterName = busHardwareId.getHardwareSpecifier();
    if (adapterName.empty()) {
        return makeError(CrvErrorCode::InvalidArguments, "Invalid bus hardware.");
    }
    return ResultVoid();
}

// After success the transport is connected and knows its MAC, which the request header needs as
// its source.
ResultVoid ProfinetDCPImpl::startCommunication(EthernetTransport& transport, BusHardwareId const& busHardwareId) const {
    logger()->trace("ProfinetDCPImpl::startCommunication({})", busHardwareId.toString());
    std::string adapterName;
    ResultVoid result = getAdapterName(busHardwareId, adapterName);
    if (result.hasError()) {
        return result;
    }
    return transport.create(adapterName);
}

ResultVoid ProfinetDCPImpl::isServiceAvailable(BusHardwareId const& busHardwareId) {
    logger()->trace("ProfinetDCPImpl::isServiceAvailable({})", busHardwareId.toString());
    std::string adapterName;
    ResultVoid result = getAdapterName(busHardwareId, adapterName);
    if (result.hasError()) {
        return result;
    }
    NetworkAdapterAddress address;
    // With flags 0 an adapter that is down or has no IPv4 passes as well; the operations that open
    // a transport are stricter, since prepare() asks for both.
    result = lookUpAdapter(adapterName, 0, address);
    if (result.hasError()) {
        return result;
    }
    // Taking a reference is the whole test: it shows whether raw frames can be used, without
    // opening a connection.
    const int32_t status = referenceEthernetApi();
    if (status != 0) {
        return ResultVoid(EthernetTransport::isAccessDenied(status) ? CrvErrorCode::AccessDenied
                                                                    : CrvErrorCode::ResourceUnavailable,
                          static_cast<uint32_t>(status), EthernetTransport::statusText(status));
    }
    // Balances the successful reference above; the failing path has none to give back.
    dereferenceEthernetApi();
    return ResultVoid();
}

// The connection is opened before the request goes out, so that early answers are not missed.
// Frames that do not fit are skipped, while a receive error ends the scan and discards the devices
// found so far.
ResultProfinetDevices ProfinetDCPImpl::scanProfinetDevices(BusHardwareId const& busHardwareId) {
    logger()->trace("ProfinetDCPImpl::scanProfinetDevices({})", busHardwareId.toString());
    std::unique_ptr<EthernetTransport> transport = makeTransport();
    ResultVoid result = startCommunication(*transport, busHardwareId);
    if (result.hasError()) {
        return ResultProfinetDevices(result);
    }
    ProfinetDCPPacket request;
    try {
        request.setHeader(dcp::MULTICAST_ADDRESS, transport->getMacAddress(), dcp::FRAME_ID_IDENTIFY_REQUEST,
                          dcp::SERVICE_ID_IDENTIFY, dcp::SERVICE_TYPE_REQUEST, dcp::RESPONSE_DELAY);
        // The pair of "all" selectors without data asks every device to identify itself.
        request.addBlock(dcp::OPTION_ALL_SELECTOR, dcp::SUBOPTION_ALL_SELECTOR, {}, 0);
    } catch (std::exception const& e) {
        return ResultProfinetDevices(makeError(CrvErrorCode::GeneralError, e.what()));
    }
    result = transport->sendData(request.frame);
    if (result.hasError()) {
        return ResultProfinetDevices(result);
    }

    // Read once: a change made meanwhile applies to the next scan.
    const uint32_t timeout = getScanTimeout();
    // The clock starts after the request was sent. It is a steady clock, so setting the system
    // time does not change the length of the scan.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    uint32_t wait = timeout;
    std::vector<ProfinetDevice> devices;
    std::vector<uint8_t> frame;
    for (;;) {
        // Waits for the rest of the scan time, not the full time again: with 5000 ms and a frame
        // after 1200 ms, the next wait is about 3800 ms.
        result = transport->recvData(frame, wait);
        if (result.hasError()) {
            return ResultProfinetDevices(result);
        }
        if (!frame.empty()) {
            ProfinetDevice device;
            if (parseIdentifyResponse(request, frame, device)) {
                // Entries are not merged, so two matching answers from one device give two
                // entries.
                devices.push_back(std::move(device));
            }
        }
        wait = millisecondsLeft(deadline);
        if (wait == 0) {
            break;
        }
    }
    // Finding no device is logged as a warning but still returned as an error, so callers can tell
    // it from a scan with results.
    if (devices.empty()) {
        const std::string text = "No devices were found within the specified time interval.";
        logger()->warn("{}", text);
        return ResultProfinetDevices(text, CrvErrorCode::TimeoutError);
    }
    return ResultProfinetDevices(devices);
}

// Fills profinetDevice from one frame and returns false if the frame is not a valid answer to this
// request. Blocks of other kinds are skipped, and fields whose block is absent keep the value they
// had.
bool ProfinetDCPImpl::parseIdentifyResponse(ProfinetDCPPacket const& request, std::vector<uint8_t> const& frame,
                                            ProfinetDevice& profinetDevice) const {
    const ProfinetDCPPacket response(frame);
    const auto own = request.getSource();
    // The request went to a multicast address, so the sender is not known in advance and nullptr
    // is passed for it. The transaction id and our own address tie the answer to this scan.
    if (own.empty() || !response.matches(dcp::FRAME_ID_IDENTIFY_RESPONSE, dcp::SERVICE_ID_IDENTIFY,
                                         dcp::SERVICE_TYPE_RESPONSE, request.getXid(), own.data(), nullptr)) {
        logger()->debug("Invalid identify response: {}", "Unexpected frame.");
        logResponseDump(frame);
        return false;
    }
    if (!response.isValid()) {
        logger()->debug("Invalid identify response: {}", "The packet is not valid.");
        logResponseDump(frame);
        return false;
    }
    // Blocks are numbered from 0, and an empty block marks the end of the list.
    for (size_t index = 0;; ++index) {
        const auto block = response.getBlock(index);
        if (block.empty()) {
            break;
        }
        const auto data = ProfinetDCPPacket::getBlockData(block);
        const uint8_t option = block[0];
        const uint8_t suboption = block[1];
        if (option == dcp::OPTION_DEVICE && suboption == dcp::SUBOPTION_NAME_OF_STATION) {
            profinetDevice.deviceName.assign(data.begin(), data.end());
        } else if (option == dcp::OPTION_DEVICE && suboption == dcp::SUBOPTION_DEVICE_VENDOR) {
            profinetDevice.deviceVendor.assign(data.begin(), data.end());
        } else if (option == dcp::OPTION_IP && suboption == dcp::SUBOPTION_IP_PARAMETER && data.size() >= 12) {
            // The 12 bytes are address, mask and gateway, four each. The size test in the
            // condition keeps these reads inside the block; a shorter one is ignored.
            profinetDevice.ipAddress = readU32(data.data());
            profinetDevice.netMask = readU32(data.data() + 4);
            profinetDevice.defaultGateway = readU32(data.data() + 8);
        }
    }
    // The MAC comes from the source address of the frame, as the blocks read above do not supply
    // it.
    const auto source = response.getSource();
    std::copy(source.begin(), source.end(), profinetDevice.macAddress.begin());
    return true;
}

void ProfinetDCPImpl::logResponseDump(std::vector<uint8_t> const& frame) const {
    // The dump is built just for the trace level, which saves formatting every byte when nobody
    // would see it.
    if (logger()->level() != spdlog::level::trace || frame.empty()) {
        return;
    }
    std::string line;
    const size_t shown = frame.size() > MAX_DUMP_BYTES ? MAX_DUMP_BYTES : frame.size();
    if (frame.size() > MAX_DUMP_BYTES) {
        line = fmt::format("{} byte(s) response. First {} bytes:", frame.size(), MAX_DUMP_BYTES);
    } else {
        line = fmt::format("{} byte(s) response:", frame.size());
    }
    // Every byte adds three characters, a space and two digits, so 60 bytes reserve 180 more.
    line.reserve(line.size() + shown * 3);
    for (size_t i = 0; i < shown; ++i) {
        line += fmt::format(" {:02X}", frame[i]);
    }
    logger()->trace("{}", line);
}

// Sends the request once, without repeating it, and then waits for the answer.
ResultVoid ProfinetDCPImpl::transactDcpSet(EthernetTransport& transport, ProfinetDCPPacket const& request) const {
    const auto header = request.getHeader();
    logger()->trace("ProfinetDCPImpl::transactDcpSet({} - {} byte(s) -> {})", macAddressToString(transport.getMacAddress()),
                    request.frame.size(), header.empty() ? std::string() : macAddressToString(header.data()));
    ResultVoid result = transport.sendData(request.frame);
    if (result.hasError()) {
        return result;
    }
    // Request and response of a Set share one frame id; the service type is what tells them apart.
    return waitResponse(transport, request, dcp::FRAME_ID_SET, dcp::SERVICE_ID_SET, dcp::SERVICE_TYPE_RESPONSE);
}

// Reads frames until one is the answer of the addressed device or the response time-out ends.
// Foreign and invalid frames do not end the wait, but they do not extend it either.
ResultVoid ProfinetDCPImpl::waitResponse(EthernetTransport& transport, ProfinetDCPPacket const& request,
                                         uint16_t frameId, uint8_t serviceId, uint8_t serviceType) const {
    const auto header = request.getHeader();
    if (header.empty()) {
        return makeError(CrvErrorCode::GeneralError, "The request has no header.");
    }
    // The header begins with the destination address, which in a Set request is the device.
    uint8_t const* device = header.data();
    logger()->trace("ProfinetDCPImpl::waitResponse({} <- {})", macAddressToString(transport.getMacAddress()),
                    macAddressToString(device));
    // Read once, so a change made during the wait applies to the next request.
    const uint32_t timeout = getResponseTimeout();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    uint32_t wait = timeout;
    std::vector<uint8_t> frame;
    for (;;) {
        ResultVoid result = transport.recvData(frame, wait);
        if (result.hasError()) {
            return result;
        }
        if (!frame.empty()) {
            DcpAnswer answer = readDcpAnswer(request, frameId, serviceId, serviceType, transport.getMacAddress(), frame);
            if (answer.kind == DcpAnswer::Kind::Other) {
                logger()->debug("ProfinetDCPImpl::waitResponse: Other frame received.");
                logResponseDump(frame);
            } else if (answer.kind == DcpAnswer::Kind::Invalid) {
                logger()->debug("ProfinetDCPImpl::waitResponse: Invalid packet received.");
                logResponseDump(frame);
            } else {
                // Reached for acceptance and rejection alike: both end the wait, and a rejection
                // is logged here because readDcpAnswer() does not log.
                if (answer.result.hasError()) logger()->error("{}", answer.result.getError());
                return answer.result;
            }
        }
        wait = millisecondsLeft(deadline);
        if (wait == 0) {
            break;
        }
    }
    return makeError(CrvErrorCode::TimeoutError, "There is no response from the device within the specified time interval.");
}

// Sorts a received frame into Other, Invalid or Answer without touching the transport or the log,
// so its outcome depends on the arguments alone. For an Answer, the result says whether the device
// accepted the request.
DcpAnswer readDcpAnswer(ProfinetDCPPacket const& request, uint16_t frameId, uint8_t serviceId, uint8_t serviceType,
                        std::array<uint8_t, 6> const& own, std::vector<uint8_t> const& frame) {
    const auto header = request.getHeader();
    const ProfinetDCPPacket response(frame);
    // The device address from the request is passed too, so an answer from a different station
    // counts as Other.
    if (header.empty() ||
        !response.matches(frameId, serviceId, serviceType, request.getXid(), own.data(), header.data())) {
        return {DcpAnswer::Kind::Other, ResultVoid()};
    }
    if (!response.isValid()) {
        return {DcpAnswer::Kind::Invalid, ResultVoid()};
    }
    // The device acknowledges each block of the request with a Control/Response block; a block error there
    // means the device did not carry the request out.
    for (size_t index = 0;; ++index) {
        const auto block = response.getBlock(index);
        if (block.empty()) {
            break;
        }
        if (block[0] != dcp::OPTION_CONTROL || block[1] != dcp::SUBOPTION_CONTROL_RESPONSE) {
            continue;
        }
        const auto answer = ProfinetDCPPacket::getBlockData(block);
        // The first block error decides and later blocks are not looked at. A block 05 04 00 03 02
        // 02 03 refers to option 0x02, suboption 0x02 and carries block error 3, which also
        // becomes the extended code of the result.
        if (!answer.empty() && answer[0] != 0) {
            return {DcpAnswer::Kind::Answer,
                    ResultVoid(CrvErrorCode::ProtocolError, answer[0],
                               fmt::format("The device rejected the request (option 0x{:02X}, suboption 0x{:02X}, "
                                           "block error {}).",
                                           block[4], block[5], answer[0]))};
        }
    }
    return {DcpAnswer::Kind::Answer, ResultVoid()};
}

// Checks a record before anything is sent. Flash and reset pass false because they need just the
// MAC; setup passes true because it also writes the name and IP parameters.
ResultVoid checkProfinetDevice(ProfinetDevice const& profinetDevice, bool withNameAndIp) {
    if (!isValidMacAddress(profinetDevice.macAddress)) {
        return invalidArgument("Invalid physical address.");
    }
    if (!withNameAndIp) {
        return ResultVoid();
    }
    std::string const& name = profinetDevice.deviceName;
    // An empty name is accepted and skips the checks, which also keeps front() and back() from
    // being called on an empty string.
    if (!name.empty()) {
        // "pump-1.line" passes, "-pump" fails at its first character and "pump_1" fails in the
        // loop below.
        bool valid = name.size() <= MAX_STATION_NAME_LENGTH && isStationNameEnd(name.front()) &&
                     isStationNameEnd(name.back());
        for (char c : name) {
            valid = valid && isStationNameCharacter(c);
        }
        if (!valid) {
            return invalidArgument("Invalid device name.");
        }
    }
    if (profinetDevice.ipAddress == 0 || profinetDevice.ipAddress == 0xFFFFFFFF) {
        return invalidArgument("Invalid IP address.");
    }
    if (profinetDevice.netMask == 0 || profinetDevice.netMask == 0xFFFFFFFF) {
        return invalidArgument("Invalid network mask.");
    }
    // Unlike address and mask, a gateway of 0 passes and is sent as 0.0.0.0.
    if (profinetDevice.defaultGateway == 0xFFFFFFFF) {
        return invalidArgument("Invalid gateway.");
    }
    return ResultVoid();
}

// Common path of flash, reset and setup, which differ in the blocks that addBlocks appends. It
// expects a record that checkProfinetDevice() has accepted. If addBlocks returns false,
// failTextIfNotBuilt becomes the error and no frame is sent.
ResultVoid ProfinetDCPImpl::runSet(BusHardwareId const& busHardwareId, ProfinetDevice const& profinetDevice,
                                   std::function<bool(ProfinetDCPPacket&)> const& addBlocks,
                                   char const* failTextIfNotBuilt) const {
    // The transport comes before the request because the header takes its source address from it.
    std::unique_ptr<EthernetTransport> transport = makeTransport();
    ResultVoid result = startCommunication(*transport, busHardwareId);
    if (result.hasError()) {
        return result;
    }
    ProfinetDCPPacket request;
    try {
        request.setHeader(profinetDevice.macAddress, transport->getMacAddress(), dcp::FRAME_ID_SET, dcp::SERVICE_ID_SET,
                          dcp::SERVICE_TYPE_REQUEST, dcp::RESPONSE_DELAY);
        if (!addBlocks(request)) {
            return makeError(CrvErrorCode::InvalidArguments, failTextIfNotBuilt);
        }
    } catch (std::exception const& e) {
        return makeError(CrvErrorCode::GeneralError, e.what());
    }
    return transactDcpSet(*transport, request);
}

ResultVoid ProfinetDCPImpl::blinkProfinetDevice(BusHardwareId const& busHardwareId, ProfinetDevice const& profinetDevice) {
    logger()->trace("ProfinetDCPImpl::blinkProfinetDevice({}, {})", busHardwareId.toString(),
                    macAddressToString(profinetDevice.macAddress));
    ResultVoid result = checkProfinetDevice(profinetDevice, false);
    if (result.hasError()) {
        return result;
    }
    return runSet(busHardwareId, profinetDevice, [](ProfinetDCPPacket& request) {
        // Splits the value into wire order, high byte first: 0x0100 gives 01 00.
        const uint8_t flash[] = {dcp::SIGNAL_VALUE_FLASH >> 8, dcp::SIGNAL_VALUE_FLASH & 0xFF};
        return request.addBlock(dcp::OPTION_CONTROL, dcp::SUBOPTION_CONTROL_SIGNAL, flash, 0);
    }, "Invalid request.");
}

ResultVoid ProfinetDCPImpl::resetProfinetDevice(BusHardwareId const& busHardwareId, ProfinetDevice const& profinetDevice) {
    logger()->trace("ProfinetDCPImpl::resetProfinetDevice({}, {})", busHardwareId.toString(),
                    macAddressToString(profinetDevice.macAddress));
    ResultVoid result = checkProfinetDevice(profinetDevice, false);
    if (result.hasError()) {
        return result;
    }
    return runSet(busHardwareId, profinetDevice, [](ProfinetDCPPacket& request) {
        // Both blocks travel in one Set request, the end of the transaction ahead of the reset. If
        // the first cannot be added, the second is not tried and runSet() reports the failure.
        return request.addBlock(dcp::OPTION_CONTROL, dcp::SUBOPTION_CONTROL_END_TRANSACTION, {}, 0) &&
               request.addBlock(dcp::OPTION_CONTROL, dcp::SUBOPTION_CONTROL_FACTORY_RESET, {}, 0);
    }, "Invalid request.");
}

ResultVoid ProfinetDCPImpl::setupProfinetDevice(BusHardwareId const& busHardwareId, ProfinetDevice const& profinetDevice,
                                                bool savePermanent) {
    logger()->trace("ProfinetDCPImpl::setupProfinetDevice({}, [MAC: {}, name: \"{}\", ip: {:08X}, mask: {:08X}, "
                    "gateway: {:08X}])",
                    busHardwareId.toString(), macAddressToString(profinetDevice.macAddress), profinetDevice.deviceName,
                    profinetDevice.ipAddress, profinetDevice.netMask, profinetDevice.defaultGateway);
    ResultVoid result = checkProfinetDevice(profinetDevice, true);
    if (result.hasError()) {
        return result;
    }
    // One qualifier serves both blocks, so name and IP parameters are stored for the same length
    // of time.
    const uint16_t qualifier = savePermanent ? dcp::QUALIFIER_PERMANENT : dcp::QUALIFIER_TEMPORARY;
    // Capturing by reference is fine here because runSet() calls the function before it returns.
    return runSet(busHardwareId, profinetDevice, [&](ProfinetDCPPacket& request) {
        std::string const& name = profinetDevice.deviceName;
        const std::vector<uint8_t> nameBytes(name.begin(), name.end());
        std::vector<uint8_t> ip;
        // Address, mask, gateway is the order that parseIdentifyResponse() reads back.
        appendU32(ip, profinetDevice.ipAddress);
        appendU32(ip, profinetDevice.netMask);
        appendU32(ip, profinetDevice.defaultGateway);
        return request.addBlock(dcp::OPTION_DEVICE, dcp::SUBOPTION_NAME_OF_STATION, nameBytes, qualifier) &&
               request.addBlock(dcp::OPTION_IP, dcp::SUBOPTION_IP_PARAMETER, ip, qualifier);
    }, "Device name is too long.");
}

// Compares numbers and sends no frame. The range comes from the adapter's mask; the device's own
// mask is just checked for the values 0 and all ones.
ResultVoid ProfinetDCPImpl::validateProfinetDeviceIp(BusHardwareId const& busHardwareId,
                                                     ProfinetDevice const& profinetDevice) {
    logger()->trace("ProfinetDCPImpl::validateProfinetDeviceIp({}, [ip: {:08X}, mask: {:08X}])",
                    busHardwareId.toString(), profinetDevice.ipAddress, profinetDevice.netMask);
    std::string adapterName;
    ResultVoid result = getAdapterName(busHardwareId, adapterName);
    if (result.hasError()) {
        return result;
    }
    // The arguments are checked before the adapter is looked up, so a bad mask or address is
    // reported even if the adapter does not exist.
    if (profinetDevice.netMask == 0 || profinetDevice.netMask == 0xFFFFFFFF) {
        return makeError(CrvErrorCode::InvalidArguments, "Invalid network mask.");
    }
    if (profinetDevice.ipAddress == 0 || profinetDevice.ipAddress == 0xFFFFFFFF) {
        return makeError(CrvErrorCode::InvalidArguments, "Invalid IP address.");
    }
    NetworkAdapterAddress adapter;
    result = lookUpAdapter(adapterName, 0x4, adapter);  // adapters with IPv4
    if (result.hasError()) {
        return result;
    }
    // Sharing the adapter's own address would put the same address on the network twice.
    if (profinetDevice.ipAddress == adapter.ipAddress) {
        return makeError(CrvErrorCode::InvalidArguments, "The IP address matches the address of the network adapter.");
    }
    const uint32_t first = adapter.ipAddress & adapter.netMask;
    const uint32_t last = adapter.ipAddress | ~adapter.netMask;
    if (profinetDevice.ipAddress < first || profinetDevice.ipAddress > last) {
        return makeError(CrvErrorCode::InvalidArguments, "The IP address is outside the network bounds.");
    }
    return ResultVoid();
}

}  // namespace crv
