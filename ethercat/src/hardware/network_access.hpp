/*
 * Puts an abstract interface between the bus hardware and the EtherCAT network, together with the
 * implementation that works on the real network object. The hardware calls EtherCATNetworkAccess;
 * EtherCATNetworkOwner creates an rt::EtherCATNetwork for an interface name and forwards each call
 * to it with the arguments and the answer unchanged. Checks and the mapping of statuses to results
 * are therefore left to the caller.
 */
#pragma once

// What the bus hardware asks of its EtherCAT network, as one interface: the network object itself behind
// it in the plug-in, a scripted network in the hardware's tests (so that connection, bootloader and upload
// sequences can be checked against answers a wire would rarely give on demand).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ethercat/src/master/types.hpp"
#include "ethercat/src/network/ethercat_network.hpp"

namespace crv {

// Most calls report through rt::Status and hand data back through a reference parameter, so the
// data is to be used only after the status has been checked. A new call must be added here and in
// EtherCATNetworkOwner, as well as in any other implementation.
class EtherCATNetworkAccess {
public:
    // Virtual so that an implementation can be deleted through a pointer to this interface and
    // still release its network.
    virtual ~EtherCATNetworkAccess() = default;
    virtual rt::Status setExclusiveLockTimeout(uint32_t ms) = 0;
    virtual rt::Status setSharedLockTimeout(uint32_t ms) = 0;
    virtual rt::Status setReadTimeout(uint32_t ms) = 0;
    virtual rt::Status setWriteTimeout(uint32_t ms) = 0;
    virtual rt::Status setReadWriteAttempts(uint32_t count) = 0;
    virtual rt::Status setChangeNetworkStateAttempts(uint32_t count) = 0;
    virtual rt::Status setProcessDataEnabled(bool enabled) = 0;
    virtual rt::Status connect() = 0;
    virtual rt::Status disconnect() = 0;
    // This count and the last known state below are returned directly, with no status, so a caller
    // cannot tell a failure from the value.
    virtual unsigned getNumberOfSlaves() = 0;
    virtual ec_state getLastKnownDeviceState(uint16_t slave) = 0;
    virtual rt::Status setNetworkToState(ec_state state) = 0;
    // Unlike getLastKnownDeviceState, this returns a status beside the state and so can report
    // that the read failed.
    virtual rt::Status readDeviceState(ec_state& state, uint16_t target) = 0;
    virtual rt::Status restoreSlaveToNetworkState(uint16_t slave) = 0;
    // Numbers cross this interface as unsigned 64-bit values; a caller with signed numbers
    // converts them on its own side.
    virtual rt::Status readNumber(uint64_t& value, uint16_t slave, uint16_t index, uint8_t subIndex) = 0;
    // The width is given in bits and held in eight bits, so 255 is the largest that can be passed;
    // a caller with a wider type must check the range before narrowing.
    virtual rt::Status writeNumber(uint16_t slave, uint16_t index, uint8_t subIndex, uint64_t value,
                                   uint8_t bitLength) = 0;
    virtual rt::Status readBytes(std::vector<uint8_t>& bytes, uint16_t slave, uint16_t index, uint8_t subIndex) = 0;
    virtual rt::Status writeBytes(uint16_t slave, uint16_t index, uint8_t subIndex,
                                  std::vector<uint8_t> const& bytes) = 0;
    // There is no sub-index here, unlike in the number and byte calls, so a caller that has one
    // must deal with it before calling.
    virtual rt::Status readString(std::string& value, uint16_t slave, uint16_t index, bool asOctetString) = 0;
    virtual rt::Status querySlaveName(std::string& name, uint16_t slave) = 0;
    virtual rt::Status uploadFile(uint16_t slave, std::string const& fileName, std::vector<uint8_t> const& data) = 0;
    // Takes two file names, one for the request and one for the answer, and gives the answer back
    // in data; uploadFile above only sends, hence its const data.
    virtual rt::Status transactFile(std::vector<uint8_t>& data, uint16_t slave, std::string const& requestFileName,
                                    std::string const& answerFileName) = 0;
};

// The network object of one interface behind the interface; owns it.
class EtherCATNetworkOwner final : public EtherCATNetworkAccess {
public:
    // The network object is created together with its owner, so the forwarding methods use the
    // pointer without a null check. Creation alone does not connect: connect is a separate call.
    explicit EtherCATNetworkOwner(std::string const& interfaceName)
        : network(std::make_unique<rt::EtherCATNetwork>(interfaceName)) {}
    // Gives access to the network object beyond what the interface offers. The reference is valid
    // only as long as this owner lives, and ownership stays here.
    rt::EtherCATNetwork& get() { return *network; }

