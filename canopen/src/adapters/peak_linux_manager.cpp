/*
 * Drives one PCAN-USB channel through the PCAN-Basic library: binding, listing, opening, receiving
 * on a thread of its own, and sending. The functions must be bound before a channel is opened;
 * openPeakDevice records channelWord, startThread then reads from it, and stopThread has to
 * precede closePeakDevice. managerLock serialises opening, closing, stopping and sending, while
 * the receive thread works without it and is told to end through stopFlag. Calls to the bound
 * functions are made under a pass of the exit gate, and a refused pass counts as a failure or as
 * the end of the work.
 */
#include "canopen/src/adapters/peak_linux_manager.hpp"

#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/bus_hw_options_default.hpp"
#include "common/exceptions.hpp"
#include "common/library_thread.hpp"
#include "common/process_end.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace crv {

using namespace pcan;

// The pointers are static, so one successful probeDriver serves the other managers of the process
// too. They are null until then, and apart from errorText the callers do not test them.
pcan::CAN_Initialize_t PeakLinuxManager::pfnCAN_Initialize = nullptr;
pcan::CAN_InitializeFD_t PeakLinuxManager::pfnCAN_InitializeFD = nullptr;
pcan::CAN_Uninitialize_t PeakLinuxManager::pfnCAN_Uninitialize = nullptr;
pcan::CAN_Reset_t PeakLinuxManager::pfnCAN_Reset = nullptr;
pcan::CAN_GetStatus_t PeakLinuxManager::pfnCAN_GetStatus = nullptr;
pcan::CAN_Read_t PeakLinuxManager::pfnCAN_Read = nullptr;
pcan::CAN_ReadFD_t PeakLinuxManager::pfnCAN_ReadFD = nullptr;
pcan::CAN_Write_t PeakLinuxManager::pfnCAN_Write = nullptr;
pcan::CAN_WriteFD_t PeakLinuxManager::pfnCAN_WriteFD = nullptr;
pcan::CAN_FilterMessages_t PeakLinuxManager::pfnCAN_FilterMessages = nullptr;
pcan::CAN_GetValue_t PeakLinuxManager::pfnCAN_GetValue = nullptr;
pcan::CAN_SetValue_t PeakLinuxManager::pfnCAN_SetValue = nullptr;
pcan::CAN_GetErrorText_t PeakLinuxManager::pfnCAN_GetErrorText = nullptr;
pcan::CAN_LookUpChannel_t PeakLinuxManager::pfnCAN_LookUpChannel = nullptr;

namespace {

// The handles of the USB buses lie in two separate ranges: buses 1 to 8 at 0x51 to 0x58, buses 9
// to 16 at 0x509 to 0x510.
constexpr uint16_t USB_BUS_1 = 0x51;
constexpr uint16_t USB_BUS_9 = 0x509;
constexpr uint16_t USB_BUSES_PER_RANGE = 8;
// The longest single wait for input, and so roughly the time an idle receive thread needs to
// notice stopFlag.
constexpr auto RECEIVE_WAIT = std::chrono::milliseconds(50);
// Slept on the receive thread, so a stop that falls into this pause waits for its end.
constexpr uint64_t BUS_OFF_PAUSE_MS = 550;
// One millisecond per attempt, which is why the number of attempts can be logged as the
// milliseconds waited.
constexpr uint64_t QUEUE_FULL_PAUSE_USEC = 1000;

// Binds one library function by name; false when the library lacks it.
template <class F>
bool bind(void* library, const char* name, F& function) {
    // The symbol carries no type: the signature comes solely from the pointer variable passed in,
    // so name and variable must match at each call.
    function = reinterpret_cast<F>(::dlsym(library, name));
    return function != nullptr;
}

}  // namespace

PeakLinuxManager::PeakLinuxManager(std::shared_ptr<spdlog::logger> logger, DriverExitGate& gate)
    : logger(std::move(logger)), gate(gate) {}

