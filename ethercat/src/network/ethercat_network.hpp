#pragma once

// The runtime of one EtherCAT network on one host network interface: the master context while the
// network is connected, the context lock that serialises every use of it, the options that govern
// attempts and time-outs, the inter-process lock that keeps every other network object (of this or any
// other process) off the interface, the network state machine, SDO, SII EEPROM and FoE access, and the
// operational thread that exchanges process data in SAFE-OP and OP.
//
// Every operation answers an rt::Status; nothing throws for a device or protocol failure.
//
// Naming: a member ending in SLkd expects the caller to hold contextLock (shared or exclusive), ELkd
// exclusively; a bare Lkd ending means the list lock of the global network locks is held. Members
// without such an ending take what they need themselves.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/unique_lock_guard.hpp"
#include "ethercat/src/network/master_api.hpp"
#include "ethercat/src/network/named_lock.hpp"

namespace spdlog {
class logger;
}

namespace rt {

// The result of every network operation; maps one to one onto the system's error codes of the same name.
enum class StatusCode : int32_t {
    Success = 0,
    GeneralError = 1,
    BusUnavailable = 2,
    CommunicationError = 3,
    ProtocolError = 4,
    ODDoesNotExist = 5,
    ODInvalidAccess = 6,
    ODTypeMismatch = 7,
    OperationAborted = 8,
    OperationNotSupported = 9,
    InvalidOperation = 10,
    InvalidArguments = 11,
    AccessDenied = 12,
    ResourceNotFound = 13,
    ResourceUnavailable = 14,
    OutOfMemory = 15,
    TimeoutError = 16,
};

struct Status {
    StatusCode code = StatusCode::Success;
    std::string message;     // empty on success
    int32_t exErrorCode = 0;  // an errno (lock and connection failures) or a master result; 0 when none

    Status() = default;
    Status(StatusCode code, std::string message, int32_t exErrorCode = 0)
        : code(code), message(std::move(message)), exErrorCode(exErrorCode) {}
    bool ok() const { return code == StatusCode::Success; }
    static Status success() { return Status(); }
};

// One object mapped into a PDO: where its bytes lie in the PDO image.
class PdoMapping {
public:
    // Writes 0 into the value's bytes.
    PdoMapping(uint32_t mapping, uint8_t* valuePointer);

    // Index in bits 31..16, sub-index in bits 15..8, bit length in bits 7..0.
    uint32_t mapping;
    uint8_t* valuePointer;

    // 1, 2, 4 or 8 bytes for bit lengths 8, 16, 32, 64; 0 (unsupported) for every other length.
    static std::size_t calcValueSize(uint32_t mapping);
    uint16_t getIndex() const { return static_cast<uint16_t>(mapping >> 16); }
    uint8_t getSubIndex() const { return static_cast<uint8_t>(mapping >> 8); }
    std::size_t getValueSize() const { return calcValueSize(mapping); }
    // The bytes as an unsigned native-order number; 0 for a null pointer or an unsupported size.
    uint64_t getValue() const;
    // Stores the low bytes; false for a null pointer or an unsupported size.
    bool setValue(uint64_t value);
};

// Mapped objects by slave << 32 | index << 16 | sub-index << 8. No lock of its own: the network guards
// each map with the lock declared next to it.
class PdoMappingMap {
public:
    virtual ~PdoMappingMap() = default;
    virtual void clear();

