// Members whose bodies are still to come answer OperationNotSupported.
#include "ethercat/src/network/ethercat_network.hpp"

namespace rt {
namespace {
// Status-returning members here answer with this one status, built anew on each call so that no
// object is shared between threads. The exceptions are the two EEPROM error handlers that are
// given a Status and hand it back.
Status notYet() { return Status(StatusCode::OperationNotSupported, "Not implemented yet."); }
}  // namespace

// states
Status EtherCATNetwork::setNetworkToState(ec_state) { return notYet(); }
// The state is set to EC_STATE_NONE before the failure is returned, so a caller that looks at it
// in spite of the status finds a defined value and not whatever it passed in.
Status EtherCATNetwork::readDeviceState(ec_state& state, uint16_t) { state = EC_STATE_NONE; return notYet(); }
// Returns at once without waiting, so a caller must look at the status and not take the return as
// a sign that the slave has rebooted.
Status EtherCATNetwork::waitSlaveToReboot(uint16_t) { return notYet(); }
std::string EtherCATNetwork::castStateToStr(uint16_t, bool) { return {}; }
// Clears bit 4, the error flag of an EtherCAT state word, and lets the other bits through. For
// example 0x14, SAFE_OP with the error flag, becomes 0x04, while 0x08 stays as it is.
ec_state EtherCATNetwork::castStateToNoErrorState(uint16_t state) { return static_cast<ec_state>(state & ~0x10); }
// Answers false for any pair of states, so a caller that branches on it takes its path for
// transitions that are not direct.
bool EtherCATNetwork::isDirectStateTransitionAllowed(uint16_t, uint16_t) { return false; }
Status EtherCATNetwork::setNetworkToStateELkd(ec_state) { return notYet(); }
Status EtherCATNetwork::changeNetworkStateELkd(ec_state, ec_state) { return notYet(); }
Status EtherCATNetwork::modifyNetworkStateELkd(ec_state, ec_state, ec_state) { return notYet(); }
Status EtherCATNetwork::transactModifyNetworkStateRequestELkd(ec_state, ec_state) { return notYet(); }
int EtherCATNetwork::writeDeviceStateELkd(uint16_t, ec_state, bool, ec_state) { return 0; }
// The timeout is not used: the answer comes immediately and says that the state was not reached.
bool EtherCATNetwork::waitDeviceStateELkd(uint16_t, ec_state, uint32_t) { return false; }
// Returns at once without using its timeout. The search loop in maintainOperationalStateELkd takes
// EC_STATE_NONE as no answer and tries again, so there the pace comes from the exchange between
// the slices and the end from the timer or the limit of 1000 rounds.
ec_state EtherCATNetwork::checkDeviceStateELkd(uint16_t, ec_state, uint32_t) { return EC_STATE_NONE; }
int EtherCATNetwork::readNetworkStateELkd() { return 0; }
ec_state EtherCATNetwork::readDeviceStateELkd(uint16_t) { return EC_STATE_NONE; }
// Changes no slave entry. maintainOperationalStateELkd discards the result and then judges the
// slaves by the states that are already stored in the context.
int EtherCATNetwork::synchronizeNetworkStateELkd(bool) { return 0; }
int EtherCATNetwork::fixUpAfterStateRead(uint16_t, bool) { return 0; }
Status EtherCATNetwork::prepareDevicesELkd(uint32_t) { return notYet(); }
Status EtherCATNetwork::initNetworkELkd() { return notYet(); }
Status EtherCATNetwork::handleNotAllReachedStateELkd(ec_state, bool) { return notYet(); }
void EtherCATNetwork::handleNetworkStateChangeFallDownELkd() {}

// SDO and error stack
Status EtherCATNetwork::readNumber(uint64_t& value, uint16_t, uint16_t, uint8_t) { value = 0; return notYet(); }
Status EtherCATNetwork::writeNumber(uint16_t, uint16_t, uint8_t, uint64_t, uint8_t) { return notYet(); }
// The vector is emptied before the failure is returned, so bytes left from an earlier call cannot
// pass for a fresh reading.
Status EtherCATNetwork::readBytes(std::vector<uint8_t>& bytes, uint16_t, uint16_t, uint8_t) { bytes.clear(); return notYet(); }
Status EtherCATNetwork::writeBytes(uint16_t, uint16_t, uint8_t, const std::vector<uint8_t>&) { return notYet(); }
Status EtherCATNetwork::readString(std::string& value, uint16_t, uint16_t, bool) { value.clear(); return notYet(); }
Status EtherCATNetwork::querySlaveName(std::string& name, uint16_t) { name.clear(); return notYet(); }
// The log texts in process_data.cpp that name a slave through this call get an empty string in
// that place.
std::string EtherCATNetwork::castSlaveToStr(uint16_t, bool) { return {}; }
std::string EtherCATNetwork::castOdIndexToStr(uint16_t, uint8_t) { return {}; }
std::string EtherCATNetwork::castOctetStringToString(const uint8_t*, std::size_t) { return {}; }
Status EtherCATNetwork::checkStateForMailBoxActionSLkd(uint16_t, const std::string&) const { return notYet(); }
Status EtherCATNetwork::checkSDOAvailableSLkd(uint16_t) const { return notYet(); }
// Neither the buffer nor the size is written. After a result of 0 the size still holds what the
// caller put in, so it must not be read as a count of received bytes.
int EtherCATNetwork::readSDOSLkd(uint16_t, uint16_t, uint8_t, void*, std::size_t&, uint32_t, bool) { return 0; }
// setPdoMappingELkd and setSyncManagerPdoAssignemantELkd drop this result and ask the error stack
// once their last write is done.
int EtherCATNetwork::writeSDOSLkd(uint16_t, uint16_t, uint8_t, const void*, std::size_t, uint32_t, bool) { return 0; }
Status EtherCATNetwork::readSDONumberSLkd(uint64_t&, uint16_t, uint16_t, uint8_t) { return notYet(); }
// The PDO configuration treats a result of 0 or less as a failed read, so this 0 sends it to
// handleSDOReadErrorSLkd. The value is left alone, which is why the callers there set their
// variable to 0 first.
int EtherCATNetwork::readSDONumberSLkd(uint64_t&, unsigned long, uint16_t, uint16_t, uint8_t) { return 0; }
Status EtherCATNetwork::writeSDONumberSLkd(uint16_t, uint16_t, uint8_t, uint64_t, uint8_t) { return notYet(); }
// Unlike readString, this one does not empty the string, so on failure the old text is still in
// it.
Status EtherCATNetwork::readStringSLkd(std::string&, uint16_t, uint16_t, bool) { return notYet(); }
Status EtherCATNetwork::readBytesSLkd(std::vector<uint8_t>&, uint16_t, uint16_t, uint8_t) { return notYet(); }
Status EtherCATNetwork::writeBytesSLkd(uint16_t, uint16_t, uint8_t, const std::vector<uint8_t>&) { return notYet(); }
bool EtherCATNetwork::isEthercatErrorStackForCallingThreadSLkd() const { return false; }
void EtherCATNetwork::clearEthercatErrorStackSLkd(bool) {}
// The returned 0 is the number of errors taken. Entries that the caller's vector already holds
// stay there, so its size says nothing about this call.
std::size_t EtherCATNetwork::popEthercatErrorStackSLkd(std::vector<ec_errort>&, bool) { return 0; }
std::size_t EtherCATNetwork::tryPopEthercatErrorStackSLkd(std::vector<ec_errort>&, bool) { return 0; }
void EtherCATNetwork::logEthercatErrorStackSLkd(bool, bool) {}
void EtherCATNetwork::logEthercatError(const ec_errort&, bool) const {}
void EtherCATNetwork::logEthercatErrorList(const std::vector<ec_errort>&, bool) const {}
void EtherCATNetwork::logAllSlavesState() {}
Status EtherCATNetwork::handleErrorSLkd(const std::string&, const std::vector<ec_errort>&, std::optional<int>,
                                        std::optional<uint16_t>, std::optional<uint16_t>, std::optional<uint8_t>) {
    return notYet();
}
// prepareProcessDataELkd comes here when the image size does not add up. The text and the codes
// are not carried into the returned status, so whoever needs them has to log them before the call.
Status EtherCATNetwork::handleErrorSLkd(const std::string&, std::optional<int>, std::optional<uint16_t>,
                                        std::optional<uint16_t>, std::optional<uint8_t>) {
    return notYet();
}
// Callers return this result directly, which is how a failed read ends the configuration of a
// slave. The overload below takes the errors as a list and gives the same answer.
Status EtherCATNetwork::handleSDOReadErrorSLkd(int, uint16_t, uint16_t, uint8_t) { return notYet(); }
Status EtherCATNetwork::handleSDOReadErrorSLkd(const std::vector<ec_errort>&, int, uint16_t, uint16_t, uint8_t) {
    return notYet();
}
Status EtherCATNetwork::handleSDOWriteErrorSLkd(int, uint16_t, uint16_t, uint8_t) { return notYet(); }
Status EtherCATNetwork::handleSDOWriteErrorSLkd(const std::vector<ec_errort>&, int, uint16_t, uint16_t, uint8_t) {
    return notYet();
}
std::string EtherCATNetwork::formatSDOReadErrorDesc(uint16_t, uint16_t, uint8_t) { return {}; }
std::string EtherCATNetwork::formatSDOWriteErrorDesc(uint16_t, uint16_t, uint8_t) { return {}; }

// SII EEPROM and files
EtherCATNetwork::SwitchEepromControlScope::SwitchEepromControlScope(EtherCATNetwork& owner, uint16_t position)
    : network(owner), slave(position), eepromAtPdi(false) {}
// Leaving the scope sends nothing to the slave. The members are simply released.
EtherCATNetwork::SwitchEepromControlScope::~SwitchEepromControlScope() = default;
// Leaves eepromAtPdi as the constructor set it, which is false.
int EtherCATNetwork::SwitchEepromControlScope::switchEepromControl(bool) { return 0; }
Status EtherCATNetwork::readEeprom(std::vector<uint32_t>& words, uint16_t, uint16_t) { words.clear(); return notYet(); }
Status EtherCATNetwork::writeEeprom(uint16_t, uint16_t, const std::vector<uint32_t>&) { return notYet(); }
Status EtherCATNetwork::uploadFile(uint16_t, const std::string&, const std::vector<uint8_t>&) { return notYet(); }
Status EtherCATNetwork::downloadFile(std::vector<uint8_t>& data, uint16_t, const std::string&) { data.clear(); return notYet(); }
// In contrast to downloadFile, the vector is not emptied here, so on failure it still holds what
// the caller put into it.
Status EtherCATNetwork::transactFile(std::vector<uint8_t>&, uint16_t, const std::string&, const std::string&) {
    return notYet();
}
Status EtherCATNetwork::readEepromELkd(std::vector<uint32_t>&, uint16_t, uint16_t) { return notYet(); }
// The size is zeroed and the buffer is not touched, so a caller that goes by the size takes no
// bytes from it.
Status EtherCATNetwork::readEepromELkd(uint16_t, uint16_t, void*, std::size_t& size) { size = 0; return notYet(); }
Status EtherCATNetwork::readEepromSizeELkd(std::size_t& size, uint16_t) { size = 0; return notYet(); }
Status EtherCATNetwork::writeEepromELkd(uint16_t, uint16_t, const std::vector<uint32_t>&) { return notYet(); }
// The item size is 0 on return, so the status has to be tested before anything is divided by it or
// stepped along with it.
Status EtherCATNetwork::prepareEepromIOELkd(unsigned& itemSize, SwitchEepromControlScope&) { itemSize = 0; return notYet(); }
// This one reports through a negative number and not through a Status. The status word is zeroed
// as well, so its bits are no reading of the slave and the result must be tested first.
int EtherCATNetwork::waitNoBusyOrErrorEepromStatELkd(uint16_t& status, uint16_t) { status = 0; return -5; }
Status EtherCATNetwork::switchEepromCtrlForAllSlavesELkd(bool, bool) { return notYet(); }
Status EtherCATNetwork::uploadFileELkd(uint16_t, const char*, const std::vector<uint8_t>&) { return notYet(); }
Status EtherCATNetwork::downloadFileELkd(std::vector<uint8_t>&, uint16_t, const char*) { return notYet(); }
std::string EtherCATNetwork::formatEepromReadErrorDesc(uint16_t, uint16_t) { return {}; }
std::string EtherCATNetwork::formatEepromWriteErrorDesc(uint16_t, uint16_t) { return {}; }
Status EtherCATNetwork::handleEepromReadErrorELkd(uint16_t, uint16_t, std::optional<int>, const std::string&) { return notYet(); }
// Passes the given status on unchanged, so the cause that the caller already knows is not replaced
// by a general one.
Status EtherCATNetwork::handleEepromReadErrorELkd(uint16_t, uint16_t, const Status& status) { return status; }
Status EtherCATNetwork::handleEepromWriteErrorELkd(uint16_t, uint16_t, std::optional<int>, const std::string&) { return notYet(); }
Status EtherCATNetwork::handleEepromWriteErrorELkd(uint16_t, uint16_t, const Status& status) { return status; }
// The pointer argument is not written, so it must not be used unless the status is good.
Status EtherCATNetwork::validateUploadFileArguments(const char*&, const std::string&, const std::vector<uint8_t>&) const {
    return notYet();
}
Status EtherCATNetwork::validateDownloadFileArguments(const char*&, const std::string&) const { return notYet(); }
Status EtherCATNetwork::convertFileNameStrToFileNamePtr(const char*&, const std::string&, bool) { return notYet(); }

// process data
bool EtherCATNetwork::getInValue(uint64_t& value, uint16_t, uint16_t, uint8_t) { value = 0; return false; }
Status EtherCATNetwork::prepareProcessDataELkd() { return notYet(); }
Status EtherCATNetwork::prepareProcessDataForSlaveELkd(uint16_t) { return notYet(); }
Status EtherCATNetwork::prepareProcessDataForSlaveELkd(uint16_t, uint16_t, uint64_t, pdo_t) { return notYet(); }
void EtherCATNetwork::stopPdoForOstrelDevicesELkd() {}
void EtherCATNetwork::moveAwayPdoMappingELkd(uint16_t) {}
void EtherCATNetwork::setSyncManagerPdoAssignemantELkd(uint16_t, uint16_t, uint16_t) {}
void EtherCATNetwork::setPdoMappingELkd(uint16_t, uint16_t, const std::vector<uint32_t>&) {}
void EtherCATNetwork::clearProcessDataMappingsELkd() {}
void EtherCATNetwork::clearIOMapAndMappingsELkd() {}
void EtherCATNetwork::copyProcessData(std::vector<uint8_t>&, const std::vector<uint8_t>&, pdo_t) {}
Status EtherCATNetwork::startOperationalThreadELkd(ec_state) { return notYet(); }
void EtherCATNetwork::stopOperationalThreadELkd(bool) {}
bool EtherCATNetwork::processIO(ec_state, bool*) { return false; }
bool EtherCATNetwork::transactIO(ec_state, bool*) { return false; }
void EtherCATNetwork::maintainOperationalStateELkd(ec_state, bool*) {}
void EtherCATNetwork::operationalThread() {}
void EtherCATNetwork::operationalThreadBridge(void*) {}

}  // namespace rt