PeakLinuxManager::~PeakLinuxManager() {
    // The owner stops the thread first; a thread still running here would outlive its manager.
    if (receiver.joinable()) {
        // Destroying a std::thread that is still joinable would terminate the process.
        stopFlag = true;
        receiver.join();
    }
}

// --- library --------------------------------------------------------------------------------------

bool PeakLinuxManager::probeDriver() {
    // -1 means not tried yet, 0 failed, 1 bound. Either result holds for the life of the process,
    // so a library installed after a failed attempt is found only after a restart.
    static int delayLoadState = -1;
    static std::mutex loadLock;
    logger->trace("PeakLinuxManager::probeDriver");
    std::lock_guard lock(loadLock);
    if (delayLoadState == 1) {
        return true;
    }
    if (delayLoadState == -1) {
        // The handle is not kept: after a full binding the library stays loaded, so that the
        // static pointers remain valid.
        void* library = ::dlopen(LIBRARY_NAME, RTLD_LAZY);
        if (library != nullptr) {
            // The chain stops at the first missing name with the earlier pointers already set,
            // which is why the failure path clears the whole set. A library that lacks just the FD
            // functions is refused as well.
            const bool all = bind(library, "CAN_Initialize", pfnCAN_Initialize) &&
                             bind(library, "CAN_InitializeFD", pfnCAN_InitializeFD) &&
                             bind(library, "CAN_Uninitialize", pfnCAN_Uninitialize) &&
                             bind(library, "CAN_Reset", pfnCAN_Reset) && bind(library, "CAN_GetStatus", pfnCAN_GetStatus) &&
                             bind(library, "CAN_Read", pfnCAN_Read) && bind(library, "CAN_ReadFD", pfnCAN_ReadFD) &&
                             bind(library, "CAN_Write", pfnCAN_Write) && bind(library, "CAN_WriteFD", pfnCAN_WriteFD) &&
                             bind(library, "CAN_FilterMessages", pfnCAN_FilterMessages) &&
                             bind(library, "CAN_GetValue", pfnCAN_GetValue) &&
                             bind(library, "CAN_SetValue", pfnCAN_SetValue) &&
                             bind(library, "CAN_GetErrorText", pfnCAN_GetErrorText) &&
                             bind(library, "CAN_LookUpChannel", pfnCAN_LookUpChannel);
            if (all) {
                delayLoadState = 1;
                return true;
            }
            ::dlclose(library);
            // nothing may call into the closed library
            pfnCAN_Initialize = nullptr;
            pfnCAN_InitializeFD = nullptr;
            pfnCAN_Uninitialize = nullptr;
            pfnCAN_Reset = nullptr;
            pfnCAN_GetStatus = nullptr;
            pfnCAN_Read = nullptr;
            pfnCAN_ReadFD = nullptr;
            pfnCAN_Write = nullptr;
            pfnCAN_WriteFD = nullptr;
            pfnCAN_FilterMessages = nullptr;
            pfnCAN_GetValue = nullptr;
            pfnCAN_SetValue = nullptr;
            pfnCAN_GetErrorText = nullptr;
            pfnCAN_LookUpChannel = nullptr;
        }
        delayLoadState = 0;
    }
    logger->warn("PEAK driver is not available.");
    return false;
}

// Usable in any log line: if the gate refuses, no library is bound or the library has no text, the
// number itself is returned, for example "status 0x00000010" for 0x10.
std::string PeakLinuxManager::errorText(uint32_t status) {
    char text[PCAN_ERROR_TEXT_SIZE] = {};
    const DriverExitGate::Pass pass(gate);
    if (!pass || pfnCAN_GetErrorText == nullptr || pfnCAN_GetErrorText(status, 0, text) != PCAN_ERROR_OK) {
        return fmt::format("status 0x{:08X}", status);
    }
    // Ends the text even if the library has filled the whole buffer.
    text[sizeof text - 1] = '\0';
    return text;
}