    // From here on the methods forward one to one. They add no locking, retries or logging, so
    // behaviour seen through the interface is that of the network object.
    rt::Status setExclusiveLockTimeout(uint32_t ms) override { return network->setExclusiveLockTimeout(ms); }
    rt::Status setSharedLockTimeout(uint32_t ms) override { return network->setSharedLockTimeout(ms); }
    rt::Status setReadTimeout(uint32_t ms) override { return network->setReadTimeout(ms); }
    rt::Status setWriteTimeout(uint32_t ms) override { return network->setWriteTimeout(ms); }
    rt::Status setReadWriteAttempts(uint32_t count) override { return network->setReadWriteAttempts(count); }
    rt::Status setChangeNetworkStateAttempts(uint32_t count) override {
        return network->setChangeNetworkStateAttempts(count);
    }
    rt::Status setProcessDataEnabled(bool enabled) override { return network->setProcessDataEnabled(enabled); }
    rt::Status connect() override { return network->connect(); }
    rt::Status disconnect() override { return network->disconnect(); }
    unsigned getNumberOfSlaves() override { return network->getNumberOfSlaves(); }
    // The state is passed on as the network returns it, without asking for a fresh read here.
    ec_state getLastKnownDeviceState(uint16_t slave) override { return network->getLastKnownDeviceState(slave); }
    rt::Status setNetworkToState(ec_state state) override { return network->setNetworkToState(state); }
    rt::Status readDeviceState(ec_state& state, uint16_t target) override {
        return network->readDeviceState(state, target);
    }
    rt::Status restoreSlaveToNetworkState(uint16_t slave) override { return network->restoreSlaveToNetworkState(slave); }
    rt::Status readNumber(uint64_t& value, uint16_t slave, uint16_t index, uint8_t subIndex) override {
        return network->readNumber(value, slave, index, subIndex);
    }
    // The parameter order, with slave, index and sub-index before the value, matches the network's
    // own; the integer types convert into one another silently, so a swapped pair would still
    // compile.
    rt::Status writeNumber(uint16_t slave, uint16_t index, uint8_t subIndex, uint64_t value,
                           uint8_t bitLength) override {
        return network->writeNumber(slave, index, subIndex, value, bitLength);
    }
    rt::Status readBytes(std::vector<uint8_t>& bytes, uint16_t slave, uint16_t index, uint8_t subIndex) override {
        return network->readBytes(bytes, slave, index, subIndex);
    }
    rt::Status writeBytes(uint16_t slave, uint16_t index, uint8_t subIndex,
                          std::vector<uint8_t> const& bytes) override {
        return network->writeBytes(slave, index, subIndex, bytes);
    }
    rt::Status readString(std::string& value, uint16_t slave, uint16_t index, bool asOctetString) override {
        return network->readString(value, slave, index, asOctetString);
    }
    rt::Status querySlaveName(std::string& name, uint16_t slave) override {
        return network->querySlaveName(name, slave);
    }
    rt::Status uploadFile(uint16_t slave, std::string const& fileName, std::vector<uint8_t> const& data) override {
        return network->uploadFile(slave, fileName, data);
    }
    rt::Status transactFile(std::vector<uint8_t>& data, uint16_t slave, std::string const& requestFileName,
                            std::string const& answerFileName) override {
        return network->transactFile(data, slave, requestFileName, answerFileName);
    }

private:
    // Sole owner of the network object, which is destroyed with it. The unique_ptr also makes this
    // class non-copyable, so two owners cannot share one network.
    std::unique_ptr<rt::EtherCATNetwork> network;
};

}  // namespace crv
