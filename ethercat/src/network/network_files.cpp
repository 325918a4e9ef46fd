/*
 * Reads and writes slave EEPROMs and transfers files to and from slaves over FoE. The public calls
 * check their arguments, take contextLock and pass the work to inner functions that run with it
 * held. EEPROM access first moves control to the master, waits until the slave's EEPROM interface
 * is idle, learns the item size and then goes item by item or word by word; a scope object hands
 * control back on every return path. Transfers share one retry pattern: a series of immediate
 * attempts, a short pause, and another series until the time budget is spent or the result is
 * final.
 */
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "ethercat/src/network/ethercat_network.hpp"
#include "ethercat/src/network/network_detail.hpp"

namespace rt {

namespace {

// The pause between two series of attempts, and between two polls of the EEPROM control register.
constexpr uint32_t SERIES_PAUSE_USEC = 200;
constexpr uint16_t EEPROM_CONTROL_REGISTER = 0x0502;
// The next three are masks for the value read from the control register. For example, 0x0840 is
// not busy, has an error bit set and reports 8-byte items.
constexpr uint16_t EEPROM_BUSY = 0x8000;
constexpr uint16_t EEPROM_ERROR_BITS = 0x7800;
constexpr uint16_t EEPROM_EIGHT_BYTE_ITEMS = 0x0040;
// Multiplied by readWriteAttempts to give the budget of one polling round.
constexpr uint32_t EEPROM_POLL_BUDGET_USEC = 200200;
// A byte address; the master's EEPROM calls take word addresses, so this is read as word 0x3E.
constexpr uint16_t EEPROM_SIZE_ADDRESS = 0x7C;

std::string hex16(uint16_t value) { return fmt::format("{:04X}", value); }

// The last byte address of an EEPROM of `size` bytes (at least 128): a byte address reaches 64 KiB, so a
// larger EEPROM is read and written up to 0xFFFF.
uint16_t lastEepromAddress(std::size_t size) {
    return static_cast<uint16_t>(std::min<std::size_t>(size, 0x10000) - 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Hand-over of one slave's EEPROM

EtherCATNetwork::SwitchEepromControlScope::SwitchEepromControlScope(EtherCATNetwork& owner, uint16_t position)
    : network(owner), slave(position), eepromAtPdi(owner.context->slaves[position].eepromAtPdi != 0) {}

// Puts control back where the constructor found it, and does nothing when it is there already.
// Scopes can be nested: an inner one restores the state left by the outer one, so the EEPROM
// returns to its first holder when the outermost scope ends. The null check covers a context that
// is gone by then.
EtherCATNetwork::SwitchEepromControlScope::~SwitchEepromControlScope() {
    if (network.context == nullptr) return;
    bool const now = network.context->slaves[slave].eepromAtPdi != 0;
    // The argument means "to the master", so a slave that had control at first gets false here.
    if (now != eepromAtPdi && switchEepromControl(!eepromAtPdi) > 0) {
        network.context->slaves[slave].eepromAtPdi = eepromAtPdi ? 1 : 0;
    }
}

int EtherCATNetwork::SwitchEepromControlScope::switchEepromControl(bool toMaster) {
    return toMaster ? network.master().eepromToMaster(network.context, slave)
                    : network.master().eepromToPdi(network.context, slave);
}

// Goes through slaves 1 to count and does not stop at a failure, so one unreachable slave does not
// keep the rest from being switched. The quiet flag suppresses the trace and the error handling,
// but the returned status still tells of a failure.
Status EtherCATNetwork::switchEepromCtrlForAllSlavesELkd(bool toMaster, bool quiet) {
    std::string const target = toMaster ? "the master" : "device";
    if (!quiet) logger->trace("EtherCAT network {}: Transfering EEPROM control for all slaves to {}.", networkName, target);
    unsigned const count = getNumberOfSlavesSLkd();
    bool failed = false;
    for (unsigned s = 1; s <= count; ++s) {
        // Marked as already there, so that the hand-over always writes the register.
        context->slaves[s].eepromAtPdi = toMaster ? 1 : 0;
        int const result = toMaster ? master().eepromToMaster(context, static_cast<uint16_t>(s))
                                    : master().eepromToPdi(context, static_cast<uint16_t>(s));
        if (result <= 0) {
            failed = true;
            if (!quiet) {
                (void)handleErrorSLkd(fmt::format("Failed to transfer EEPROM control for {} to {}.",
                                                  castSlaveToStr(static_cast<uint16_t>(s), true), target),
                                      result, static_cast<uint16_t>(s));
            }
        }
    }
    if (!failed) return Status();
    std::string const message = fmt::format("Failed to transfer EEPROM control for all slaves to {}.", target);
    if (!quiet) (void)handleErrorSLkd(message, std::nullopt);
    // The summary status is ProtocolError whatever the single slaves reported; their details go
    // through handleErrorSLkd above.
    return Status(StatusCode::ProtocolError, message);
}

// ---------------------------------------------------------------------------------------------------
// Error texts

std::string EtherCATNetwork::formatEepromReadErrorDesc(uint16_t slave, uint16_t byteAddress) {
    return fmt::format("Failed to read EEPROM address {} from slave {}.", hex16(byteAddress), castSlaveToStr(slave, true));
}

std::string EtherCATNetwork::formatEepromWriteErrorDesc(uint16_t slave, uint16_t byteAddress) {
    return fmt::format("Failed to write EEPROM address {} from slave {}.", hex16(byteAddress), castSlaveToStr(slave, true));
}

// This overload takes a raw result of a master call and lets handleErrorSLkd turn it into a
// status. The one below takes a finished status from an inner step.
Status EtherCATNetwork::handleEepromReadErrorELkd(uint16_t slave, uint16_t byteAddress, std::optional<int> result,
                                                  const std::string& extra) {
    std::string message = formatEepromReadErrorDesc(slave, byteAddress);
    if (!extra.empty()) message += " " + extra;
    return handleErrorSLkd(message, result, slave);
}

// Puts the EEPROM address in front of the inner message and keeps the inner code and exErrorCode,
// so a caller can still tell the original cause.
Status EtherCATNetwork::handleEepromReadErrorELkd(uint16_t slave, uint16_t byteAddress, const Status& status) {
    std::string const message = formatEepromReadErrorDesc(slave, byteAddress) + " " + status.message;
    logger->error("EtherCAT network {}: {}", networkName, message);
    return Status(status.code, message, status.exErrorCode);
}

Status EtherCATNetwork::handleEepromWriteErrorELkd(uint16_t slave, uint16_t byteAddress, std::optional<int> result,
                                                   const std::string& extra) {
    std::string message = formatEepromWriteErrorDesc(slave, byteAddress);
    if (!extra.empty()) message += " " + extra;
    return handleErrorSLkd(message, result, slave);
}

Status EtherCATNetwork::handleEepromWriteErrorELkd(uint16_t slave, uint16_t byteAddress, const Status& status) {
    std::string const message = formatEepromWriteErrorDesc(slave, byteAddress) + " " + status.message;
    logger->error("EtherCAT network {}: {}", networkName, message);
    return Status(status.code, message, status.exErrorCode);
}

// ---------------------------------------------------------------------------------------------------
// EEPROM access

int EtherCATNetwork::waitNoBusyOrErrorEepromStatELkd(uint16_t& status, uint16_t slave) {
    status = 0;
    uint32_t errors = 0;
    // Auto-increment addressing: every slave adds one as the frame passes, and the slave that sees
    // 0 answers. Slave 1 is therefore 0, slave 2 is 0xFFFF and slave 3 is 0xFFFE.
    uint16_t const position = static_cast<uint16_t>(1 - slave);
    for (;;) {
        // The budget starts afresh after each clearing of errors, so it bounds one round and not
        // the whole call. With readWriteAttempts = 3 a round may take 600600 microseconds.
        detail::UsecTimer budget(static_cast<uint64_t>(readWriteAttempts) * EEPROM_POLL_BUDGET_USEC);
        uint16_t value = 0;
        int result = 0;
        for (;;) {
            value = 0;
            result = master().aprd(context->port, position, EEPROM_CONTROL_REGISTER, sizeof value, &value, EC_TIMEOUTRET);
            if (result > 0 && (value & EEPROM_BUSY) == 0) break;
            // A retriable failure is polled again like a busy answer; any other failure ends the
            // wait with its own code.
            if (result <= 0 && !ect_is_retriable_wkc(result)) return result;
            if (budget.expired()) return EC_TIMEOUT;
            detail::sleepUsec(SERIES_PAUSE_USEC);
        }
        if ((value & EEPROM_ERROR_BITS) == 0) {
            status = value;
            return result;
        }
        // The limit is tested before clearing: with readWriteAttempts = 3, two clearings are tried
        // and the third sight of an error gives up.
        if (++errors >= readWriteAttempts) return EC_TIMEOUT;
        uint16_t clear = 0;
        int const cleared = master().apwr(context->port, position, EEPROM_CONTROL_REGISTER, sizeof clear, &clear,
                                          EC_TIMEOUTRET3);
        if (cleared > 0) {
            // A clearing that failed in a retriable way skips the pause and goes back to polling,
            // where error bits that are still set count as the next error round.
            detail::sleepUsec(SERIES_PAUSE_USEC);
        } else if (!ect_is_retriable_wkc(cleared)) {
            return cleared;
        }
    }
}

// Must run before item access: it moves control to the master and derives the item size from the
// idle register value. The scope belongs to the caller, so control stays with the master until the
// caller returns. On failure itemSize stays 0.
Status EtherCATNetwork::prepareEepromIOELkd(unsigned& itemSize, SwitchEepromControlScope& scope) {
    itemSize = 0;
    clearEthercatErrorStackSLkd(true);
    uint16_t const slave = scope.getSlave();
    int const switched = scope.switchEepromControl(true);
    if (switched <= 0) {
        return handleErrorSLkd(
            fmt::format("Failed to switch {} EEPROM control to the master.", castSlaveToStr(slave, true)), switched);
    }
    uint16_t status = 0;
    int const result = waitNoBusyOrErrorEepromStatELkd(status, slave);
    if (result <= 0) {
        return handleErrorSLkd(fmt::format("Failed to determine EEPROM item size for {}.", castSlaveToStr(slave, true)),
                               result);
    }
    // The slave tells how much one read delivers: a register value of 0x0040 means 8 bytes, 0x0000
    // means 4.
    itemSize = (status & EEPROM_EIGHT_BYTE_ITEMS) != 0 ? 8 : 4;
    return Status();
}

// The size parameter goes in as the buffer's capacity and comes out as the number of bytes read.
// Whole items only are read, so the buffer is not overrun.
Status EtherCATNetwork::readEepromELkd(uint16_t slave, uint16_t byteAddress, void* buffer, std::size_t& size) {
    std::size_t const capacity = size;
    return readEepromItemsELkd(slave, byteAddress, static_cast<uint8_t*>(buffer), capacity, true, size);
}

// Reads items from byteAddress on, counting the bytes in size even when a later item fails. With
// wholeItems it stops when the next item would not fit: 20 bytes wanted with 8-byte items gives
// 16. Without it, it goes on until wanted is reached and may write past it: 12 wanted gives 16, so
// the caller must provide room for the excess.
Status EtherCATNetwork::readEepromItemsELkd(uint16_t slave, uint16_t byteAddress, uint8_t* out, std::size_t wanted,
                                            bool wholeItems, std::size_t& size) {
    std::size_t remaining = wanted;
    size = 0;
    SwitchEepromControlScope scope(*this, slave);
    unsigned itemSize = 0;
    Status status = prepareEepromIOELkd(itemSize, scope);
    if (!status.ok()) return handleEepromReadErrorELkd(slave, byteAddress, status);
    clearEthercatErrorStackSLkd(true);
    // Without this check the first item would be written beyond a buffer smaller than one item.
    // The other mode skips it because its caller provides the extra room.
    if (wholeItems && remaining < itemSize) {
        std::string const message = formatEepromReadErrorDesc(slave, byteAddress) + " Insufficient buffer.";
        logger->error("EtherCAT network {}: {}", networkName, message);
        return Status(StatusCode::InvalidArguments, message);
    }
    uint16_t address = byteAddress;
    uint16_t const position = static_cast<uint16_t>(1 - slave);
    for (;;) {
        // Every item gets its own budget, so the time for the whole read grows with its length.
        detail::UsecTimer budget(readTimeoutUsec);
        uint64_t value = 0;
        int result = 0;
        for (;;) {
            bool retriable = true;
            // The attempts of one series follow each other without a pause. The budget is looked
            // at between series only, so even a spent budget lets the first series run.
            for (uint32_t attempt = 0; attempt < readWriteAttempts; ++attempt) {
                value = 0;
                result = master().readEepromAp(context, position, static_cast<uint16_t>(address / 2), EC_TIMEOUTEEP, &value);
                if (result > 0 || !ect_is_retriable_wkc(result)) {
                    retriable = false;
                    break;
                }
            }
            if (!retriable || budget.expired()) break;
            detail::sleepUsec(SERIES_PAUSE_USEC);
        }
        if (result <= 0) return handleEepromReadErrorELkd(slave, address, result);
        // The lowest byte of the value belongs to the lowest address: 0x44332211 is stored as 11
        // 22 33 44.
        for (unsigned i = 0; i < itemSize; ++i) out[size + i] = static_cast<uint8_t>(value >> (8 * i));
        uint16_t const next = static_cast<uint16_t>(address + itemSize);
        // The 16-bit sum wraps at the end of the address space. An item of 8 bytes at 0xFFFC gives
        // next = 0x0004, and size grows by the 4 bytes that really exist. The mask is needed
        // because reads start at a whole word: 0xFFFD is read from 0xFFFC. The item size divides
        // 65536, so a wrapped address cannot land above byteAddress.
        if (next <= byteAddress) {
            // The address space ends inside this item.
            size += 0x10000u - (address & ~1u);
            return Status();
        }
        size += itemSize;
        address = next;
        if (!wholeItems) {
            if (size >= wanted) return Status();
            continue;
        }
        remaining -= itemSize;
        if (remaining < itemSize) return Status();
    }
}

// Reads the size word kept in the EEPROM itself and converts it to bytes. The 8-byte buffer holds
// a whole item of either size.
Status EtherCATNetwork::readEepromSizeELkd(std::size_t& size, uint16_t slave) {
    size = 0;
    uint8_t buffer[8] = {};
    std::size_t got = sizeof buffer;
    Status status = readEepromELkd(slave, EEPROM_SIZE_ADDRESS, buffer, got);
    if (!status.ok()) return status;
    uint16_t const word = static_cast<uint16_t>(buffer[0] | buffer[1] << 8);
    if (got >= 2 && word != 0) {
        // The word counts units of 128 bytes, less one: 15 gives 16 * 128 = 2048 bytes. A word of
        // 0 is taken as no size at all and reported as an error.
        size = (static_cast<std::size_t>(word) + 1) * 128;
        return Status();
    }
    return handleEepromReadErrorELkd(slave, EEPROM_SIZE_ADDRESS, std::nullopt, "Unable to determine size of EEPROM.");
}

// On entry the length of words is the number of 32-bit units wanted, and an empty vector asks for
// everything from byteAddress to the end. On return it holds what was read, which can be less than
// asked for.
Status EtherCATNetwork::readEepromELkd(std::vector<uint32_t>& words, uint16_t slave, uint16_t byteAddress) {
    try {
        // This outer scope keeps control with the master across the size read and the content
        // read, whose own scopes would otherwise hand it over in between. The result is not looked
        // at because the inner reads switch again and report a failure.
        SwitchEepromControlScope scope(*this, slave);
        (void)scope.switchEepromControl(true);
        clearEthercatErrorStackSLkd(true);
        std::size_t eepromSize = 0;
        Status status = readEepromSizeELkd(eepromSize, slave);
        if (!status.ok()) {
            words.clear();
            return status;
        }
        uint16_t const last = lastEepromAddress(eepromSize);
        // A start behind the end is not an error for a read: it succeeds with no data. A write to
        // such an address is refused.
        if (last < byteAddress) {
            words.clear();
            return Status();
        }
        // Counts 16-bit words first and then pairs of them. With 2048 bytes (last = 2047), address
        // 0 gives 1024 / 2 = 512 units, while address 2046 leaves one word and so 0 units.
        long const available = ((last / 2 + 1) - byteAddress / 2) / 2;
        if (available <= 0) {
            words.clear();
            return Status();
        }
        std::size_t units = words.empty() ? static_cast<std::size_t>(available)
                                          : std::min<std::size_t>(words.size(), static_cast<std::size_t>(available));
        words.resize(units);
        std::size_t const bytes = units * 4;
        // Every unit asked for comes back: with 8-byte items an odd count (a single unit too) ends inside
        // the last item, which is read whole into the room behind the units and cut off.
        std::vector<uint8_t> raw(bytes + 8);
        std::size_t got = 0;
        status = readEepromItemsELkd(slave, byteAddress, raw.data(), bytes, false, got);
        // The last item may reach beyond the request: 3 units are 12 bytes, but 8-byte items
        // deliver 16. Capping keeps the excess out of the result.
        got = std::min(got, bytes);
        // After a failure partway the units read so far are still handed back, together with the
        // error status.
        words.resize(got / 4);
        if (!words.empty()) std::memcpy(words.data(), raw.data(), words.size() * 4);
        return status;
    } catch (const std::bad_alloc& e) {
        words.clear();
        return handleOutOfMemoryError(e.what());
    }
}

// Writes the values as 16-bit words in ascending order. The address and the room are checked
// before the first write, so a request that does not fit changes nothing.
Status EtherCATNetwork::writeEepromELkd(uint16_t slave, uint16_t byteAddress, const std::vector<uint32_t>& words) {
    SwitchEepromControlScope scope(*this, slave);
    unsigned itemSize = 0;
    Status status = prepareEepromIOELkd(itemSize, scope);
    if (!status.ok()) return handleEepromWriteErrorELkd(slave, byteAddress, status);
    clearEthercatErrorStackSLkd(true);
    std::size_t eepromSize = 0;
    status = readEepromSizeELkd(eepromSize, slave);
    if (!status.ok()) return handleEepromWriteErrorELkd(slave, byteAddress, status);
    uint16_t const last = lastEepromAddress(eepromSize);
    if (last < byteAddress) {
        return handleEepromWriteErrorELkd(
            slave, byteAddress,
            Status(StatusCode::InvalidArguments, fmt::format("{} is not valid EEPROM address for {}.", hex16(byteAddress),
                                                             castSlaveToStr(slave, true))));
    }
    std::size_t const count = words.size() * 2;
    // Compares in 16-bit words: with last = 2047 and address 2040 there are 1023 - 1020 + 1 = 4
    // words, enough for two values. This also keeps the address computed in the loop from
    // wrapping.
    if (static_cast<std::size_t>(last / 2 - byteAddress / 2 + 1) < count) {
        return handleEepromWriteErrorELkd(slave, byteAddress,
                                          Status(StatusCode::InvalidArguments, "Not enough EEPROM space to overwrite."));
    }
    uint16_t const position = static_cast<uint16_t>(1 - slave);
    for (std::size_t i = 0; i < count; ++i) {
        // The low half goes to the lower address: 0xAABBCCDD becomes CCDD at the address and AABB
        // two bytes later.
        uint16_t const word = static_cast<uint16_t>(words[i / 2] >> ((i % 2) * 16));
        uint16_t const address = static_cast<uint16_t>(byteAddress + 2 * i);
        // As in reading, the budget covers one word, not the whole write.
        detail::UsecTimer budget(writeTimeoutUsec);
        int result = 0;
        for (;;) {
            bool retriable = true;
            for (uint32_t attempt = 0; attempt < readWriteAttempts; ++attempt) {
                result = master().writeEepromAp(context, position, static_cast<uint16_t>(address / 2), word, EC_TIMEOUTEEP);
                if (result > 0 || !ect_is_retriable_wkc(result)) {
                    retriable = false;
                    break;
                }
            }
            if (!retriable || budget.expired()) break;
            detail::sleepUsec(SERIES_PAUSE_USEC);
        }
        if (result <= 0) {
            // Words before the failing one stay written, and the added text tells the caller so.
            // The address in the message is that of the failing word.
            return handleEepromWriteErrorELkd(slave, address, result, i > 0 ? "Not all content was written." : "");
        }
    }
    return Status();
}

Status EtherCATNetwork::readEeprom(std::vector<uint32_t>& words, uint16_t slave, uint16_t byteAddress) {
    // Declared before the lock guard, so the lock is released first and the priority scope ends
    // after it.
    HighPriorityThreadScope priority;
    Status status = lockContextAndValidateSlaveArgument(slave, true);
    if (!status.ok()) {
        words.clear();
        return status;
    }
    // The validating call returns an ok status with contextLock held exclusively, and the guard
    // takes over that lock. The error path above returns without unlocking, so a failed validation
    // must leave nothing locked.
    std::unique_lock<std::shared_timed_mutex> guard(contextLock, std::adopt_lock);
    return readEepromELkd(words, slave, byteAddress);
}

Status EtherCATNetwork::writeEeprom(uint16_t slave, uint16_t byteAddress, const std::vector<uint32_t>& words) {
    // An empty request is refused before the lock is taken and before the EEPROM changes hands.
    if (words.empty()) return handleNoDataSubmitted();
    HighPriorityThreadScope priority;
    Status status = lockContextAndValidateSlaveArgument(slave, true);
    if (!status.ok()) return status;
    std::unique_lock<std::shared_timed_mutex> guard(contextLock, std::adopt_lock);
    return writeEepromELkd(slave, byteAddress, words);
}

// ---------------------------------------------------------------------------------------------------
// Files

Status EtherCATNetwork::convertFileNameStrToFileNamePtr(const char*& namePointer, const std::string& fileName,
                                                        bool forUpload) {
    if (fileName.empty()) {
        return Status(StatusCode::InvalidArguments,
                      fmt::format("No {} file name specified.", forUpload ? "upload" : "download"));
    }
    // The pointer borrows the string's own storage, so fileName must stay alive and unchanged
    // while the name is in use.
    namePointer = fileName.c_str();
    return Status();
}

Status EtherCATNetwork::validateUploadFileArguments(const char*& namePointer, const std::string& fileName,
                                                    const std::vector<uint8_t>& data) const {
    Status status = convertFileNameStrToFileNamePtr(namePointer, fileName, true);
    if (!status.ok()) return status;
    if (data.empty()) return handleNoDataSubmitted();
    // The transfer later passes the size as an int, so the limit has to be checked before that
    // conversion.
    if (data.size() > FOE_MAX_UPLOAD_SIZE) return Status(StatusCode::InvalidArguments, "The content is too big.");
    return Status();
}

Status EtherCATNetwork::validateDownloadFileArguments(const char*& namePointer, const std::string& fileName) const {
    return convertFileNameStrToFileNamePtr(namePointer, fileName, false);
}

// Each attempt sends the whole content again from the start; nothing is resumed. The caller must
// have checked the size and hold contextLock.
Status EtherCATNetwork::uploadFileELkd(uint16_t slave, const char* fileName, const std::vector<uint8_t>& data) {
    clearEthercatErrorStackSLkd(true);
    detail::UsecTimer budget(writeTimeoutUsec);
    int result = 0;
    for (;;) {
        bool retriable = true;
        for (uint32_t attempt = 0; attempt < readWriteAttempts; ++attempt) {
            result = master().foeWrite(context, slave, fileName, FOE_PASSWORD, static_cast<int>(data.size()), data.data(),
                                       FOE_WRITE_TIMEOUT_USEC);
            if (result > 0 || !ect_is_retriable_wkc(result)) {
                retriable = false;
                break;
            }
        }
        if (!retriable || budget.expired()) break;
        detail::sleepUsec(SERIES_PAUSE_USEC);
    }
    if (result > 0) return Status();
    return handleErrorSLkd(fmt::format("Uploading the file {} to {} failed.", fileName, castSlaveToStr(slave, true)),
                           result, slave);
}

// Receives into a buffer of the largest size allowed and shrinks it to the real length afterwards,
// because the length is known only once the transfer has ended.
Status EtherCATNetwork::downloadFileELkd(std::vector<uint8_t>& data, uint16_t slave, const char* fileName) {
    try {
        data.resize(FOE_MAX_DOWNLOAD_SIZE);
        clearEthercatErrorStackSLkd(true);
        detail::UsecTimer budget(readTimeoutUsec);
        int result = 0;
        int size = 0;
        for (;;) {
            bool retriable = true;
            for (uint32_t attempt = 0; attempt < readWriteAttempts; ++attempt) {
                // The size passes the capacity in and the length out, so it is set again before
                // every attempt; a value left by a failed one would otherwise become the next
                // capacity.
                size = static_cast<int>(FOE_MAX_DOWNLOAD_SIZE);
                result = master().foeRead(context, slave, fileName, FOE_PASSWORD, &size, data.data(), FOE_READ_TIMEOUT_USEC);
                if (result > 0 || !ect_is_retriable_wkc(result)) {
                    retriable = false;
                    break;
                }
            }
            if (!retriable || budget.expired()) break;
            detail::sleepUsec(SERIES_PAUSE_USEC);
        }
        if (result > 0) {
            // Checked before the resize: a negative size would turn into a huge one, and a larger
            // one would add bytes that were not received.
            if (size < 0 || static_cast<std::size_t>(size) > FOE_MAX_DOWNLOAD_SIZE) {
                return Status(StatusCode::GeneralError,
                              fmt::format("FOE reading returned an invalid size of {} byte(s).", size));
            }
            data.resize(static_cast<std::size_t>(size));
            return Status();
        }
        return handleErrorSLkd(
            fmt::format("Downloading the file {} from {} failed.", fileName, castSlaveToStr(slave, true)), result, slave);
    } catch (const std::bad_alloc& e) {
        data.clear();
        return handleOutOfMemoryError(e.what());
    }
}

Status EtherCATNetwork::uploadFile(uint16_t slave, const std::string& fileName, const std::vector<uint8_t>& data) {
    const char* name = nullptr;
    // Bad arguments are answered before the lock is taken. The name points into the caller's
    // string, which outlives this call.
    Status status = validateUploadFileArguments(name, fileName, data);
    if (!status.ok()) return status;
    HighPriorityThreadScope priority;
    status = lockContextAndValidateSlaveArgument(slave, true);
    if (!status.ok()) return status;
    std::unique_lock<std::shared_timed_mutex> guard(contextLock, std::adopt_lock);
    return uploadFileELkd(slave, name, data);
}

Status EtherCATNetwork::downloadFile(std::vector<uint8_t>& data, uint16_t slave, const std::string& fileName) {
    // Cleared first, so that a refused argument or slave does not leave old content that looks
    // like a download.
    data.clear();
    const char* name = nullptr;
    Status status = validateDownloadFileArguments(name, fileName);
    if (!status.ok()) return status;
    HighPriorityThreadScope priority;
    status = lockContextAndValidateSlaveArgument(slave, true);
    if (!status.ok()) return status;
    std::unique_lock<std::shared_timed_mutex> guard(contextLock, std::adopt_lock);
    return downloadFileELkd(data, slave, name);
}

// The data parameter carries the request in and the answer out. Both names are checked before
// anything is sent, so a missing answer name does not leave a request without its reply being
// fetched.
Status EtherCATNetwork::transactFile(std::vector<uint8_t>& data, uint16_t slave, const std::string& requestFileName,
                                     const std::string& answerFileName) {
    const char* request = nullptr;
    const char* answer = nullptr;
    Status status = validateUploadFileArguments(request, requestFileName, data);
    if (!status.ok()) return status;
    status = validateDownloadFileArguments(answer, answerFileName);
    if (!status.ok()) return status;
    HighPriorityThreadScope priority;
    status = lockContextAndValidateSlaveArgument(slave, true);
    if (!status.ok()) return status;
    // One lock spans upload and download, so no other user of contextLock can get between the
    // request and its answer.
    std::unique_lock<std::shared_timed_mutex> guard(contextLock, std::adopt_lock);
    status = uploadFileELkd(slave, request, data);
    // A failed upload returns with the request still in data, so the caller can send it again.
    if (!status.ok()) return status;
    data.clear();
    return downloadFileELkd(data, slave, answer);
}

}  // namespace rt