std::string PeakLinuxManager::convertChannelWordToUSBString(uint16_t word) {
    // The upper bound is exclusive: 0x53 gives 1 + 0x53 - 0x51 = 3, so "PCAN_USBBUS3", while 0x59
    // belongs to neither range and ends as "UNKNOWN".
    if (word >= USB_BUS_1 && word < USB_BUS_1 + USB_BUSES_PER_RANGE) {
        return "PCAN_USBBUS" + std::to_string(1 + word - USB_BUS_1);
    }
    if (word >= USB_BUS_9 && word < USB_BUS_9 + USB_BUSES_PER_RANGE) {
        return "PCAN_USBBUS" + std::to_string(9 + word - USB_BUS_9);
    }
    return "UNKNOWN";
}

// The way back from a device text of the scan, part number, blank and channel name, to the handle:
// a text ending in "PCAN_USBBUS10" gives 0x509 + 10 - 9 = 0x50A.
std::optional<uint16_t> PeakLinuxManager::channelWordOfDevice(std::string const& device) {
    constexpr std::string_view PREFIX = "PCAN_USBBUS";
    // Searches from the end, because the channel name stands last and the part number before it is
    // free text from the device.
    const size_t at = device.rfind(PREFIX);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::string digits = device.substr(at + PREFIX.size());
    // Leaves one or two plain digits without a leading zero, so stoi below cannot throw. "01",
    // "123" and "1 " are refused here; "0" is too, and "17" falls through both ranges.
    if (digits.empty() || digits.size() > 2 || digits[0] == '0' ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const int number = std::stoi(digits);
    if (number >= 1 && number <= 8) {
        return static_cast<uint16_t>(USB_BUS_1 + number - 1);
    }
    if (number >= 9 && number <= 16) {
        return static_cast<uint16_t>(USB_BUS_9 + number - 9);
    }
    return std::nullopt;
}

// --- listing --------------------------------------------------------------------------------------

uint32_t PeakLinuxManager::getChannelCount() {
    // A refused pass and a failed query both report 0, which the caller takes as nothing attached.
    uint32_t count = 0;
    const DriverExitGate::Pass pass(gate);
    if (!pass || pfnCAN_GetValue(PCAN_NONEBUS, PCAN_ATTACHED_CHANNELS_COUNT, &count, sizeof count) != PCAN_ERROR_OK) {
        return 0;
    }
    return count;
}

std::vector<std::string> PeakLinuxManager::getDeviceList() {
    // The methods called below take passes of their own while this one is held, so one thread must
    // be able to hold several. If the inner one is refused, the count is 0 and the list stays
    // empty.
    const DriverExitGate::Pass pass(gate);
    if (!pass) {
        return {};
    }
    // The library writes one record per attached channel: never ask for more than the buffer holds.
    const uint32_t count = std::min(getChannelCount(), MAX_CHANNELS);
    if (count == 0) {
        return {};
    }
    std::array<TPCANChannelInformation, MAX_CHANNELS> channels{};
    // The length is in bytes, not records: two channels ask for 2 * 52 = 104.
    if (pfnCAN_GetValue(PCAN_NONEBUS, PCAN_ATTACHED_CHANNELS, channels.data(),
                        count * static_cast<uint32_t>(sizeof(TPCANChannelInformation))) != PCAN_ERROR_OK) {
        return {};
    }
    return scanChannelsForPeakDevices(channels.data(), count);
}

// Reading the part number needs an initialized channel, so each candidate is initialized, asked
// and released in turn. A channel that fails at one of these steps is logged and left out, and the
// scan goes on with the next.
std::vector<std::string> PeakLinuxManager::scanChannelsForPeakDevices(TPCANChannelInformation const* channels,
                                                                      uint32_t count) {
    std::vector<std::string> devices;
    const DriverExitGate::Pass pass(gate);
    if (!pass) {
        return devices;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const TPCANChannelInformation& channel = channels[i];
        // Available, or in use by PCAN-View (which shares the channel); occupied channels are left out.
        if (channel.device_type != PCAN_USB || (channel.channel_condition & ~2u) != PCAN_CHANNEL_AVAILABLE) {
            continue;
        }
        // Has to be set before the channel is initialized. It lets the library join a channel that
        // already runs at another rate, so the 500K used below need not be the rate of the bus.
        uint32_t on = 1;
        if (const uint32_t status = pfnCAN_SetValue(channel.channel_handle, PCAN_BITRATE_ADAPTING, &on, sizeof on);
            status != PCAN_ERROR_OK) {
            logger->error("PCAN-USB: Unable to set adapting bitrate: {0}", errorText(status));
            continue;
        }
        if (initializePeakDevice(channel.channel_handle, PCAN_BAUD_500K) != PCAN_ERROR_OK) {
            continue;
        }
        char partNumber[PCAN_TEXT_SIZE] = {};
        const uint32_t status = pfnCAN_GetValue(channel.channel_handle, PCAN_DEVICE_PART_NUMBER, partNumber,
                                                sizeof partNumber);
        partNumber[sizeof partNumber - 1] = '\0';
        if (status == PCAN_ERROR_OK) {
            // The channel name at the end is what channelWordOfDevice later reads back, so the two
            // formats must change together.
            devices.push_back(std::string(partNumber) + " " + convertChannelWordToUSBString(channel.channel_handle));
        } else {
            logger->error("PCAN-USB: Retrieving device part number failed: {0}", errorText(status));
        }
        // Reached whether or not the part number could be read; a channel left initialized here
        // would still be held when an adapter wants to open it.
        pfnCAN_Uninitialize(channel.channel_handle);
    }
    return devices;
}

// --- opening and closing --------------------------------------------------------------------------

uint32_t PeakLinuxManager::openPeakDevice(uint16_t word, std::string const& baudRate) {
    // Held to the end, so no send, stop or close falls between the steps. The allow methods called
    // below run under it and therefore must not take it themselves.
    std::lock_guard lock(managerLock);
    logger->debug("PCAN-USB: Opening Peak device ...");
    const CanBaudRate& rates = busHwOptionsDefaults.canBus.baudRate;
    const std::pair<const std::string&, TPCANBaudrate> table[] = {
        {rates.BAUD_RATE_1000K, PCAN_BAUD_1M},  {rates.BAUD_RATE_800K, PCAN_BAUD_800K},
        {rates.BAUD_RATE_500K, PCAN_BAUD_500K}, {rates.BAUD_RATE_250K, PCAN_BAUD_250K},
        {rates.BAUD_RATE_125K, PCAN_BAUD_125K}, {rates.BAUD_RATE_100K, PCAN_BAUD_100K},
        {rates.BAUD_RATE_50K, PCAN_BAUD_50K},   {rates.BAUD_RATE_20K, PCAN_BAUD_20K},
        {rates.BAUD_RATE_10K, PCAN_BAUD_10K},
    };
    // The option text has to equal an entry exactly; there is no conversion of numbers and no
    // nearest rate.
    const auto found =
        std::find_if(std::begin(table), std::end(table), [&](auto const& entry) { return entry.first == baudRate; });
    // Thrown before anything is changed: channelWord and stopFlag keep their earlier values.
    if (found == std::end(table)) {
        throw InvalidArgumentException(fmt::format("The given baud rate {} is not legitimate", baudRate));
    }
    const DriverExitGate::Pass pass(gate);
    if (!pass) {
        // Both failure paths leave the manager without a channel, so a later closePeakDevice finds
        // nothing to release, and a receive loop still running is told to end.
        channelWord = PCAN_NONEBUS;
        stopFlag = true;
        return PCAN_ERROR_ILLCLIENT;
    }
    if (const uint32_t status = initializePeakDevice(word, found->second); status != PCAN_ERROR_OK) {
        channelWord = PCAN_NONEBUS;
        stopFlag = true;
        return status;
    }
    // Recorded before the three switches below, because switchParameter works on channelWord and
    // refuses while it is PCAN_NONEBUS.
    channelWord = word;
    const std::string name = convertChannelWordToUSBString(word);
    // The three settings are wanted but not required: a failure is logged and the channel stays
    // open. Without echo frames the observer would not get this channel's own frames back marked
    // as isSelfSend.
    if (const uint32_t status = allowErrorFrames(true); status != PCAN_ERROR_OK) {
        logger->warn("PCAN-USB: Setting error frames failed for channel '{0}': {1}", name, errorText(status));
    }
    if (const uint32_t status = allowEchoFrames(true); status != PCAN_ERROR_OK) {
        logger->warn("PCAN-USB: Setting echo frames failed for channel '{0}': {1}", name, errorText(status));
    }
    if (const uint32_t status = allowBusOffAutoReset(true); status != PCAN_ERROR_OK) {
        logger->warn("PCAN-USB: Setting busoff auto reset failed for channel '{0}': {1}", name, errorText(status));
    }
    logger->debug("PCAN-USB: Peak device with channel '{0}' opened", name);
    return PCAN_ERROR_OK;
}

// Shared by the scan and the real opening. It leaves channelWord alone, so the caller decides
// whether the channel is to be remembered.
uint32_t PeakLinuxManager::initializePeakDevice(uint16_t word, TPCANBaudrate code) {
    const DriverExitGate::Pass pass(gate);
    if (!pass) {
        return PCAN_ERROR_ILLCLIENT;
    }
    const uint32_t status = pfnCAN_Initialize(word, code, 0, 0, 0);
    if (status == PCAN_ERROR_OK) {
        return PCAN_ERROR_OK;
    }
    // With this status the channel is connected, but at the rate already in use instead of the
    // requested one. That rate is read back in bit/s, 250000 being logged as 250, and the caller
    // sees plain success.
    if (status == PCAN_ERROR_CAUTION) {
        uint32_t bitRate = 0;
        const uint32_t speed = pfnCAN_GetValue(word, PCAN_BUSSPEED_NOMINAL, &bitRate, sizeof bitRate);
        if (speed == PCAN_ERROR_OK) {
            logger->debug("PCAN-USB: Channel '{0}' successfully connected. Bitrate adapted to {1} kBit/s",
                          convertChannelWordToUSBString(word), static_cast<double>(bitRate) / 1000.0);
            return PCAN_ERROR_OK;
        }
        logger->error("PCAN-USB: Could not get the PCAN_BUSSPEED_NOMINAL value: {0}", errorText(speed));
        return speed;
    }
    logger->error("PCAN-USB: CAN initialization failed: {0}", errorText(status));
    return status;
}

// The common body of the three allow methods. debugLine is a format text in which {0} becomes On
// or Off and {1} the channel name.
uint32_t PeakLinuxManager::switchParameter(TPCANParameter parameter, bool on, const char* debugLine) {
    if (channelWord == PCAN_NONEBUS) {
        logger->error("PCAN-USB: Channel not available!");
        return PCAN_ERROR_ILLCLIENT;
    }
    const DriverExitGate::Pass pass(gate);
    if (!pass) {
        return PCAN_ERROR_ILLCLIENT;
    }
    uint32_t value = on ? 1 : 0;
    const uint32_t status = pfnCAN_SetValue(channelWord, parameter, &value, sizeof value);
    if (status == PCAN_ERROR_OK) {
        // The format text arrives as a parameter, so fmt cannot check it while compiling; a wrong
        // placeholder would show up only when the line is logged.
        logger->debug(fmt::runtime(debugLine), on ? "On" : "Off", convertChannelWordToUSBString(channelWord));
    }
    return status;
}

uint32_t PeakLinuxManager::allowBusOffAutoReset(bool on) {
    return switchParameter(PCAN_BUSOFF_AUTORESET, on, "PCAN-USB: Setting busoff auto reset to '{0}' for channel '{1}'.");
}

uint32_t PeakLinuxManager::allowEchoFrames(bool on) {
    return switchParameter(PCAN_ALLOW_ECHO_FRAMES, on, "PCAN-USB: Setting allow echo frames to '{0}' for channel '{1}'.");
}

uint32_t PeakLinuxManager::allowErrorFrames(bool on) {
    return switchParameter(PCAN_ALLOW_ERROR_FRAMES, on,
                           "PCAN-USB: Setting allow error frames to '{0}' for channel '{1}'.");
}

void PeakLinuxManager::closePeakDevice() {
    std::lock_guard lock(managerLock);
    // Makes a second close harmless: the first one has reset channelWord, so the library is not
    // asked again.
    if (channelWord == PCAN_NONEBUS) {
        logger->info("PCAN-USB: No open Peak device found");
        return;
    }
    logger->debug("PCAN-USB: Closing Peak device ...");
    const std::string name = convertChannelWordToUSBString(channelWord);
    const DriverExitGate::Pass pass(gate);
    if (!pass) {
        // The process ends: the library is not called any more, and the channel ends with the process.
        channelWord = PCAN_NONEBUS;
        return;
    }
    if (const uint32_t status = pfnCAN_Uninitialize(channelWord); status != PCAN_ERROR_OK) {
        logger->error("PCAN-USB: Unable to uninitialize channel '{0}': {1}", name, errorText(status));
    } else {
        logger->debug("PCAN-USB: Channel '{0}' has been released, device closed.", name);
    }
    // Forgotten even when the release failed, so a later close does not try again.
    channelWord = PCAN_NONEBUS;
}

// --- receiving ------------------------------------------------------------------------------------

void PeakLinuxManager::startThread() {
    if (receiver.joinable()) {
        // one receive thread per manager: end the earlier one first
        stopFlag = true;
        receiver.join();
    }
    // Must be cleared before the thread starts: an earlier stop or failed opening leaves it set,
    // and the new loop would end at once.
    stopFlag = false;
    receiver = startLibraryThread(&PeakLinuxManager::receiveThread, this);
}

// Joins while holding managerLock, so nothing that runs on the receive thread may wait for that
// lock.
void PeakLinuxManager::stopThread() {
    std::lock_guard lock(managerLock);
    stopFlag = true;
    if (receiver.joinable()) {
        receiver.join();
    }
}

// Gets the library's receive descriptor, waits on it and lets processMessages empty the queue. The
// loop ends when another thread sets stopFlag, when the gate closes or when a read fails; after
// that only a new startThread brings reception back.
void PeakLinuxManager::receiveThread() {
    logger->debug("PCAN-USB: Receiver thread started");
    // Stays -1 when no channel is open, which the check before the loop turns into an error and an
    // immediate end.
    int descriptor = -1;
    if (channelWord != PCAN_NONEBUS) {
        // On Linux the receive event is a file descriptor, handed over as a 32-bit value and
        // converted to int for poll.
        uint32_t event = 0;
        uint32_t status = PCAN_ERROR_ILLCLIENT;
        if (const DriverExitGate::Pass pass(gate); pass) {
            status = pfnCAN_GetValue(channelWord, PCAN_RECEIVE_EVENT, &event, sizeof event);
        }
        if (status != PCAN_ERROR_OK) {
            logger->error("PCAN-USB: Could not register receive event for channel '{0}': {1}",
                          convertChannelWordToUSBString(channelWord), errorText(status));
            stopFlag = true;
        } else {
            descriptor = static_cast<int>(event);
        }
    }
    if (!stopFlag && descriptor < 0) {
        logger->error("PCAN-USB: Could not register receive event for channel '{0}': descriptor {1}",
                      convertChannelWordToUSBString(channelWord), descriptor);
        stopFlag = true;
    }
    bool more = false;
    while (!stopFlag) {
        // Looked at in each round; on a silent bus the timeout of poll brings the loop back here.
        if (gate.isClosed()) {
            stopFlag = true;  // the process ends
            break;
        }
        if (more) {
            // The last round stopped at its cap: the rest is waiting already.
            more = processMessages();
            continue;
        }
        // poll, not select: the driver's descriptor may lie above the range a select set can hold.
        pollfd entry{descriptor, POLLIN, 0};
        const auto waitMs = static_cast<int>(RECEIVE_WAIT.count());
        // A timeout gives 0 and an interrupted wait gives -1; both simply lead to the next round.
        // Error events on the descriptor also count as ready, and the read then reports the state
        // of the channel.
        if (::poll(&entry, 1, waitMs) > 0) {
            more = processMessages();
        }
    }
    logger->debug("PCAN-USB: Receiver thread stopped");
}

// Reads a batch first and delivers it afterwards, so the observer's work does not come between two
// reads. The result is true only when the cap ended the reading: the caller then skips the wait,
// and if the queue is empty after all, the next call just returns false.
bool PeakLinuxManager::processMessages() {
    std::vector<CanMessage> batch;
    bool more = false;
    while (true) {
        if (batch.size() >= MAX_FRAMES_PER_ROUND) {
            // A bus that never lets the queue run empty must not keep the frames read so far from
            // their observer, nor grow the batch without bound.
            more = true;
            break;
        }
        TPCANMsg message{};
        TPCANTimestamp timestamp{};
        uint32_t status = PCAN_ERROR_ILLCLIENT;
        {
            // The pass covers the read alone and is given back before the observer gets control.
            const DriverExitGate::Pass pass(gate);
            if (!pass) {
                // The process ends: the thread ends without a further call into the library.
                stopFlag = true;
                return false;
            }
            status = pfnCAN_Read(channelWord, &message, &timestamp);
        }
        if (status == PCAN_ERROR_OK) {
            if (auto frame = toOstrelMessage(message, timestamp)) {
                batch.push_back(std::move(*frame));
            }
            continue;
        }
        // Both end the reading normally, and the frames collected so far are delivered below.
        if (status == PCAN_ERROR_QRCVEMPTY || status == PCAN_ERROR_BUSHEAVY) {
            break;
        }
        // Bus-off does not end the thread: automatic reset was requested at opening, so it pauses
        // and goes back to waiting.
        if (status == PCAN_ERROR_BUSOFF) {
            frameworkSleepMs(BUS_OFF_PAUSE_MS);
            return false;
        }
        // Any other status is taken as lasting, and the receive thread ends.
        logger->error("PCAN-USB: Error during CAN read for channel '{0}': {1}", convertChannelWordToUSBString(channelWord),
                      errorText(status));
        stopFlag = true;
        return false;
    }
    for (const CanMessage& frame : batch) {
        // Checked before each frame, so a stop waits for at most the update in progress and not
        // for the rest of the batch.
        if (stopFlag) {
            return false;
        }
        // Locked anew for each frame: the observer stays alive during its update, and once it is
        // gone the remaining frames are dropped.
        if (auto receiverOfFrames = observer.lock()) {
            // An exception leaving the thread function would terminate the process; caught here,
            // it costs one frame and the next is still delivered.
            try {
                receiverOfFrames->update(frame);
            } catch (std::exception const& e) {
                logger->warn("PCAN-USB: Frame observer failed: {}", e.what());
            }
        }
    }
    return more;
}

// Maps the library's frame type to the flags of the program's frame; an empty result means that
// there is nothing for the observer. The type is compared as a whole value, and unknown ones are
// logged and dropped.
std::optional<CanMessage> PeakLinuxManager::toOstrelMessage(TPCANMsg const& message, TPCANTimestamp const& timestamp) {
    CanMessage frame;
    switch (message.MSGTYPE) {
    case PCAN_MESSAGE_STANDARD:
        break;
    case PCAN_MESSAGE_RTR:
        frame.isRtrMsg = true;
        break;
    case PCAN_MESSAGE_EXTENDED:
        frame.isExtendedFrameFormat = true;
        break;
    case PCAN_MESSAGE_ECHO:
        frame.isSelfSend = true;
        break;
    case PCAN_MESSAGE_ERRFRAME:
        return std::nullopt;
    case PCAN_MESSAGE_STATUS:
        logger->debug("PCAN-USB: Received status message 0x{0:08X}, ignoring", message.ID);
        return std::nullopt;
    default:
        logger->debug("Unknown message type {}...", message.MSGTYPE);
        return std::nullopt;
    }
    // LEN comes from outside and may exceed the array: a LEN of 12 copies 8 bytes.
    const size_t length = std::min<size_t>(message.LEN, sizeof message.DATA);
    frame.data.assign(message.DATA, message.DATA + length);
    frame.cobId = message.ID;
    // The overflow count is widened before the shift, since shifting an int by 32 bits is
    // undefined. With millis 5 and millis_overflow 1 the result is 4294967296 + 5 = 4294967301 ms.
    frame.timestamp = static_cast<uint64_t>(timestamp.millis) + (static_cast<uint64_t>(timestamp.millis_overflow) << 32);
    return frame;
}

// --- sending --------------------------------------------------------------------------------------

TPCANMsg PeakLinuxManager::toPeakMessage(CanMessage const& message) {
    // Starts zeroed, so the bytes of DATA behind the copied length are 0.
    TPCANMsg out{};
    out.ID = message.cobId;
    out.MSGTYPE = message.isExtendedFrameFormat ? PCAN_MESSAGE_EXTENDED : PCAN_MESSAGE_STANDARD;
    // Data beyond 8 bytes is cut off, not refused; a caller that must not lose bytes has to check
    // the size itself.
    const size_t length = std::min(message.data.size(), sizeof out.DATA);
    out.LEN = static_cast<uint8_t>(length);
    std::copy_n(message.data.begin(), length, out.DATA);
    return out;
}

// Tries once per millisecond while the transmit queue is full, up to the given number of attempts.
// A plain return means that the library took the frame, and failure leaves as an exception.
// managerLock is held throughout, pauses included, so other senders and a close wait; with 0
// attempts the frame fails as if the queue had stayed full.
void PeakLinuxManager::transmitSingleMessage(CanMessage const& message, uint32_t attempts) {
    std::lock_guard lock(managerLock);
    TPCANMsg out = toPeakMessage(message);
    for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
        // At the process's end the library is not called any more: the frame fails as the adapter fails
        // it once the receive thread has ended.
        uint32_t status = PCAN_ERROR_ILLCLIENT;
        {
            // Taken anew for each attempt and given back before the pause, so a full queue does
            // not keep the gate occupied.
            const DriverExitGate::Pass pass(gate);
            if (!pass) {
                // Ends the receive loop too, as it shares this flag.
                stopFlag = true;
                throwReceivingThreadExited();
            }
            // The end of the process, looked at as the last thing before the frame leaves (also after a full
            // queue's pause): only a frame that leaves at the end goes out then.
            if (!message.leavesAtTheEnd && processEnd::begun()) {
                throwStoppedByTheEnd();
            }
            status = pfnCAN_Write(channelWord, &out);
        }
        if (status == PCAN_ERROR_OK) {
            // Accepted into the library's queue, which does not yet mean sent on the bus.
            return;
        }
        // The only status worth another attempt, because the queue may drain meanwhile.
        if (status == PCAN_ERROR_QXMTFULL) {
            logger->warn("PCAN-USB: TX message queue full, waiting for 1 ms");
            frameworkClock().sleepUsec(QUEUE_FULL_PAUSE_USEC);
            continue;
        }
        // Other statuses fail at once, since waiting is not expected to cure them; the status goes
        // along in the exception.
        logger->error("PCAN-USB: Unable to send a message on channel '{0}', error is: 0x{1:08X}",
                      convertChannelWordToUSBString(channelWord), status);
        throwSendRefused(status);
    }
    // The frame never left: the sender must know, or it waits for an answer to nothing.
    logger->error("PCAN-USB: TX message queue full, waiting for {} ms didn't help. Aborting!", attempts);
    throwTransmitQueueStayedFull(attempts);
}

}  // namespace crv
