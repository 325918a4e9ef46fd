// A test build of the PCAN-Basic library ("libpcanbasic.so"): the functions and behaviour that the PEAK
// driver manager relies on, over attached channels named in the environment and the simulated CAN bus.
//
//   CORVANE_PCAN_CHANNELS    attached channels, "handle[:condition[:device type[:part number]]]" separated
//                            by commas; unset: "81" (PCAN_USBBUS1, available, PCAN-USB); empty: none
//   CORVANE_CAN_SIM_SOCKET   the simulated bus (tests/sim/can_socket.py); unset: frames go nowhere
//   CORVANE_PCAN_FAULTS      control commands run at the first call, separated by ';'
//   CORVANE_PCAN_TEARDOWN_MS at the process's exit, how long the library waits between the start of its
//                            teardown and the destruction of its state (default 0); a call in that time
//                            is the fault of a caller that goes on using a library the exit destroys:
//                            the stand-in names the function and aborts
//
// Tests steer it further through corvane_standin_control (faults, injected frames) and read it through
// corvane_standin_query. Built a second time without CAN_LookUpChannel as a library that lacks a function.

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "canopen/src/adapters/pcan_basic_types.hpp"
#include "canopen/tests/standins/sim_link.hpp"

using namespace crv::pcan;

namespace {

constexpr TPCANStatus PCAN_ERROR_ILLHW = 0x01400;
constexpr TPCANStatus PCAN_ERROR_ILLPARAMTYPE = 0x04000;
constexpr TPCANStatus PCAN_ERROR_INITIALIZE = 0x4000000;
constexpr TPCANStatus PCAN_ERROR_ILLOPERATION = 0x8000000;

struct Received {
    TPCANMsg message{};
    TPCANTimestamp timestamp{};
};

struct Channel {
    TPCANChannelInformation info{};
    std::string partNumber = "IPEH-002021";
    bool initialized = false;
    TPCANBaudrate baudRate = 0;
    bool echo = false;
    int event = -1;
    std::deque<Received> queue;
    standin::SimLink link;
    uint64_t clockMs = 0;
};


// Set once the exit handlers have begun to destroy the state. Never destroyed itself.
std::atomic<bool>& tornDown() {
    static auto* const flag = new std::atomic<bool>(false);
    return *flag;
}

// Every function of the library first: a call once the teardown has begun would read the state while it
// is destroyed (a real library reads freed memory there), so the stand-in says so and ends the process.
void refuseAfterTeardown(const char* function) {
    if (tornDown().load()) {
        std::fprintf(stderr, "pcan stand-in: %s called while the library tears itself down\n", function);
        std::abort();
    }
}

struct State {
    std::recursive_mutex lock;
    bool configured = false;
    std::map<TPCANHandle, Channel> channels;
    std::vector<TPCANHandle> order;
    standin::FaultTable faults;
    std::vector<std::string> written;
    int initializeCalls = 0;
    // Receive events of channels initialised from now on get a descriptor at or above this; -1: the lowest.
    int eventFloor = -1;
    // Destroyed by the process's exit handlers, as a vendor's library tears its state down at exit: the
    // links' reader threads end before the channels they deliver to go.
    ~State() {
        tornDown() = true;
        if (const char* wait = std::getenv("CORVANE_PCAN_TEARDOWN_MS")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(wait)));
        }
        for (auto& entry : channels) entry.second.link.close();
    }
};

State& state() {
    static State s;
    return s;
}

void runControl(const std::string& command);
void pushReceived(State& s, unsigned type, std::string const& id, std::string const& data, uint32_t millis,
                  uint32_t overflow, unsigned count);

