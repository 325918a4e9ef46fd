#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "canopen/src/adapters/eci_types.hpp"
#include "canopen/src/adapters/driver_adapter_support.hpp"
#include "canopen/src/adapters/driver_exit_gate.hpp"
#include "canopen/src/can_message.hpp"
#include "canopen/src/i_can_message_observer.hpp"
#include "common/result.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// The number of data bytes of each CAN FD data length code.
extern const uint32_t ECI_CAN_FD_DLC_LUT[16];

// The Ixxat driver manager: the only code that calls the Ixxat ECI library. Statuses are ECI result
// codes, 0 for success.
class IIxxatManager {
public:
    explicit IIxxatManager(std::shared_ptr<spdlog::logger> logger);
    virtual ~IIxxatManager();

    // Serial-number texts of the attached devices, at most four, in hardware-index order.
    virtual std::vector<std::string> getDeviceList() = 0;
    // Initialises the library once and selects the device with that serial; 14 when none has it.
    virtual uint32_t openIxxatDevice(std::string const& serialNumber) = 0;
    virtual uint32_t checkBusAccessObjectFeatures(uint32_t controller) = 0;
    // Opens and starts CAN controller n of the selected device. Throws InvalidArgumentException (602)
    // for a baud-rate text that is not offered.
    virtual uint32_t openSubDevice(uint32_t controller, std::string const& baudRate) = 0;
    // Stops and closes the controller, releases the library, forgets the device.
    virtual void finalizeIxxatDriver() = 0;
    // Sends one frame, up to `attempts` times 1 ms apart while the transmit queue is full, and waits for
    // its echo. Throws OstrelException (100) when the driver refuses the frame and when the queue stays
    // full; a missing echo is only logged (the frame left).
    virtual void transmitSingleMessage(CanMessage const& message, uint32_t attempts) = 0;
    // transmitSingleMessage for each frame in order; the first failure ends the list.
    virtual size_t transmitListOfMessages(std::vector<CanMessage> const& messages) = 0;
    virtual void startThread() = 0;
    virtual void stopThread() = 0;
    // Loads the library on first use and initialises it; true when that succeeds.
    virtual bool probeDriver() = 0;

    // Set to end the receive thread, and by the thread itself on a bad controller status; the adapter
    // refuses to send while it is set.
    std::atomic<bool> stopFlag{false};
    // Receiver of the decoded frames; the adapter sets it before the controller is opened.
    WeakObserver observer;

protected:
    std::shared_ptr<spdlog::logger> logger;
};

class IxxatLinuxManager : public IIxxatManager {
public:
    // Every call into the library passes the gate (the library's own by default; a test gives its own).
    explicit IxxatLinuxManager(std::shared_ptr<spdlog::logger> logger, DriverExitGate& gate = ixxatLibraryGate());
    ~IxxatLinuxManager() override;
    IxxatLinuxManager(IxxatLinuxManager const&) = delete;
    IxxatLinuxManager& operator=(IxxatLinuxManager const&) = delete;

    std::vector<std::string> getDeviceList() override;
    uint32_t openIxxatDevice(std::string const& serialNumber) override;
    uint32_t checkBusAccessObjectFeatures(uint32_t controller) override;
    uint32_t openSubDevice(uint32_t controller, std::string const& baudRate) override;
    void finalizeIxxatDriver() override;
    void transmitSingleMessage(CanMessage const& message, uint32_t attempts) override;
    size_t transmitListOfMessages(std::vector<CanMessage> const& messages) override;
    void startThread() override;
    void stopThread() override;
    bool probeDriver() override;

    uint32_t initializeDriver();
    uint32_t getNthCtrlOfClass(eci::ECI_HW_INFO const* info, uint32_t n, uint32_t* index);
    static eci::ECI_CTRL_CONFIG createControllerConfiguration(std::string const& baudRate);
    void logErrorAndFinalizeDriverUnlocked(std::string const& operation, uint32_t status);
    void finalizeIxxatDriverUnlocked();
    void receiveThread();
    std::vector<CanMessage> receiveMessages();
    static eci::ECI_CTRL_MESSAGE toIxxatMessage(CanMessage const& message);
    std::optional<CanMessage> toOstrelMessage(eci::ECI_CTRL_MESSAGE const* message);
    static uint32_t getMessageContentLength(eci::ECI_CTRL_MESSAGE const* message);
    ResultVoid waitAndGetTxConfirmation(CanMessage const& message);

    uint32_t getHardwareIndex() const { return hardwareIndex; }
    uint32_t getControllerIndex() const { return controllerIndex; }

    static eci::ECI113_CtrlClose_t pfnECI113_CtrlClose;
    static eci::ECI113_CtrlGetStatus_t pfnECI113_CtrlGetStatus;
    static eci::ECI113_CtrlOpen_t pfnECI113_CtrlOpen;
    static eci::ECI113_CtrlReceive_t pfnECI113_CtrlReceive;
    static eci::ECI113_CtrlSend_t pfnECI113_CtrlSend;
    static eci::ECI113_CtrlStart_t pfnECI113_CtrlStart;
    static eci::ECI113_CtrlStop_t pfnECI113_CtrlStop;
    static eci::ECI113_GetErrorString_t pfnECI113_GetErrorString;
    static eci::ECI113_GetInfo_t pfnECI113_GetInfo;
    static eci::ECI113_Initialize_t pfnECI113_Initialize;
    static eci::ECI113_Release_t pfnECI113_Release;

    // The process-wide use count of the library: the first use initialises it, the last one's end
    // releases it. Answers the library's status of a failed initialisation.
    uint32_t acquireLibrary();
    void releaseLibrary();
    static uint32_t libraryUseCount();

    static constexpr char LIBRARY_NAME[] = "libeci113DriverLinux-usb-1.0.so.1";
    static constexpr uint32_t DEVICE_NOT_FOUND = 14;
    static constexpr uint32_t ERROR_NULL_ARGUMENT = 0xE0FE0009;
    static constexpr uint32_t ERROR_NO_CONTROLLER = 0xE0FE000E;
    // What a call answers once the process ends: the library is not called any more.
    static constexpr uint32_t ERROR_PROCESS_ENDS = 0xE0FE0010;
    static constexpr size_t RECEIVE_BATCH = 100;

private:
    uint32_t initialize();
    // Waits for the echo of message among the echoes that came after the first echoesBefore.
    ResultVoid waitForEcho(CanMessage const& message, uint64_t echoesBefore);
    std::string errorText(uint32_t status);

    std::thread receiver;
    eci::ECI_HW_INFO hardwareInfo{};
    uint32_t controllerHandle = 0;
    uint32_t hardwareIndex = 0xFFFFFFFF;
    uint32_t controllerIndex = 0;
    std::mutex managerLock;
    std::vector<std::string> deviceSerials;
    std::condition_variable confirmationSignal;
    std::mutex confirmationLock;
    CanMessage lastEchoFrame;
    uint64_t echoCount = 0;  // echoes stored so far, under the confirmation lock
    std::mutex initializationLock;
    bool initialized = false;
    DriverExitGate& gate;
};

}  // namespace crv