    static uint64_t composeMapKey(uint16_t slave, uint16_t index, uint8_t subIndex);
    // False when the slave already has a mapping of that object (left unchanged).
    bool addMapping(uint16_t slave, const PdoMapping& mapping);
    bool addMapping(uint16_t slave, uint32_t mapping, uint8_t* valuePointer);
    std::shared_ptr<PdoMapping> findPdoMapping(uint16_t slave, uint16_t index, uint8_t subIndex) const;
    bool isPartOfMapping(uint16_t slave, uint16_t index, uint8_t subIndex) const;
    std::size_t getValueSize(uint16_t slave, uint16_t index, uint8_t subIndex) const;
    std::size_t getAllValuesSize() const;
    bool empty() const { return mappings.empty(); }
    std::size_t size() const { return mappings.size(); }

protected:
    std::map<uint64_t, std::shared_ptr<PdoMapping>> mappings;
};

// Inputs: data from the slaves to the master.
class RxPdoMappingMap : public PdoMappingMap {
public:
    bool getInValue(uint64_t& value, uint16_t slave, uint16_t index, uint8_t subIndex) const;
};

// Outputs: data from the master to the slaves, with a counter of changes not yet sent.
class TxPdoMappingMap : public PdoMappingMap {
public:
    void clear() override;
    // 0 (stored), 5 (no such mapping), 7 (value wider than the mapping) or 11 (bad bit length); counter
    // is the update counter after a change, 0 when the value did not change.
    int32_t setOutValue(uint32_t& counter, uint16_t slave, uint16_t index, uint8_t subIndex, uint64_t value,
                        uint32_t bitLength);
    // Sets the update counter to 0 when it still equals counter.
    void synchronizeUpdateCounter(uint32_t counter);
    uint32_t getUpdateCounter() const { return updateCounter.load(); }

private:
    std::atomic<uint32_t> updateCounter{0};
};

class EtherCATNetwork {
public:
    // Which side a PDO assignment belongs to.
    enum pdo_t { Inputs = 0, Outputs = 1 };

    // Raises the calling thread to SCHED_FIFO priority 5 for one public operation when it runs at the
    // normal policy and priority; gives it back at the end.
    class HighPriorityThreadScope {
    public:
        HighPriorityThreadScope();
        ~HighPriorityThreadScope();
        HighPriorityThreadScope(const HighPriorityThreadScope&) = delete;
        HighPriorityThreadScope& operator=(const HighPriorityThreadScope&) = delete;
        static bool isCurrentThreadPriorityNormal();
        static bool setCurrentThreadPriority(bool high);

    private:
        bool raised = false;
    };

    // Hands one slave's SII EEPROM to the master (or its PDI) and gives it back to the owner it had.
    class SwitchEepromControlScope {
    public:
        SwitchEepromControlScope(EtherCATNetwork& network, uint16_t slave);
        ~SwitchEepromControlScope();
        SwitchEepromControlScope(const SwitchEepromControlScope&) = delete;
        SwitchEepromControlScope& operator=(const SwitchEepromControlScope&) = delete;
        // The master's result, positive on success.
        int switchEepromControl(bool toMaster);
        uint16_t getSlave() const { return slave; }

    private:
        EtherCATNetwork& network;
        uint16_t slave;
        bool eepromAtPdi;
    };

    // Option defaults and limits.
    static constexpr uint32_t DEFAULT_READ_WRITE_ATTEMPTS = 5;
    static constexpr uint32_t DEFAULT_CHANGE_NETWORK_STATE_ATTEMPTS = 10;
    static constexpr uint32_t DEFAULT_SHARED_LOCK_TIMEOUT_USEC = 2500000;
    static constexpr uint32_t DEFAULT_EXCLUSIVE_LOCK_TIMEOUT_USEC = 5000000;
    static constexpr uint32_t DEFAULT_READ_TIMEOUT_USEC = 700000;
    static constexpr uint32_t DEFAULT_WRITE_TIMEOUT_USEC = 200000;
    static constexpr uint32_t MAX_TIMEOUT_MSEC = 4294967;
    // Attempts on the interface's inter-process lock at connect (1 ms apart).
    static constexpr unsigned GLOBAL_LOCK_ATTEMPTS = 5000;
    // FoE: password, answer time-outs, largest file read and written.
    static constexpr uint32_t FOE_PASSWORD = 0;
    static constexpr uint32_t FOE_WRITE_TIMEOUT_USEC = 4000000;
    static constexpr uint32_t FOE_READ_TIMEOUT_USEC = 1000000;
    static constexpr std::size_t FOE_MAX_DOWNLOAD_SIZE = 16384;
    static constexpr std::size_t FOE_MAX_UPLOAD_SIZE = 2147483647;
    // SDO answer time-outs.
    static constexpr uint32_t SDO_READ_TIMEOUT_USEC = 1000000;
    static constexpr uint32_t SDO_WRITE_TIMEOUT_USEC = 200000;