void configure() {
    State& s = state();
    if (s.configured) return;
    s.configured = true;
    const char* text = std::getenv("CORVANE_PCAN_CHANNELS");
    const std::string list = text == nullptr ? "81" : text;
    for (const std::string& entry : standin::split(list, ',')) {
        if (entry.empty()) continue;
        const auto fields = standin::split(entry, ':');
        const auto handle = static_cast<TPCANHandle>(std::stoul(fields[0], nullptr, 0));
        Channel& channel = s.channels[handle];
        channel.info.channel_handle = handle;
        channel.info.channel_condition = fields.size() > 1 ? std::stoul(fields[1], nullptr, 0) : PCAN_CHANNEL_AVAILABLE;
        channel.info.device_type = static_cast<uint8_t>(fields.size() > 2 ? std::stoul(fields[2], nullptr, 0) : PCAN_USB);
        if (fields.size() > 3) channel.partNumber = fields[3];
        std::snprintf(channel.info.device_name, sizeof channel.info.device_name, "PCAN-USB");
        s.order.push_back(handle);
    }
    standin::runEnvironmentCommands("CORVANE_PCAN_FAULTS", runControl);
}

// The armed fault of that name, counted down; nullptr when none applies.
const standin::Fault* takeFault(const std::string& name) { return state().faults.take(name); }

void signal(Channel& channel) {
    if (channel.event >= 0) {
        const uint64_t one = 1;
        (void)!::write(channel.event, &one, sizeof one);
    }
}

void push(Channel& channel, TPCANMsg const& message) {
    Received r;
    r.message = message;
    channel.clockMs += 1;
    r.timestamp.millis = static_cast<uint32_t>(channel.clockMs);
    channel.queue.push_back(r);
    signal(channel);
}

void runControl(const std::string& command) {
    State& s = state();
    std::istringstream in(command);
    std::string verb;
    in >> verb;
    if (verb == "clear") {
        s.faults.clear();
        s.eventFloor = -1;
        return;
    }
    if (verb == "eventfloor") {
        // eventfloor <n>: as a driver whose process holds many descriptors hands out its receive events
        in >> s.eventFloor;
        return;
    }
    if (verb == "rx") {
        // rx <msgtype> <id hex> <data hex|-> [millis overflow]
        unsigned type = 0;
        std::string id, data;
        uint32_t millis = 0, overflow = 0;
        in >> type >> id >> data >> millis >> overflow;
        pushReceived(s, type, id, data, millis, overflow, 1);
        return;
    }
    if (verb == "rxburst") {
        // rxburst <count> <id hex>: that many standard frames at once, their first two data bytes counting
        // up from 0 (low byte first)
        unsigned count = 0;
        std::string id;
        in >> count >> id;
        pushReceived(s, 0, id, "", 0, 0, count);
        return;
    }
    // <function> <status> [count] [arg]: Initialize[:handle], SetValue:<param>, GetValue:<param>, Write, Read
    s.faults.arm(verb, in);
}

void pushReceived(State& s, unsigned type, std::string const& id, std::string const& data, uint32_t millis,
                  uint32_t overflow, unsigned count) {
    {
        TPCANMsg message{};
        message.MSGTYPE = static_cast<uint8_t>(type);
        message.ID = static_cast<uint32_t>(std::stoul(id, nullptr, 16));
        const auto bytes = data == "-" ? std::vector<uint8_t>{} : standin::hexBytes(data);
        message.LEN = static_cast<uint8_t>(bytes.size());
        if (!bytes.empty()) std::memcpy(message.DATA, bytes.data(), std::min<size_t>(bytes.size(), 8));
        for (auto& [handle, channel] : s.channels) {
            if (!channel.initialized) continue;
            for (unsigned k = 0; k < count; ++k) {
                Received r;
                r.message = message;
                if (count > 1) {
                    r.message.LEN = 2;
                    r.message.DATA[0] = static_cast<uint8_t>(k);
                    r.message.DATA[1] = static_cast<uint8_t>(k >> 8);
                }
                r.timestamp.millis = millis;
                r.timestamp.millis_overflow = static_cast<uint16_t>(overflow);
                channel.queue.push_back(r);
            }
            signal(channel);
        }
    }
}

