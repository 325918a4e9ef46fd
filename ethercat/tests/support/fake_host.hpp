#pragma once

// A stand-in for the host's timer and raw Ethernet services, published through an exported
// CvGetClassObject, so that the master's OS port binds it exactly as it binds the host. Time is virtual:
// it moves only when the code under test sleeps or polls an empty receive queue, so time-outs are exact
// and fast. Frames the master writes go to a responder (a scripted slave segment, or nothing); the
// responder's answers wait in the connection's receive queue and pass the connection's receive filter
// when they are read, as on the host.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/ethernet_socket.hpp"

namespace ecat_test {

using Frame = std::vector<uint8_t>;

struct SentFrame {
    std::string interfaceName;
    Frame frame;
};

class FakeHost {
public:
    static FakeHost& instance();

    // Publishes the factory in the environment and clears every connection, record and fault.
    void reset();

    // Virtual clock (microseconds of the host's monotonic clock).
    uint64_t now();
    void advance(uint64_t usec);
    // Every sleep the code asked for, in order.
    std::vector<uint32_t> sleeps();
    // Called (outside the host's lock) at the start of every sleep, before the clock moves.
    void setSleepHook(std::function<void(uint32_t)> hook);
    // How far a read of an empty queue moves the clock.
    void setIdleReadAdvance(uint32_t usec);
    // How far every frame written moves the clock (its time on the wire).
    void setWriteAdvance(uint32_t usec);

    // Called for every frame written on an interface; answers go back with deliver().
    using Responder = std::function<void(const std::string& interfaceName, const Frame& frame)>;
    void setResponder(Responder responder);
    // Queues a frame for reading on the interface's connection.
    void deliver(const std::string& interfaceName, const Frame& frame);
    std::vector<SentFrame> sent();
    void clearSent();
    // Whether frames written and sleeps are kept for sent() and sleeps() (on after reset). Fuzz targets
    // that run millions of inputs switch it off.
    void setRecording(bool on);

    // Faults: a connect to this interface fails with the errno; the next `count` writes fail.
    void refuseInterface(const std::string& interfaceName, int error);
    void failWrites(int count);
    // Connections currently open, and the record of the last connect.
    int openConnections();
    ETHERNET_READ_FILTER lastFilter();
    uint16_t lastEtherType();
    // The read time-out of the last connect, in microseconds (-1 when none was given).
    int64_t lastReadTimeoutUsec();
    int ethernetReferences();
    // Live binder objects of the timer service (the client holds one while it is referenced).
    int timerBindings();

    // The host functions (bound by name).
    static int32_t connect(void** handle, const ETHERNET_CONNECT_INFO* info);
    static int32_t disconnect(void* handle);
    static int32_t read(void* handle, void* buffer, size_t size, int32_t* received);
    static int32_t write(void* handle, const void* frame, size_t length, int32_t* sent);
    static int32_t lastErrorDesc(void* handle, char* buffer, size_t size, size_t* needed);

    struct Connection {
        std::string interfaceName;
        ETHERNET_READ_FILTER filter = nullptr;
        void* filterContext = nullptr;
        std::deque<Frame> queue;
    };

    std::recursive_mutex mutex;
    uint64_t clock = 1000000;
    uint32_t idleReadAdvance = 5;
    uint32_t writeAdvance = 10;
    std::vector<uint32_t> sleepLog;
    std::function<void(uint32_t)> sleepHook;
    Responder responder;
    std::vector<SentFrame> sentLog;
    bool recording = true;
    std::vector<Connection*> connections;
    std::vector<std::pair<std::string, int>> refused;
    int writeFailures = 0;
    ETHERNET_READ_FILTER filterSeen = nullptr;
    uint16_t etherTypeSeen = 0;
    int64_t readTimeoutSeen = -1;
    int references = 0;
    int timerReferences = 0;
    std::string lastError;
};

}  // namespace ecat_test