    explicit EtherCATNetwork(std::string networkName);
    // Disconnects (quietly) when connected; nothing escapes.
    ~EtherCATNetwork();
    EtherCATNetwork(const EtherCATNetwork&) = delete;
    EtherCATNetwork& operator=(const EtherCATNetwork&) = delete;

    // Replaces the master functions (tests); null goes back to the master's own. Not while connected.
    void setMasterApi(const MasterApi* api);
    const MasterApi& master() const { return *masterApi; }

    const std::string& getNetworkName() const { return networkName; }

    // ---- options (milliseconds up to 4294967; attempts at least 1) ----
    Status setReadTimeout(uint32_t ms);
    Status setWriteTimeout(uint32_t ms);
    Status setSharedLockTimeout(uint32_t ms);
    Status setExclusiveLockTimeout(uint32_t ms);
    // Refused while connected.
    Status setReadWriteAttempts(uint32_t count);
    Status setChangeNetworkStateAttempts(uint32_t count);
    Status setProcessDataEnabled(bool enabled);

    // ---- connection ----
    // Opens the interface under its inter-process lock and detects the slaves; the network rests in INIT
    // (or BOOT) afterwards.
    Status connect();
    Status disconnect();
    bool connected();
    unsigned getNumberOfSlaves();
    unsigned getNumberOfSlavesSLkd() const;
    // The state last read of a slave (0: the whole network); NONE when unknown. Nothing is sent.
    ec_state getLastKnownDeviceState(uint16_t slave);
    ec_state getLastKnownDeviceStateSLkd(uint16_t slave) const;

    // ---- states ----
    // INIT, PRE_OP, BOOT, SAFE_OP or OP for the whole network.
    Status setNetworkToState(ec_state state);
    // Reads a slave's state (1..count) or the network's (0).
    Status readDeviceState(ec_state& state, uint16_t target);
    // Waits until a slave that was in BOOT has restarted and answers again; a slave of a network in
    // PRE-OP or above is brought back to the network's state.
    Status waitSlaveToReboot(uint16_t slave);
    // Brings one slave that restarted or dropped off (it answers again in a lower state, perhaps without
    // its station address or with its error indicator set) back to the state of the rest of the network,
    // so that its objects can be read; tries for up to 15 s, taking the context lock for each step alone.
    // The operational thread's maintenance takes the same steps. Nothing to do while the network is in
    // INIT or BOOT.
    Status restoreSlaveToNetworkState(uint16_t slave);

    // "NONE", "INIT", "PRE-OPERATIONAL", "BOOT", "SAFE-OPERATIONAL", "OPERATIONAL", with "+ERROR" (read
    // form) or "+ACK" (request form) for the flag 0x10; "UNKNOWN(n)" for anything else.
    static std::string castStateToStr(uint16_t state, bool readForm);
    static ec_state castStateToNoErrorState(uint16_t state);
    static bool isDirectStateTransitionAllowed(uint16_t from, uint16_t to);

    // ---- SDO ----
    Status readNumber(uint64_t& value, uint16_t slave, uint16_t index, uint8_t subIndex);
    // bitLength 8, 16, 32 or 64; a value mapped into the outputs is passed to the process data too.
    Status writeNumber(uint16_t slave, uint16_t index, uint8_t subIndex, uint64_t value, uint8_t bitLength);
    Status readBytes(std::vector<uint8_t>& bytes, uint16_t slave, uint16_t index, uint8_t subIndex);
    Status writeBytes(uint16_t slave, uint16_t index, uint8_t subIndex, const std::vector<uint8_t>& bytes);
    // Sub-index 0 of index: the raw bytes, or their hexadecimal text when asOctetString.
    Status readString(std::string& value, uint16_t slave, uint16_t index, bool asOctetString);
    // The slave's name from its SII; nothing is sent.
    Status querySlaveName(std::string& name, uint16_t slave);

