#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "canopen/src/adapters/pcan_basic_types.hpp"
#include "canopen/src/adapters/driver_adapter_support.hpp"
#include "canopen/src/adapters/driver_exit_gate.hpp"
#include "canopen/src/can_message.hpp"
#include "canopen/src/i_can_message_observer.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// The PEAK driver manager: the only code that calls PEAK's PCAN-Basic library.
class IPeakManager {
public:
    virtual ~IPeakManager() = default;
    // "<part number> PCAN_USBBUS<n>" for every usable PCAN-USB channel.
    virtual std::vector<std::string> getDeviceList() = 0;
    // Initialises and configures the channel; the PCAN-Basic status (0: success). Throws
    // InvalidArgumentException (602) for a baud-rate text that is not offered.
    virtual uint32_t openPeakDevice(uint16_t channelWord, std::string const& baudRate) = 0;
    virtual void closePeakDevice() = 0;
    // Writes one frame, up to `attempts` times 1 ms apart while the transmit queue is full. Throws
    // OstrelException (100) on a write error and when the queue stays full.
    virtual void transmitSingleMessage(CanMessage const& message, uint32_t attempts) = 0;
    virtual void startThread() = 0;
    virtual void stopThread() = 0;
    // Whether the library is loaded with all its functions; loads it on the first call.
    virtual bool probeDriver() = 0;
    // "PCAN_USBBUS1" .. "PCAN_USBBUS16", "UNKNOWN" for any other channel word.
    virtual std::string convertChannelWordToUSBString(uint16_t channelWord) = 0;

    // Set when the receive thread must end or has ended; the adapter refuses to send while it is set.
    std::atomic<bool> stopFlag{false};
    // Receiver of the frames; the adapter sets it before the channel is opened.
    WeakObserver observer;
};

class PeakLinuxManager : public IPeakManager {
public:
    // Every call into the library passes the gate (the library's own by default; a test gives its own).
    explicit PeakLinuxManager(std::shared_ptr<spdlog::logger> logger, DriverExitGate& gate = peakLibraryGate());
    ~PeakLinuxManager() override;
    PeakLinuxManager(PeakLinuxManager const&) = delete;
    PeakLinuxManager& operator=(PeakLinuxManager const&) = delete;

    std::vector<std::string> getDeviceList() override;
    uint32_t openPeakDevice(uint16_t channelWord, std::string const& baudRate) override;
    void closePeakDevice() override;
    void transmitSingleMessage(CanMessage const& message, uint32_t attempts) override;
    void startThread() override;
    void stopThread() override;
    bool probeDriver() override;
    std::string convertChannelWordToUSBString(uint16_t channelWord) override;

    // The channel handle of a listed device text ("<part number> PCAN_USBBUS<n>"); none for another text.
    static std::optional<uint16_t> channelWordOfDevice(std::string const& device);

    uint32_t getChannelCount();
    std::vector<std::string> scanChannelsForPeakDevices(pcan::TPCANChannelInformation const* channels, uint32_t count);
    uint32_t initializePeakDevice(uint16_t channelWord, pcan::TPCANBaudrate code);
    uint32_t allowBusOffAutoReset(bool on);
    uint32_t allowEchoFrames(bool on);
    uint32_t allowErrorFrames(bool on);
    void receiveThread();
    // Reads what the driver holds, at most MAX_FRAMES_PER_ROUND frames, and delivers them; true when it
    // stopped at that cap with more frames waiting.
    bool processMessages();
    static pcan::TPCANMsg toPeakMessage(CanMessage const& message);
    std::optional<CanMessage> toOstrelMessage(pcan::TPCANMsg const& message, pcan::TPCANTimestamp const& timestamp);

    // The library's functions, bound by the first successful probe.
    static pcan::CAN_Initialize_t pfnCAN_Initialize;
    static pcan::CAN_InitializeFD_t pfnCAN_InitializeFD;
    static pcan::CAN_Uninitialize_t pfnCAN_Uninitialize;
    static pcan::CAN_Reset_t pfnCAN_Reset;
    static pcan::CAN_GetStatus_t pfnCAN_GetStatus;
    static pcan::CAN_Read_t pfnCAN_Read;
    static pcan::CAN_ReadFD_t pfnCAN_ReadFD;
    static pcan::CAN_Write_t pfnCAN_Write;
    static pcan::CAN_WriteFD_t pfnCAN_WriteFD;
    static pcan::CAN_FilterMessages_t pfnCAN_FilterMessages;
    static pcan::CAN_GetValue_t pfnCAN_GetValue;
    static pcan::CAN_SetValue_t pfnCAN_SetValue;
    static pcan::CAN_GetErrorText_t pfnCAN_GetErrorText;
    static pcan::CAN_LookUpChannel_t pfnCAN_LookUpChannel;

    // The file name the library is loaded by.
    static constexpr char LIBRARY_NAME[] = "libpcanbasic.so";
    // How many channel records the attached-channel query may fill.
    static constexpr uint32_t MAX_CHANNELS = 16;
    // The most frames one receive round takes from the driver before it delivers them.
    static constexpr size_t MAX_FRAMES_PER_ROUND = 256;

    uint16_t getChannelWord() const { return channelWord; }

private:
    std::string errorText(uint32_t status);
    uint32_t switchParameter(pcan::TPCANParameter parameter, bool on, const char* debugLine);

    // Written under the manager lock; read by the receive thread, which runs only while it is set.
    uint16_t channelWord = pcan::PCAN_NONEBUS;
    std::thread receiver;
    std::mutex managerLock;
    std::shared_ptr<spdlog::logger> logger;
    DriverExitGate& gate;
};

}  // namespace crv
