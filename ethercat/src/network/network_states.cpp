/*
 * Reads, requests and restores the states of an EtherCAT network, where target 0 stands for the
 * whole network and a higher number for one slave. A request runs from setNetworkToState through
 * changeNetworkStateELkd, which splits it into direct steps, and modifyNetworkStateELkd, which
 * prepares the devices for a step, to transactModifyNetworkStateRequestELkd, which writes, waits
 * and retries. These methods share context->slaves, whose entry 0 holds the network's own state,
 * and the I/O map, which detection empties and configuration rebuilds in PRE-OP.
 * setNetworkToState, readDeviceState, waitSlaveToReboot and restoreSlaveToNetworkState take the
 * context lock, and the methods they call under it rely on it being held. A slave that fell out on
 * its own is led back step by step by restoreSlaveToNetworkState.
 */
#include <spdlog/spdlog.h>

#include <cerrno>

#include "common/process_end.hpp"
#include "ethercat/src/network/ethercat_network.hpp"
#include "ethercat/src/network/network_detail.hpp"

namespace rt {

namespace {

// Device preparation flags.
constexpr uint32_t PREPARE_DETECT = 1;
// The flags are combined by OR. Whatever is set beside PREPARE_DETECT counts as configuration: 1
// alone detects, 2 + 4 + 16 = 22 configures without detecting, 23 does both.
constexpr uint32_t PREPARE_STOP_MAKER_PDO = 2;
// PREPARE_PDO and PREPARE_DC take effect only together with this bit, because prepareDevicesELkd
// tests them inside the branch that maps the I/O.
constexpr uint32_t PREPARE_IO_MAP = 4;
constexpr uint32_t PREPARE_PDO = 8;
constexpr uint32_t PREPARE_DC = 16;

// Length of one wait in a state change. The total grows with the rounds: three unsuccessful rounds
// wait up to 3 x 4 s = 12 s.
constexpr uint32_t STATE_WAIT_USEC = 4000000;
constexpr uint32_t INIT_WAIT_USEC = 16000000;
constexpr uint32_t BOOT_TIMER_USEC = 15000000;
constexpr uint32_t BOOT_SETTLE_USEC = 8000000;
// The settling loop sleeps before it asks, so 8 s in steps of 0.8 s gives about ten questions, and
// the answer to the last one decides.
constexpr uint32_t BOOT_SETTLE_POLL_USEC = 800000;
constexpr uint32_t RETRY_PAUSE_USEC = 500000;
constexpr uint32_t RECOVER_TIMEOUT_USEC = 200000;
constexpr uint32_t RESTORE_PAUSE_USEC = 100000;
// How long a slave that still shows the state it had when a request was written is left to follow it
// (slaves take milliseconds to seconds), as long as a state change's round waits for all of them.
constexpr uint64_t FOLLOW_REQUEST_USEC = STATE_WAIT_USEC;
constexpr uint16_t AL_STATUS_REGISTER = 0x0130;
// Upper limit of the process data, not its final size: the map is cut to the bytes in use after
// the mapping, and a mapping that needs more is refused.
constexpr std::size_t IO_MAP_SIZE = 4096;

// Expects a value without the 0x10 bit: 0x02 is known, 0x12 is not. Callers strip the bit first.
bool isKnownState(uint16_t plain) {
    return plain == EC_STATE_NONE || plain == EC_STATE_INIT || plain == EC_STATE_PRE_OP || plain == EC_STATE_BOOT ||
           plain == EC_STATE_SAFE_OP || plain == EC_STATE_OPERATIONAL;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// State values

std::string EtherCATNetwork::castStateToStr(uint16_t state, bool readForm) {
    // The 0x10 bit has two meanings: in a state read from a slave it is the error indicator, in a
    // state written to one it is the acknowledge. readForm picks the wording, so 0x14 becomes
    // SAFE-OPERATIONAL+ERROR when read and SAFE-OPERATIONAL+ACK when sent.
    const char* text = nullptr;
    switch (state & ~0x10) {
    case EC_STATE_NONE: text = "NONE"; break;
    case EC_STATE_INIT: text = "INIT"; break;
    case EC_STATE_PRE_OP: text = "PRE-OPERATIONAL"; break;
    case EC_STATE_BOOT: text = "BOOT"; break;
    case EC_STATE_SAFE_OP: text = "SAFE-OPERATIONAL"; break;
    case EC_STATE_OPERATIONAL: text = "OPERATIONAL"; break;
    // An unknown value is printed as its low byte in decimal with the 0x10 bit left in, and no
    // suffix follows: 0x17 gives UNKNOWN(23).
    default: return fmt::format("UNKNOWN({})", state & 0xFF);
    }
    std::string result = text;
    if ((state & 0x10) != 0) result += readForm ? "+ERROR" : "+ACK";
    return result;
}

// Strips the 0x10 bit only if a known state remains. 0x12 becomes PRE-OP, while 0x17 comes back
// unchanged, so that an unknown value stays recognisable and later checks still refuse it.
ec_state EtherCATNetwork::castStateToNoErrorState(uint16_t state) {
    uint16_t const plain = state & ~0x10;
    return isKnownState(plain) ? static_cast<ec_state>(plain) : static_cast<ec_state>(state);
}

// Tells whether one request can take a slave from one state to the other. The error bit of
// fromState is ignored, but the target must be a plain state: PRE-OP+ERROR to SAFE-OP is allowed,
// and a target of 0x14 is refused.
bool EtherCATNetwork::isDirectStateTransitionAllowed(uint16_t fromState, uint16_t to) {
    uint16_t const from = castStateToNoErrorState(fromState);
    if (!isKnownState(from)) return false;
    // Asking for the present state again is allowed. setNetworkToStateELkd needs this to send an
    // acknowledge to a network that is in the wanted state but shows an error.
    if (to == from) return true;
    switch (to) {
    // INIT can be reached from each known state, NONE included, which makes it the common starting
    // point for routes that have no direct step.
    case EC_STATE_INIT: return true;
    case EC_STATE_PRE_OP:
        // BOOT is absent here: it is left through INIT alone, so BOOT to PRE-OP takes two
        // requests.
        return from == EC_STATE_INIT || from == EC_STATE_SAFE_OP || from == EC_STATE_OPERATIONAL;
    case EC_STATE_BOOT: return from == EC_STATE_INIT;
    case EC_STATE_SAFE_OP: return from == EC_STATE_PRE_OP || from == EC_STATE_OPERATIONAL;
    case EC_STATE_OPERATIONAL: return from == EC_STATE_SAFE_OP;
    case EC_STATE_NONE: return from == EC_STATE_NONE;
    default: return false;
    }
}

// ---------------------------------------------------------------------------------------------------
// Reading states

int EtherCATNetwork::fixUpAfterStateRead(uint16_t target, bool afterCheck) {
    // Brings the bookkeeping of the slaves in line with states that were just read, and returns
    // how many of them gave no answer. afterCheck says that the states come from a check of the
    // target rather than from a read of the slaves one by one.
    unsigned const count = getNumberOfSlavesSLkd();
    if (count == 0) return 0;
    ec_slave_entry* slaves = context->slaves;
    // checkDeviceStateELkd gets here for target 0 only when the broadcast gave the wanted state or
    // nothing at all. One value therefore describes the whole network and is copied to each slave;
    // with NONE the full count is reported as lost.
    if (target == 0 && afterCheck) {
        uint16_t const state = slaves[0].state;
        for (unsigned s = 1; s <= count; ++s) {
            slaves[s].state = state;
            slaves[s].lost = state == EC_STATE_NONE;
            if (castStateToNoErrorState(state) == EC_STATE_BOOT) slaves[s].eepromAtPdi = 1;
        }
        return state == EC_STATE_NONE ? static_cast<int>(count) : 0;
    }
    // Target 0 means slaves 1 to count, and another target means that slave alone: target 3 gives
    // the range 3 to 3. Entry 0 is not a slave and stays out of the loop.
    unsigned const first = target == 0 ? 1 : target;
    unsigned const last = target == 0 ? count : target;
    int lost = 0;
    bool boot = false;
    for (unsigned s = first; s <= last; ++s) {
        if (slaves[s].state == EC_STATE_NONE) {
            slaves[s].lost = 1;
            ++lost;
        } else {
            slaves[s].lost = 0;
            if (castStateToNoErrorState(slaves[s].state) == EC_STATE_BOOT) {
                // A slave in BOOT is recorded as holding its EEPROM on its own side. The mark is
                // set here but not removed when the slave shows another state.
                slaves[s].eepromAtPdi = 1;
                boot = true;
            }
        }
    }
    // One slave in BOOT makes the whole network count as BOOT. setNetworkToStateELkd and
    // prepareDevicesELkd look at entry 0 to choose their BOOT handling, so this line decides which
    // path they take.
    if (boot) slaves[0].state = EC_STATE_BOOT;
    return lost;
}

int EtherCATNetwork::readNetworkStateELkd() {
    if (getNumberOfSlavesSLkd() == 0) return 0;
    (void)master().readState(context);
    return fixUpAfterStateRead(0, false);
}

ec_state EtherCATNetwork::checkDeviceStateELkd(uint16_t target, ec_state state, uint32_t timeoutUsec) {
    // The wait for a state that every state change, detection and maintenance goes through: refused once
    // the end of the process has begun, it answers NONE (nothing seen) without looking.
    if (detail::endRefusesWaits()) return EC_STATE_NONE;
    uint16_t const read = master().stateCheck(context, target, state, static_cast<int>(timeoutUsec));
    if (target == 0 && read != state && read != EC_STATE_NONE) {
        // A broadcast answer is the OR of all slaves' states (INIT | PRE-OP+ERROR reads as BOOT+ERROR):
        // what the slaves really are is read slave by slave.
        (void)readNetworkStateELkd();
        // Entry 0 as the new read left it: if one slave is in BOOT, the answer is BOOT whatever
        // the others show.
        return static_cast<ec_state>(context->slaves[0].state);
    }
    (void)fixUpAfterStateRead(target, true);
    // Entry 0 is consulted as well, so that a network recorded as BOOT is reported as BOOT even if
    // the value returned by the check carries something else.
    if (target == 0 && context->slaves[0].state == EC_STATE_BOOT) return EC_STATE_BOOT;
    return static_cast<ec_state>(read);
}

// Reads the states up to four times, with an attempt to recover the lost slaves after the first
// three reads. The number returned comes from the last read and not from the results of the
// recoveries, so a slave counts as back once it has shown a state.
int EtherCATNetwork::synchronizeNetworkStateELkd(bool recover) {
    unsigned const count = getNumberOfSlavesSLkd();
    if (count == 0) return 0;
    logger->trace("Synchronize the status of EtherCAT network {}.", networkName);
    int lost = 0;
    for (int round = 1; round <= 4; ++round) {
        clearEthercatErrorStackSLkd(true);
        lost = readNetworkStateELkd();
        if (lost == 0) return 0;
        // The fourth round only reads: a recovery after it would have no later read to confirm it.
        if (!recover || round == 4) return lost;
        int handled = 0;
        // The search ends as soon as as many lost slaves were handled as the read counted: with 2
        // lost among 50, the slaves behind the second one are not looked at.
        for (unsigned s = 1; s <= count && handled < lost; ++s) {
            if (!context->slaves[s].lost) continue;
            ++handled;
            std::string const slaveText = castSlaveToStr(static_cast<uint16_t>(s), true);
            logger->trace("EtherCAT network {}: {} lost, trying to recover it.", networkName, slaveText);
            clearEthercatErrorStackSLkd(true);
            int const result = master().recoverSlave(context, static_cast<uint16_t>(s), RECOVER_TIMEOUT_USEC);
            if (result > 0) {
                logger->trace("EtherCAT network {}: {} recovered.", networkName, slaveText);
            } else if (!ect_is_retriable_wkc(result)) {
                // Reached for results that repeating cannot cure. A retriable one is passed over
                // silently, since the next round tries that slave again.
                logEthercatErrorStackSLkd(true, false);
                logger->error("EtherCAT network {}: failed to recover {}.", networkName, slaveText);
            }
        }
    }
    return lost;
}

// The whole network is read even for a single target. Lost slaves are recovered only while no
// operational thread exists; with the thread running, the states are just read.
ec_state EtherCATNetwork::readDeviceStateELkd(uint16_t target) {
    (void)synchronizeNetworkStateELkd(operationalThreadHandle == nullptr);
    return static_cast<ec_state>(context->slaves[target].state);
}

Status EtherCATNetwork::readDeviceState(ec_state& state, uint16_t target) {
    HighPriorityThreadScope priority;
    Status status = lockContextAndValidateDeviceArgument(target, true);
    if (!status.ok()) {
        state = EC_STATE_NONE;
        return status;
    }
    // A successful lockContextAndValidateDeviceArgument leaves the lock held. The guard adopts it
    // instead of locking a second time, and so releases it on each return below.
    std::unique_lock<std::shared_timed_mutex> guard(contextLock, std::adopt_lock);
    state = readDeviceStateELkd(target);
    // Reads that the end of the process refused leave no state worth reporting.
    if (detail::endRefusesWaits()) {
        state = EC_STATE_NONE;
        return Status(StatusCode::OperationAborted, crv::processEnd::STOPPED_TEXT);
    }
    return Status();
}

// ---------------------------------------------------------------------------------------------------
// Requesting and waiting

int EtherCATNetwork::writeDeviceStateELkd(uint16_t target, ec_state state, bool quiet, ec_state from) {
    // NONE means that the caller does not know the present state. The last known one is used for
    // the log text, for the choice of the acknowledge and for the entry's value after a failure.
    if (from == EC_STATE_NONE) from = getLastKnownDeviceStateSLkd(target);
    std::string const text = "EtherCAT network " + networkName + ": Sending request to change " +
                             castSlaveToStr(target, true) + " state from " + castStateToStr(from, true) + " to " +
                             castStateToStr(state, false);
    if (!quiet) logger->trace("{}.", text);
    // A slave whose error indicator is set keeps it, and refuses every request for a higher state, until
    // a request carries the acknowledge: every request to a slave that shows it carries the acknowledge.
    uint16_t requested = static_cast<uint16_t>(state);
    // Example: PRE-OP (0x02) requested from a slave that shows INIT+ERROR (0x11) is written as
    // 0x12.
    if ((from & EC_STATE_ERROR) != 0) requested |= EC_STATE_ACK;
    unsigned const first = target == 0 ? 1 : target;
    unsigned const last = target == 0 ? getNumberOfSlavesSLkd() : target;
    // The states before the request, element k belonging to slave first + k. They must be
    // collected before the entry of the target is overwritten below, since isFollowingRequestSLkd
    // compares later reads with them.
    std::vector<uint16_t> readBefore;
    for (unsigned s = first; s <= last; ++s) {
        // For target 0 a single slave with an error is enough: the one request that goes to
        // everybody then carries the acknowledge.
        if ((context->slaves[s].state & EC_STATE_ERROR) != 0) requested |= EC_STATE_ACK;
        readBefore.push_back(context->slaves[s].state);
    }
    // writeState is given only the target and takes the requested value from its entry. Until the
    // next read the entry therefore holds what was asked for, not what the slave is in.
    context->slaves[target].state = requested;
    bool const bootMode = castStateToNoErrorState(state) == EC_STATE_BOOT || castStateToNoErrorState(from) == EC_STATE_BOOT;
    detail::UsecTimer bootTimer(BOOT_TIMER_USEC);
    uint32_t attempts = 0;
    int result = 0;
    for (;;) {
        if (!quiet) clearEthercatErrorStackSLkd(true);
        result = master().writeState(context, target);
        if (result > 0) {
            // Noted only after a successful write, so that a request which never got through
            // cannot make a slave look as if it were still following it.
            noteRequestSLkd(target, readBefore);
            return result;
        }
        // No slave took the request while BOOT is being entered or left, which is to be expected
        // of slaves that are restarting. This wait is limited by the 15 s timer and not by the
        // number of attempts.
        if (result == 0 && bootMode) {
            if (bootTimer.expired()) {
                result = EC_TIMEOUT;
                break;
            }
            uint16_t al = 0;
            int const answered = master().brd(context->port, 0, AL_STATUS_REGISTER, sizeof al, &al, EC_TIMEOUTRET);
            if (answered >= static_cast<int>(getNumberOfSlavesSLkd())) {
                // The mask leaves out bit 1, so INIT (1) and BOOT (3) both give 1, and so does a
                // mix of the two. PRE-OP (2) gives 0, SAFE-OP 4 and OPERATIONAL 8: when everybody
                // answers and one of these shows, further waiting is pointless and the loop ends.
                if ((al & 0xD) != 1) break;
            } else if (!(answered > 0 || ect_is_retriable_wkc(answered))) {
                break;
            }
            detail::sleepUsec(RETRY_PAUSE_USEC);
            // Failed attempts are counted afresh after each pause, so that the short limit below
            // applies to failures in a row and does not cut the BOOT wait.
            attempts = 0;
            continue;
        }
        if (!ect_is_retriable_wkc(result)) break;
        // The first write counts too: with readWriteAttempts at 3 the request is written three
        // times at most.
        if (++attempts >= readWriteAttempts) break;
    }
    // Takes the request out of the entry again. Left there, it would be read as the state of a
    // slave that in fact received nothing.
    context->slaves[target].state = static_cast<uint16_t>(from);
    if (!quiet) {
        if (ect_is_retriable_wkc(result)) {
            logger->warn("{} timed out.", text);
        } else {
            logEthercatErrorStackSLkd(true, false);
            logger->error("{} failed.", text);
        }
    }
    return result;
}

void EtherCATNetwork::noteRequestSLkd(uint16_t target, const std::vector<uint16_t>& readBefore) {
    unsigned const first = target == 0 ? 1 : target;
    // Slave numbers index the table directly and element 0 stays unused: a request to a network of
    // 3 slaves needs 1 + 3 = 4 elements. The table only grows here, so requests noted for other
    // slaves survive.
    if (slaveRequests.size() < first + readBefore.size()) slaveRequests.resize(first + readBefore.size());
    uint64_t const now = detail::nowUsec();
    for (std::size_t k = 0; k < readBefore.size(); ++k) {
        slaveRequests[first + k] = SlaveRequest{readBefore[k], now, true};
    }
}

// Tells whether a slave may still be busy with the last request written to it. The entry must have
// been read again since that write, because writeDeviceStateELkd leaves the requested value in the
// entry of its target.
bool EtherCATNetwork::isFollowingRequestSLkd(uint16_t slave) const {
    if (slave >= slaveRequests.size() || !slaveRequests[slave].written) return false;
    const SlaveRequest& request = slaveRequests[slave];
    uint16_t const read = context->slaves[slave].state;
    // A change of any kind ends the following, the error bit included. For a request written in
    // PRE-OP (0x02), a read of 0x02 after 1 s still counts as following; 0x12, NONE or 4 s gone by
    // do not.
    return read != EC_STATE_NONE && read == request.readBefore &&
           detail::nowUsec() - request.atUsec < FOLLOW_REQUEST_USEC;
}

bool EtherCATNetwork::waitDeviceStateELkd(uint16_t target, ec_state state, uint32_t timeoutUsec) {
    std::string const text = fmt::format("EtherCAT network {}: Waiting {} to reach {} state", networkName,
                                         castSlaveToStr(target, true), castStateToStr(state, false));
    logger->trace("{}.", text);
    clearEthercatErrorStackSLkd(true);
    ec_state const read = checkDeviceStateELkd(target, state, timeoutUsec);
    // The comparison includes the error bit: PRE-OP+ERROR (0x12) does not satisfy a wait for
    // PRE-OP (0x02).
    if (read == state) return true;
    std::string const current = fmt::format("Current state is {}.", castStateToStr(read, true));
    // A slave that shows some other state, with no error recorded for this thread, is merely late
    // and gives a warning. No answer or a recorded error is logged as a failure together with the
    // error stack.
    if (read != EC_STATE_NONE && !isEthercatErrorStackForCallingThreadSLkd()) {
        logger->warn("{} timed out. {}", text, current);
    } else {
        logEthercatErrorStackSLkd(true, false);
        logger->error("{} failed. {}", text, current);
    }
    return false;
}

// Waits until a slave in BOOT has restarted, then hands it over to the recovery that fits the
// network. The slave is addressed by its position in the line, because after a restart it may no
// longer know its station address.
Status EtherCATNetwork::waitSlaveToReboot(uint16_t slave) {
    HighPriorityThreadScope priority;
    std::unique_lock<std::shared_timed_mutex> guard(contextLock);
    if (context == nullptr) {
        return Status(StatusCode::InvalidOperation, fmt::format("The Ethercat {} network is not connected.", networkName));
    }
    Status status = validateTargetArgumentSLkd(slave, false);
    if (!status.ok()) return status;
    std::string const slaveText = castSlaveToStr(slave, true);
    if (castStateToNoErrorState(getLastKnownDeviceStateSLkd(slave)) != EC_STATE_BOOT) {
        return Status(StatusCode::InvalidArguments, fmt::format("The {} is not in {} state.", slaveText, "BOOT"));
    }
    ec_slave_entry& entry = context->slaves[slave];
    // NONE now stands for "not heard from yet". The exits of the loop use it to tell a slave that
    // answered at least once, and can be restored, from one that stayed silent.
    entry.state = EC_STATE_NONE;
    clearEthercatErrorStackSLkd(true);
    detail::UsecTimer timer(BOOT_TIMER_USEC);
    // Auto-increment addressing: each slave passed adds 1 to the address, and the one that
    // receives 0 answers. Slave 1 gets 0x0000, slave 2 gets 0xFFFF and slave 3 gets 0xFFFE.
    uint16_t const position = static_cast<uint16_t>(1 - slave);
    auto finishWait = [&]() {
        // While the network as a whole is in BOOT, a slave that came back in INIT has no higher
        // state to return to, so recovering it at its station address is enough.
        if (context->slaves[0].state == EC_STATE_BOOT && entry.state == EC_STATE_INIT) {
            (void)master().recoverSlave(context, slave, RECOVER_TIMEOUT_USEC);
            return Status();
        }
        // restoreSlaveToNetworkState takes the same lock itself, and this mutex cannot be locked
        // twice by one thread. From here on the entry may change under other threads.
        guard.unlock();
        return restoreSlaveToNetworkState(slave);
    };
    for (;;) {
        // Three words from 0x0130: the state at 0x0130, a word at 0x0132 that is not used, and the
        // status code at 0x0134, hence index 2.
        uint16_t registers[3] = {};
        int const result = master().aprd(context->port, position, AL_STATUS_REGISTER, sizeof registers, registers,
                                         EC_TIMEOUTRET);
        if (result > 0) {
            // The mask drops the error bit, so a slave that comes back as INIT+ERROR (0x11) is
            // treated as being in INIT.
            entry.state = registers[0] & 0xF;
            entry.alStatusCode = registers[2];
            if (entry.state != EC_STATE_NONE && entry.state != EC_STATE_BOOT) {
                uint16_t type = 0;
                int const answered = master().brd(context->port, 0, 0x0000, sizeof type, &type, EC_TIMEOUTSAFE);
                // The slave has left BOOT, but its restart may have cut off those behind it. Only
                // the number of answers matters here, not the value read: the wait ends once the
                // whole line answers again.
                if (answered >= static_cast<int>(getNumberOfSlavesSLkd())) return finishWait();
            }
        } else if ((!ect_is_retriable_wkc(result) && result != 0) || isEthercatErrorStackForCallingThreadSLkd()) {
            // The read failed for good, or an error was recorded. A slave that was heard earlier
            // still goes on to be restored; one that was not is reported as an error.
            if (entry.state != EC_STATE_NONE) return finishWait();
            return handleErrorSLkd(fmt::format("Failed to read {} auto increment address {}.", slaveText,
                                               fmt::format("{:04X}", position)),
                                   result);
        }
        if (timer.expired()) {
            // This includes a slave that still shows BOOT when the time is up: finishWait then
            // takes the restoring path, which first sends it down to INIT.
            if (entry.state != EC_STATE_NONE) return finishWait();
            return Status(StatusCode::TimeoutError,
                          fmt::format("There is no response from {} in the expected time interval.", slaveText));
        }
        detail::sleepUsec(RETRY_PAUSE_USEC);
    }
}

Status EtherCATNetwork::restoreSlaveToNetworkState(uint16_t slave) {
    HighPriorityThreadScope priority;
    // The slave is brought back one step at a time with the lock taken for each step alone, so that the
    // operational thread and the application's own requests get their turns in between.
    detail::UsecTimer timer(BOOT_TIMER_USEC);
    // Remembers whether the slave reacted in some pass, which decides between the two errors at
    // the deadline: no response at all, or a response without reaching the state.
    bool answered = false;
    for (;;) {
        Status status = lockContextAndValidateSlaveArgument(slave, true);
        if (!status.ok()) return status;
        std::unique_lock<std::shared_timed_mutex> guard(contextLock, std::adopt_lock);
        // Asked anew in each pass, because the network may have been moved to another state while
        // the lock was free.
        ec_state const network = getNetworkStateToRestoreSLkd();
        // A network that is in INIT, in BOOT or unknown gives no state to return to. This counts
        // as success and leaves the slave as it is.
        if (network == EC_STATE_NONE) return Status();
        (void)master().stateCheck(context, slave, network, 0);
        // The step judges by the slave's entry, which the check without waiting just above has
        // refreshed. Without that read it would act on the state of the previous pass.
        RestoreStep const step = stepSlaveTowardsStateELkd(slave, network);
        if (step == RestoreStep::Reached) {
            context->slaves[slave].lost = 0;
            return Status();
        }
        answered = answered || step == RestoreStep::Pending;
        // Tested after the step, so at least one step is made, and a slave that arrives in the
        // last pass still counts as restored.
        if (timer.expired()) {
            std::string const slaveText = castSlaveToStr(slave, true);
            if (!answered) {
                return Status(StatusCode::TimeoutError,
                              fmt::format("There is no response from {} in the expected time interval.", slaveText));
            }
            return handleErrorSLkd(fmt::format("EtherCAT network {}: {} did not return to {} state.", networkName,
                                               slaveText, castStateToStr(network, false)),
                                   EC_TIMEOUT, slave);
        }
        // The lock must be free before the next pass, which takes it again, and it stays free
        // during the pause so that others get their turn.
        guard.unlock();
        detail::sleepUsec(RESTORE_PAUSE_USEC);
    }
}

// The state kept by operational mode comes before entry 0, which may hold a request or a single
// slave's BOOT. Only PRE-OP, SAFE-OP and OPERATIONAL are worth restoring; the rest become NONE.
ec_state EtherCATNetwork::getNetworkStateToRestoreSLkd() const {
    ec_state const running = operationalState.load();
    ec_state const network = running != EC_STATE_NONE ? running : castStateToNoErrorState(context->slaves[0].state);
    return network == EC_STATE_PRE_OP || network == EC_STATE_SAFE_OP || network == EC_STATE_OPERATIONAL ? network
                                                                                                           : EC_STATE_NONE;
}

// Makes at most one request per call, chosen from the state last read, and leaves the waiting to
// the caller. For a slave in INIT and a network in OPERATIONAL, the calls ask for PRE-OP, then
// SAFE-OP, then OPERATIONAL, with Pending returned in between.
EtherCATNetwork::RestoreStep EtherCATNetwork::stepSlaveTowardsStateELkd(uint16_t slave, ec_state target) {
    ec_slave_entry& entry = context->slaves[slave];
    // A copy, since the entry is overwritten further down by the state check and by the request.
    uint16_t const read = entry.state;
    ec_state const plain = castStateToNoErrorState(read);
    if (read == EC_STATE_NONE) {
        // Silent at its station address: a slave that restarted answers at its position without it, and
        // gets it back once its identity is the one the network knew.
        return master().recoverSlave(context, slave, RECOVER_TIMEOUT_USEC) > 0 ? RestoreStep::Pending
                                                                                : RestoreStep::Silent;
    }
    // An exact comparison: a slave in the right state with its error indicator set is not there
    // yet and goes on to the acknowledge below.
    if (read == target) return RestoreStep::Reached;
    // Still on its way: asked again, or given its images again, it would start over.
    if (isFollowingRequestSLkd(slave)) return RestoreStep::Pending;
    if ((read & EC_STATE_ERROR) != 0) {
        // The error indicator holds the slave where it is until it is acknowledged.
        (void)writeDeviceStateELkd(slave, static_cast<ec_state>(plain | EC_STATE_ACK), true, static_cast<ec_state>(read));
        // The acknowledge asks for the state the slave already has, so SAFE-OP+ERROR (0x14) is
        // answered by writing 0x14. The way up continues in a later call, when the slave reads
        // without the error.
        return RestoreStep::Pending;
    }
    ecx_nic_port* const port = context->port;
    auto const writeAgain = [&](uint16_t reg, uint8_t* image, uint16_t size) {
        (void)master().fpwr(port, entry.stationAddress, reg, size, image, RECOVER_TIMEOUT_USEC);
    };
    ec_state next = target;
    switch (plain) {
    case EC_STATE_INIT:
        // Whatever it lost on the way down (its sync managers after a restart) it gets again from the
        // network's record, as at the first configuration.
        (void)master().eepromToPdi(context, slave);
        // The sync managers have to be in place before PRE-OP is requested, because the mailbox
        // that starts to work in PRE-OP runs through them.
        ec_forEachSmImage(entry, writeAgain);
        next = EC_STATE_PRE_OP;
        break;
    case EC_STATE_PRE_OP:
        if (isMakerDriveSLkd(slave)) moveAwayPdoMappingELkd(slave);  // a restarted drive has its default PDO again
        // The hook runs while the slave is in PRE-OP, where its mailbox works and its process data
        // is not yet active, and before SAFE-OP is requested. A slave without a hook goes straight
        // on.
        if (entry.setupHook != nullptr) entry.setupHook(slave);
        // The FMMUs tie the slave's process data to its place in the network's map. They are
        // written before the request for SAFE-OP, the first state in which that data is exchanged.
        ec_forEachFmmuImage(entry, writeAgain);
        next = EC_STATE_SAFE_OP;
        break;
    case EC_STATE_SAFE_OP:
    case EC_STATE_OPERATIONAL:
        next = target;
        break;
    default:
        next = EC_STATE_INIT;  // BOOT, or anything unknown: down first
        break;
    }
    if (plain == EC_STATE_INIT || plain == EC_STATE_PRE_OP) {
        // What was written on the way may have made the slave refuse a request still pending from before
        // (the maker's drive refuses SAFE-OP once its PDO assignment is cleared): the request that follows
        // carries the acknowledge when the slave shows its error indicator now.
        (void)master().stateCheck(context, slave, next, 0);
        // The slave fell silent during the set-up. No request is sent; the next call finds NONE in
        // the entry and tries to recover the slave.
        if (entry.state == EC_STATE_NONE) return RestoreStep::Pending;
    }
    (void)writeDeviceStateELkd(slave, next, true, static_cast<ec_state>(entry.state));
    return RestoreStep::Pending;
}

// ---------------------------------------------------------------------------------------------------
// The state-change chain

Status EtherCATNetwork::setNetworkToState(ec_state state) {
    // Only plain states are accepted: NONE and values with the 0x10 bit, such as 0x12, are refused
    // before the lock is taken.
    if (state != EC_STATE_INIT && state != EC_STATE_PRE_OP && state != EC_STATE_BOOT && state != EC_STATE_SAFE_OP &&
        state != EC_STATE_OPERATIONAL) {
        return Status(StatusCode::InvalidArguments, fmt::format("Invalid network state - {}.", static_cast<int>(state)));
    }
    HighPriorityThreadScope priority;
    Status status = lockContextAndValidateDeviceArgument(0, true);
    if (!status.ok()) return status;
    std::unique_lock<std::shared_timed_mutex> guard(contextLock, std::adopt_lock);
    return setNetworkToStateELkd(state);
}

Status EtherCATNetwork::setNetworkToStateELkd(ec_state state) {
    if (operationalThreadHandle != nullptr) {
        // A running operational thread in the wanted state is proof enough, and the slaves are not
        // read. For a different state the thread is stopped before the change begins.
        if (state == operationalState.load()) return Status();
        stopOperationalThreadELkd(false);
    }
    clearEthercatErrorStackSLkd(false);
    // A network recorded as BOOT is taken at its record, which avoids both the read and the
    // attempts to recover slaves that come with readDeviceStateELkd.
    ec_state const current = context->slaves[0].state == EC_STATE_BOOT ? EC_STATE_BOOT : readDeviceStateELkd(0);
    // The error bit counts here. PRE-OP+ERROR with PRE-OP wanted becomes a change from PRE-OP to
    // PRE-OP, which is allowed and whose request carries the acknowledge.
    if (current != state) return changeNetworkStateELkd(castStateToNoErrorState(current), state);
    // Entry 0 alone is not enough: the network counts as being in the state only if each slave
    // shows it too. One that differs causes the change to be requested again for the whole
    // network.
    for (unsigned s = getNumberOfSlavesSLkd(); s >= 1; --s) {
        if (context->slaves[s].state != state) return changeNetworkStateELkd(castStateToNoErrorState(current), state);
    }
    return Status();
}

// Uses a single step where one is allowed and otherwise goes down to INIT and climbs from there.
// PRE-OP to OPERATIONAL thus becomes INIT, PRE-OP, SAFE-OP, OPERATIONAL, and SAFE-OP to BOOT
// becomes INIT, BOOT. The first failing step ends the chain. The final state goes along with each
// step, because it decides what has to be prepared on the way.
Status EtherCATNetwork::changeNetworkStateELkd(ec_state from, ec_state to) {
    if (isDirectStateTransitionAllowed(from, to)) return modifyNetworkStateELkd(from, to, to);
    Status status = modifyNetworkStateELkd(from, EC_STATE_INIT, to);
    if (!status.ok() || to == EC_STATE_INIT) return status;
    ec_state const next = to == EC_STATE_BOOT ? EC_STATE_BOOT : EC_STATE_PRE_OP;
    status = modifyNetworkStateELkd(EC_STATE_INIT, next, to);
    if (!status.ok() || to == next) return status;
    status = modifyNetworkStateELkd(EC_STATE_PRE_OP, EC_STATE_SAFE_OP, to);
    if (!status.ok() || to == EC_STATE_SAFE_OP) return status;
    return modifyNetworkStateELkd(EC_STATE_SAFE_OP, EC_STATE_OPERATIONAL, to);
}

Status EtherCATNetwork::modifyNetworkStateELkd(ec_state from, ec_state to, ec_state final) {
    uint32_t initFlags = 0;
    uint32_t otherFlags = 0;
    // A change that ends in INIT, PRE-OP or BOOT exchanges no process data, so no I/O map is built
    // for it.
    if (final != EC_STATE_SAFE_OP && final != EC_STATE_OPERATIONAL) {
        initFlags = PREPARE_DETECT;
    } else if (ioMap.empty() || to == EC_STATE_INIT) {
        // The detection of a step to INIT empties the I/O map and the PDO tables: that step builds them
        // again while the slaves are in PRE-OP. Left to the step to PRE-OP, the preparation would find the
        // network still in INIT, build nothing and take it for a network coming out of BOOT.
        initFlags = PREPARE_DETECT | PREPARE_STOP_MAKER_PDO | PREPARE_IO_MAP | PREPARE_DC;
        otherFlags = PREPARE_STOP_MAKER_PDO | PREPARE_IO_MAP | PREPARE_DC;
        if (processDataEnabled && (pdoImage.empty() || to == EC_STATE_INIT)) {
            initFlags |= PREPARE_PDO;
            otherFlags |= PREPARE_PDO;
        }
    } else {
        // The map exists and the step does not lead to INIT: otherFlags stays 0 and the step goes
        // straight to the request without preparing anything.
        initFlags = PREPARE_DETECT;
    }

    bool preOpCheck = false;
    if (to == EC_STATE_INIT) {
        Status const status = prepareDevicesELkd(initFlags);
        if (!status.ok()) return status;
        // Detection expects the slaves in PRE-OP even when the step leads to INIT. The preparation
        // is done there, and the request for INIT follows afterwards.
        preOpCheck = true;
    } else if (otherFlags != 0) {
        Status const status = prepareDevicesELkd(otherFlags);
        if (!status.ok()) return status;
        preOpCheck = to == EC_STATE_PRE_OP;
    }
    if (preOpCheck) {
        Status status;
        if (context->slaves[0].state != EC_STATE_PRE_OP) {
            logger->debug("EtherCAT network {}: The network is in {} state (expected {}). Assuming uncompleted "
                          "transition from {} and retrying preparation.",
                          networkName, castStateToStr(context->slaves[0].state, true), "PRE-OPERATIONAL", "BOOT");
            // With entry 0 at BOOT, prepareDevicesELkd takes its patient path: it waits up to 15 s
            // for as many slaves as were known before and lets them settle.
            context->slaves[0].state = EC_STATE_BOOT;
            status = prepareDevicesELkd(initFlags);
            if (!status.ok()) return status;
        }
        // The preparation may have moved the slaves, so the state given by the caller is replaced
        // by the one they are in now. A step to INIT typically continues from PRE-OP here.
        from = static_cast<ec_state>(context->slaves[0].state);
        if (to == EC_STATE_PRE_OP && from == EC_STATE_PRE_OP) return Status();
    }

    Status status = transactModifyNetworkStateRequestELkd(from, to);
    // Only a failed request or a failed start of the thread leads to the fall down to INIT. A
    // failed preparation has returned above without it.
    if (!status.ok()) {
        handleNetworkStateChangeFallDownELkd();
        return status;
    }
    // The thread starts at the last step of the chain alone: SAFE-OP on the way to OPERATIONAL
    // does not start it.
    if (to == final && (to == EC_STATE_SAFE_OP || to == EC_STATE_OPERATIONAL)) {
        status = startOperationalThreadELkd(to);
        if (!status.ok()) handleNetworkStateChangeFallDownELkd();
    }
    return status;
}

Status EtherCATNetwork::transactModifyNetworkStateRequestELkd(ec_state from, ec_state to) {
    if (!isDirectStateTransitionAllowed(from, to)) {
        std::string const text = fmt::format("The direct transition between state {} and state {} is not allowed.",
                                             castStateToStr(from, false), castStateToStr(to, false));
        logger->error("EtherCAT network {}: {}", networkName, text);
        return Status(StatusCode::InvalidArguments, text);
    }
    logger->trace("EtherCAT network {}: Request {} state for all slaves.", networkName, castStateToStr(to, false));
    clearEthercatErrorStackSLkd(false);
    ec_state const plainFrom = castStateToNoErrorState(from);
    // The request for SAFE-OP is written too: the I/O mapping asked for it once, but a slave sent back to
    // INIT (and up to PRE-OP) after the mapping has forgotten that request and obeys only the ones it gets.
    bool const writeRequest = !(plainFrom == EC_STATE_NONE && to == EC_STATE_INIT);
    // Slaves need valid process data before they enter OPERATIONAL, so one exchange takes place
    // before the state is requested.
    if (to == EC_STATE_OPERATIONAL) (void)transactIO(EC_STATE_NONE, nullptr);
    // Entering or leaving BOOT changes who controls the slaves' EEPROM. This is settled before the
    // request is written, and a failure ends the change; the first argument tells leaving BOOT
    // from entering it.
    if (plainFrom == EC_STATE_BOOT || to == EC_STATE_BOOT) {
        Status const handOver = switchEepromCtrlForAllSlavesELkd(plainFrom == EC_STATE_BOOT, false);
        if (!handOver.ok()) return handOver;
    }
    // Each round writes the request anew and waits up to 4 s. A slave that missed one request, or
    // was recovered during the round, gets another chance in the next.
    for (uint32_t round = 0; round < changeNetworkStateAttempts; ++round) {
        // Nothing is written when the present state is unknown and INIT is wanted. The round then
        // recovers lost slaves and waits for INIT to show.
        if (writeRequest) {
            int const result = writeDeviceStateELkd(0, to, false, from);
            // writeDeviceStateELkd has already used up its own attempts, so a failed write ends
            // the change instead of starting another round.
            if (result <= 0) {
                return handleErrorSLkd(fmt::format("EtherCAT network {}: Failed to change network state to {}.",
                                                   networkName, castStateToStr(to, false)),
                                       result);
            }
        }
        // On the way to the two states with process data an exchange is made between request and
        // wait. For the lower states the time is used to recover lost slaves.
        if (to == EC_STATE_SAFE_OP || to == EC_STATE_OPERATIONAL) {
            (void)transactIO(to, nullptr);
        } else {
            (void)synchronizeNetworkStateELkd(true);
        }
        if (waitDeviceStateELkd(0, to, STATE_WAIT_USEC)) {
            logger->trace("EtherCAT network {}: All slaves now are in {} state.", networkName, castStateToStr(to, false));
            return Status();
        }
    }
    return handleNotAllReachedStateELkd(to, false);
}

Status EtherCATNetwork::handleNotAllReachedStateELkd(ec_state state, bool warnOnly) {
    std::string const message = fmt::format("Not all slaves reached {} state.", castStateToStr(state, false));
    Status status;
    // The warning form serves initNetworkELkd, which carries on with whatever state the slaves
    // show. The other form goes through handleErrorSLkd and ends a state change.
    if (warnOnly) {
        logEthercatErrorStackSLkd(true, true);
        logger->warn("EtherCAT network {}: {}", networkName, message);
        status = Status(StatusCode::TimeoutError, message);
    } else {
        status = handleErrorSLkd(message, EC_TIMEOUT);
    }
    logAllSlavesState();
    (void)synchronizeNetworkStateELkd(false);
    return status;
}

void EtherCATNetwork::handleNetworkStateChangeFallDownELkd() {
    // A change that the end of the process stopped leaves the network as it is: every step down would be
    // refused too, and the process ends.
    if (getNumberOfSlavesSLkd() == 0 || detail::endRefusesWaits()) return;
    logger->trace("Trying to put the EtherCAT network {} into {} state.", networkName, "INIT");
    if (operationalThreadHandle != nullptr) stopOperationalThreadELkd(false);
    // A network in INIT holds no I/O map: the next change to SAFE-OP or OP prepares one afresh (kept, it
    // would be taken for prepared, and a later detection would clear it halfway through that change).
    clearIOMapAndMappingsELkd();
    // The request is made directly and not through setNetworkToStateELkd, so a failure here cannot
    // lead back into this method.
    Status const status =
        transactModifyNetworkStateRequestELkd(static_cast<ec_state>(context->slaves[0].state), EC_STATE_INIT);
    // INIT is the last state to fall back to. This also covers a recorded state that is unknown,
    // for example 7: the transition check refuses it and the connection is closed.
    if (!status.ok()) {
        logger->error("Failed to put the EtherCAT network {} into {} state. The network connection will be closed "
                      "immediately.",
                      networkName, "INIT");
        disconnectELkd(false);
    }
}

// ---------------------------------------------------------------------------------------------------
// Detection and preparation

Status EtherCATNetwork::initNetworkELkd() {
    Status status = prepareDevicesELkd(PREPARE_DETECT);
    if (!status.ok()) return status;
    if (getNumberOfSlavesSLkd() > 0) {
        // A network recorded as BOOT is expected to stay there; otherwise detection should have
        // brought the slaves to PRE-OP. If they are late, a warning is logged and the set-up goes
        // on.
        ec_state const expected = context->slaves[0].state == EC_STATE_BOOT ? EC_STATE_BOOT : EC_STATE_PRE_OP;
        if (!waitDeviceStateELkd(0, expected, INIT_WAIT_USEC)) (void)handleNotAllReachedStateELkd(expected, true);
        ec_state const now = static_cast<ec_state>(context->slaves[0].state);
        // Leaves the network in INIT as the starting point for later changes. A network in BOOT is
        // left alone.
        if (now != EC_STATE_INIT && now != EC_STATE_BOOT) return transactModifyNetworkStateRequestELkd(now, EC_STATE_INIT);
    }
    return Status();
}

Status EtherCATNetwork::prepareDevicesELkd(uint32_t flags) {
    clearEthercatErrorStackSLkd(false);
    bool const detect = (flags & PREPARE_DETECT) != 0;
    bool const configure = (flags & ~PREPARE_DETECT) != 0;
    if (!detect) {
        // Without detection the old map and tables are dropped here, before new ones are built.
        // For distributed clocks alone they would be kept.
        if ((flags & (PREPARE_STOP_MAKER_PDO | PREPARE_IO_MAP | PREPARE_PDO)) != 0) clearIOMapAndMappingsELkd();
    } else {
        // Remembered before configInit runs, since the detection may change entry 0 and the choice
        // of path has to stay the same for the whole loop.
        bool const bootMode = context->slaves[0].state == EC_STATE_BOOT;
        clearIOMapAndMappingsELkd();
        // The notes belong to slave numbers of the previous detection, which may now stand for
        // other slaves.
        slaveRequests.clear();
        logger->trace("EtherCAT network {}: Finding autoconfig slaves.", networkName);
        int const previous = static_cast<int>(getNumberOfSlavesSLkd());
        detail::UsecTimer bootTimer(BOOT_TIMER_USEC);
        // Every path of the detection ends by this deadline, the settling phase of BOOT mode included.
        detail::UsecTimer hardLimit(BOOT_TIMER_USEC + BOOT_SETTLE_USEC + 2 * STATE_WAIT_USEC);
        // Outside BOOT mode a count that got no answer in the master's short time-out (a slave still
        // starting, a host too busy to answer at once) is asked again within this budget.
        detail::UsecTimer countTimer(STATE_WAIT_USEC);
        bool firstRepeat = true;
        bool done = false;
        int result = 0;
        for (;;) {
            result = master().configInit(context);
            if (!bootMode && result < 0 && ect_is_retriable_wkc(result) && !countTimer.expired()) {
                if (firstRepeat) logger->debug("EtherCAT network {}: Waiting for network readiness.", networkName);
                firstRepeat = false;
                detail::sleepUsec(RETRY_PAUSE_USEC);
                continue;
            }
            int const found = result > 0 ? result : 0;
            bool ready = false;
            if (result <= 0 && (!bootMode || !ect_is_retriable_wkc(result) || bootTimer.expired())) {
                if (result <= 0 && !bootMode) {
                    // nothing found outside BOOT mode: zero slaves is a success reported below
                    if (result == 0) {
                        // Ends the loop as a success with no slaves. The negative results go on to
                        // the error report instead.
                        done = true;
                        break;
                    }
                }
                if (!bootMode || bootTimer.expired() || !ect_is_retriable_wkc(result)) break;
            }
            // In BOOT mode a lower count than before means that slaves are still restarting. With
            // 5 known and 3 found the search is repeated, and the 3 are accepted only once the 15
            // s are over.
            if (found > 0 && (found >= previous || !bootMode || bootTimer.expired())) {
                ready = checkDeviceStateELkd(0, EC_STATE_PRE_OP, STATE_WAIT_USEC) == EC_STATE_PRE_OP;
                if (ready && bootMode) {
                    detail::UsecTimer settle(BOOT_SETTLE_USEC);
                    int answered = 0;
                    uint16_t al = 0;
                    // Runs for the full 8 s even if the first answers look good. Only the last
                    // answer counts, so a slave that restarts once more during this time is
                    // noticed.
                    while (!settle.expired()) {
                        detail::sleepUsec(BOOT_SETTLE_POLL_USEC);
                        al = 0;
                        answered = master().brd(context->port, 0, AL_STATUS_REGISTER, sizeof al, &al, EC_TIMEOUTRET);
                    }
                    // The answer combines the states of all slaves by OR, so PRE-OP (2) means that
                    // none shows another state: a single INIT (1) among them gives 3. The error
                    // bit is masked out.
                    ready = answered >= found && (al & 0xF) == EC_STATE_PRE_OP;
                }
            }
            if (ready) {
                if (bootMode && !bootTimer.expired()) {
                    (void)readNetworkStateELkd();
                    bool anyNone = false;
                    for (int s = 1; s <= found; ++s) anyNone |= context->slaves[s].state == EC_STATE_NONE;
                    // A slave that dropped out after settling sends the loop back to configInit,
                    // until the hard limit ends the repetition.
                    if ((anyNone || context->slaves[0].state != EC_STATE_PRE_OP) && !hardLimit.expired()) continue;
                }
                done = true;
                break;
            }
            // Outside BOOT mode there is no second search once slaves were found. They are
            // accepted even if some have not reached PRE-OP, and their real states are read so
            // that the caller can judge.
            if (!bootMode) {
                if (found > 0) {
                    (void)readNetworkStateELkd();
                    done = true;
                }
                break;
            }
            if (bootTimer.expired() || hardLimit.expired()) {
                // At the deadline an incomplete network is still accepted if at least one slave
                // was found. None at all is a failed detection.
                if (found > 0) done = true;
                break;
            }
            if (firstRepeat) logger->debug("EtherCAT network {}: Waiting for network readiness.", networkName);
            firstRepeat = false;
            detail::sleepUsec(RETRY_PAUSE_USEC);
        }
        if (!done) {
            // The records are taken off the stack here because the message needs to look through
            // them; they are then passed on to handleErrorSLkd as a list.
            std::vector<ec_errort> list;
            (void)tryPopEthercatErrorStackSLkd(list, true);
            std::string message = fmt::format("Detection{} of slave devices on the EtherCAT network {} failed.",
                                              configure ? " and configuration" : "", networkName);
            // A slave whose SII cannot be trusted is named, so that its EEPROM can be mended.
            for (const ec_errort& record : list) {
                if (record.errorType != EC_ERR_TYPE_SII_CATEGORY) continue;
                message += fmt::format(" The SII EEPROM of {} is broken: its category {} runs past the end of its "
                                       "image.",
                                       castSlaveToStr(record.slave, true), record.index);
            }
            return handleErrorSLkd(message, list, result);
        }
    }

    unsigned const count = getNumberOfSlavesSLkd();
    // Configuration is skipped without an error when the network is not in PRE-OP.
    // modifyNetworkStateELkd finds this out from entry 0 and repeats the preparation for steps to
    // INIT and PRE-OP.
    bool const preOp = count > 0 && context->slaves[0].state == EC_STATE_PRE_OP;
    if (preOp && configure) {
        if (flags & PREPARE_STOP_MAKER_PDO) stopPdoForOstrelDevicesELkd();
        if (flags & PREPARE_IO_MAP) {
            logger->trace("EtherCAT network {}: Sequential mapping of I/O.", networkName);
            // Sized once before the master stores pointers into it; only cut afterwards, which never
            // moves the bytes (the capacity stays).
            ioMap.assign(IO_MAP_SIZE, 0);
            int const used = master().configMapGroup(context, ioMap.data(), 0);
            // A map that failed is not kept: the next change to SAFE-OP or OP prepares it again rather than
            // running without it.
            if (used <= 0) {
                clearIOMapAndMappingsELkd();
                return handleErrorSLkd(
                    fmt::format("Failed to configure IO mapping for devices on the EtherCAT network {}.", networkName),
                    used);
            }
            // configMapGroup is not told how large the map is, so its result is compared
            // afterwards: 5000 bytes used against 4096 available is refused, and 4096 just fits.
            if (static_cast<std::size_t>(used) > ioMap.size()) {
                // The slaves' process data would lie beyond the map: nothing may be exchanged with it.
                std::string const message = fmt::format(
                    "Failed to configure IO mapping for devices on the EtherCAT network {}. Their process data of {} "
                    "byte(s) exceeds the I/O map of {} byte(s).",
                    networkName, used, ioMap.size());
                clearIOMapAndMappingsELkd();
                logger->error("{}", message);
                return Status(StatusCode::GeneralError, message);
            }
            // From now on the size of the map is the amount of process data. A map that is not
            // empty is also the sign by which modifyNetworkStateELkd recognises a prepared
            // network.
            if (static_cast<std::size_t>(used) < ioMap.size()) ioMap.resize(static_cast<std::size_t>(used));
            if ((flags & PREPARE_PDO) && processDataEnabled) {
                Status const status = prepareProcessDataELkd();
                // The map is dropped along with the failed process data. Kept, it would let the
                // next change skip the preparation.
                if (!status.ok()) {
                    clearIOMapAndMappingsELkd();
                    return status;
                }
            }
            if (flags & PREPARE_DC) {
                logger->trace("EtherCAT network {}: Configuring distributed clock.", networkName);
                if (!master().configDc(context)) {
                    // A network without distributed clocks runs on the master's cycle alone.
                    logger->info("EtherCAT network {}: No slave with distributed clocks; clock set-up skipped.",
                                 networkName);
                }
            }
        }
    }
    // Errors recorded along the way are logged even though the preparation succeeded, for instance
    // those of a search that worked only after being repeated.
    logEthercatErrorStackSLkd(false, true);
    if (!detect) return Status();
    // An empty network is a success with a warning, so callers have to check the number of slaves
    // themselves, as initNetworkELkd does.
    if (count == 0) {
        logger->warn("No slave devices have been detected on the EtherCAT network {}.", networkName);
    } else {
        logger->debug("{} slave(s) found{} on the EtherCAT network {}.", count,
                      configure && preOp ? " and configured" : "", networkName);
    }
    return Status();
}

}  // namespace rt