    // ---- SII EEPROM and files ----
    // From the byte address to the end of the EEPROM, or as many 32-bit units as words holds on entry.
    Status readEeprom(std::vector<uint32_t>& words, uint16_t slave, uint16_t byteAddress);
    // The vector's memory as consecutive 16-bit words from the byte address.
    Status writeEeprom(uint16_t slave, uint16_t byteAddress, const std::vector<uint32_t>& words);
    Status uploadFile(uint16_t slave, const std::string& fileName, const std::vector<uint8_t>& data);
    Status downloadFile(std::vector<uint8_t>& data, uint16_t slave, const std::string& fileName);
    // Writes the request file, then reads the answer file into data, under one lock.
    Status transactFile(std::vector<uint8_t>& data, uint16_t slave, const std::string& requestFileName,
                        const std::string& answerFileName);

    // ---- process data ----
    // The input value of a mapped object as last received; false when not mapped.
    bool getInValue(uint64_t& value, uint16_t slave, uint16_t index, uint8_t subIndex);
    // The state the operational thread keeps (SAFE_OP or OP), NONE when it does not run.
    ec_state getOperationalState() const { return operationalState.load(); }

    // ---- text helpers ----
    // "slave N"; for 0 "all slaves" (zeroIsAllSlaves) or "the master".
    static std::string castSlaveToStr(uint16_t slave, bool zeroIsAllSlaves);
    // "IIII:SS" in upper-case hexadecimal.
    static std::string castOdIndexToStr(uint16_t index, uint8_t subIndex);
    static std::string castOctetStringToString(const uint8_t* bytes, std::size_t length);
    static std::string composeEtherCATNetworkGlobalLockName(const std::string& interfaceName);

    // ---- context lock (also used by the bus hardware for multi-step operations) ----
    Status lockContext(bool exclusive);
    Status lockContextAndValidateTargetArgument(uint16_t target, bool allowNetwork, bool exclusive);
    Status lockContextAndValidateDeviceArgument(uint16_t target, bool exclusive);
    Status lockContextAndValidateSlaveArgument(uint16_t target, bool exclusive);
    void unlockContext(bool exclusive);
    Status handleLockTimeout(bool exclusive) const;
    static Status handleNoDataSubmitted();
    static Status handleOutOfMemoryError(const std::string& text = {});

    // ---- global network locks (per process) ----
    static Status lockEtherCATNetwork(const std::string& interfaceName, unsigned attempts);
    static Status unlockEtherCATNetwork(const std::string& interfaceName);

private:
    using GlobalLocks = std::vector<std::unique_ptr<platform::any::GlobalNamedLock>>;
    static GlobalLocks& globalEtherCATNetworksLocks();
    static std::mutex& globalEtherCATNetworksLocksLock();
    static GlobalLocks::iterator findEtherCATNetworkGlobalLockLkd(const std::string& name);
    // Interfaces whose network object of this process holds (or is taking) the lock: checked before the
    // lock file is touched, so a second object never disturbs the first one's lock.
    static std::vector<std::string>& interfacesInUseLkd();

    Status setTimeoutUsec(std::atomic<uint32_t>& field, uint32_t ms);
    Status setAttemptsOption(uint32_t& field, uint32_t count);

    Status connectELkd();
    void disconnectELkd(bool quiet);

