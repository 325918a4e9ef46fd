/*
 * Drives Ixxat USB devices through the ECI library, which is loaded at run time and shared by all
 * managers of the process. A caller probes the library, opens a device by serial number, opens one
 * of its controllers and starts the receive thread; clean-up goes the other way. The receive
 * thread turns library records into CanMessage objects for the observer and notes the echoes of
 * sent frames, which the sending side waits for. managerLock orders opening, sending and stopping,
 * confirmationLock guards the echo data, and each call into an ECI function holds a pass of the
 * exit gate.
 */
#include "canopen/src/adapters/ixxat_linux_manager.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "canopen/src/clock_wait.hpp"
#include "common/bus_hw_options_default.hpp"
#include "common/exceptions.hpp"
#include "common/library_thread.hpp"
#include "common/process_end.hpp"

namespace crv {

using namespace eci;

// Translates a four-bit data length code into bytes: codes 0 to 8 stand for themselves, 9 gives 12
// and 15 gives 64. No entry exceeds the 64 data bytes of ECI_CTRL_MESSAGE, so a looked-up length
// stays within a record.
const uint32_t ECI_CAN_FD_DLC_LUT[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

// These pointers are null until probeDriver has bound them. They are static, so one successful
// load serves every manager.
ECI113_CtrlClose_t IxxatLinuxManager::pfnECI113_CtrlClose = nullptr;
ECI113_CtrlGetStatus_t IxxatLinuxManager::pfnECI113_CtrlGetStatus = nullptr;
ECI113_CtrlOpen_t IxxatLinuxManager::pfnECI113_CtrlOpen = nullptr;
ECI113_CtrlReceive_t IxxatLinuxManager::pfnECI113_CtrlReceive = nullptr;
ECI113_CtrlSend_t IxxatLinuxManager::pfnECI113_CtrlSend = nullptr;
ECI113_CtrlStart_t IxxatLinuxManager::pfnECI113_CtrlStart = nullptr;
ECI113_CtrlStop_t IxxatLinuxManager::pfnECI113_CtrlStop = nullptr;
ECI113_GetErrorString_t IxxatLinuxManager::pfnECI113_GetErrorString = nullptr;
ECI113_GetInfo_t IxxatLinuxManager::pfnECI113_GetInfo = nullptr;
ECI113_Initialize_t IxxatLinuxManager::pfnECI113_Initialize = nullptr;
ECI113_Release_t IxxatLinuxManager::pfnECI113_Release = nullptr;

namespace {

// How long a sent frame may take to come back as its echo, however many other echoes come meanwhile.
constexpr uint64_t CONFIRMATION_USEC = 500000;
// The pause between two attempts while the transmit queue is full.
constexpr uint64_t QUEUE_FULL_PAUSE_USEC = 1000;
// How long one receive call waits in the library for frames: the receive thread sleeps there, wakes
// with the first frame, and sees a stop request within this time.
constexpr uint32_t RECEIVE_WAIT_MS = 10;
// The pause after a receive call that came back at once with nothing.
constexpr uint64_t IDLE_PAUSE_USEC = 5000;

// The library is initialised once for the whole process and released when its last user lets go: its
// release ends every use, so a probe or a closed bus must never release it under another open bus.
std::mutex libraryUseLock;
// Counts the managers that hold the library plus the probes under way. It is read and written only
// under libraryUseLock, which also covers the initialise and release calls made when it leaves or
// reaches 0.
uint32_t libraryUsers = 0;
constexpr uint32_t SEND_ATTEMPTS = 100;
constexpr size_t MAX_DATA_LENGTH = 8;

template <class F>
bool bind(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(::dlsym(library, name));
    return function != nullptr;
}

// Makes one entry for each of the ECI_MAX_HW possible devices, as initialize passes the array's
// size as the count. The braces zero the reserved bytes before class and flags are set.
std::array<ECI_HW_PARA, ECI_MAX_HW> hardwareParameters() {
    std::array<ECI_HW_PARA, ECI_MAX_HW> parameters{};
    for (auto& p : parameters) {
        p.hwClass = ECI_HW_CLASS_USB;
        p.flags = ECI_SETTINGS_FLAG;
    }
    return parameters;
}

}  // namespace

IIxxatManager::IIxxatManager(std::shared_ptr<spdlog::logger> logger) : logger(std::move(logger)) {}

IIxxatManager::~IIxxatManager() = default;

IxxatLinuxManager::IxxatLinuxManager(std::shared_ptr<spdlog::logger> logger, DriverExitGate& gate)
    : IIxxatManager(std::move(logger)), gate(gate) {}

IxxatLinuxManager::~IxxatLinuxManager() {
    // The owner stops the thread first; a thread still running here would outlive its manager.
    if (receiver.joinable()) {
        // The thread must be gone before the clean-up below, because it goes on using
        // controllerHandle until it sees the flag.
        stopFlag = true;
        receiver.join();
    }
    // A manager that only listed devices still holds its use of the library.
    std::lock_guard lock(managerLock);
    finalizeIxxatDriverUnlocked();
}

// Only the step from 0 to 1 user initialises the library. A failure leaves the count at 0, so the
// next caller tries again, and the failed caller must not call releaseLibrary.
uint32_t IxxatLinuxManager::acquireLibrary() {
    std::lock_guard lock(libraryUseLock);
    if (libraryUsers == 0) {
        if (const uint32_t status = initialize(); status != ECI_OK) {
            return status;
        }
    }
    ++libraryUsers;
    return ECI_OK;
}

void IxxatLinuxManager::releaseLibrary() {
    std::lock_guard lock(libraryUseLock);
    // Without this test the unsigned counter would wrap from 0 to 4294967295, and acquireLibrary
    // would then skip the initialising.
    if (libraryUsers == 0) {
        return;
    }
    if (--libraryUsers == 0 && pfnECI113_Release != nullptr) {
        if (const DriverExitGate::Pass pass(gate); pass) {
            pfnECI113_Release();
        }
    }
}

uint32_t IxxatLinuxManager::libraryUseCount() {
    std::lock_guard lock(libraryUseLock);
    return libraryUsers;
}

// --- library --------------------------------------------------------------------------------------

bool IxxatLinuxManager::probeDriver() {
    // -1 means not tried yet, 0 unavailable, 1 loaded and bound. The answer is kept for the whole
    // process: after a failed load, later probes return false without another dlopen.
    static int delayLoadState = -1;
    static std::mutex loadLock;
    logger->trace("IxxatLinuxManager::probeDriver");
    {
        std::lock_guard lock(loadLock);
        if (delayLoadState == -1) {
            delayLoadState = 0;
            if (void* library = ::dlopen(LIBRARY_NAME, RTLD_LAZY); library != nullptr) {
                // The chain stops at the first missing function, so some pointers may be set and
                // others not; that is why the failure branch clears them all.
                const bool all = bind(library, "ECI113_CtrlClose", pfnECI113_CtrlClose) &&
                                 bind(library, "ECI113_CtrlGetStatus", pfnECI113_CtrlGetStatus) &&
                                 bind(library, "ECI113_CtrlOpen", pfnECI113_CtrlOpen) &&
                                 bind(library, "ECI113_CtrlReceive", pfnECI113_CtrlReceive) &&
                                 bind(library, "ECI113_CtrlSend", pfnECI113_CtrlSend) &&
                                 bind(library, "ECI113_CtrlStart", pfnECI113_CtrlStart) &&
                                 bind(library, "ECI113_CtrlStop", pfnECI113_CtrlStop) &&
                                 bind(library, "ECI113_GetErrorString", pfnECI113_GetErrorString) &&
                                 bind(library, "ECI113_GetInfo", pfnECI113_GetInfo) &&
                                 bind(library, "ECI113_Initialize", pfnECI113_Initialize) &&
                                 bind(library, "ECI113_Release", pfnECI113_Release);
                if (all) {
                    // The handle is dropped without dlclose, which keeps the library mapped and
                    // the bound pointers valid until the process ends.
                    delayLoadState = 1;
                } else {
                    ::dlclose(library);
                    // nothing may call into the closed library
                    pfnECI113_CtrlClose = nullptr;
                    pfnECI113_CtrlGetStatus = nullptr;
                    pfnECI113_CtrlOpen = nullptr;
                    pfnECI113_CtrlReceive = nullptr;
                    pfnECI113_CtrlSend = nullptr;
                    pfnECI113_CtrlStart = nullptr;
                    pfnECI113_CtrlStop = nullptr;
                    pfnECI113_GetErrorString = nullptr;
                    pfnECI113_GetInfo = nullptr;
                    pfnECI113_Initialize = nullptr;
                    pfnECI113_Release = nullptr;
                }
            }
        }
        if (delayLoadState == 0) {
            logger->warn("IXXAT driver is not available.");
            return false;
        }
    }
    // Whether the library initialises; the probe's own use ends at once.
    if (acquireLibrary() != ECI_OK) {
        return false;
    }
    // With one bus already open the count goes from 1 to 2 and back to 1, so the probe neither
    // initialises nor releases anything. With no other user it does both.
    releaseLibrary();
    return true;
}

// Called from acquireLibrary under libraryUseLock. It relies on an earlier probeDriver having
// bound the function, since the pointer is called without a test.
uint32_t IxxatLinuxManager::initialize() {
    const auto parameters = hardwareParameters();
    const DriverExitGate::Pass pass(gate);
    if (!pass) {
        return ERROR_PROCESS_ENDS;
    }
    return pfnECI113_Initialize(static_cast<uint32_t>(parameters.size()), parameters.data());
}

std::string IxxatLinuxManager::errorText(uint32_t status) {
    const DriverExitGate::Pass pass(gate);
    const char* text = pass && pfnECI113_GetErrorString != nullptr ? pfnECI113_GetErrorString(status) : nullptr;
    // The library's text is copied into a string while the pass is still held. Without a text the
    // code itself is shown, for example "result 0x0000000E" for 14.
    return text != nullptr ? std::string(text) : fmt::format("result 0x{:08X}", status);
}

uint32_t IxxatLinuxManager::initializeDriver() {
    uint32_t status = ECI_OK;
    {
        std::lock_guard lock(initializationLock);
        // The flag makes this manager count once as a library user however often it gets here;
        // opening a device after listing adds no second use.
        if (initialized) {
            logger->trace("IxxatLinuxManager::initializeDriver already done");
            return ECI_OK;
        }
        logger->trace("IxxatLinuxManager::initializeDriver");
        status = acquireLibrary();
        if (status == ECI_OK) {
            initialized = true;
            return ECI_OK;
        }
    }
    // Runs after initializationLock has been let go, because the clean-up takes that lock itself.
    logErrorAndFinalizeDriverUnlocked("ECI113_Initialize", status);
    return status;
}

void IxxatLinuxManager::logErrorAndFinalizeDriverUnlocked(std::string const& operation, uint32_t status) {
    logger->error("{0} returned error: 0x{1:08X}", operation, status);
    logger->error("The error is: {}", errorText(status));
    finalizeIxxatDriverUnlocked();
}

// A second call in a row finds controllerHandle 0 and initialized false and so calls nothing in
// the library. It takes no managerLock itself, which lets methods that already hold that lock use
// it.
void IxxatLinuxManager::finalizeIxxatDriverUnlocked() {
    logger->trace("IxxatLinuxManager::finalizeIxxatDriverUnlocked");
    if (controllerHandle != 0) {
        // Once the process ends, the controller ends with it.
        if (const DriverExitGate::Pass pass(gate); pass) {
            pfnECI113_CtrlStop(controllerHandle, ECI_STOP_MODE);
            pfnECI113_CtrlClose(controllerHandle);
        }
        controllerHandle = 0;
    }
    hardwareIndex = 0xFFFFFFFF;
    controllerIndex = 0;
    hardwareInfo = ECI_HW_INFO{};
    {
        std::lock_guard lock(initializationLock);
        if (initialized) {
            releaseLibrary();
            initialized = false;
        }
    }
}

void IxxatLinuxManager::finalizeIxxatDriver() {
    std::lock_guard lock(managerLock);
    finalizeIxxatDriverUnlocked();
}

// --- devices and controllers ----------------------------------------------------------------------

std::vector<std::string> IxxatLinuxManager::getDeviceList() {
    if (initializeDriver() != ECI_OK) {
        return {};
    }
    deviceSerials.clear();
    const DriverExitGate::Pass pass(gate);
    if (!pass) {
        return {};
    }
    for (uint32_t index = 0; index < ECI_MAX_HW; ++index) {
        ECI_HW_INFO info{};
        const uint32_t status = pfnECI113_GetInfo(index, &info);
        // Only the low 16 bits identify the result, so 0x0013000E would also count as not found.
        // This is the normal end of the list, reached at the first index without a device.
        if ((status & 0xFFFF) == ECI_ERR_NOT_FOUND) {
            break;
        }
        if (status != ECI_OK) {
            logErrorAndFinalizeDriverUnlocked("ECI113_GetInfo", status);
            deviceSerials.clear();
            return {};
        }
        // Forces an end within the 32 bytes, so that building the string cannot read past the
        // field.
        info.serialNumber[sizeof info.serialNumber - 1] = '\0';
        deviceSerials.emplace_back(info.serialNumber);
        logger->trace("IxxatLinuxManager: found {}", info.serialNumber);
    }
    return deviceSerials;
}

uint32_t IxxatLinuxManager::openIxxatDevice(std::string const& serialNumber) {
    std::lock_guard lock(managerLock);
    logger->trace("IxxatLinuxManager: openIxxatDevice {}", serialNumber);
    if (const uint32_t status = initializeDriver(); status != ECI_OK) {
        return status;
    }
    const DriverExitGate::Pass pass(gate);
    if (!pass) {
        return ERROR_PROCESS_ENDS;
    }
    for (uint32_t index = 0; index < ECI_MAX_HW; ++index) {
        // Read straight into the member, because openSubDevice later looks up the controller in
        // the hardwareInfo of the device matched here.
        const uint32_t status = pfnECI113_GetInfo(index, &hardwareInfo);
        if ((status & 0xFFFF) == ECI_ERR_NOT_FOUND) {
            return DEVICE_NOT_FOUND;
        }
        if (status != ECI_OK) {
            logErrorAndFinalizeDriverUnlocked("openIxxatDevice ECI113_GetInfo", status);
            return status;
        }
        hardwareInfo.serialNumber[sizeof hardwareInfo.serialNumber - 1] = '\0';
        if (serialNumber == hardwareInfo.serialNumber) {
            hardwareIndex = index;
            logger->trace("IxxatLinuxManager::openIxxatDevice: hwIndex now: {}", hardwareIndex);
            return ECI_OK;
        }
    }
    return DEVICE_NOT_FOUND;
}

// Accepts every controller number; the number is first checked in openSubDevice through
// getNthCtrlOfClass.
uint32_t IxxatLinuxManager::checkBusAccessObjectFeatures(uint32_t) { return ECI_OK; }

uint32_t IxxatLinuxManager::getNthCtrlOfClass(ECI_HW_INFO const* info, uint32_t n, uint32_t* index) {
    if (info == nullptr || index == nullptr) {
        return ERROR_NULL_ARGUMENT;
    }
    if (info->version != 0 && info->version != 1) {
        logger->error("The struct version is {0}, we can only handle version 0 and 1.", info->version);
        return ERROR_NO_CONTROLLER;
    }
    // n is used directly as the position in ctrlClass, and that position must hold a CAN
    // controller. With ctrlCount 2 and n 2 the first test fails and the answer is
    // ERROR_NO_CONTROLLER; the second test keeps n inside the array of 8 whatever ctrlCount says.
    if (n < info->ctrlCount && n < ECI_MAX_CTRLS && info->ctrlClass[n] == ECI_CTRL_CLASS_CAN) {
        *index = n;
        return ECI_OK;
    }
    return ERROR_NO_CONTROLLER;
}

ECI_CTRL_CONFIG IxxatLinuxManager::createControllerConfiguration(std::string const& baudRate) {
    const CanBaudRate& rates = busHwOptionsDefaults.canBus.baudRate;
    struct Timing {
        const std::string& text;
        uint8_t btr0;
        uint8_t btr1;
    };
    const Timing table[] = {
        {rates.BAUD_RATE_1000K, 0x00, 0x14}, {rates.BAUD_RATE_800K, 0x00, 0x16}, {rates.BAUD_RATE_500K, 0x00, 0x1C},
        {rates.BAUD_RATE_250K, 0x01, 0x1C},  {rates.BAUD_RATE_125K, 0x03, 0x1C}, {rates.BAUD_RATE_100K, 0x04, 0x1C},
        {rates.BAUD_RATE_50K, 0x09, 0x1C},   {rates.BAUD_RATE_20K, 0x18, 0x1C},  {rates.BAUD_RATE_10K, 0x31, 0x1C},
    };
    for (const Timing& timing : table) {
        // Whole texts are compared, so only the nine listed spellings are accepted. The 500K text,
        // for example, yields btr0 0x00 and btr1 0x1C.
        if (timing.text == baudRate) {
            ECI_CTRL_CONFIG config{};
            config.ctrlClass = ECI_CTRL_CLASS_CAN;
            config.version = 0;
            config.opMode = ECI_CAN_OPMODE_STANDARD_EXTENDED_ERRFRAME;
            config.btr0 = timing.btr0;
            config.btr1 = timing.btr1;
            return config;
        }
    }
    throw InvalidArgumentException(fmt::format("The given baud rate {} is not legitimate", baudRate));
}

uint32_t IxxatLinuxManager::openSubDevice(uint32_t controller, std::string const& baudRate) {
    logger->trace("IxxatLinuxManager::openSubDevice: subDeviceNumber:{}, baudRate: {}", controller, baudRate);
    std::lock_guard lock(managerLock);
    controllerIndex = 0;
    // Needs a successful openIxxatDevice first: in a cleared hardwareInfo ctrlCount is 0, and
    // every controller number is refused.
    if (const uint32_t status = getNthCtrlOfClass(&hardwareInfo, controller, &controllerIndex); status != ECI_OK) {
        logErrorAndFinalizeDriverUnlocked("EciGetNthCtrlOfClass", status);
        return status;
    }
    controllerHandle = 0;
    // Built before the library is called, so an unknown baud rate throws while controllerHandle is
    // still 0 and no controller has been opened.
    const ECI_CTRL_CONFIG config = createControllerConfiguration(baudRate);
    const DriverExitGate::Pass pass(gate);
    if (!pass) {
        return ERROR_PROCESS_ENDS;
    }
    if (const uint32_t status = pfnECI113_CtrlOpen(&controllerHandle, hardwareIndex, controllerIndex, &config);
        status != ECI_OK) {
        logErrorAndFinalizeDriverUnlocked("ECI113_CtrlOpen", status);
        return status;
    }
    if (const uint32_t status = pfnECI113_CtrlStart(controllerHandle); status != ECI_OK) {
        logErrorAndFinalizeDriverUnlocked("ECI113_CtrlStart", status);
        return status;
    }
    ECI_CTRL_STATUS controllerStatus{};
    if (const uint32_t status = pfnECI113_CtrlGetStatus(controllerHandle, &controllerStatus); status != ECI_OK) {
        logger->error("ECI113_CtrlGetStatus returned error: 0x{:08X}", status);
        logger->error("The error is: {}", errorText(status));
        finalizeIxxatDriverUnlocked();
        return status;
    }
    logger->trace("bOpMode 0x{0:02X}", controllerStatus.bOpMode);
    logger->trace("bBusLoad 0x{0:02X}", controllerStatus.bBusLoad);
    logger->trace("bBtReg0 0x{0:02X}", controllerStatus.bBtReg0);
    logger->trace("bBtReg1 0x{0:02X}", controllerStatus.bBtReg1);
    logger->trace("status 0x{0:08X}", controllerStatus.dwStatus);
    return ECI_OK;
}

// --- receiving ------------------------------------------------------------------------------------

void IxxatLinuxManager::startThread() {
    logger->debug("Starting receiver thread");
    if (receiver.joinable()) {
        // one receive thread per manager: end the earlier one first
        stopFlag = true;
        receiver.join();
    }
    // Cleared only after the earlier thread has been joined, as that thread would otherwise run
    // on, and before the new one starts, as it would otherwise end at once.
    stopFlag = false;
    receiver = startLibraryThread(&IxxatLinuxManager::receiveThread, this);
}

void IxxatLinuxManager::stopThread() {
    // Taking managerLock lets a send in progress finish first. The receive loop must not take this
    // lock, as the join below would then wait without end.
    std::lock_guard lock(managerLock);
    stopFlag = true;
    if (receiver.joinable()) {
        receiver.join();
    }
}

void IxxatLinuxManager::receiveThread() {
    while (true) {
        if (stopFlag) {
            logger->trace("Ending polling thread");
            return;
        }
        const uint64_t roundStart = frameworkClock().getRelativeTimeAsUsec();
        const std::vector<CanMessage> frames = receiveMessages();
        // The limit is half of the 10 ms wait, 10 * 500 = 5000 usec: an empty call that is back
        // after 200 usec is followed by the pause, one that waited the full 10000 usec is not.
        if (frames.empty() && frameworkClock().getRelativeTimeAsUsec() - roundStart < RECEIVE_WAIT_MS * 500) {
            // The call came back at once without frames (an error, or a library that does not wait):
            // pause rather than spin.
            frameworkClock().sleepUsec(IDLE_PAUSE_USEC);
        }
        for (const CanMessage& frame : frames) {
            if (stopFlag) {
                logger->trace("Ending polling thread");
                return;
            }
            if (frame.isSelfSend) {
                {
                    // The echo is stored before the observer is told, and the lock is released
                    // before that too, so a slow observer does not hold up the sender waiting in
                    // waitForEcho for this frame.
                    std::lock_guard lock(confirmationLock);
                    lastEchoFrame = frame;
                    ++echoCount;
                }
                confirmationSignal.notify_all();
            }
            if (auto receiverOfFrames = observer.lock()) {
                try {
                    receiverOfFrames->update(frame);
                } catch (std::exception const& e) {
                    logger->warn("Frame observer failed: {}", e.what());
                }
            }
        }
        ECI_CTRL_STATUS status{};
        if (const DriverExitGate::Pass pass(gate); pass) {
            pfnECI113_CtrlGetStatus(controllerHandle, &status);
        } else {
            stopFlag = true;  // the process ends
        }
        // A status above 1 ends the thread, and from then on the adapter refuses to send because
        // stopFlag is set. With the gate closed the record is still zero and nothing is logged.
        if (status.dwStatus > 1) {
            logger->error("Bad status of controller: 0x{0:08X}", status.dwStatus);
            stopFlag = true;
        }
    }
}

std::vector<CanMessage> IxxatLinuxManager::receiveMessages() {
    std::array<ECI_CTRL_MESSAGE, RECEIVE_BATCH> records{};
    uint32_t count = static_cast<uint32_t>(records.size());
    std::vector<CanMessage> frames;
    const DriverExitGate::Pass pass(gate);
    if (!pass) {
        stopFlag = true;  // the process ends: the thread ends without a further call into the library
        return frames;
    }
    // The pass is held while the library waits for up to 10 ms, so closing the gate has to wait
    // for this call to return.
    const uint32_t status = pfnECI113_CtrlReceive(controllerHandle, &count, records.data(), RECEIVE_WAIT_MS);
    if (count == 0 && (status & 0xFFFF) == ECI_ERR_NO_MORE_DATA) {
        return frames;
    }
    if (status != ECI_OK) {
        logger->error("ECI113_CtrlReceive returned error: 0x{0:08X}", status);
        logger->error("The error is: {}", errorText(status));
        return frames;
    }
    // Keeps the loop inside records even if the library reports more than it was given room for.
    count = std::min<uint32_t>(count, static_cast<uint32_t>(records.size()));
    logger->trace("number of messages received: {}", count);
    for (uint32_t i = 0; i < count; ++i) {
        if (auto frame = toOstrelMessage(&records[i])) {
            frames.push_back(std::move(*frame));
        }
    }
    return frames;
}

uint32_t IxxatLinuxManager::getMessageContentLength(ECI_CTRL_MESSAGE const* message) {
    // For msgInfo 0x00C8 the mask leaves 0x48, the shift gives 9 and the table 12 bytes. Four bits
    // remain after the mask, so the index is at most 15.
    return ECI_CAN_FD_DLC_LUT[(message->msgInfo & MSGINFO_DLC_MASK) >> MSGINFO_DLC_SHIFT];
}

// Data records become frames; info and error records are only logged and give nothing, so they do
// not reach the observer.
std::optional<CanMessage> IxxatLinuxManager::toOstrelMessage(ECI_CTRL_MESSAGE const* message) {
    const uint32_t type = message->msgInfo & MSGINFO_TYPE_MASK;
    if (type == ECI_CAN_MSGTYPE_DATA) {
        CanMessage frame;
        frame.cobId = message->msgId;
        frame.isRtrMsg = (message->msgInfo & MSGINFO_RTR) != 0;
        frame.isExtendedFrameFormat = (message->msgInfo & MSGINFO_EXT) != 0;
        frame.isSelfSend = (message->msgInfo & MSGINFO_SRR) != 0;
        frame.timestamp = 0;
        if (!frame.isRtrMsg) {
            const uint32_t length = getMessageContentLength(message);
            frame.data.assign(message->data, message->data + length);
        }
        return frame;
    }
    if (type == ECI_CAN_MSGTYPE_INFO) {
        switch (message->data[0]) {
        case 1:
            logger->trace("CAN started.");
            break;
        case 2:
            logger->trace("CAN stopped.");
            break;
        case 3:
            logger->trace("CAN resetted.");
            break;
        default:
            break;
        }
    } else if (type == ECI_CAN_MSGTYPE_ERROR) {
        switch (message->data[0]) {
        case 1:
            logger->error("stuff error.");
            break;
        case 2:
            logger->error("form error.");
            break;
        case 3:
            logger->error("acknowledgment error.");
            break;
        case 4:
            logger->error("bit error.");
            break;
        case 6:
            logger->error("CRC error.");
            break;
        default:
            logger->error("other error.");
            break;
        }
    }
    return std::nullopt;
}

// --- sending --------------------------------------------------------------------------------------

ECI_CTRL_MESSAGE IxxatLinuxManager::toIxxatMessage(CanMessage const& message) {
    ECI_CTRL_MESSAGE record{};
    record.ctrlClass = ECI_CTRL_CLASS_CAN;
    record.version = 0;
    record.msgId = message.cobId;
    // A classic CAN frame carries at most eight bytes; the data length code says how many.
    const size_t length = std::min(message.data.size(), MAX_DATA_LENGTH);
    // MSGINFO_SRR is set on every frame; toOstrelMessage reads the same bit as isSelfSend, which
    // is how an echo is told from a foreign frame. Three data bytes give 3 << 3 = 0x18, with that
    // bit 0x98, and an extended frame 0x298.
    uint16_t info = static_cast<uint16_t>(ECI_CAN_MSGTYPE_DATA) |
                    static_cast<uint16_t>(length << MSGINFO_DLC_SHIFT) | MSGINFO_SRR;
    if (message.isRtrMsg) {
        info |= MSGINFO_RTR;
    }
    if (message.isExtendedFrameFormat) {
        info |= MSGINFO_EXT;
    }
    record.msgInfo = info;
    std::copy_n(message.data.begin(), length, record.data);
    return record;
}

// Returns once the library has taken the frame and the wait for its echo is over; a refusal, a
// queue that stays full and the end of the process throw. managerLock is held through the pauses
// and that wait, so sends of one manager follow one another and stopThread waits for them. With
// 100 attempts on a full queue the pauses alone add up to about 100 ms. With 0 attempts nothing is
// sent and the full-queue exception is thrown.
void IxxatLinuxManager::transmitSingleMessage(CanMessage const& message, uint32_t attempts) {
    std::lock_guard lock(managerLock);
    const ECI_CTRL_MESSAGE record = toIxxatMessage(message);
    for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
        uint64_t echoesBefore = 0;
        {
            std::lock_guard confirmation(confirmationLock);
            // Taken before the send, because the receive thread can store the echo before
            // waitForEcho starts; a later snapshot would miss it.
            echoesBefore = echoCount;
        }
        uint32_t status = ECI_OK;
        {
            // At the process's end the library is not called any more: the frame fails as the adapter
            // fails it once the receive thread has ended.
            const DriverExitGate::Pass pass(gate);
            if (!pass) {
                stopFlag = true;
                throwReceivingThreadExited();
            }
            // The end of the process, looked at as the last thing before the frame leaves (also after a full
            // queue's pause): only a frame that leaves at the end goes out then.
            if (!message.leavesAtTheEnd && processEnd::begun()) {
                throwStoppedByTheEnd();
            }
            status = pfnECI113_CtrlSend(controllerHandle, &record, 0);
        }
        if (status == ECI_OK) {
            CanMessage sent = message;
            // Cut like the record: of ten data bytes eight go out, and the echo is compared with
            // these eight.
            sent.data.resize(std::min(sent.data.size(), MAX_DATA_LENGTH));
            if (const ResultVoid confirmed = waitForEcho(sent, echoesBefore); confirmed.hasError()) {
                // A missing echo is only logged; the library accepted the frame, so it counts as
                // sent.
                logger->error(confirmed.getError());
            }
            return;
        }
        if ((status & 0xFFFF) == ECI_ERR_NO_MORE_DATA) {
            logger->error("TX message queue full, waiting for 1 ms");
            frameworkClock().sleepUsec(QUEUE_FULL_PAUSE_USEC);
            continue;
        }
        logger->error("Transmitting error: 0x{0:08X} !", status);
        logger->error("The error is: {}", errorText(status));
        throwSendRefused(status);
    }
    // The frame never left: the sender must know (an NMT broadcast has no answer that would tell it).
    throwTransmitQueueStayedFull(attempts);
}

ResultVoid IxxatLinuxManager::waitAndGetTxConfirmation(CanMessage const& message) {
    uint64_t echoesBefore = 0;
    {
        // Only echoes stored after this moment count; one that came earlier is not recognised.
        std::lock_guard confirmation(confirmationLock);
        echoesBefore = echoCount;
    }
    return waitForEcho(message, echoesBefore);
}

// Looks at the latest stored echo each time echoCount has moved. Starting from 7, an echo of
// another frame raises the count to 8; seen becomes 8 and the wait goes on for the next change,
// within the same 500 ms.
ResultVoid IxxatLinuxManager::waitForEcho(CanMessage const& message, uint64_t echoesBefore) {
    std::unique_lock confirmation(confirmationLock);
    uint64_t seen = echoesBefore;
    // One deadline for the whole wait: echoes of other frames do not prolong it.
    const FrameworkDeadline deadline(CONFIRMATION_USEC);
    while (true) {
        // An echo stored since the send counts at once.
        if (!waitOnFrameworkClock(confirmation, confirmationSignal, deadline.remainingUsec(),
                                  [&] { return echoCount != seen; })) {
            if (processEnd::begun()) return processEnd::stopped();
            return ResultVoid(CrvErrorCode::GeneralError,
                              "Transmitting error timeout: " + std::to_string(lastEchoFrame.cobId));
        }
        seen = echoCount;
        // A remote request carries no data; its echo comes back with the default eight zero bytes.
        const bool sameContent =
            message.isRtrMsg ? lastEchoFrame.isRtrMsg : (!lastEchoFrame.isRtrMsg && lastEchoFrame.data == message.data);
        // For a remote request only the id and the remote flag are compared; a data frame must
        // also agree in length and in each byte.
        if (lastEchoFrame.cobId == message.cobId && sameContent) {
            return ResultVoid();
        }
    }
}

// Ends at the first frame that throws; the later ones are not sent and no count is returned.
// managerLock is taken anew for each message, so frames of other senders can come in between.
size_t IxxatLinuxManager::transmitListOfMessages(std::vector<CanMessage> const& messages) {
    for (const CanMessage& message : messages) {
        transmitSingleMessage(message, SEND_ATTEMPTS);
    }
    return messages.size();
}

}  // namespace crv
