/*
 * Reads and writes objects of EtherCAT slaves by SDO, as numbers, strings or raw bytes, and turns
 * failed transfers into a Status. The public members at the end lock the context, check the slave
 * and its state, then call the SLkd methods, which rely on contextLock being held and do not take
 * it themselves. Those run the transfer through the master, repeating it in most cases while a
 * time budget lasts. The master leaves the details of a failure on an error stack keyed by thread,
 * so a transfer is preceded by clearing that stack, and a failure is explained by popping it and
 * matching its records to the object.
 */
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ethercat/src/network/ethercat_network.hpp"
#include "ethercat/src/master/mailbox_protocols.hpp"
#include "ethercat/src/network/network_detail.hpp"

namespace rt {

namespace {

constexpr uint32_t SERIES_PAUSE_USEC = 200;
constexpr std::size_t STRING_BUFFER_SIZE = 255;
constexpr std::size_t NUMBER_BUFFER_SIZE = 8;
// Put on the error stack by readSDONumberSLkd when an answer does not fit the wanted width;
// statusFromAbortCode later maps it to ODTypeMismatch.
constexpr int32_t ABORT_TYPE_MISMATCH = 0x06070010;
constexpr int32_t ABORT_UNSUPPORTED_ACCESS = 0x06010000;
// A slave may answer complete access to a plain variable so: the write is then made without it.
constexpr int32_t ABORT_NO_SUB_INDEX = 0x06090011;

// Gives the first guess at a status from the master's result alone; handleErrorSLkd replaces it
// when a matching record says more. The -3 that the read methods here return for an unusable size
// has no case of its own and becomes ProtocolError, as does a missing result.
StatusCode statusFromResult(std::optional<int> result) {
    if (!result) return StatusCode::ProtocolError;
    int const r = *result;
    if (r == 0 || r == -1 || r == -2 || r == -5 || r == -6) return StatusCode::TimeoutError;
    if (r == -7) return StatusCode::CommunicationError;
    return StatusCode::ProtocolError;
}

// Takes the code unsigned because the records hold it as int32_t: an abort code stored as -1
// arrives here as 0xFFFFFFFF and finds its case. Codes not listed become ProtocolError, while the
// caller still gets the raw code beside the status.
StatusCode statusFromAbortCode(uint32_t code) {
    switch (code) {
    case 0x05040000: return StatusCode::TimeoutError;
    case 0x05040005: return StatusCode::GeneralError;
    case 0x06010000:
    case 0x06010001:
    case 0x06010002: return StatusCode::ODInvalidAccess;
    case 0x06020000: return StatusCode::ODDoesNotExist;
    case 0x06040041: return StatusCode::InvalidOperation;
    case 0x06040043: return StatusCode::InvalidArguments;
    case 0x06040047:
    case 0x06060000: return StatusCode::GeneralError;
    case 0x06070010:
    case 0x06070012:
    case 0x06070013: return StatusCode::ODTypeMismatch;
    case 0x06090011: return StatusCode::ODDoesNotExist;
    case 0x06090030:
    case 0x06090031:
    case 0x06090032:
    case 0x06090036: return StatusCode::InvalidArguments;
    case 0x08000000:
    case 0x08000020: return StatusCode::GeneralError;
    case 0x08000021:
    case 0x08000022: return StatusCode::InvalidOperation;
    case 0x08000023:
    case 0x08000024:
    case 0xFFFFFFFF: return StatusCode::GeneralError;
    default: return StatusCode::ProtocolError;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Texts

std::string EtherCATNetwork::castSlaveToStr(uint16_t slave, bool zeroIsAllSlaves) {
    if (slave == 0) return zeroIsAllSlaves ? "all slaves" : "the master";
    return "slave " + std::to_string(slave);
}

std::string EtherCATNetwork::castOdIndexToStr(uint16_t index, uint8_t subIndex) {
    return fmt::format("{:04X}:{:02X}", index, subIndex);
}

// Two hexadecimal digits per byte with no separator, so the bytes 01 AB give "01AB" and the text
// is twice as long as the input.
std::string EtherCATNetwork::castOctetStringToString(const uint8_t* bytes, std::size_t length) {
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) text += fmt::format("{:02X}", bytes[i]);
    return text;
}

std::string EtherCATNetwork::formatSDOReadErrorDesc(uint16_t slave, uint16_t index, uint8_t subIndex) {
    return fmt::format("SDO read from {}, OD address {} failed.", castSlaveToStr(slave, true),
                       castOdIndexToStr(index, subIndex));
}

std::string EtherCATNetwork::formatSDOWriteErrorDesc(uint16_t slave, uint16_t index, uint8_t subIndex) {
    return fmt::format("SDO write to {}, OD address {} failed.", castSlaveToStr(slave, true),
                       castOdIndexToStr(index, subIndex));
}

// ---------------------------------------------------------------------------------------------------
// Error stack

bool EtherCATNetwork::isEthercatErrorStackForCallingThreadSLkd() const {
    return context != nullptr && master().isError(context, currentThreadId());
}

// Pops and drops records one by one. The key has to be built just as in popEthercatErrorStackSLkd,
// the thread's id or 0, or the records dropped here would not be the ones popped after the
// transfer.
void EtherCATNetwork::clearEthercatErrorStackSLkd(bool forCallingThread) {
    if (context == nullptr) return;
    uint64_t const key = forCallingThread ? currentThreadId() : 0;
    ec_errort record{};
    // Bounded by the ring's size, whatever the master answers.
    for (int i = 0; i < 4 * EC_MAXELIST && master().popError(context, key, &record); ++i) {
    }
}

// Appends to the list without clearing it and returns its whole size, including what it held
// before the call. Popping removes the records from the stack, so the list is then their only
// copy. The push may throw bad_alloc.
std::size_t EtherCATNetwork::popEthercatErrorStackSLkd(std::vector<ec_errort>& list, bool forCallingThread) {
    if (context == nullptr) return list.size();
    uint64_t const key = forCallingThread ? currentThreadId() : 0;
    ec_errort record{};
    for (int i = 0; i < 4 * EC_MAXELIST && master().popError(context, key, &record); ++i) list.push_back(record);
    return list.size();
}

// For callers that must not fail while reporting a failure. When memory runs out, the records
// already in the list are kept and the rest are dropped from the stack, so that they do not turn
// up in the report of a later transfer.
std::size_t EtherCATNetwork::tryPopEthercatErrorStackSLkd(std::vector<ec_errort>& list, bool forCallingThread) {
    try {
        return popEthercatErrorStackSLkd(list, forCallingThread);
    } catch (const std::bad_alloc&) {
        clearEthercatErrorStackSLkd(forCallingThread);
        return list.size();
    }
}

void EtherCATNetwork::logEthercatError(const ec_errort& record, bool asWarning) const {
    char buffer[256] = {};
    if (ect_err2string(&record, buffer, sizeof buffer) == nullptr) return;
    // Trailing blanks and line ends are cut, since the logger ends the line itself. The comparison
    // is made unsigned because a byte above 0x7F would be negative where char is signed, and would
    // be cut as if it were a blank.
    std::string text(buffer);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.pop_back();
    if (text.empty()) return;
    if (asWarning) {
        logger->warn("EtherCAT network {}: {}", networkName, text);
    } else {
        logger->error("EtherCAT network {}: {}", networkName, text);
    }
}

void EtherCATNetwork::logEthercatErrorList(const std::vector<ec_errort>& list, bool asWarning) const {
    for (const auto& record : list) logEthercatError(record, asWarning);
}

// Logging consumes the records: a later call that wants to derive a status from them finds them
// gone.
void EtherCATNetwork::logEthercatErrorStackSLkd(bool forCallingThread, bool asWarning) {
    if (context == nullptr) return;
    std::vector<ec_errort> list;
    if (tryPopEthercatErrorStackSLkd(list, forCallingThread) > 0) logEthercatErrorList(list, asWarning);
}

void EtherCATNetwork::logAllSlavesState() {
    unsigned const count = getNumberOfSlavesSLkd();
    if (count == 0) return;
    (void)master().readState(context);
    // Entry 0 stands for the network as a whole; the slaves are numbered from 1 to count
    // inclusive, which is why the loop below starts at 1.
    logger->warn("EtherCAT network {}: Network state = {}.", networkName, castStateToStr(context->slaves[0].state, true));
    for (unsigned s = 1; s <= count; ++s) {
        const ec_slave_entry& entry = context->slaves[s];
        logger->warn("EtherCAT network {}: Slave {}, state = {}, statuscode = {} ({}).", networkName, s,
                     castStateToStr(entry.state, true), entry.alStatusCode, ec_ALstatuscode2string(entry.alStatusCode));
    }
}

// Builds the Status of a failed action and logs what belongs to it. The code starts from the
// result and is refined only when slave, index and subIndex are all given, because only then can a
// record be tied to the object. For a read of 6041:00 aborted with 0x06020000, a result of 0 first
// suggests TimeoutError, and the matching record turns it into ODDoesNotExist with the abort code
// as extended value. If several records match, the last one decides.
Status EtherCATNetwork::handleErrorSLkd(const std::string& message, const std::vector<ec_errort>& list,
                                        std::optional<int> result, std::optional<uint16_t> slave,
                                        std::optional<uint16_t> index, std::optional<uint8_t> subIndex) {
    StatusCode code = statusFromResult(result);
    int32_t extended = 0;
    for (const auto& record : list) {
        if (slave && record.slave != *slave) continue;
        if (slave && index && subIndex) {
            // A record about another object is neither logged nor allowed to set the status.
            if (record.index != *index || record.subIndex != *subIndex) continue;
            // The error type is tested before abortCode is used, as the field is taken for an
            // abort code only in these two kinds of record.
            if (record.errorType == EC_ERR_TYPE_SDO_ERROR || record.errorType == EC_ERR_TYPE_SDOINFO_ERROR) {
                code = statusFromAbortCode(static_cast<uint32_t>(record.abortCode));
                extended = record.abortCode;
            } else if (record.errorType == EC_ERR_TYPE_PACKET_ERROR && record.errorCode == EC_PKTERR_BUFFERSIZE) {
                // An answer larger than the read's buffer, which the master refused without asking the
                // drive again: the same status as when it refuses one that comes in segments (its abort
                // "out of memory"), not the time-out the master's result alone would suggest.
                code = StatusCode::GeneralError;
            }
        }
        logEthercatError(record, false);
    }
    // Some messages already carry the network's name and are not prefixed a second time.
    if (message.find(networkName) == std::string::npos) {
        logger->error("EtherCAT network {}: {}", networkName, message);
    } else {
        logger->error(message);
    }
    return Status(code, message, extended);
}

// Pops the calling thread's records itself. Use the overload with a list when they have already
// been popped, since the stack would then be empty and the abort code lost.
Status EtherCATNetwork::handleErrorSLkd(const std::string& message, std::optional<int> result,
                                        std::optional<uint16_t> slave, std::optional<uint16_t> index,
                                        std::optional<uint8_t> subIndex) {
    std::vector<ec_errort> list;
    (void)tryPopEthercatErrorStackSLkd(list, true);
    return handleErrorSLkd(message, list, result, slave, index, subIndex);
}

Status EtherCATNetwork::handleSDOReadErrorSLkd(int result, uint16_t slave, uint16_t index, uint8_t subIndex) {
    return handleErrorSLkd(formatSDOReadErrorDesc(slave, index, subIndex), result, slave, index, subIndex);
}

Status EtherCATNetwork::handleSDOReadErrorSLkd(const std::vector<ec_errort>& list, int result, uint16_t slave,
                                               uint16_t index, uint8_t subIndex) {
    return handleErrorSLkd(formatSDOReadErrorDesc(slave, index, subIndex), list, result, slave, index, subIndex);
}

Status EtherCATNetwork::handleSDOWriteErrorSLkd(int result, uint16_t slave, uint16_t index, uint8_t subIndex) {
    return handleErrorSLkd(formatSDOWriteErrorDesc(slave, index, subIndex), result, slave, index, subIndex);
}

Status EtherCATNetwork::handleSDOWriteErrorSLkd(const std::vector<ec_errort>& list, int result, uint16_t slave,
                                                uint16_t index, uint8_t subIndex) {
    return handleErrorSLkd(formatSDOWriteErrorDesc(slave, index, subIndex), list, result, slave, index, subIndex);
}

// ---------------------------------------------------------------------------------------------------
// Checks

Status EtherCATNetwork::checkStateForMailBoxActionSLkd(uint16_t slave, const std::string& action) const {
    // The error variant of a state is reduced to the plain state first, so a slave in SAFE_OP with
    // an error still passes. Mailbox traffic starts with PRE_OP, hence INIT is refused.
    ec_state const state = castStateToNoErrorState(getLastKnownDeviceStateSLkd(slave));
    if (state == EC_STATE_PRE_OP || state == EC_STATE_SAFE_OP || state == EC_STATE_OPERATIONAL) return Status();
    return Status(StatusCode::InvalidOperation,
                  fmt::format("{} is not available in {} state.", action, castStateToStr(state, true)));
}

// The slave number indexes the context's table directly, so the context must exist and the number
// must have been validated; the public members do both before they call this.
Status EtherCATNetwork::checkSDOAvailableSLkd(uint16_t slave) const {
    Status status = checkStateForMailBoxActionSLkd(slave, "SDO read/write");
    if (!status.ok()) return status;
    // A slave without a mailbox or without CoE (a plain I/O terminal) is not asked at all: its answer
    // would only be a time-out after every attempt of the budget.
    const ec_slave_entry& entry = context->slaves[slave];
    if (entry.mbxWriteLength == 0 || (entry.mbxProtocols & ECT_MBXPROT_COE) == 0) {
        return Status(StatusCode::OperationNotSupported,
                      fmt::format("SDO read/write is not supported by {}.", castSlaveToStr(slave, true)));
    }
    return Status();
}

// ---------------------------------------------------------------------------------------------------
// Transfers with attempts inside a time budget

int EtherCATNetwork::readSDOSLkd(uint16_t slave, uint16_t index, uint8_t subIndex, void* buffer, std::size_t& size,
                                 uint32_t timeoutUsec, bool completeAccess) {
    // On entry size is the buffer's capacity, on success the number of bytes received. It is
    // zeroed at once, so any failure leaves 0.
    std::size_t const capacity = size;
    size = 0;
    detail::UsecTimer budget(readTimeoutUsec);
    int result = 0;
    for (;;) {
        for (uint32_t attempt = 0; attempt < readWriteAttempts; ++attempt) {
            // Set anew for each attempt because the master writes the received length into it; a
            // value left by a failed attempt would misstate the buffer's capacity to the next one.
            int got = static_cast<int>(capacity);
            result = master().sdoRead(context, slave, index, subIndex, completeAccess, &got, buffer,
                                      static_cast<int>(timeoutUsec));
            if (result > 0) {
                // Callers read as many bytes of the buffer as size tells them, so a length outside
                // 1 to capacity must not reach them. With a capacity of 8, lengths of 0 and 9 both
                // end in -3.
                if (got < 1 || static_cast<std::size_t>(got) > capacity) {
                    logger->error("EtherCAT network {}: The size returned {} from SDO read is not valid against "
                                  "buffer size {}.",
                                  networkName, got, capacity);
                    return -3;
                }
                size = static_cast<std::size_t>(got);
                return result;
            }
            // A result that is not retriable ends the transfer at once, whatever is left of the
            // budget.
            if (!ect_is_retriable_wkc(result)) return result;
        }
        // The budget is looked at only between series, so at least one full series runs and the
        // last may overrun it. With 3 attempts and a budget that expires during the first of them,
        // the other two are still made.
        if (budget.expired()) return result;
        detail::sleepUsec(SERIES_PAUSE_USEC);
    }
}

// Same scheme as readSDOSLkd, with the write budget. Failed attempts may leave records even when a
// later one succeeds, which is one reason the callers clear the stack before each new transfer.
int EtherCATNetwork::writeSDOSLkd(uint16_t slave, uint16_t index, uint8_t subIndex, const void* data,
                                  std::size_t size, uint32_t timeoutUsec, bool completeAccess) {
    detail::UsecTimer budget(writeTimeoutUsec);
    int result = 0;
    for (;;) {
        for (uint32_t attempt = 0; attempt < readWriteAttempts; ++attempt) {
            result = master().sdoWrite(context, slave, index, subIndex, completeAccess, static_cast<int>(size), data,
                                       static_cast<int>(timeoutUsec));
            if (result > 0 || !ect_is_retriable_wkc(result)) return result;
        }
        if (budget.expired()) return result;
        detail::sleepUsec(SERIES_PAUSE_USEC);
    }
}

// Reads a number of whatever width the slave sends, up to 64 bits, with a single call to the
// master and no repetition. The value is not sign-extended: a 16-bit -1 arrives as 65535.
Status EtherCATNetwork::readSDONumberSLkd(uint64_t& value, uint16_t slave, uint16_t index, uint8_t subIndex) {
    value = 0;
    uint8_t buffer[NUMBER_BUFFER_SIZE] = {};
    int size = sizeof buffer;
    // Records left by an earlier transfer on the same object would match this one too and give it
    // a wrong status.
    clearEthercatErrorStackSLkd(true);
    int const result = master().sdoRead(context, slave, index, subIndex, false, &size, buffer, SDO_READ_TIMEOUT_USEC);
    if (result <= 0) return handleSDOReadErrorSLkd(result, slave, index, subIndex);
    // SDO data is little-endian. The buffer starts zeroed, so a short answer needs no case of its
    // own: the bytes 34 12 followed by six zeros give 0x1234.
    for (int i = static_cast<int>(sizeof buffer) - 1; i >= 0; --i) value = (value << 8) | buffer[i];
    return Status();
}

// Reads a number for a caller that expects width bytes, repeating as readSDOSLkd does. It returns
// the raw result and leaves the error stack to the caller, who clears it before and turns a result
// of 0 or less into a Status after. The value stays 0 unless the read is accepted.
int EtherCATNetwork::readSDONumberSLkd(uint64_t& value, unsigned long width, uint16_t slave, uint16_t index,
                                       uint8_t subIndex) {
    value = 0;
    uint8_t buffer[NUMBER_BUFFER_SIZE] = {};
    std::size_t size = sizeof buffer;
    int const result = readSDOSLkd(slave, index, subIndex, buffer, size, SDO_READ_TIMEOUT_USEC, false);
    if (result <= 0) return result;
    uint64_t read = 0;
    bool refused = false;
    switch (size) {
    case 1: read = buffer[0]; break;
    // A wider answer is accepted as long as its value fits: for a width of 1, 0x00FF passes and
    // 0x0100 is refused.
    case 2: read = static_cast<uint64_t>(buffer[0]) | static_cast<uint64_t>(buffer[1]) << 8; refused = width == 1 && read > 0xFF; break;
    case 4:
        for (int i = 3; i >= 0; --i) read = (read << 8) | buffer[i];
        refused = (width == 1 && read > 0xFF) || (width == 2 && read > 0xFFFF);
        break;
    case 8:
        for (int i = 7; i >= 0; --i) read = (read << 8) | buffer[i];
        break;
    // Lengths such as 3 or 5 match no integer type handled here.
    default: refused = true; break;
    }
    if (refused) {
        // The transfer itself went well, so the master has recorded nothing. This record lets
        // handleErrorSLkd report ODTypeMismatch instead of the ProtocolError that -3 alone would
        // give.
        master().sdoError(context, slave, index, subIndex, ABORT_TYPE_MISMATCH);
        return -3;
    }
    value = read;
    return result;
}

// Needs a bitLength of 8, 16, 32 or 64, which writeNumber checks; more than 64 would read past the
// array.
Status EtherCATNetwork::writeSDONumberSLkd(uint16_t slave, uint16_t index, uint8_t subIndex, uint64_t value,
                                           uint8_t bitLength) {
    uint8_t bytes[8];
    // Shifting gives little-endian bytes on any host. Only the first bitLength / 8 are sent, so
    // 0x12345 with 16 bits goes out as 45 23 and the higher part is dropped.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    clearEthercatErrorStackSLkd(true);
    int const result = writeSDOSLkd(slave, index, subIndex, bytes, bitLength / 8, SDO_WRITE_TIMEOUT_USEC, false);
    if (result > 0) return Status();
    return handleSDOWriteErrorSLkd(result, slave, index, subIndex);
}

Status EtherCATNetwork::readStringSLkd(std::string& value, uint16_t slave, uint16_t index, bool asOctetString) {
    uint8_t buffer[STRING_BUFFER_SIZE] = {};
    std::size_t size = sizeof buffer;
    clearEthercatErrorStackSLkd(true);
    int const result = readSDOSLkd(slave, index, 0, buffer, size, SDO_READ_TIMEOUT_USEC, false);
    if (result <= 0) return handleSDOReadErrorSLkd(result, slave, index, 0);
    if (size == 0) return Status();
    // The text is built from the received length and not up to a terminator, so zero bytes sent by
    // the slave remain in it.
    value = asOctetString ? castOctetStringToString(buffer, size)
                          : std::string(reinterpret_cast<const char*>(buffer), size);
    return Status();
}

// Used where the size is not known beforehand: the master allocates the buffer and this method
// owns it and must free it on every path, including when bytes or the list cannot grow.
Status EtherCATNetwork::readBytesSLkd(std::vector<uint8_t>& bytes, uint16_t slave, uint16_t index, uint8_t subIndex) {
    clearEthercatErrorStackSLkd(true);
    void* buffer = nullptr;
    int size = 0;
    int const result = master().sdoReadEx(context, slave, index, subIndex, false, &size, &buffer, SDO_READ_TIMEOUT_USEC);
    try {
        if (result > 0) {
            std::size_t const count = size > 0 ? static_cast<std::size_t>(size) : 0;
            // May throw while the buffer is still held; the handler below then frees it.
            bytes.resize(count);
            if (count > 0 && buffer != nullptr) std::memcpy(bytes.data(), buffer, count);
            std::free(buffer);
            return Status();
        }
        std::free(buffer);
        // The handler frees the buffer again if the list below runs out of memory; with a null
        // pointer that does nothing, without this line it would be a double free.
        buffer = nullptr;
        std::vector<ec_errort> list;
        (void)popEthercatErrorStackSLkd(list, true);
        return handleSDOReadErrorSLkd(list, result, slave, index, subIndex);
    } catch (const std::bad_alloc& e) {
        std::free(buffer);
        bytes.clear();
        return handleOutOfMemoryError(e.what());
    }
}

// Tries complete access first where it applies, and falls back to a plain write only if the slave
// refused that kind of access. Any other failure is reported at once, as a second write would not
// cure it and would hide the first cause.
Status EtherCATNetwork::writeBytesSLkd(uint16_t slave, uint16_t index, uint8_t subIndex,
                                       const std::vector<uint8_t>& bytes) {
    try {
        std::vector<ec_errort> list;
        // Complete access may start only at sub-index 0 or 1, and the slave must announce it in
        // its CoE details. A write to sub-index 2 therefore goes straight to the plain transfer.
        bool const completeAccess = subIndex <= 1 && (context->slaves[slave].coeDetails & ECT_COEDET_SDOCA) != 0;
        clearEthercatErrorStackSLkd(true);
        if (completeAccess) {
            int const result = writeSDOSLkd(slave, index, subIndex, bytes.data(), bytes.size(), SDO_WRITE_TIMEOUT_USEC, true);
            if (result > 0) return Status();
            (void)popEthercatErrorStackSLkd(list, true);
            bool unsupported = false;
            for (const auto& record : list) {
                // The record has to name this very object, so that an abort concerning another one
                // does not trigger the second write.
                unsupported |= record.errorType == EC_ERR_TYPE_SDO_ERROR && (record.abortCode == ABORT_UNSUPPORTED_ACCESS || record.abortCode == ABORT_NO_SUB_INDEX) &&
                               record.slave == slave && record.index == index && record.subIndex == subIndex;
            }
            if (!unsupported) return handleSDOWriteErrorSLkd(list, result, slave, index, subIndex);
            // The pop appends, so without this the refusal of complete access would be logged and
            // could be weighed again as a cause of the plain write's failure.
            list.clear();
        }
        int const result = writeSDOSLkd(slave, index, subIndex, bytes.data(), bytes.size(), SDO_WRITE_TIMEOUT_USEC, false);
        if (result > 0) return Status();
        (void)popEthercatErrorStackSLkd(list, true);
        return handleSDOWriteErrorSLkd(list, result, slave, index, subIndex);
    } catch (const std::bad_alloc& e) {
        return handleOutOfMemoryError(e.what());
    }
}

// ---------------------------------------------------------------------------------------------------
// Public members

Status EtherCATNetwork::readNumber(uint64_t& value, uint16_t slave, uint16_t index, uint8_t subIndex) {
    value = 0;
    HighPriorityThreadScope priority;
    Status status = lockContextAndValidateSlaveArgument(slave, true);
    if (!status.ok()) return status;
    // The lock was taken by the validation, which returns holding it only on success; the guard
    // just takes over its release. The flag passed there must agree with the guard: true with
    // unique_lock here, false with shared_lock in querySlaveName. The priority scope is declared
    // earlier and so ends after the lock is released.
    std::unique_lock<std::shared_timed_mutex> guard(contextLock, std::adopt_lock);
    status = checkSDOAvailableSLkd(slave);
    if (!status.ok()) return status;
    return readSDONumberSLkd(value, slave, index, subIndex);
}

Status EtherCATNetwork::writeNumber(uint16_t slave, uint16_t index, uint8_t subIndex, uint64_t value, uint8_t bitLength) {
    // Checked before locking, since writeSDONumberSLkd derives the byte count from it and relies
    // on these four values.
    if (bitLength != 8 && bitLength != 16 && bitLength != 32 && bitLength != 64) {
        return Status(StatusCode::InvalidArguments, fmt::format("{} is not valid length in bits.", bitLength));
    }
    HighPriorityThreadScope priority;
    Status status = lockContextAndValidateSlaveArgument(slave, true);
    if (!status.ok()) return status;
    std::unique_lock<std::shared_timed_mutex> guard(contextLock, std::adopt_lock);
    // While process data is being exchanged the object may also be mapped as a cyclic output, so
    // the new value is put there as well as sent by SDO. The outcome is ignored because the object
    // need not be mapped.
    if (operationalThreadHandle != nullptr && processDataEnabled) {
        // Taken while contextLock is held; code that needs both must keep this order or risk a
        // deadlock. It is released at the end of the block, before the SDO transfer, which can
        // last for the whole write budget.
        std::unique_lock<std::shared_timed_mutex> tx(txMappingsLock);
        if (!txMappings.empty()) {
            uint32_t counter = 0;
            (void)txMappings.setOutValue(counter, slave, index, subIndex, value, bitLength);
        }
    }
    status = checkSDOAvailableSLkd(slave);
    if (!status.ok()) return status;
    return writeSDONumberSLkd(slave, index, subIndex, value, bitLength);
}

Status EtherCATNetwork::readBytes(std::vector<uint8_t>& bytes, uint16_t slave, uint16_t index, uint8_t subIndex) {
    HighPriorityThreadScope priority;
    Status status = lockContextAndValidateSlaveArgument(slave, true);
    if (!status.ok()) {
        // The vector may hold data from an earlier read, which must not be mistaken for an answer.
        bytes.clear();
        return status;
    }
    std::unique_lock<std::shared_timed_mutex> guard(contextLock, std::adopt_lock);
    status = checkSDOAvailableSLkd(slave);
    if (!status.ok()) {
        bytes.clear();
        return status;
    }
    return readBytesSLkd(bytes, slave, index, subIndex);
}

Status EtherCATNetwork::writeBytes(uint16_t slave, uint16_t index, uint8_t subIndex, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return handleNoDataSubmitted();
    HighPriorityThreadScope priority;
    Status status = lockContextAndValidateSlaveArgument(slave, true);
    if (!status.ok()) return status;
    std::unique_lock<std::shared_timed_mutex> guard(contextLock, std::adopt_lock);
    status = checkSDOAvailableSLkd(slave);
    if (!status.ok()) return status;
    return writeBytesSLkd(slave, index, subIndex, bytes);
}

Status EtherCATNetwork::readString(std::string& value, uint16_t slave, uint16_t index, bool asOctetString) {
    value.clear();
    HighPriorityThreadScope priority;
    Status status = lockContextAndValidateSlaveArgument(slave, true);
    if (!status.ok()) return status;
    std::unique_lock<std::shared_timed_mutex> guard(contextLock, std::adopt_lock);
    status = checkSDOAvailableSLkd(slave);
    if (!status.ok()) return status;
    return readStringSLkd(value, slave, index, asOctetString);
}

Status EtherCATNetwork::querySlaveName(std::string& name, uint16_t slave) {
    HighPriorityThreadScope priority;
    // A shared lock is enough, as the name is only copied from the slave table and nothing is sent
    // to the slave; hence there is no check of state or mailbox either.
    Status status = lockContextAndValidateSlaveArgument(slave, false);
    if (!status.ok()) {
        name.clear();
        return status;
    }
    std::shared_lock<std::shared_timed_mutex> guard(contextLock, std::adopt_lock);
    const char* text = context->slaves[slave].name;
    // The length is bounded by the array, so a name that fills it without a terminator is still
    // read correctly.
    name.assign(text, strnlen(text, sizeof context->slaves[slave].name));
    return Status();
}

}  // namespace rt