// "written": the frames written so far, one "id type hex" line each (then forgotten); "initialize": the
// number of CAN_Initialize calls; "open": the initialised channel handles; "events": their receive-event
// descriptors; "queued": frames not yet read.
std::string answerQuery(const char* what) {
    State& s = state();
    std::string answer;
    if (std::strcmp(what, "written") == 0) {
        answer = standin::takeLines(s.written);
    } else if (std::strcmp(what, "initialize") == 0) {
        answer = std::to_string(s.initializeCalls);
    } else if (std::strcmp(what, "queued") == 0) {
        size_t queued = 0;
        for (const auto& [handle, channel] : s.channels) queued += channel.queue.size();
        answer = std::to_string(queued);
    } else if (std::strcmp(what, "events") == 0) {
        for (const auto& [handle, channel] : s.channels) {
            if (channel.initialized) answer += std::to_string(channel.event) + " ";
        }
    } else if (std::strcmp(what, "open") == 0) {
        for (const auto& [handle, channel] : s.channels) {
            if (channel.initialized) answer += std::to_string(handle) + " ";
        }
    }
    return answer;
}

}  // namespace

STANDIN_EXPORT int corvane_standin_control(const char* command) {
    return standin::control(state().lock, configure, [&] { runControl(command); });
}

STANDIN_EXPORT int corvane_standin_query(const char* what, char* out, unsigned size) {
    return standin::query(state().lock, configure, [&] { return answerQuery(what); }, out, size);
}

STANDIN_EXPORT TPCANStatus CAN_Initialize(TPCANHandle handle, TPCANBaudrate baudRate, TPCANType, uint32_t, uint16_t) {
    refuseAfterTeardown("CAN_Initialize");
    State& s = state();
    std::lock_guard lock(s.lock);
    configure();
    ++s.initializeCalls;
    const auto found = s.channels.find(handle);
    if (found == s.channels.end()) return PCAN_ERROR_ILLHW;
    if (const standin::Fault* f = takeFault("Initialize:" + std::to_string(handle))) return f->status;
    if (const standin::Fault* f = takeFault("Initialize")) return f->status;
    Channel& channel = found->second;
    if (channel.initialized) return PCAN_ERROR_INITIALIZE;
    channel.initialized = true;
    channel.baudRate = baudRate;
    channel.echo = false;
    channel.queue.clear();
    channel.event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.eventFloor >= 0 && channel.event >= 0) {
        const int high = ::fcntl(channel.event, F_DUPFD_CLOEXEC, s.eventFloor);
        if (high >= 0) {
            ::close(channel.event);
            channel.event = high;
        }
    }
    channel.link.open("PCAN channel " + std::to_string(handle), [&s, handle](const standin::Frame& frame) {
        std::lock_guard lock(s.lock);
        Channel& c = s.channels[handle];
        if (!c.initialized) return;
        TPCANMsg message{};
        message.ID = frame.id;
        message.MSGTYPE = static_cast<uint8_t>((frame.rtr ? PCAN_MESSAGE_RTR : 0) | (frame.extended ? PCAN_MESSAGE_EXTENDED : 0));
        message.LEN = static_cast<uint8_t>(std::min<size_t>(frame.data.size(), 8));
        if (message.LEN > 0) std::memcpy(message.DATA, frame.data.data(), message.LEN);
        push(c, message);
    });
    if (const standin::Fault* f = takeFault("Caution:" + std::to_string(handle))) {
        (void)f;
        return PCAN_ERROR_CAUTION;
    }
    return PCAN_ERROR_OK;
}

STANDIN_EXPORT TPCANStatus CAN_InitializeFD(TPCANHandle, char*) {
    refuseAfterTeardown("CAN_InitializeFD");
    return PCAN_ERROR_ILLOPERATION;
}