    // states
    Status setNetworkToStateELkd(ec_state state);
    Status changeNetworkStateELkd(ec_state from, ec_state to);
    Status modifyNetworkStateELkd(ec_state from, ec_state to, ec_state final);
    Status transactModifyNetworkStateRequestELkd(ec_state from, ec_state to);
    int writeDeviceStateELkd(uint16_t target, ec_state state, bool quiet, ec_state from);
    bool waitDeviceStateELkd(uint16_t target, ec_state state, uint32_t timeoutUsec);
    ec_state checkDeviceStateELkd(uint16_t target, ec_state state, uint32_t timeoutUsec);
    int readNetworkStateELkd();
    ec_state readDeviceStateELkd(uint16_t target);
    int synchronizeNetworkStateELkd(bool recover);
    int fixUpAfterStateRead(uint16_t target, bool afterCheck);
    Status prepareDevicesELkd(uint32_t flags);
    Status initNetworkELkd();
    Status handleNotAllReachedStateELkd(ec_state state, bool warnOnly);
    void handleNetworkStateChangeFallDownELkd();
    // Bringing one slave back to the network's state, a step at a time: Silent when it does not answer,
    // Pending when a step was taken (the slave acts on it meanwhile), Reached when it is there.
    enum class RestoreStep { Silent, Pending, Reached };
    // PRE_OP, SAFE_OP or OP that a slave is brought back to; NONE in any other network state.
    ec_state getNetworkStateToRestoreSLkd() const;
    // One step from the state last read into the slave's entry: acknowledge an error (every request to
    // a slave that shows its error indicator carries the acknowledge), give a restarted slave its station
    // address, its sync managers, the maker's PDO and its FMMUs again, and request the next state up or
    // down. A few datagrams with their own time-outs; nothing waits for the slave. A slave that is still
    // following the last request written to it is left alone (Pending).
    RestoreStep stepSlaveTowardsStateELkd(uint16_t slave, ec_state target);
    // The last state request written to a slave: what the slave showed then (its AL status as last read,
    // error indicator included) and when it was written.
    struct SlaveRequest {
        uint16_t readBefore = 0;
        uint64_t atUsec = 0;
        bool written = false;
    };
    // Notes the request just written to a slave (or, for 0, to every slave) with what each showed before.
    void noteRequestSLkd(uint16_t target, const std::vector<uint16_t>& readBefore);
    // A slave follows a request in its own time (milliseconds to seconds): until then it shows the state
    // it had. True while the slave still shows exactly that and the request is younger than
    // FOLLOW_REQUEST_USEC; a slave that shows anything else (the error indicator, a lower state, no answer)
    // has done with it.
    bool isFollowingRequestSLkd(uint16_t slave) const;

    // SDO
    Status validateTargetArgumentSLkd(uint16_t target, bool allowNetwork) const;
    Status checkStateForMailBoxActionSLkd(uint16_t slave, const std::string& action) const;
    Status checkSDOAvailableSLkd(uint16_t slave) const;
    int readSDOSLkd(uint16_t slave, uint16_t index, uint8_t subIndex, void* buffer, std::size_t& size,
                    uint32_t timeoutUsec, bool completeAccess);
    int writeSDOSLkd(uint16_t slave, uint16_t index, uint8_t subIndex, const void* data, std::size_t size,
                     uint32_t timeoutUsec, bool completeAccess);
    Status readSDONumberSLkd(uint64_t& value, uint16_t slave, uint16_t index, uint8_t subIndex);
    int readSDONumberSLkd(uint64_t& value, unsigned long width, uint16_t slave, uint16_t index, uint8_t subIndex);
    Status writeSDONumberSLkd(uint16_t slave, uint16_t index, uint8_t subIndex, uint64_t value, uint8_t bitLength);
    Status readStringSLkd(std::string& value, uint16_t slave, uint16_t index, bool asOctetString);
    Status readBytesSLkd(std::vector<uint8_t>& bytes, uint16_t slave, uint16_t index, uint8_t subIndex);
    Status writeBytesSLkd(uint16_t slave, uint16_t index, uint8_t subIndex, const std::vector<uint8_t>& bytes);

