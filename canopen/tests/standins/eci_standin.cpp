// A test build of the Ixxat ECI library for USB devices ("libeci113DriverLinux-usb-1.0.so.1"): the
// functions and behaviour that the Ixxat driver manager relies on, over devices named in the environment
// and the simulated CAN bus.
//
//   CORVANE_ECI_DEVICES      attached devices, "serial[:CAN controllers]" separated by commas; unset:
//                            "HW000001" with one CAN controller; empty: none
//   CORVANE_CAN_SIM_SOCKET   the simulated bus (tests/sim/can_socket.py); unset: frames go nowhere
//   CORVANE_ECI_FAULTS       control commands run at the first call, separated by ';'
//
// Every frame sent with the self-reception request comes back as an echo. Tests steer it through
// corvane_standin_control and read it through corvane_standin_query. Built a second time without
// ECI113_Release as a library that lacks a function.

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "canopen/src/adapters/eci_types.hpp"
#include "canopen/tests/standins/sim_link.hpp"

using namespace crv::eci;

namespace {

constexpr uint32_t ECI_ERR_INVALID_HANDLE = 0xE0000004;
constexpr uint32_t ECI_ERR_NOT_INITIALIZED = 0xE0000010;
constexpr uint32_t ECI_ERR_RESOURCE_BUSY = 0xE0000015;
constexpr uint32_t ECI_NO_MORE_DATA = 0xE0010013;
constexpr uint32_t ECI_HW_NOT_FOUND = 0xE001000E;

struct Device {
    std::string serial;
    uint32_t controllers = 1;
};

struct Controller {
    uint32_t hwIndex = 0;
    uint32_t ctrlIndex = 0;
    ECI_CTRL_CONFIG config{};
    bool started = false;
    std::deque<ECI_CTRL_MESSAGE> queue;
    standin::SimLink link;
};


struct State {
    std::recursive_mutex lock;
    bool configured = false;
    std::vector<Device> devices;
    int initialized = 0;  // Initialize calls not yet released (a release ends them all, as the library's does)
    int initializeCalls = 0;
    int releaseCalls = 0;
    std::condition_variable_any arrived;  // a record was queued for a controller
    std::map<uint32_t, Controller> controllers;  // by handle
    standin::FaultTable faults;
    std::vector<std::string> written;
    uint32_t nextHandle = 0x100;
    // Destroyed by the process's exit handlers, as a vendor's library tears its state down at exit: the
    // links' reader threads end before the controllers they deliver to go.
    ~State() {
        for (auto& entry : controllers) entry.second.link.close();
    }
};

State& state() {
    static State s;
    return s;
}

void runControl(const std::string& command);

void configure() {
    State& s = state();
    if (s.configured) return;
    s.configured = true;
    const char* text = std::getenv("CORVANE_ECI_DEVICES");
    for (const std::string& entry : standin::split(text == nullptr ? "HW000001" : text, ',')) {
        if (entry.empty()) continue;
        const auto fields = standin::split(entry, ':');
        Device device;
        device.serial = fields[0];
        if (fields.size() > 1) device.controllers = static_cast<uint32_t>(std::stoul(fields[1]));
        s.devices.push_back(device);
    }
    standin::runEnvironmentCommands("CORVANE_ECI_FAULTS", runControl);
}

const standin::Fault* takeFault(const std::string& name) { return state().faults.take(name); }

ECI_CTRL_MESSAGE record(uint16_t info, uint32_t id, std::vector<uint8_t> const& data) {
    ECI_CTRL_MESSAGE m{};
    m.ctrlClass = ECI_CTRL_CLASS_CAN;
    m.msgId = id;
    m.msgInfo = info;
    if (!data.empty()) std::memcpy(m.data, data.data(), std::min<size_t>(data.size(), sizeof m.data));
    return m;
}

void runControl(const std::string& command) {
    State& s = state();
    std::istringstream in(command);
    std::string verb;
    in >> verb;
    if (verb == "clear") {
        s.faults.clear();
        return;
    }
    if (verb == "rx") {
        // rx <message-information word hex> <id hex> <data hex|->
        std::string info, id, data;
        in >> info >> id >> data;
        const auto m = record(static_cast<uint16_t>(std::stoul(info, nullptr, 16)),
                              static_cast<uint32_t>(std::stoul(id, nullptr, 16)),
                              data == "-" ? std::vector<uint8_t>{} : standin::hexBytes(data));
        for (auto& [handle, controller] : s.controllers) {
            if (controller.started) controller.queue.push_back(m);
        }
        s.arrived.notify_all();
        return;
    }
    // <function> <status hex> [count] [arg]: Initialize, GetInfo:<index>, CtrlOpen, CtrlStart, CtrlGetStatus,
    // Status (arg: the controller's status word), Send, Receive, NoEcho, BadEcho, Version (arg: struct version)
    s.faults.arm(verb, in);
}

// "written": frames sent so far, one "id info hex" line each (then forgotten); "initialized": Initialize
// calls not yet released; "calls": Initialize and Release calls so far; "open": number of open controllers; "handles":
// their handles; "config": BTR0 BTR1 of the open controller.
std::string answerQuery(const char* what) {
    State& s = state();
    std::string answer;
    if (std::strcmp(what, "written") == 0) {
        answer = standin::takeLines(s.written);
    } else if (std::strcmp(what, "initialized") == 0) {
        answer = std::to_string(s.initialized);
    } else if (std::strcmp(what, "calls") == 0) {
        answer = std::to_string(s.initializeCalls) + " " + std::to_string(s.releaseCalls);
    } else if (std::strcmp(what, "open") == 0) {
        answer = std::to_string(s.controllers.size());
    } else if (std::strcmp(what, "handles") == 0) {
        for (const auto& entry : s.controllers) answer += std::to_string(entry.first) + " ";
    } else if (std::strcmp(what, "config") == 0 && !s.controllers.empty()) {
        const auto& c = s.controllers.begin()->second;
        char text[64];
        std::snprintf(text, sizeof text, "%u %u %02X %02X", c.hwIndex, c.ctrlIndex, c.config.btr0, c.config.btr1);
        answer = text;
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

STANDIN_EXPORT uint32_t ECI113_Initialize(uint32_t count, ECI_HW_PARA const* parameters) {
    State& s = state();
    std::lock_guard lock(s.lock);
    configure();
    ++s.initializeCalls;
    if (const standin::Fault* f = takeFault("Initialize")) return f->status;
    if (count == 0 || parameters == nullptr || parameters[0].hwClass != ECI_HW_CLASS_USB) return ECI_ERR_NOT_INITIALIZED;
    ++s.initialized;
    return ECI_OK;
}

#if !defined(STANDIN_WITHOUT_RELEASE)
STANDIN_EXPORT uint32_t ECI113_Release() {
    State& s = state();
    std::lock_guard lock(s.lock);
    ++s.releaseCalls;
    s.initialized = 0;
    return ECI_OK;
}
#endif

STANDIN_EXPORT uint32_t ECI113_GetInfo(uint32_t hwIndex, ECI_HW_INFO* info) {
    State& s = state();
    std::lock_guard lock(s.lock);
    configure();
    if (const standin::Fault* f = takeFault("GetInfo:" + std::to_string(hwIndex))) return f->status;
    if (s.initialized == 0) return ECI_ERR_NOT_INITIALIZED;
    if (hwIndex >= s.devices.size()) return ECI_HW_NOT_FOUND;
    *info = ECI_HW_INFO{};
    const standin::Fault* version = takeFault("Version");
    info->version = version != nullptr ? version->arg : 1;
    std::snprintf(info->serialNumber, sizeof info->serialNumber, "%s", s.devices[hwIndex].serial.c_str());
    info->ctrlCount = std::min(s.devices[hwIndex].controllers, ECI_MAX_CTRLS);
    for (uint32_t i = 0; i < info->ctrlCount; ++i) info->ctrlClass[i] = ECI_CTRL_CLASS_CAN;
    return ECI_OK;
}

STANDIN_EXPORT const char* ECI113_GetErrorString(uint32_t code) {
    static thread_local char text[64];
    std::snprintf(text, sizeof text, "stand-in result 0x%08X", code);
    return text;
}

STANDIN_EXPORT uint32_t ECI113_CtrlOpen(uint32_t* handle, uint32_t hwIndex, uint32_t ctrlIndex,
                                        ECI_CTRL_CONFIG const* config) {
    State& s = state();
    std::lock_guard lock(s.lock);
    if (const standin::Fault* f = takeFault("CtrlOpen")) return f->status;
    if (s.initialized == 0) return ECI_ERR_NOT_INITIALIZED;
    if (handle == nullptr || config == nullptr || hwIndex >= s.devices.size() ||
        ctrlIndex >= s.devices[hwIndex].controllers) {
        return ECI_ERR_INVALID_HANDLE;
    }
    for (const auto& [h, c] : s.controllers) {
        if (c.hwIndex == hwIndex && c.ctrlIndex == ctrlIndex) return ECI_ERR_RESOURCE_BUSY;
    }
    const uint32_t newHandle = s.nextHandle++;
    Controller& controller = s.controllers[newHandle];
    controller.hwIndex = hwIndex;
    controller.ctrlIndex = ctrlIndex;
    controller.config = *config;
    *handle = newHandle;
    return ECI_OK;
}

STANDIN_EXPORT uint32_t ECI113_CtrlStart(uint32_t handle) {
    State& s = state();
    std::lock_guard lock(s.lock);
    if (const standin::Fault* f = takeFault("CtrlStart")) return f->status;
    const auto found = s.controllers.find(handle);
    if (found == s.controllers.end()) return ECI_ERR_INVALID_HANDLE;
    found->second.started = true;
    const std::string name = s.devices[found->second.hwIndex].serial + "/" + std::to_string(found->second.ctrlIndex);
    found->second.link.open("ECI " + name, [&s, handle](const standin::Frame& frame) {
        std::lock_guard lock(s.lock);
        const auto c = s.controllers.find(handle);
        if (c == s.controllers.end() || !c->second.started) return;
        uint16_t info = static_cast<uint16_t>(ECI_CAN_MSGTYPE_DATA | (std::min<size_t>(frame.data.size(), 8) << MSGINFO_DLC_SHIFT));
        if (frame.rtr) info |= MSGINFO_RTR;
        if (frame.extended) info |= MSGINFO_EXT;
        c->second.queue.push_back(record(info, frame.id, frame.data));
        if (c->second.queue.size() > 10000) c->second.queue.pop_front();
        s.arrived.notify_all();
    });
    return ECI_OK;
}

STANDIN_EXPORT uint32_t ECI113_CtrlStop(uint32_t handle, uint32_t) {
    State& s = state();
    std::unique_lock lock(s.lock);
    const auto found = s.controllers.find(handle);
    if (found == s.controllers.end()) return ECI_ERR_INVALID_HANDLE;
    found->second.started = false;
    lock.unlock();
    found->second.link.close();
    return ECI_OK;
}

STANDIN_EXPORT uint32_t ECI113_CtrlClose(uint32_t handle) {
    State& s = state();
    std::unique_lock lock(s.lock);
    const auto found = s.controllers.find(handle);
    if (found == s.controllers.end()) return ECI_ERR_INVALID_HANDLE;
    found->second.started = false;
    lock.unlock();
    found->second.link.close();
    lock.lock();
    s.controllers.erase(handle);
    return ECI_OK;
}

STANDIN_EXPORT uint32_t ECI113_CtrlGetStatus(uint32_t handle, ECI_CTRL_STATUS* status) {
    State& s = state();
    std::lock_guard lock(s.lock);
    if (const standin::Fault* f = takeFault("CtrlGetStatus")) return f->status;
    const auto found = s.controllers.find(handle);
    if (found == s.controllers.end() || status == nullptr) return ECI_ERR_INVALID_HANDLE;
    status->bOpMode = found->second.config.opMode;
    status->bBusLoad = 0;
    status->bBtReg0 = found->second.config.btr0;
    status->bBtReg1 = found->second.config.btr1;
    const standin::Fault* word = takeFault("Status");
    status->dwStatus = word != nullptr ? word->arg : 0;
    return ECI_OK;
}

STANDIN_EXPORT uint32_t ECI113_CtrlSend(uint32_t handle, ECI_CTRL_MESSAGE const* message, uint32_t) {
    State& s = state();
    std::lock_guard lock(s.lock);
    const auto found = s.controllers.find(handle);
    if (found == s.controllers.end() || !found->second.started || message == nullptr) return ECI_ERR_INVALID_HANDLE;
    if (s.initialized == 0) return ECI_ERR_NOT_INITIALIZED;
    if (const standin::Fault* f = takeFault("Send")) return f->status;
    const uint32_t length = std::min<uint32_t>((message->msgInfo & MSGINFO_DLC_MASK) >> MSGINFO_DLC_SHIFT, 8);
    char line[96];
    std::snprintf(line, sizeof line, "%X %04X %s", message->msgId, message->msgInfo,
                  standin::hexText(message->data, length).c_str());
    s.written.push_back(line);
    standin::Frame frame;
    frame.id = message->msgId;
    frame.rtr = (message->msgInfo & MSGINFO_RTR) != 0;
    frame.extended = (message->msgInfo & MSGINFO_EXT) != 0;
    frame.data.assign(message->data, message->data + length);
    found->second.link.send(frame);
    if ((message->msgInfo & MSGINFO_SRR) != 0 && takeFault("NoEcho") == nullptr) {
        ECI_CTRL_MESSAGE echo = *message;
        if (takeFault("BadEcho") != nullptr) echo.data[0] ^= 0xFF;
        found->second.queue.push_back(echo);
        s.arrived.notify_all();
    }
    return ECI_OK;
}

STANDIN_EXPORT uint32_t ECI113_CtrlReceive(uint32_t handle, uint32_t* count, ECI_CTRL_MESSAGE* messages,
                                           uint32_t timeoutMs) {
    State& s = state();
    std::unique_lock lock(s.lock);
    if (s.controllers.find(handle) == s.controllers.end() || count == nullptr || messages == nullptr) {
        return ECI_ERR_INVALID_HANDLE;
    }
    if (s.initialized == 0) return ECI_ERR_NOT_INITIALIZED;
    // Waits up to the time-out for a first record, as the library does; a fault armed meanwhile spoils
    // this call, before the record that woke it is handed out.
    s.arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        const auto c = s.controllers.find(handle);
        return c == s.controllers.end() || !c->second.queue.empty();
    });
    if (const standin::Fault* f = takeFault("Receive")) {
        *count = 0;
        return f->status;
    }
    const auto found = s.controllers.find(handle);
    if (found == s.controllers.end()) return ECI_ERR_INVALID_HANDLE;
    auto& queue = found->second.queue;
    const uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(queue.size()));
    for (uint32_t i = 0; i < n; ++i) {
        messages[i] = queue.front();
        queue.pop_front();
    }
    *count = n;
    return n == 0 ? ECI_NO_MORE_DATA : ECI_OK;
}