STANDIN_EXPORT TPCANStatus CAN_Uninitialize(TPCANHandle handle) {
    refuseAfterTeardown("CAN_Uninitialize");
    State& s = state();
    std::unique_lock lock(s.lock);
    configure();
    if (const standin::Fault* f = takeFault("Uninitialize")) return f->status;
    const auto found = s.channels.find(handle);
    if (found == s.channels.end() || !found->second.initialized) return PCAN_ERROR_INITIALIZE;
    Channel& channel = found->second;
    channel.initialized = false;
    lock.unlock();  // the link's reader takes the lock for each frame
    channel.link.close();
    lock.lock();
    if (channel.event >= 0) ::close(channel.event);
    channel.event = -1;
    channel.queue.clear();
    return PCAN_ERROR_OK;
}

STANDIN_EXPORT TPCANStatus CAN_Reset(TPCANHandle) {
    refuseAfterTeardown("CAN_Reset");
    return PCAN_ERROR_OK;
}
STANDIN_EXPORT TPCANStatus CAN_GetStatus(TPCANHandle) {
    refuseAfterTeardown("CAN_GetStatus");
    return PCAN_ERROR_OK;
}

STANDIN_EXPORT TPCANStatus CAN_Read(TPCANHandle handle, TPCANMsg* message, TPCANTimestamp* timestamp) {
    refuseAfterTeardown("CAN_Read");
    State& s = state();
    std::lock_guard lock(s.lock);
    const auto found = s.channels.find(handle);
    if (found == s.channels.end() || !found->second.initialized) return PCAN_ERROR_INITIALIZE;
    Channel& channel = found->second;
    if (!channel.queue.empty()) {
        if (const standin::Fault* f = takeFault("Read")) {
            channel.queue.pop_front();  // the frame is lost with the error
            return f->status;
        }
    }
    if (channel.queue.empty()) {
        uint64_t drained = 0;
        (void)!::read(channel.event, &drained, sizeof drained);
        return PCAN_ERROR_QRCVEMPTY;
    }
    *message = channel.queue.front().message;
    *timestamp = channel.queue.front().timestamp;
    channel.queue.pop_front();
    return PCAN_ERROR_OK;
}

STANDIN_EXPORT TPCANStatus CAN_ReadFD(TPCANHandle, TPCANMsgFD*, TPCANTimestampFD*) {
    refuseAfterTeardown("CAN_ReadFD");
    return PCAN_ERROR_ILLOPERATION;
}

STANDIN_EXPORT TPCANStatus CAN_Write(TPCANHandle handle, TPCANMsg* message) {
    refuseAfterTeardown("CAN_Write");
    State& s = state();
    std::lock_guard lock(s.lock);
    const auto found = s.channels.find(handle);
    if (found == s.channels.end() || !found->second.initialized) return PCAN_ERROR_INITIALIZE;
    if (const standin::Fault* f = takeFault("Write")) return f->status;
    Channel& channel = found->second;
    const size_t length = std::min<size_t>(message->LEN, 8);
    char line[80];
    std::snprintf(line, sizeof line, "%X %u %s", message->ID, message->MSGTYPE,
                  standin::hexText(message->DATA, length).c_str());
    s.written.push_back(line);
    standin::Frame frame;
    frame.id = message->ID;
    frame.extended = (message->MSGTYPE & PCAN_MESSAGE_EXTENDED) != 0;
    frame.rtr = (message->MSGTYPE & PCAN_MESSAGE_RTR) != 0;
    frame.data.assign(message->DATA, message->DATA + length);
    channel.link.send(frame);
    if (channel.echo) {
        TPCANMsg echo = *message;
        echo.MSGTYPE = PCAN_MESSAGE_ECHO;
        push(channel, echo);
    }
    return PCAN_ERROR_OK;
}

STANDIN_EXPORT TPCANStatus CAN_WriteFD(TPCANHandle, TPCANMsgFD*) {
    refuseAfterTeardown("CAN_WriteFD");
    return PCAN_ERROR_ILLOPERATION;
}
STANDIN_EXPORT TPCANStatus CAN_FilterMessages(TPCANHandle, uint32_t, uint32_t, TPCANMode) {
    refuseAfterTeardown("CAN_FilterMessages");
    return PCAN_ERROR_OK;
}