    // error stack (records of the master's error ring keyed to the calling thread)
    bool isEthercatErrorStackForCallingThreadSLkd() const;
    void clearEthercatErrorStackSLkd(bool forCallingThread);
    std::size_t popEthercatErrorStackSLkd(std::vector<ec_errort>& list, bool forCallingThread);
    std::size_t tryPopEthercatErrorStackSLkd(std::vector<ec_errort>& list, bool forCallingThread);
    void logEthercatErrorStackSLkd(bool forCallingThread, bool asWarning);
    void logEthercatError(const ec_errort& record, bool asWarning) const;
    void logEthercatErrorList(const std::vector<ec_errort>& list, bool asWarning) const;
    void logAllSlavesState();
    Status handleErrorSLkd(const std::string& message, const std::vector<ec_errort>& list,
                           std::optional<int> result, std::optional<uint16_t> slave = {},
                           std::optional<uint16_t> index = {}, std::optional<uint8_t> subIndex = {});
    Status handleErrorSLkd(const std::string& message, std::optional<int> result,
                           std::optional<uint16_t> slave = {}, std::optional<uint16_t> index = {},
                           std::optional<uint8_t> subIndex = {});
    Status handleSDOReadErrorSLkd(int result, uint16_t slave, uint16_t index, uint8_t subIndex);
    Status handleSDOReadErrorSLkd(const std::vector<ec_errort>& list, int result, uint16_t slave, uint16_t index,
                                  uint8_t subIndex);
    Status handleSDOWriteErrorSLkd(int result, uint16_t slave, uint16_t index, uint8_t subIndex);
    Status handleSDOWriteErrorSLkd(const std::vector<ec_errort>& list, int result, uint16_t slave, uint16_t index,
                                   uint8_t subIndex);
    static std::string formatSDOReadErrorDesc(uint16_t slave, uint16_t index, uint8_t subIndex);
    static std::string formatSDOWriteErrorDesc(uint16_t slave, uint16_t index, uint8_t subIndex);

    // SII EEPROM and files
    Status readEepromELkd(std::vector<uint32_t>& words, uint16_t slave, uint16_t byteAddress);
    Status readEepromELkd(uint16_t slave, uint16_t byteAddress, void* buffer, std::size_t& size);
    // Item reads from byteAddress: with wholeItems only the items that fit `wanted` bytes (none fitting is an
    // error), otherwise until `wanted` bytes are covered, the item that holds the last of them included (the
    // buffer then needs room for `wanted` plus one item). `size` gets the bytes read, whole items.
    Status readEepromItemsELkd(uint16_t slave, uint16_t byteAddress, uint8_t* out, std::size_t wanted,
                               bool wholeItems, std::size_t& size);
    Status readEepromSizeELkd(std::size_t& size, uint16_t slave);
    Status writeEepromELkd(uint16_t slave, uint16_t byteAddress, const std::vector<uint32_t>& words);
    Status prepareEepromIOELkd(unsigned& itemSize, SwitchEepromControlScope& scope);
    int waitNoBusyOrErrorEepromStatELkd(uint16_t& status, uint16_t slave);
    Status switchEepromCtrlForAllSlavesELkd(bool toMaster, bool quiet);
    Status uploadFileELkd(uint16_t slave, const char* fileName, const std::vector<uint8_t>& data);
    Status downloadFileELkd(std::vector<uint8_t>& data, uint16_t slave, const char* fileName);
    static std::string formatEepromReadErrorDesc(uint16_t slave, uint16_t byteAddress);
    static std::string formatEepromWriteErrorDesc(uint16_t slave, uint16_t byteAddress);
    Status handleEepromReadErrorELkd(uint16_t slave, uint16_t byteAddress, std::optional<int> result,
                                     const std::string& extra = {});
    Status handleEepromReadErrorELkd(uint16_t slave, uint16_t byteAddress, const Status& status);
    Status handleEepromWriteErrorELkd(uint16_t slave, uint16_t byteAddress, std::optional<int> result,
                                      const std::string& extra = {});
    Status handleEepromWriteErrorELkd(uint16_t slave, uint16_t byteAddress, const Status& status);
    Status validateUploadFileArguments(const char*& namePointer, const std::string& fileName,
                                       const std::vector<uint8_t>& data) const;
    Status validateDownloadFileArguments(const char*& namePointer, const std::string& fileName) const;
    static Status convertFileNameStrToFileNamePtr(const char*& namePointer, const std::string& fileName,
                                                  bool forUpload);

