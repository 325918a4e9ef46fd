/*
 * Runs the cyclic exchange of process data: it asks the slaves which objects they map, builds the
 * lookup tables, and drives a thread that also brings back slaves that drop out of their state.
 * Three buffers share one layout: pdoImage holds the values the tables point to, ioMap holds the
 * bytes the slave entries point to, and ioMapShadow lies between them. Outputs go from pdoImage
 * through the shadow to ioMap, inputs the other way. The mapping locks guard pdoImage and the
 * tables, and the thread waits for them only briefly, so a busy lock costs it a copy but not the
 * exchange.
 */
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/vendor_id.hpp"
#include "ethercat/src/network/ethercat_network.hpp"
#include "ethercat/src/network/network_detail.hpp"

namespace rt {

namespace {

constexpr unsigned OPERATIONAL_STACK_SIZE = 65536;
// Limits how long the thread waits for a lock in the middle of an exchange. When it runs out, the
// cycle goes on with the last outputs or without publishing the inputs.
constexpr uint32_t THREAD_LOCK_TIMEOUT_USEC = 41;
// Serves both as the wait for the context lock in the thread's loop and as the shortest pause
// between two cycles.
constexpr uint32_t MAINTENANCE_LOCK_TIMEOUT_USEC = 200;
constexpr int PROCESS_DATA_TIMEOUT_USEC = 200000;
constexpr uint64_t LOST_CHECK_TIMEOUT_USEC = 200000;
// The lost-slave check looks in slices this long, with a process-data exchange between them.
constexpr uint32_t LOST_CHECK_SLICE_USEC = 20000;
// How often the operational thread reads the slaves' states while the working counters are complete.
constexpr uint64_t STATE_CHECK_PERIOD_USEC = 100000;
// The AL status register of a slave, with the state in its low four bits and the error indicator
// in bit 4.
constexpr uint16_t AL_STATUS_REGISTER = 0x0130;

// The protocol bit alone is not enough: without a write mailbox no SDO request can reach the
// slave.
bool hasCoE(const ec_slave_entry& slave) {
    return slave.mbxWriteLength > 0 && (slave.mbxProtocols & ECT_MBXPROT_COE) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Mapping tables

bool EtherCATNetwork::getInValue(uint64_t& value, uint16_t slave, uint16_t index, uint8_t subIndex) {
    // The table leaves the value alone when the object is not mapped, so it is cleared here and a
    // false result comes with 0.
    value = 0;
    // Shared, so readers do not hold each other up. They only wait while processIO copies new
    // inputs in or while the tables are rebuilt.
    std::shared_lock<std::shared_timed_mutex> guard(rxMappingsLock);
    return rxMappings.getInValue(value, slave, index, subIndex);
}

void EtherCATNetwork::clearProcessDataMappingsELkd() {
    {
        std::unique_lock<std::shared_timed_mutex> guard(rxMappingsLock);
        rxMappings.clear();
    }
    {
        std::unique_lock<std::shared_timed_mutex> guard(txMappingsLock);
        txMappings.clear();
        // The image goes last, when neither table has entries left that point into it.
        pdoImage.clear();
    }
}

// processIO uses ioMap and the shadow without taking a lock for them, so the operational thread
// must be stopped before this is called.
void EtherCATNetwork::clearIOMapAndMappingsELkd() {
    clearProcessDataMappingsELkd();
    ioMapShadow.clear();
    ioMap.clear();
}

Status EtherCATNetwork::prepareProcessDataELkd() {
    logger->trace("EtherCAT network {}: Configuring PDO.", networkName);
    try {
        // Both locks are taken in the order rx, then tx, here and in the per-slave function.
        // Keeping to one order is what prevents a deadlock between two callers that need both.
        std::unique_lock<std::shared_timed_mutex> rx(rxMappingsLock);
        std::unique_lock<std::shared_timed_mutex> tx(txMappingsLock);
        // The image gets its final size before any object is mapped, because the entries keep raw
        // pointers into it and a later resize would leave them dangling.
        pdoImage.assign(ioMap.size(), 0);
    } catch (const std::bad_alloc& e) {
        return handleOutOfMemoryError(e.what());
    }
    std::size_t inputs = 0;
    std::size_t outputs = 0;
    unsigned const count = getNumberOfSlavesSLkd();
    // Slaves are numbered from 1; entry 0 of the context is not a slave on the wire.
    for (unsigned s = 1; s <= count; ++s) {
        Status const status = prepareProcessDataForSlaveELkd(static_cast<uint16_t>(s));
        if (!status.ok()) {
            // A failure at one slave drops the objects of the earlier ones too, so no half-built
            // table is left in use.
            clearProcessDataMappingsELkd();
            return status;
        }
        inputs += context->slaves[s].inputBytes;
        outputs += context->slaves[s].outputBytes;
    }
    // The bytes of the slaves have to fill the image exactly. With 6 input and 4 output bytes it
    // must be 10 bytes long; any other size would mean that the offsets do not fit the frame.
    if (pdoImage.size() != inputs + outputs) {
        Status const status = handleErrorSLkd(
            fmt::format("Failed to configure PDO. The sum of input {} byte(s) and output {} byte(s) does not match to "
                        "the mapping size of {} byte(s).",
                        inputs, outputs, pdoImage.size()),
            std::nullopt);
        clearProcessDataMappingsELkd();
        return status;
    }
    return Status();
}

// Object 0x1C00 lists the type of each sync manager. Those that carry process data lead to an
// assignment object, which the overload below follows down to the single mapped objects.
Status EtherCATNetwork::prepareProcessDataForSlaveELkd(uint16_t slave) {
    clearEthercatErrorStackSLkd(true);
    const ec_slave_entry& entry = context->slaves[slave];
    // A slave without CoE (a plain I/O terminal) has no assignment objects to ask: its bytes are
    // exchanged, but no object of it is mapped by name.
    if (!hasCoE(entry)) return Status();
    uint64_t managers = 0;
    int result = readSDONumberSLkd(managers, 1, slave, 0x1C00, 0);
    if (result <= 0) return handleSDOReadErrorSLkd(result, slave, 0x1C00, 0);
    // The first two entries belong to the mailbox, so a slave with fewer than three has no process
    // data to map and counts as configured.
    if (managers < 3) return Status();
    uint64_t const last = std::min<uint64_t>(managers, 9);
    for (uint8_t sub = 3; sub <= last; ++sub) {
        uint64_t type = 0;
        // A manager whose type cannot be read is passed over and does not fail the slave. The
        // error it leaves behind is removed by the clearing after the loop.
        if (readSDONumberSLkd(type, 1, slave, 0x1C00, sub) <= 0) continue;
        // Subindex 3 is sync manager 2 and leads to 0x1C12, subindex 4 is sync manager 3 and leads
        // to 0x1C13.
        uint16_t const assign = static_cast<uint16_t>(0x1C0F + sub);
        Status status;
        // Type 3 means outputs. Type 2 is accepted as outputs too, but only at subindex 3, the
        // first place after the two mailbox managers.
        if (type == 3 || (type == 2 && sub == 3)) {
            if (entry.outputBytes > 0 && entry.outputs != nullptr) {
                // The slave's pointer is turned into an offset within ioMap. pdoImage has the same
                // size and layout, so the same offset finds the slave's bytes there.
                status = prepareProcessDataForSlaveELkd(slave, assign, static_cast<uint64_t>(entry.outputs - ioMap.data()),
                                                        Outputs);
            }
        } else if (type == 4) {
            if (entry.inputBytes > 0 && entry.inputs != nullptr) {
                status = prepareProcessDataForSlaveELkd(slave, assign, static_cast<uint64_t>(entry.inputs - ioMap.data()),
                                                        Inputs);
            }
        }
        if (!status.ok()) return status;
    }
    clearEthercatErrorStackSLkd(true);
    return Status();
}

// Walks two levels: the assignment object lists PDOs, and each PDO lists mapping words. Objects
// are placed one behind the other from the offset on. From offset 8, a 32-bit object takes bytes 8
// to 11 and a 16-bit one after it takes 12 and 13.
Status EtherCATNetwork::prepareProcessDataForSlaveELkd(uint16_t slave, uint16_t assignIndex, uint64_t offset,
                                                       pdo_t side) {
    clearEthercatErrorStackSLkd(true);
    uint64_t assigned = 0;
    int result = readSDONumberSLkd(assigned, 1, slave, assignIndex, 0);
    if (result <= 0) return handleSDOReadErrorSLkd(result, slave, assignIndex, 0);
    try {
        // Both tables are locked although only one is filled, because the size check below adds up
        // the values of both. The locks are held through the SDO reads, so readers of values wait
        // until the walk is over.
        std::unique_lock<std::shared_timed_mutex> rx(rxMappingsLock);
        std::unique_lock<std::shared_timed_mutex> tx(txMappingsLock);
        std::size_t ownTotal = side == Outputs ? txMappings.getAllValuesSize() : rxMappings.getAllValuesSize();
        std::size_t const otherTotal = side == Outputs ? rxMappings.getAllValuesSize() : txMappings.getAllValuesSize();
        PdoMappingMap& table = side == Outputs ? static_cast<PdoMappingMap&>(txMappings) : rxMappings;
        if (offset > pdoImage.size()) return Status(StatusCode::GeneralError, "Unexpected value size 0 for PDO mapping.");
        uint8_t* pointer = pdoImage.data() + offset;
        for (uint8_t k = 1; k <= assigned; ++k) {
            uint64_t pdoIndex = 0;
            result = readSDONumberSLkd(pdoIndex, 2, slave, assignIndex, k);
            if (result <= 0) return handleSDOReadErrorSLkd(result, slave, assignIndex, k);
            uint64_t entries = 0;
            result = readSDONumberSLkd(entries, 1, slave, static_cast<uint16_t>(pdoIndex), 0);
            if (result <= 0) return handleSDOReadErrorSLkd(result, slave, static_cast<uint16_t>(pdoIndex), 0);
            for (uint8_t e = 1; e <= entries; ++e) {
                uint64_t mapping = 0;
                result = readSDONumberSLkd(mapping, 4, slave, static_cast<uint16_t>(pdoIndex), e);
                if (result <= 0) return handleSDOReadErrorSLkd(result, slave, static_cast<uint16_t>(pdoIndex), e);
                std::size_t const size = PdoMapping::calcValueSize(static_cast<uint32_t>(mapping));
                // One object of an unsupported length, such as a single bit, ends the
                // configuration, and prepareProcessDataELkd then clears the tables for the whole
                // network.
                if (size == 0) {
                    return Status(StatusCode::GeneralError,
                                  fmt::format("{} is invalid or unsupported PDO mapping bit length.", mapping & 0xFF));
                }
                // Two limits apply: the values of both tables together must fit the image, and
                // this value must fit at its own place. In an image of 12 bytes with 8 in use, a
                // 4-byte value at offset 8 passes, while at offset 10 it would end at 14 and is
                // refused.
                if (ownTotal + otherTotal + size > pdoImage.size() ||
                    static_cast<std::size_t>(pointer - pdoImage.data()) + size > pdoImage.size()) {
                    return Status(StatusCode::GeneralError, fmt::format("Unexpected value size {} for PDO mapping.", size));
                }
                (void)table.addMapping(slave, static_cast<uint32_t>(mapping), pointer);
                // The bytes are counted and stepped over even if the table kept an earlier entry
                // for the same object, because they still take up their place in the image.
                ownTotal += size;
                pointer += size;
            }
        }
    } catch (const std::bad_alloc& e) {
        return handleOutOfMemoryError(e.what());
    }
    return Status();
}

// ---------------------------------------------------------------------------------------------------
// The maker's drives: their default PDO is moved to one 32-bit object each way

void EtherCATNetwork::stopPdoForOstrelDevicesELkd() {
    logger->trace("Stopping PDO for the Ostrel devices of the EtherCAT network {}.", networkName);
    unsigned stopped = 0;
    unsigned const count = getNumberOfSlavesSLkd();
    for (unsigned s = 1; s <= count; ++s) {
        // Other slaves keep the PDO setup they have. The count in the log covers the drives that
        // were tried, even where a write failed.
        if (!isMakerDriveSLkd(static_cast<uint16_t>(s))) continue;
        moveAwayPdoMappingELkd(static_cast<uint16_t>(s));
        ++stopped;
    }
    logger->trace("Stopped PDO for {} Ostrel device(s) of the EtherCAT network {}.", stopped, networkName);
}

// The vendor alone does not decide: the remapping is done by SDO writes, so the drive must also
// have a CoE mailbox.
bool EtherCATNetwork::isMakerDriveSLkd(uint16_t slave) const {
    return context->slaves[slave].vendorId == crv::OSTREL_VENDOR_ID && hasCoE(context->slaves[slave]);
}

void EtherCATNetwork::moveAwayPdoMappingELkd(uint16_t slave) {
    logger->trace("EtherCAT network {}: Move away Ostrel PDO mapping on {}.", networkName, castSlaveToStr(slave, true));
    setSyncManagerPdoAssignemantELkd(slave, 0x1C12, 0x1600);
    setSyncManagerPdoAssignemantELkd(slave, 0x1C13, 0x1A00);
    // The word reads as index 0x2400, subindex 0x20, 32 bits. The one for the inputs differs only
    // in its index, 0x2500.
    setPdoMappingELkd(slave, 0x1600, {0x24002020});
    setPdoMappingELkd(slave, 0x1A00, {0x25002020});
}

// Writes the count 0, then the entry, then the count 1, since a CoE slave takes changes to the
// list only while its count is 0. The single results are dropped. The error stack, emptied
// beforehand, shows at the end whether any step failed, and a failure is logged without stopping
// the caller.
void EtherCATNetwork::setSyncManagerPdoAssignemantELkd(uint16_t slave, uint16_t assignIndex, uint16_t pdoIndex) {
    std::string const text = fmt::format("EtherCAT network {}: Set sync manager PDO assignment on {}, ODIndex: {:04X}, "
                                         "TargetIndex: {:04X}",
                                         networkName, castSlaveToStr(slave, true), assignIndex, pdoIndex);
    logger->trace("{}.", text);
    clearEthercatErrorStackSLkd(true);
    uint8_t zero = 0;
    uint8_t one = 1;
    // CoE sends the low byte first, so 0x1600 goes out as 00 16, whatever the byte order of the
    // host.
    uint8_t index[2] = {static_cast<uint8_t>(pdoIndex), static_cast<uint8_t>(pdoIndex >> 8)};
    (void)writeSDOSLkd(slave, assignIndex, 0, &zero, 1, SDO_WRITE_TIMEOUT_USEC, false);
    (void)writeSDOSLkd(slave, assignIndex, 1, index, 2, SDO_WRITE_TIMEOUT_USEC, false);
    (void)writeSDOSLkd(slave, assignIndex, 0, &one, 1, SDO_WRITE_TIMEOUT_USEC, false);
    if (isEthercatErrorStackForCallingThreadSLkd()) {
        logEthercatErrorStackSLkd(true, false);
        logger->warn("{} failed.", text);
    }
}

void EtherCATNetwork::setPdoMappingELkd(uint16_t slave, uint16_t pdoIndex, const std::vector<uint32_t>& entries) {
    clearEthercatErrorStackSLkd(true);
    std::string const text = fmt::format("EtherCAT network {}: Set PDO mapping on {}, ODIndex: {:04X}", networkName,
                                         castSlaveToStr(slave, true), pdoIndex);
    logger->trace("{}.", text);
    uint8_t zero = 0;
    (void)writeSDOSLkd(slave, pdoIndex, 0, &zero, 1, SDO_WRITE_TIMEOUT_USEC, false);
    // Entry k goes to subindex k + 1, because subindex 0 holds the count. The limit keeps the
    // subindex within 254.
    for (std::size_t k = 0; k < entries.size() && k < 254; ++k) {
        uint8_t bytes[4];
        // Splits the word with its low byte first: 0x24002020 becomes 20 20 00 24.
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(entries[k] >> (8 * i));
        (void)writeSDOSLkd(slave, pdoIndex, static_cast<uint8_t>(k + 1), bytes, 4, SDO_WRITE_TIMEOUT_USEC, false);
    }
    // The count is written last; it puts the new entries into force.
    uint8_t n = static_cast<uint8_t>(entries.size());
    (void)writeSDOSLkd(slave, pdoIndex, 0, &n, 1, SDO_WRITE_TIMEOUT_USEC, false);
    if (isEthercatErrorStackForCallingThreadSLkd()) {
        logEthercatErrorStackSLkd(true, false);
        logger->warn("{} failed.", text);
    }
}

// ---------------------------------------------------------------------------------------------------
// Images

void EtherCATNetwork::copyProcessData(std::vector<uint8_t>& destination, const std::vector<uint8_t>& source, pdo_t side) {
    unsigned const count = getNumberOfSlavesSLkd();
    for (unsigned s = 1; s <= count; ++s) {
        const ec_slave_entry& entry = context->slaves[s];
        uint32_t const bytes = side == Outputs ? entry.outputBytes : entry.inputBytes;
        const uint8_t* pointer = side == Outputs ? entry.outputs : entry.inputs;
        if (bytes == 0 || pointer == nullptr) continue;
        // The slave's pointer always refers to ioMap, even when neither buffer is ioMap. The
        // offset is valid for both because they share its layout.
        std::size_t const offset = static_cast<std::size_t>(pointer - ioMap.data());
        // A slave whose range does not fit is left out, so an empty or shorter buffer leads to no
        // copy and not to a write past its end.
        if (offset + bytes > destination.size() || offset + bytes > source.size()) continue;
        std::memcpy(destination.data() + offset, source.data() + offset, bytes);
    }
}

// ---------------------------------------------------------------------------------------------------
// The operational thread

Status EtherCATNetwork::startOperationalThreadELkd(ec_state state) {
    bool const safe = state == EC_STATE_SAFE_OP;
    if (processDataEnabled) {
        try {
            // Starts from zeros: until a change is pending in pdoImage, the thread sends 0 for the
            // outputs.
            ioMapShadow.assign(ioMap.size(), 0);
        } catch (const std::bad_alloc& e) {
            return handleOutOfMemoryError(e.what());
        }
    }
    unsigned const count = getNumberOfSlavesSLkd();
    for (unsigned s = 1; s <= count; ++s) context->slaves[s].lost = 0;
    operationalTrouble = false;
    maintenancePending = 0;
    logger->trace("EtherCAT network {}: Starting {}operational thread.", networkName, safe ? "safe-" : "");
    // The state and the stop flag are set before the thread exists, because it reads both as soon
    // as it runs.
    operationalState = state;
    operationalThreadStop = 0;
    operationalThreadHandle = master().createAsyncEvent(operationalThreadBridge, this, OPERATIONAL_STACK_SIZE, 0, 1, 1);
    if (operationalThreadHandle == nullptr) {
        operationalState = EC_STATE_NONE;
        // errno is saved before the formatting and the logging, which may overwrite it.
        int const error = errno;
        std::string const message = fmt::format("Failed to start {}operational thread.", safe ? "safe-" : "");
        logger->error("EtherCAT network {}: {} Extended error code: {}", networkName, message, error);
        return Status(StatusCode::GeneralError, message, error);
    }
    logger->trace("EtherCAT network {}: {} thread started.", networkName, safe ? "Safe-operational" : "Operational");
    return Status();
}

void EtherCATNetwork::stopOperationalThreadELkd(bool quiet) {
    // Without a handle there is nothing to stop, so a second call does no harm.
    if (operationalThreadHandle == nullptr) return;
    // Read now for the log texts, because the state is reset to EC_STATE_NONE at the end.
    bool const safe = operationalState.load() == EC_STATE_SAFE_OP;
    if (!quiet) logger->trace("EtherCAT network {}: Stopping {}operational thread.", networkName, safe ? "the safe-" : "an ");
    // The flag is raised before the handle is freed, so that the loop finds it at its next check
    // and ends by itself.
    operationalThreadStop = 1;
    (void)master().freeAsyncEvent(operationalThreadHandle);
    maintenancePending = 0;
    operationalThreadHandle = nullptr;
    if (!quiet) {
        logger->trace("EtherCAT network {}: {} thread is stopped.", networkName, safe ? "Safe-operation" : "The operational");
    }
    operationalState = EC_STATE_NONE;
}

// The thread is started with a plain function and one pointer; this turns that pointer back into
// the network it was given.
void EtherCATNetwork::operationalThreadBridge(void* network) { static_cast<EtherCATNetwork*>(network)->operationalThread(); }

void EtherCATNetwork::operationalThread() {
    // The cyclic exchange goes on through the end of the process (its waits are never refused): the
    // slaves' watchdogs stay fed while the application's calls end, until the network stops the thread.
    waitThroughEnd(1);
    if (operationalThreadStop.load() != 0) return;
    while (operationalThreadStop.load() == 0) {
        uint64_t const t0 = detail::nowUsec();
        // The address of operationalTrouble is more than an output: processIO, transactIO and the
        // maintenance compare against it to learn that the thread is calling, and choose lock
        // waits and logging by it. Any other caller has to pass a different flag or null.
        bool const ok = processIO(operationalState.load(), &operationalTrouble);
        if (operationalThreadStop.load() != 0) return;
        uint64_t const t1 = detail::nowUsec();
        // The next cycle is due 400 us after the start plus half the time the exchange took.
        // Started at 1000 and ended at 1200, it is due at 1500. If it ended at 1600, 1700 would
        // leave only 100 us of rest, and the maximum below makes it 1800.
        uint64_t const next = t0 + (t1 - t0) / 2 + 400;
        if (ok && !operationalTrouble && maintenancePending.load() == 0) {
            // The thread runs at real-time priority: every cycle leaves its processor to the other threads
            // for a while, also when the exchange took so long (400 us and more) that the next one would be
            // due at once or nearly so.
            detail::sleepUntilUsec(std::max(next, t1 + MAINTENANCE_LOCK_TIMEOUT_USEC));
            continue;
        }
        // Set when transactIO could not get the context lock in its short wait. Here the thread
        // tries again with more patience, outside the exchange.
        if (maintenancePending.load() != 0) {
            if (try_lock_for_us(contextLock, MAINTENANCE_LOCK_TIMEOUT_USEC)) {
                // Tested only with the lock held, since the context may have been taken away while
                // the thread was waiting.
                if (context != nullptr) {
                    maintainOperationalStateELkd(operationalState.load(), &operationalTrouble);
                    // The thread has had its turn: readers may come in again until it next waits for the
                    // lock. Kept set while a slave stays away, it would keep every reader out for as long.
                    maintenancePending = 0;
                }
                contextLock.unlock();
            }
        } else {
            // Also a cycle in trouble waits a little, so a broken wire never makes this thread spin.
            detail::sleepUntilUsec(detail::nowUsec() + MAINTENANCE_LOCK_TIMEOUT_USEC);
        }
    }
}

// In OPERATIONAL with process data it sends the application's outputs; in every other case it
// sends zeros. Inputs are published only after a complete exchange, and the result is false when
// the working counter fell short.
bool EtherCATNetwork::processIO(ec_state state, bool* trouble) {
    bool const fromThread = trouble == &operationalTrouble;
    bool publish = false;
    if (processDataEnabled && state == EC_STATE_OPERATIONAL && !ioMapShadow.empty()) {
        uint32_t const timeout = fromThread ? THREAD_LOCK_TIMEOUT_USEC : sharedLockTimeoutUsec.load();
        uint32_t taken = 0;
        bool locked = txMappingsLock.try_lock_shared_for(std::chrono::microseconds(timeout));
        if (locked) {
            // The counter is read before the outputs are copied. A change that comes later makes
            // it differ from this number, so the reset after the exchange leaves that change
            // pending.
            taken = txMappings.getUpdateCounter();
            // The sizes differ while the tables are cleared or rebuilt. The shadow then keeps its
            // last outputs.
            if (taken != 0 && pdoImage.size() == ioMapShadow.size()) copyProcessData(ioMapShadow, pdoImage, Outputs);
            txMappingsLock.unlock_shared();
        }
        // Done on every cycle, also when the lock was busy or nothing had changed, so the slaves
        // are sent the last known outputs again.
        copyProcessData(ioMap, ioMapShadow, Outputs);
        // Leaving here skips the counter reset, so a change whose exchange failed is taken and
        // sent again in the next cycle.
        if (!transactIO(EC_STATE_OPERATIONAL, trouble)) return false;
        copyProcessData(ioMapShadow, ioMap, Inputs);
        if (taken != 0) txMappings.synchronizeUpdateCounter(taken);
        publish = true;
    } else {
        unsigned const count = getNumberOfSlavesSLkd();
        for (unsigned s = 1; s <= count; ++s) {
            ec_slave_entry& entry = context->slaves[s];
            // Outputs are zeroed in ioMap itself, so no value from an earlier operational phase
            // goes out in a lower state.
            if (entry.outputBytes > 0 && entry.outputs != nullptr) std::memset(entry.outputs, 0, entry.outputBytes);
        }
        if (!transactIO(state, trouble)) return false;
        // The exchange itself was good, so the result is true, but there is no shadow to fill or
        // the inputs do not count in this state.
        if (!processDataEnabled || (state != EC_STATE_SAFE_OP && state != EC_STATE_OPERATIONAL) || ioMapShadow.empty()) {
            return true;
        }
        copyProcessData(ioMapShadow, ioMap, Inputs);
        publish = true;
    }
    if (publish) {
        uint32_t const timeout = fromThread ? THREAD_LOCK_TIMEOUT_USEC : exclusiveLockTimeoutUsec.load();
        // If the lock is busy, the new inputs stay in the shadow and readers see the previous ones
        // until a later cycle publishes. That is not reported as a failure.
        if (try_lock_for_us(rxMappingsLock, timeout)) {
            if (pdoImage.size() == ioMapShadow.size()) copyProcessData(pdoImage, ioMapShadow, Inputs);
            rxMappingsLock.unlock();
        }
    }
    return true;
}

// Does one exchange and decides whether the slaves need attention. The result speaks only of the
// working counter; a slave in the wrong state shows in the group's checkState and in the trouble
// flag.
bool EtherCATNetwork::transactIO(ec_state state, bool* trouble) {
    bool const fromThread = trouble == &operationalTrouble;
    (void)master().sendProcessData(context);
    int const wkc = master().receiveProcessData(context, PROCESS_DATA_TIMEOUT_USEC);
    ec_group_entry& group = context->groups[0];
    // A combined read and write counts 2 for each successful write and 1 for each read. With 3
    // expected for outputs and 3 for inputs the full count is 9, and a lower one means that some
    // slave did not take part.
    bool const ok = wkc >= 2 * group.expectedOutputWkc + group.expectedInputWkc;
    if (state == EC_STATE_SAFE_OP || state == EC_STATE_OPERATIONAL) {
        if (fromThread && ok && group.checkState == 0 && !allSlavesShowState(state)) group.checkState = 1;
        if (!ok || group.checkState != 0) {
            if (fromThread) {
                // Only the thread takes contextLock here, and not for long, because the slaves are
                // waiting for their next frame. If it is busy, the work is noted for the thread's
                // loop, and checkState makes sure it is not forgotten.
                if (!try_lock_for_us(contextLock, THREAD_LOCK_TIMEOUT_USEC)) {
                    maintenancePending = 1;
                    group.checkState = 1;
                    return ok;
                }
            }
            maintainOperationalStateELkd(state, trouble);
            if (fromThread) {
                maintenancePending = 0;  // its turn is over, as in the thread's loop
                contextLock.unlock();
            }
        } else if (fromThread && maintenancePending.load() != 0 && !operationalTrouble) {
            // The counters are complete and no slave is in trouble, so an earlier request for
            // maintenance has nothing left to do.
            maintenancePending = 0;
        }
    }
    return ok;
}

// A slave that leaves SAFE-OP or OP by itself (its watchdog ran out while the master was held up, a fault of
// its own) still takes its process data, and the working counters stay complete: now and then the slaves'
// states are read by broadcast, and a network where not every slave shows the state, or one shows the error
// indicator, is maintained as one whose counters fell short. A read that goes unanswered proves nothing
// (the counters show a line that is gone).
bool EtherCATNetwork::allSlavesShowState(ec_state state) {
    uint64_t const now = detail::nowUsec();
    // Between two checks the answer is true without any traffic on the bus, so the extra frame is
    // sent at most once per period.
    if (now < nextStateCheckUsec) return true;
    nextStateCheckUsec = now + STATE_CHECK_PERIOD_USEC;
    uint16_t al = 0;
    int const answered = master().brd(context->port, 0, AL_STATUS_REGISTER, sizeof al, &al, EC_TIMEOUTRET);
    if (answered <= 0) return true;
    // A broadcast read combines the replies with OR. All slaves in OPERATIONAL give 0x08, one of
    // them in SAFE_OP makes it 0x0C, and one with the error indicator makes it 0x18 or more. Any
    // deviation therefore shows, though not which slave caused it.
    return answered >= static_cast<int>(getNumberOfSlavesSLkd()) && (al & 0x1F) == state;
}

// Between the steps of a maintenance the last outputs go out again: the slaves that are in the state keep
// receiving process data, so their watchdogs do not drop them while another slave is being brought back.
void EtherCATNetwork::keepProcessDataFlowingELkd(ec_state state) {
    // In lower states no outputs are being kept up, so there is nothing to refresh.
    if (state != EC_STATE_SAFE_OP && state != EC_STATE_OPERATIONAL) return;
    (void)master().sendProcessData(context);
    (void)master().receiveProcessData(context, PROCESS_DATA_TIMEOUT_USEC);
}

// Makes one pass over the slaves and moves each straggler a single step, so bringing one back
// takes several calls. Between passes the progress is kept in checkState, in the lost marks and in
// the trouble flag.
void EtherCATNetwork::maintainOperationalStateELkd(ec_state state, bool* trouble) {
    bool const fromThread = trouble == &operationalTrouble;
    if (fromThread) logEthercatErrorStackSLkd(true, true);
    ec_group_entry& group = context->groups[0];
    // Cleared first and set again by the first slave found out of state, so 0 at the end means
    // that the whole group is where it should be.
    group.checkState = 0;
    (void)synchronizeNetworkStateELkd(false);
    unsigned const count = getNumberOfSlavesSLkd();
    auto trace = [&](const std::string& text) {
        if (fromThread) logger->trace("* EtherCAT network {}: {}", networkName, text);
    };
    for (unsigned s = 1; s <= count; ++s) {
        ec_slave_entry& entry = context->slaves[s];
        uint16_t const slave = static_cast<uint16_t>(s);
        // Only group 0 is looked after, the one whose working counters transactIO checks.
        if (entry.group != 0) continue;
        if (entry.state == state) {
            if (entry.lost) {
                entry.lost = 0;
                trace(fmt::format("Slave {} found.", s));
            }
            continue;
        }
        group.checkState = 1;
        if (entry.state == EC_STATE_NONE && !entry.lost) {
            detail::UsecTimer lostCheck(LOST_CHECK_TIMEOUT_USEC);
            ec_state read = EC_STATE_NONE;
            for (int slice = 0; slice < 1000 && read == EC_STATE_NONE && !lostCheck.expired(); ++slice) {
                // The search of 200 ms is cut into slices of 20 ms, about ten at most if each is
                // used up, because one long wait would starve the watchdogs of the healthy slaves.
                read = checkDeviceStateELkd(slave, state, LOST_CHECK_SLICE_USEC);
                if (read == EC_STATE_NONE) keepProcessDataFlowingELkd(state);
            }
            if (read == EC_STATE_NONE) {
                if (trouble) *trouble = true;
                entry.lost = 1;
                trace(fmt::format("Slave {} lost.", s));
            }
            // Whether it answered or not, the slave is left to the next pass. Once marked lost it
            // is not searched for again but goes on to the restoring step below, so a slave that
            // stays away does not cost 200 ms each time.
            continue;
        }
        // A slave that shows what it showed when a request was written to it is still following that
        // request (in a state change, the change's own): it is waited for, not brought back.
        if (isFollowingRequestSLkd(slave)) continue;
        if (trouble) *trouble = true;
        // These branches only choose the log text; the step that follows is the same for all of
        // them.
        if (entry.state == (EC_STATE_SAFE_OP | EC_STATE_ERROR)) {
            trace(fmt::format("Slave {} is in SAFE_OP+ERROR, attempting ACK.", s));
        } else if (entry.state == EC_STATE_OPERATIONAL && state == EC_STATE_SAFE_OP) {
            trace(fmt::format("Slave {} is in OPERATIONAL, change to SAFE_OP.", s));
        } else if (entry.state == EC_STATE_SAFE_OP && state == EC_STATE_OPERATIONAL) {
            trace(fmt::format("Slave {} is in SAFE_OP, change to OPERATIONAL.", s));
        } else if (entry.state != EC_STATE_NONE) {
            trace(fmt::format("Slave {} is in {}, bringing it back.", s, castStateToStr(entry.state, true)));
        }
        // One step on its way back; the next pass reads where it got to.
        bool const silent = entry.state == EC_STATE_NONE;
        // Whether the slave was silent is noted before the step, because the step may change the
        // entry's state.
        if (stepSlaveTowardsStateELkd(slave, state) == RestoreStep::Pending && silent) {
            trace(fmt::format("Slave {} answers again.", s));
        }
        keepProcessDataFlowingELkd(state);
    }
    // The trouble flag outlives a single pass and is taken back only when no slave of the group is
    // out of state. Until then the thread's loop does not return to its normal rhythm.
    if (group.checkState == 0 && trouble != nullptr && *trouble) {
        *trouble = false;
        if (fromThread) {
            clearEthercatErrorStackSLkd(true);
            logger->trace("* EtherCAT network {}: All slaves resumed {} state.", networkName, castStateToStr(state, false));
        }
    }
}

}  // namespace rt