STANDIN_EXPORT TPCANStatus CAN_GetValue(TPCANHandle handle, TPCANParameter parameter, void* buffer, uint32_t length) {
    refuseAfterTeardown("CAN_GetValue");
    State& s = state();
    std::lock_guard lock(s.lock);
    configure();
    if (const standin::Fault* f = takeFault("GetValue:" + std::to_string(parameter))) return f->status;
    if (parameter == PCAN_ATTACHED_CHANNELS_COUNT) {
        if (length < 4) return PCAN_ERROR_ILLPARAMTYPE;
        const auto count = static_cast<uint32_t>(s.order.size());
        std::memcpy(buffer, &count, 4);
        return PCAN_ERROR_OK;
    }
    if (parameter == PCAN_ATTACHED_CHANNELS) {
        // never more records than the buffer holds
        if (length < s.order.size() * sizeof(TPCANChannelInformation)) return PCAN_ERROR_ILLPARAMTYPE;
        auto* records = static_cast<TPCANChannelInformation*>(buffer);
        for (size_t i = 0; i < s.order.size(); ++i) records[i] = s.channels[s.order[i]].info;
        return PCAN_ERROR_OK;
    }
    const auto found = s.channels.find(handle);
    if (found == s.channels.end()) return PCAN_ERROR_ILLHW;
    Channel& channel = found->second;
    if (parameter == PCAN_DEVICE_PART_NUMBER) {
        std::snprintf(static_cast<char*>(buffer), length, "%s", channel.partNumber.c_str());
        return PCAN_ERROR_OK;
    }
    if (parameter == PCAN_RECEIVE_EVENT) {
        if (!channel.initialized || length < 4) return PCAN_ERROR_INITIALIZE;
        const auto fd = static_cast<uint32_t>(channel.event);
        std::memcpy(buffer, &fd, 4);
        return PCAN_ERROR_OK;
    }
    if (parameter == PCAN_BUSSPEED_NOMINAL) {
        const standin::Fault* f = takeFault("BusSpeed");
        const uint32_t speed = f != nullptr ? f->arg : 500000;
        std::memcpy(buffer, &speed, 4);
        return PCAN_ERROR_OK;
    }
    return PCAN_ERROR_ILLPARAMTYPE;
}

STANDIN_EXPORT TPCANStatus CAN_SetValue(TPCANHandle handle, TPCANParameter parameter, void* buffer, uint32_t length) {
    refuseAfterTeardown("CAN_SetValue");
    State& s = state();
    std::lock_guard lock(s.lock);
    configure();
    if (const standin::Fault* f = takeFault("SetValue:" + std::to_string(parameter))) return f->status;
    const auto found = s.channels.find(handle);
    if (found == s.channels.end() || length < 4) return PCAN_ERROR_ILLHW;
    uint32_t value = 0;
    std::memcpy(&value, buffer, 4);
    if (parameter == PCAN_ALLOW_ECHO_FRAMES) found->second.echo = value != 0;
    return PCAN_ERROR_OK;
}

STANDIN_EXPORT TPCANStatus CAN_GetErrorText(TPCANStatus status, uint16_t, char* buffer) {
    refuseAfterTeardown("CAN_GetErrorText");
    std::snprintf(buffer, 256, "stand-in status 0x%X", status);
    return PCAN_ERROR_OK;
}

#if !defined(STANDIN_WITHOUT_LOOKUP)
STANDIN_EXPORT TPCANStatus CAN_LookUpChannel(char*, TPCANHandle* handle) {
    refuseAfterTeardown("CAN_LookUpChannel");
    *handle = PCAN_NONEBUS;
    return PCAN_ERROR_ILLOPERATION;
}
#endif