    // process data
    Status prepareProcessDataELkd();
    Status prepareProcessDataForSlaveELkd(uint16_t slave);
    Status prepareProcessDataForSlaveELkd(uint16_t slave, uint16_t assignIndex, uint64_t offset, pdo_t side);
    void stopPdoForOstrelDevicesELkd();
    void moveAwayPdoMappingELkd(uint16_t slave);
    bool isMakerDriveSLkd(uint16_t slave) const;
    void keepProcessDataFlowingELkd(ec_state state);
    void setSyncManagerPdoAssignemantELkd(uint16_t slave, uint16_t assignIndex, uint16_t pdoIndex);
    void setPdoMappingELkd(uint16_t slave, uint16_t pdoIndex, const std::vector<uint32_t>& entries);
    void clearProcessDataMappingsELkd();
    void clearIOMapAndMappingsELkd();
    void copyProcessData(std::vector<uint8_t>& destination, const std::vector<uint8_t>& source, pdo_t side);
    Status startOperationalThreadELkd(ec_state state);
    void stopOperationalThreadELkd(bool quiet);
    bool processIO(ec_state state, bool* trouble);
    bool transactIO(ec_state state, bool* trouble);
    bool allSlavesShowState(ec_state state);
    void maintainOperationalStateELkd(ec_state state, bool* trouble);
    void operationalThread();
    static void operationalThreadBridge(void* network);

    // fields, in the order of their meaning
    const std::string networkName;
    std::shared_ptr<spdlog::logger> logger;
    std::shared_timed_mutex contextLock;
    uint32_t readWriteAttempts = DEFAULT_READ_WRITE_ATTEMPTS;
    uint32_t changeNetworkStateAttempts = DEFAULT_CHANGE_NETWORK_STATE_ATTEMPTS;
    // The time-outs may be set while other threads run operations: the lock's own waits read them before
    // the lock is held, so they are atomic.
    std::atomic<uint32_t> sharedLockTimeoutUsec{DEFAULT_SHARED_LOCK_TIMEOUT_USEC};
    std::atomic<uint32_t> exclusiveLockTimeoutUsec{DEFAULT_EXCLUSIVE_LOCK_TIMEOUT_USEC};
    std::atomic<uint32_t> readTimeoutUsec{DEFAULT_READ_TIMEOUT_USEC};
    std::atomic<uint32_t> writeTimeoutUsec{DEFAULT_WRITE_TIMEOUT_USEC};
    bool processDataEnabled = true;
    ecx_context* context = nullptr;
    std::atomic<ec_state> operationalState{EC_STATE_NONE};
    std::atomic<int32_t> operationalThreadStop{0};
    void* operationalThreadHandle = nullptr;
    bool operationalTrouble = false;
    std::atomic<int32_t> maintenancePending{0};
    uint64_t nextStateCheckUsec = 0;  // the operational thread's next look at the slaves' states
    std::vector<SlaveRequest> slaveRequests;  // by slave number; emptied by every detection
    std::vector<uint8_t> ioMap;
    std::vector<uint8_t> ioMapShadow;
    std::vector<uint8_t> pdoImage;
    std::shared_timed_mutex rxMappingsLock;
    RxPdoMappingMap rxMappings;
    std::shared_timed_mutex txMappingsLock;
    TxPdoMappingMap txMappings;
    const MasterApi* masterApi;
};

}  // namespace rt
