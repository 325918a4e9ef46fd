/*
 * Opens, counts and closes links to network drives in bootloader mode and carries their UDP
 * exchanges, through the kernel's stack or, in direct mode, as hand-built Ethernet frames.
 * Beginning a link completes the address pair held in the device id, has an ARP entry written
 * where one is needed and counts the link in a process-wide registry; the end that takes a
 * record's count to zero also undoes the entry noted for it. Look-ups ask that registry before the
 * ARP table, so an open link's pair takes precedence over what the kernel holds. One recursive
 * mutex guards the registry and the list of found addresses. Exchanges do not need an open link: a
 * missing address or MAC is looked up for each request.
 */
#include "restful-api/src/network/network_device_id.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include <spdlog/spdlog.h>

#include "common/comptr.hpp"
#include "common/cvcom.hpp"
#include "common/ethernet_socket.hpp"
#include "common/logger.hpp"
#include "common/process_end.hpp"
#include "plugin-libs/network/bootloader_link_entries.hpp"
#include "plugin-libs/network/bootloader_udp_link.hpp"
#include "plugin-framework/framework_clock.hpp"
#include "restful-api/src/network/arp_table.hpp"

namespace crv {

const std::shared_ptr<spdlog::logger>& NetworkDeviceId::logger = cvlog::Logger::getLogger(cvlog::CORVANE_REST);
namespace {
processEnd::Kept<std::vector<NetworkDeviceId::BootloaderCommunicationDevice>> keptBootloaderCommunicationDevices;
}  // namespace
// Bound to the object inside the holder above, which therefore has to be defined first: statics of
// one source file are initialized in the order of their definitions.
NetworkDeviceId::Registry& NetworkDeviceId::bootloaderCommunicationDevices = *keptBootloaderCommunicationDevices;
namespace {
processEnd::Kept<std::vector<NetworkDeviceId::FoundAddress>> keptFoundAddresses;
}  // namespace
// Remembers which addresses were looked up rather than given by the program. A device id carries
// both kinds alike, so this list is what tells them apart when a later link decides whether its
// ARP entry must go with it.
std::vector<NetworkDeviceId::FoundAddress>& NetworkDeviceId::foundAddresses = *keptFoundAddresses;
// Recursive because beginBootloaderCommunication and endBootloaderCommunication hold it while they
// call look-up and registry methods that lock it again; a plain mutex would block its own thread
// there.
std::recursive_mutex NetworkDeviceId::bootloaderCommunicationDevicesLock;

namespace {

constexpr char kInvalidDeviceId[] = "Invalid device id.";
constexpr char kInvalidPhysicalAddress[] = "Invalid physical address.";
constexpr char kInvalidIp[] = "Invalid IP address.";
// Kept in host order: put16 turns it into wire order for the frame, and htons does so for the
// socket's connect data.
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr size_t kReceiveBuffer = 65535;
// How long one raw read waits for a frame before the deadline is looked at again.
constexpr ETHERNET_TIME_VALUE kRawReadWait{0, 10000};
constexpr ETHERNET_TIME_VALUE kRawWriteWait{0, 1};

// Writes the value high byte first, as network headers want it, whatever the host's byte order:
// 0x0800 becomes the bytes 08 00.
void put16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value & 0xFF);
}

// The low 16 bits of the kernel's thread id, so thread 70000 gives 4464. buildUdpPacket puts it
// into the IPv4 identification, and isAnswerFrame wants it back in the answer, which keeps threads
// whose values differ from taking each other's answers.
uint16_t threadIdentification() { return static_cast<uint16_t>(::syscall(SYS_gettid) & 0xFFFF); }

// The end of a link that bound an address its device id did not carry: that entry is deleted, so that it
// does not outlive the link (a device later given that address would be unreachable from this host).
ResultVoid deleteLinkEntry(uint32_t address, uint32_t, std::string const& interfaceName,
                           std::vector<uint8_t> const& mac, bool endStep) {
    // The address arrives in host order, as beginBootloaderCommunication handed it to
    // BootloaderLinkEntries::opened. MAC and address both go to the release, so that a binding of
    // the same address to another device stays.
    PhysicalAddress physical;
    physical.assign(mac.data(), mac.size());
    return ArpTable::releaseARPEntry(Ipv4(address, true), physical, interfaceName, endStep);
}

// A registry record that goes: the entry its link bound is undone when its link noted one.
void recordEnds(NetworkDeviceId::BootloaderCommunicationDevice const& record) {
    // The flag is set for an address the program gave as well, although
    // beginBootloaderCommunication registers an undo only for the others. The result is dropped
    // because the record has already left the registry and the callers have nothing to take back.
    if (record.arpEntryCreated) (void)BootloaderLinkEntries::restore(record.address.getHostOrder(), record.interfaceName);
}

}  // namespace

// --- the identity in the DeviceId ------------------------------------------------------------------------

std::string NetworkDeviceId::getNetworkInterfaceName() const { return id.getBusHardwareId().getHardwareSpecifier(); }

Ipv4 NetworkDeviceId::getIp() const { return Ipv4(id.getDeviceId(), true); }

// The DeviceId is rebuilt as a whole, so each part that is not the address has to be passed on
// here or it would be lost.
void NetworkDeviceId::setIp(Ipv4 const& address) {
    id = DeviceId(id.getBusHardwareId(), address.getHostOrder(), id.getDescription(), id.getExtraId(),
                  id.getExtraStringId());
}

// The same address as getIp, in network order; setIpv4 takes that order back, and the two must
// stay a pair.
uint32_t NetworkDeviceId::getIpv4() const { return htonl(id.getDeviceId()); }

void NetworkDeviceId::setIpv4(uint32_t networkOrder) { setIp(Ipv4(networkOrder, false)); }

// The MAC is kept as the raw bytes of the extra id. An id without those bytes gives the empty
// address, which callers read as "MAC not known".
PhysicalAddress NetworkDeviceId::getPhysicalAddress() const {
    PhysicalAddress address;
    address.assign(id.getExtraId().data(), id.getExtraId().size());
    return address;
}

void NetworkDeviceId::setPhysicalAddress(PhysicalAddress const& address) {
    id = DeviceId(id.getBusHardwareId(), id.getDeviceId(), id.getDescription(), address.asByteArray(),
                  id.getExtraStringId());
}

// --- preparing ---------------------------------------------------------------------------------------------

ResultVoid NetworkDeviceId::beginNetworkCommunication(NetworkInterface const& adapter) {
    // Only prepares the device id and counts no link. An address in the id is checked against the
    // adapter's network and the MAC is then not looked at; without an address an ordinary MAC is
    // required.
    ResultVoid valid = adapter.validate();
    if (valid.hasError()) return valid;
    const Ipv4 address = getIp();
    if (address.getType() != Ipv4::TYPE_NONE) {
        return address.isValid(adapter.network) ? ResultVoid() : ResultVoid(CrvErrorCode::InvalidArguments, kInvalidIp);
    }
    const PhysicalAddress mac = getPhysicalAddress();
    if (mac.empty()) return ResultVoid(CrvErrorCode::InvalidArguments, kInvalidPhysicalAddress);
    if (mac.getType() != PhysicalAddress::TYPE_ORDINARY) return ResultVoid(CrvErrorCode::InvalidArguments, kInvalidDeviceId);
    Ipv4 found;
    // A failed look-up is no error here: the id stays without an address, and exchangeUdpRequest
    // looks it up again when a request is sent.
    if (!getIpv4FromPhysicalAddress(found, mac, adapter).hasError()) keepFoundAddress(found, mac, adapter);
    return ResultVoid();
}

void NetworkDeviceId::keepFoundAddress(Ipv4 const& address, PhysicalAddress const& mac, NetworkInterface const& adapter) {
    std::lock_guard<std::recursive_mutex> lock(bootloaderCommunicationDevicesLock);
    // An address that an open link picked is no address of the drive's.
    auto const record = findBootloaderCommunicationDeviceLocked(adapter.physicalAddress, mac);
    // Such an address goes away with the link. Stored in the id, it would later pass for the
    // drive's own address.
    if (record != bootloaderCommunicationDevices.end() && record->addressPicked && record->address == address) return;
    // The id is set even if the list already has the address, since another object for the same
    // drive may have found it; only the list is kept free of duplicates.
    setIp(address);
    if (!foundByTheLink(adapter.name, mac, address))
        foundAddresses.push_back(FoundAddress{adapter.name, mac, address});
}

// Interface, MAC and address must all match. The same address found for another drive, or on
// another interface, does not make this one a found address.
bool NetworkDeviceId::foundByTheLink(std::string const& interfaceName, PhysicalAddress const& mac,
                                     Ipv4 const& address) {
    std::lock_guard<std::recursive_mutex> lock(bootloaderCommunicationDevicesLock);
    return std::any_of(foundAddresses.begin(), foundAddresses.end(), [&](FoundAddress const& found) {
        return found.interfaceName == interfaceName && found.mac.isEqual(mac) && found.address == address;
    });
}

// Which half of the pair is needed depends on the mode. Without byPhysicalAddress the IP address
// is needed and is looked up from the MAC if absent. With it the MAC is needed and is looked up
// from the address if absent. With a known MAC and no direct mode, ensureARPEntry binds an address
// to it, choosing one if the id has none; in direct mode nothing is resolved, and the address may
// stay unknown.
ResultVoid NetworkDeviceId::beginBootloaderCommunication(bool byPhysicalAddress, bool direct) {
    // Its look-ups and the ARP entry reach the network: nothing of it goes out once the end has begun.
    if (processEnd::begun()) return processEnd::stopped();
    const std::string name = getNetworkInterfaceName();
    if (name.empty()) return ResultVoid(CrvErrorCode::InvalidArguments, kInvalidDeviceId);
    std::vector<NetworkInterface> interfaces;
    ResultVoid listed = NetworkInterface::enumerateNetworkInterfaces(interfaces);
    if (listed.hasError()) return listed;
    // Points into the vector above, which must stay unchanged until the method returns.
    const NetworkInterface* adapter = nullptr;
    for (NetworkInterface const& candidate : interfaces)
        if (candidate.name == name && adapter == nullptr) adapter = &candidate;
    if (adapter == nullptr) return ResultVoid(CrvErrorCode::BusUnavailable, "The network interface does not exist.");

    Ipv4 address(getIpv4(), false);
    const bool addressKnown = address.getType() != Ipv4::TYPE_NONE;
    if (addressKnown && !address.isValid(adapter->network)) return ResultVoid(CrvErrorCode::InvalidArguments, kInvalidIp);
    PhysicalAddress mac = getPhysicalAddress();
    const bool macKnown = !mac.empty();
    if (macKnown && mac.getType() != PhysicalAddress::TYPE_ORDINARY)
        return ResultVoid(CrvErrorCode::InvalidArguments, kInvalidPhysicalAddress);
    if (!macKnown && !addressKnown) return ResultVoid(CrvErrorCode::InvalidArguments, kInvalidDeviceId);

    std::lock_guard<std::recursive_mutex> lock(bootloaderCommunicationDevicesLock);
    // The program gave the address, or the link found it earlier for the MAC: an entry that the link writes
    // for an address the program did not give lasts only as long as the link.
    const bool given = addressKnown && !(macKnown && foundByTheLink(name, mac, address));
    bool created = false;
    bool picked = false;
    if (!byPhysicalAddress) {
        if (!addressKnown) {
            ResultVoid found = getIpv4FromPhysicalAddress(address, mac, *adapter);
            if (found.hasError()) return found;
        }
    } else if (!macKnown) {
        ResultVoid found = getPhysicalAddressFromIpv4(mac, address, name);
        if (found.hasError()) return found;
    } else if (!direct) {
        // The address goes in and out: if it was unknown, it holds the address bound to the MAC
        // afterwards. That is why whether it was given is settled before this call.
        ResultVoid ensured = ArpTable::ensureARPEntry(created, address, mac, *adapter, &picked);
        if (ensured.hasError()) {
            logger->error("ensureARPEntry({}, {}) failed with error {}. Extended error code: {}. Error message: {}",
                          address.asString(), mac.asString(), static_cast<int32_t>(ensured.getErrorCode()),
                          ensured.getExErrorCode(), ensured.getError());
            return ensured;
        }
        if (created) logger->info("ARP table entry ({}, {}) has been created.", address.asString(), mac.asString());
    }
    ResultVoid referenced = referenceBootloaderCommunicationDevice(*adapter, mac, address, created, picked);
    if (!referenced.hasError()) {
        // The undo is registered only once the link is counted, and only for an entry this call
        // wrote; an entry for an address the program gave is left to outlast the link.
        if (created && !given)
            BootloaderLinkEntries::opened(address.getHostOrder(), address.getHostOrder(), name, mac.asByteArray(),
                                          &deleteLinkEntry);
        // A picked address is the link's, not the drive's (also one that an open link of the drive picked and
        // this one took over): the device id keeps none, and its later links pick again, where one that it
        // carried would reach whatever device holds that address by then.
        if (!addressKnown && address.getType() != Ipv4::TYPE_NONE) keepFoundAddress(address, mac, *adapter);
        else if (!macKnown) setPhysicalAddress(mac);
    }
    return referenced;
}

// Counterpart of beginBootloaderCommunication. It does not ask whether the end of the process has
// begun, so links can still be closed and their entries removed then.
ResultVoid NetworkDeviceId::endBootloaderCommunication() {
    const std::string name = getNetworkInterfaceName();
    if (name.empty()) return ResultVoid(CrvErrorCode::InvalidArguments, kInvalidDeviceId);
    const PhysicalAddress mac = getPhysicalAddress();
    if (!mac.empty() && mac.getType() != PhysicalAddress::TYPE_ORDINARY)
        return ResultVoid(CrvErrorCode::InvalidArguments, kInvalidPhysicalAddress);
    const Ipv4 address = getIp();
    if (address.getType() != Ipv4::TYPE_ORDINARY && mac.empty())
        return ResultVoid(CrvErrorCode::InvalidArguments, kInvalidDeviceId);
    std::lock_guard<std::recursive_mutex> lock(bootloaderCommunicationDevicesLock);
    PhysicalAddress adapterMac;
    // The adapter's MAC comes from the registry, not from the system, so a link can be ended after
    // its interface has gone. With no link on the interface there is nothing to end, which is
    // success; if other drives have links there but this one has none, the dereference below
    // reports an error.
    if (!findAdapterPhysicalAddress(adapterMac, name)) return ResultVoid();
    auto const found = !mac.empty() ? findBootloaderCommunicationDeviceLocked(adapterMac, mac)
                                    : findBootloaderCommunicationDeviceLocked(adapterMac, address);
    // Copied before the dereference, which may erase the record and invalidate the iterator, while
    // recordEnds still needs its address and interface name. The search uses the same key as the
    // dereference, so both meet the same record.
    std::optional<BootloaderCommunicationDevice> const record =
        found != bootloaderCommunicationDevices.end() ? std::optional(*found) : std::nullopt;
    bool created = false;
    ResultVoid const ended = dereferenceBootloaderCommunicationDevice(created, adapterMac, mac, address);
    // True only if this was the record's last reference and an entry had been written for it;
    // earlier ends leave the entry to the links that remain.
    if (created && record) recordEnds(*record);
    return ended;
}

// Drops the drive's records whatever their reference count, since a reboot ends its links
// together. Nothing is reported: an id that names no drive, or an interface without links, simply
// changes nothing.
void NetworkDeviceId::handleDeviceReboot() {
    const std::string name = getNetworkInterfaceName();
    if (name.empty()) return;
    const Ipv4 address = getIp();
    PhysicalAddress mac;
    // If the MAC cannot be read from the id, it counts as unknown and the address alone selects
    // the records.
    try {
        mac = getPhysicalAddress();
    } catch (std::exception const&) {
    }
    const bool addressKnown = address.getType() == Ipv4::TYPE_ORDINARY;
    const bool macKnown = mac.getType() == PhysicalAddress::TYPE_ORDINARY;
    if (!addressKnown && !macKnown) return;
    std::lock_guard<std::recursive_mutex> lock(bootloaderCommunicationDevicesLock);
    PhysicalAddress adapterMac;
    if (!findAdapterPhysicalAddress(adapterMac, name)) return;
    std::vector<BootloaderCommunicationDevice> ended;
    // An unknown half of the pair matches any record: with only an address known, each record of
    // this adapter with that address goes, whatever its MAC. The dropped records are copied out,
    // and their entries are undone only after the registry has been updated.
    std::erase_if(bootloaderCommunicationDevices, [&](BootloaderCommunicationDevice const& record) {
        const bool drops = record.adapterPhysicalAddress.isEqual(adapterMac) &&
                           (!addressKnown || record.address == address) &&
                           (!macKnown || record.devicePhysicalAddress.isEqual(mac));
        if (drops) ended.push_back(record);
        return drops;
    });
    for (BootloaderCommunicationDevice const& record : ended) recordEnds(record);
}

// --- the registry ------------------------------------------------------------------------------------------

NetworkDeviceId::Registry::iterator NetworkDeviceId::findBootloaderCommunicationDeviceLocked(
    PhysicalAddress const& adapterMac, PhysicalAddress const& deviceMac) {
    // The caller must hold the lock and use the iterator before the registry changes, as adding or
    // erasing a record invalidates it. The adapter is part of the key, so one drive reached
    // through two adapters has two records.
    for (auto it = bootloaderCommunicationDevices.begin(); it != bootloaderCommunicationDevices.end(); ++it)
        if (it->adapterPhysicalAddress.isEqual(adapterMac) && it->devicePhysicalAddress.isEqual(deviceMac)) return it;
    return bootloaderCommunicationDevices.end();
}

NetworkDeviceId::Registry::iterator NetworkDeviceId::findBootloaderCommunicationDeviceLocked(
    PhysicalAddress const& adapterMac, Ipv4 const& address) {
    for (auto it = bootloaderCommunicationDevices.begin(); it != bootloaderCommunicationDevices.end(); ++it)
        if (it->address == address && it->adapterPhysicalAddress.isEqual(adapterMac)) return it;
    return bootloaderCommunicationDevices.end();
}

// Counts one more link to the drive, found by its MAC if known and by address otherwise. A record
// that exists keeps the address and the picked mark of the link that made it.
ResultVoid NetworkDeviceId::referenceBootloaderCommunicationDevice(NetworkInterface const& adapter,
                                                                   PhysicalAddress const& deviceMac,
                                                                   Ipv4 const& address, bool arpEntryCreated,
                                                                   bool addressPicked) {
    std::lock_guard<std::recursive_mutex> lock(bootloaderCommunicationDevicesLock);
    auto it = !deviceMac.empty() ? findBootloaderCommunicationDeviceLocked(adapter.physicalAddress, deviceMac)
                                 : findBootloaderCommunicationDeviceLocked(adapter.physicalAddress, address);
    if (it == bootloaderCommunicationDevices.end()) {
        // The count is not set here; the record type's own initial value stands for this first
        // link.
        BootloaderCommunicationDevice record;
        record.interfaceName = adapter.name;
        record.adapterPhysicalAddress = adapter.physicalAddress;
        record.devicePhysicalAddress = deviceMac;
        record.address = address;
        record.arpEntryCreated = arpEntryCreated;
        record.addressPicked = addressPicked;
        bootloaderCommunicationDevices.push_back(record);
    } else {
        ++it->referenceCount;
        // The flag is only ever raised: a later link that found the entry in place must not cancel
        // the duty to undo what an earlier one wrote.
        if (arpEntryCreated) it->arpEntryCreated = true;
    }
    return ResultVoid();
}

// Each successful begin needs one matching call. A count of 2 falls to 1 and the record stays; the
// next call takes it to 0 and erases it. Only then can arpEntryCreated come back true, so the
// entry is undone once.
ResultVoid NetworkDeviceId::dereferenceBootloaderCommunicationDevice(bool& arpEntryCreated,
                                                                     PhysicalAddress const& adapterMac,
                                                                     PhysicalAddress const& deviceMac,
                                                                     Ipv4 const& address) {
    arpEntryCreated = false;
    std::lock_guard<std::recursive_mutex> lock(bootloaderCommunicationDevicesLock);
    auto it = !deviceMac.empty() ? findBootloaderCommunicationDeviceLocked(adapterMac, deviceMac)
                                 : findBootloaderCommunicationDeviceLocked(adapterMac, address);
    if (it == bootloaderCommunicationDevices.end())
        return ResultVoid(CrvErrorCode::InvalidOperation,
                          "Bootloader communication not started for device or device has been rebooted.");
    if (--it->referenceCount == 0) {
        // Read before the erase, which invalidates the iterator.
        arpEntryCreated = it->arpEntryCreated;
        bootloaderCommunicationDevices.erase(it);
    }
    return ResultVoid();
}

// Returns a copy, so the caller can walk through it without the lock; it does not follow later
// changes.
std::vector<NetworkDeviceId::BootloaderCommunicationDevice> NetworkDeviceId::bootloaderCommunicationDevicesSnapshot() {
    std::lock_guard<std::recursive_mutex> lock(bootloaderCommunicationDevicesLock);
    return bootloaderCommunicationDevices;
}

bool NetworkDeviceId::findAdapterPhysicalAddress(PhysicalAddress& adapterMac, std::string const& interfaceName) {
    std::lock_guard<std::recursive_mutex> lock(bootloaderCommunicationDevicesLock);
    for (auto const& record : bootloaderCommunicationDevices) {
        if (record.interfaceName == interfaceName) {
            adapterMac = record.adapterPhysicalAddress;
            return true;
        }
    }
    return false;
}

// Returns 0 or a status code instead of a ResultVoid. The output is cleared first so that a
// refused name leaves no old address in it. An open link's record answers before the system is
// asked.
int32_t NetworkDeviceId::getAdapterPhysicalAddress(PhysicalAddress& adapterMac, const char* interfaceName) {
    adapterMac.assign(nullptr, 0);
    if (interfaceName == nullptr || *interfaceName == '\0') return static_cast<int32_t>(CrvErrorCode::InvalidArguments);
    if (findAdapterPhysicalAddress(adapterMac, interfaceName)) return 0;
    return NetworkAdapters::getAdapterPhysicalAddress(adapterMac, interfaceName);
}

bool NetworkDeviceId::findPhysicalAddressFromIpv4(PhysicalAddress& deviceMac, Ipv4 const& address,
                                                  std::string const& interfaceName) {
    std::lock_guard<std::recursive_mutex> lock(bootloaderCommunicationDevicesLock);
    for (auto const& record : bootloaderCommunicationDevices) {
        if (record.address == address && record.interfaceName == interfaceName) {
            deviceMac = record.devicePhysicalAddress;
            return true;
        }
    }
    return false;
}

ResultVoid NetworkDeviceId::getPhysicalAddressFromIpv4(PhysicalAddress& deviceMac, Ipv4 const& address,
                                                       std::string const& interfaceName) {
    // An empty interface name cannot match a link, so the registry is passed over and the ARP
    // table is asked directly.
    if (!interfaceName.empty() && findPhysicalAddressFromIpv4(deviceMac, address, interfaceName)) return ResultVoid();
    return ArpTable::getPhysicalAddressFromIpv4(deviceMac, address, interfaceName.c_str());
}

bool NetworkDeviceId::findIpv4FromPhysicalAddress(Ipv4& address, PhysicalAddress const& deviceMac,
                                                  PhysicalAddress const& adapterMac) {
    std::lock_guard<std::recursive_mutex> lock(bootloaderCommunicationDevicesLock);
    auto it = findBootloaderCommunicationDeviceLocked(adapterMac, deviceMac);
    if (it == bootloaderCommunicationDevices.end()) return false;
    address = it->address;
    return true;
}

ResultVoid NetworkDeviceId::getIpv4FromPhysicalAddress(Ipv4& address, PhysicalAddress const& deviceMac,
                                                       NetworkInterface const& adapter) {
    // Asking the registry first also yields an address that an open link picked for the drive.
    if (findIpv4FromPhysicalAddress(address, deviceMac, adapter.physicalAddress)) return ResultVoid();
    return ArpTable::getIpv4FromPhysicalAddress(address, deviceMac, adapter);
}

// --- the exchange ------------------------------------------------------------------------------------------

ResultVoid NetworkDeviceId::transactUdpRequest(bool direct, NetworkInterface const& adapter, uint16_t port,
                                               std::vector<uint8_t> const& request, uint64_t timeoutMs,
                                               std::vector<uint8_t>* response) const {
    // Cleared before any check, so a failed call never leaves an earlier answer behind. A null
    // response means send only: neither path then waits for an answer.
    if (response != nullptr) response->clear();
    if (request.empty()) return ResultVoid(CrvErrorCode::InvalidArguments, "No request data.");
    // Nothing goes out once the end of the process has begun, and an answer that came after it began is
    // not taken, however quickly the drive gave it: the exchange that the end met answers its stop.
    if (processEnd::begun()) return processEnd::stopped();
    ResultVoid exchanged = exchangeUdpRequest(direct, adapter, port, request, timeoutMs, response);
    if (processEnd::begun()) {
        if (response != nullptr) response->clear();
        return processEnd::stopped();
    }
    return exchanged;
}

ResultVoid NetworkDeviceId::exchangeUdpRequest(bool direct, NetworkInterface const& adapter, uint16_t port,
                                               std::vector<uint8_t> const& request, uint64_t timeoutMs,
                                               std::vector<uint8_t>* response) const {
    ResultVoid valid = adapter.validate();
    if (valid.hasError()) return valid;
    if (direct) return transactDirectUdpRequest(adapter, port, request, timeoutMs, response);

    Ipv4 address = getIp();
    if (address.getType() != Ipv4::TYPE_NONE) {
        if (!address.isValid(adapter.network)) return ResultVoid(CrvErrorCode::InvalidArguments, kInvalidIp);
    } else {
        // Unlike beginNetworkCommunication, this does not store the address: the method is const,
        // and the next request looks it up afresh.
        ResultVoid found = getIpv4FromPhysicalAddress(address, getPhysicalAddress(), adapter);
        if (found.hasError()) return found;
    }

    // Only the drive's own answer from its bootloader port counts; stray datagrams are dropped.
    BootloaderUdpLink link(logger, BootloaderUdpLink::REST);
    ResultVoid step = link.open(address.getHostOrder(), port);
    if (step.hasError()) return step;
    uint32_t sent = 0;
    step = link.send(request, sent);
    if (step.hasError()) return step;
    // Reached when the link took only part of the request. A timeout of 0 skips the wait.
    if (timeoutMs != 0 && sent < request.size()) {
        bool writable = false;  // nothing more is sent either way
        step = link.waitWritable(timeoutMs, writable);
        if (step.hasError()) return step;
    }
    if (response == nullptr) return ResultVoid();
    // The receive is handed the whole timeoutMs; time spent waiting for writability above is not
    // taken off.
    return link.receive(*response, timeoutMs);
}

// Compares a received frame with the request frame at fixed offsets: Ethernet header at 0, IPv4
// header at 14, UDP header at 34. This assumes an IPv4 header without options. The length test
// comes first so that no byte beyond the received ones is compared, and it also refuses an answer
// without payload.
bool NetworkDeviceId::isAnswerFrame(const uint8_t* a, size_t length, std::vector<uint8_t> const& request,
                                    bool anySource) {
    if (request.size() < FRAME_HEADER_LENGTH || length <= FRAME_HEADER_LENGTH) return false;
    const uint8_t* r = request.data();
    // Addresses are compared crosswise: the answer's destination MAC and IP with the request's
    // source, its source MAC with the request's destination, and its source port with the port the
    // request went to. EtherType, protocol and IPv4 identification must be equal. The answer's
    // destination port is not compared.
    return std::memcmp(a + 12, r + 12, 2) == 0 && std::memcmp(a, r + 6, 6) == 0 && std::memcmp(a + 6, r, 6) == 0 &&
           a[23] == r[23] && std::memcmp(a + 18, r + 18, 2) == 0 && std::memcmp(a + 30, r + 26, 4) == 0 &&
           std::memcmp(a + 34, r + 36, 2) == 0 &&
           // The answer comes from the address the request went to, when it went to one.
           (anySource || std::memcmp(a + 26, r + 30, 4) == 0);
}

ResultVoid NetworkDeviceId::handleCommunicationError(std::string const& message, int32_t status) {
    // Zero is possible here too, when creating the socket object succeeds without giving an
    // object; there is then no platform text to log.
    if (status < 0) {
        char text[256] = {};
        if (PlatformGetErrorText(status, text, sizeof text) == 0) logger->error(text);
    }
    logger->error(message);
    return ResultVoid(CrvErrorCode::CommunicationError, static_cast<uint32_t>(status), message);
}

// The Internet checksum, used for the IPv4 header without a pudo header and for UDP with one.
// Words are read and the result is stored in the host's byte order, which gives the right bytes on
// either kind of host, so callers must copy the result with memcpy and not with put16.
uint16_t NetworkDeviceId::calcUdpChecksum(const uint8_t* data, uint16_t length, const uint8_t* pseudoHeader) {
    // Carries gather in the upper half and are folded back at the end: 0x1FFFE becomes 0x10000
    // and, in a second round, 1, hence a loop there. 32 bits suffice: at most 32774 words of
    // 0xFFFF add up to 2147844090.
    uint32_t sum = 0;
    auto addWords = [&sum](const uint8_t* bytes, size_t count) {
        size_t i = 0;
        for (; i + 1 < count; i += 2) {
            uint16_t word;
            std::memcpy(&word, bytes + i, 2);
            sum += word;
        }
        // An odd last byte counts as a word whose second byte is zero; the padding is not part of
        // the data sent.
        if (i < count) {
            uint8_t last[2] = {bytes[i], 0};
            uint16_t word;
            std::memcpy(&word, last, 2);
            sum += word;
        }
    };
    if (pseudoHeader != nullptr) addWords(pseudoHeader, 12);
    if (data != nullptr && length != 0) addWords(data, length);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

void NetworkDeviceId::buildUdpPacket(std::vector<uint8_t>& frame, PhysicalAddress const& sourceMac, Ipv4 const& source,
                                     uint16_t sourcePort, PhysicalAddress const& destinationMac,
                                     Ipv4 const& destination, uint16_t destinationPort, const uint8_t* payload,
                                     uint16_t payloadLength) {
    // The zero fill matters: the fragment fields are never written, and both checksum fields must
    // be zero while their sums are calculated.
    frame.assign(FRAME_HEADER_LENGTH + payloadLength, 0);
    uint8_t* f = frame.data();
    std::memcpy(f, destinationMac.data(), std::min<size_t>(6, destinationMac.size()));
    std::memcpy(f + 6, sourceMac.data(), std::min<size_t>(6, sourceMac.size()));
    put16(f + 12, kEtherTypeIpv4);
    // Version 4 and a header of five 32-bit words, which is 20 bytes; the offsets from 34 on
    // depend on it.
    f[14] = 0x45;
    f[15] = 0;
    // The IPv4 total length is 20 bytes of IPv4 header, 8 of UDP header and the payload: 100 bytes
    // of payload give 128. The field holds payloads up to 65507 bytes.
    put16(f + 16, static_cast<uint16_t>(payloadLength + 28));
    const uint16_t identification = threadIdentification();
    f[18] = static_cast<uint8_t>(identification & 0xFF);
    f[19] = static_cast<uint8_t>(identification >> 8);
    f[22] = 128;
    f[23] = 17;
    const uint32_t sourceAddress = source.getNetworkOrder();
    const uint32_t destinationAddress = destination.getNetworkOrder();
    std::memcpy(f + 26, &sourceAddress, 4);
    std::memcpy(f + 30, &destinationAddress, 4);
    // Must follow the last change to bytes 14 to 33, addresses included, or the receiver's check
    // of the header fails.
    const uint16_t headerSum = calcUdpChecksum(f + 14, 20, nullptr);
    std::memcpy(f + 24, &headerSum, 2);
    put16(f + 34, sourcePort);
    put16(f + 36, destinationPort);
    put16(f + 38, static_cast<uint16_t>(payloadLength + 8));
    if (payloadLength != 0) std::memcpy(f + 42, payload, payloadLength);
    uint8_t pseudo[12];
    // The pseudo header is both IPv4 addresses, which lie side by side from offset 26, then a zero
    // byte, the protocol number and the UDP length. It enters the sum but is not sent.
    std::memcpy(pseudo, f + 26, 8);
    pseudo[8] = 0;
    pseudo[9] = 17;
    std::memcpy(pseudo + 10, f + 38, 2);
    uint16_t udpSum = calcUdpChecksum(f + 34, static_cast<uint16_t>(payloadLength + 8), pseudo);
    // In UDP over IPv4 a checksum of zero means that none was calculated, so a sum that comes out
    // as zero is sent as its equivalent 0xFFFF.
    if (udpSum == 0) udpSum = 0xFFFF;
    std::memcpy(f + 40, &udpSum, 2);
}

ResultVoid NetworkDeviceId::transactDirectUdpRequest(NetworkInterface const& adapter, uint16_t port,
                                                     std::vector<uint8_t> const& request, uint64_t timeoutMs,
                                                     std::vector<uint8_t>* response) const {
    try {
        // The address may be unknown and is then 0: the frame is delivered by MAC alone, and an
        // answer from any IPv4 address is accepted below.
        const Ipv4 destination(getIpv4(), false);
        PhysicalAddress mac = getPhysicalAddress();
        if (mac.empty()) {
            ResultVoid found = getPhysicalAddressFromIpv4(mac, destination, adapter.name);
            if (found.hasError()) return found;
        }
        if (mac.getType() != PhysicalAddress::TYPE_ORDINARY)
            return ResultVoid(CrvErrorCode::InvalidArguments, kInvalidDeviceId);
        std::vector<uint8_t> buffer;
        // Allocated only if an answer is wanted. Running out of memory in this block is turned
        // into an OutOfMemory result by the handler at its end.
        if (response != nullptr) buffer.resize(kReceiveBuffer);
        std::vector<uint8_t> frame;
        const Ipv4 own(adapter.network.address().to_uint(), true);
        buildUdpPacket(frame, adapter.physicalAddress, own, 0, mac, destination, port, request.data(),
                       static_cast<uint16_t>(request.size()));

        ComPtr<IEthernetSocket> ethernet;
        int32_t status = CvCreateInstance(ethernet.out(), IID_IEthernetSocket, logger);
        if (status < 0 || !ethernet) return handleCommunicationError("Failed to create Ethernet socket object.", status);
        ETHERNET_CONNECT_INFO info{};
        info.size = sizeof(ETHERNET_CONNECT_INFO);
        info.adapterName = adapter.name.c_str();
        info.etherType = htons(kEtherTypeIpv4);
        info.readTimeout = &kRawReadWait;
        info.writeTimeout = &kRawWriteWait;
        status = ethernet->Connect(&info);
        if (status < 0) return handleCommunicationError("Failed to establish a connection to the Ethernet network.", status);
        // The socket's set-up took its time: the end of the process is looked at again as the frame leaves.
        if (processEnd::begun()) return processEnd::stopped();
        status = ethernet->Write(frame.data(), static_cast<uint32_t>(frame.size()), nullptr);
        if (status < 0) return handleCommunicationError("Failed to send data over the Ethernet socket.", status);
        if (response == nullptr) return ResultVoid();

        IFrameworkClock& clock = frameworkClock();
        // In microseconds, counted from after the write: 500 ms add 500000. Setting up the socket
        // does not use up the drive's time.
        const uint64_t deadline = clock.getRelativeTimeAsUsec() + timeoutMs * 1000;
        while (true) {
            // Reset in each round, so a read that reports no bytes is no answer, even though the
            // buffer still holds an earlier frame.
            uint32_t length = 0;
            status = ethernet->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), &length);
            if (status < 0) return handleCommunicationError("Failed to receive data from the Ethernet socket.", status);
            // Keeps the copy of the answer within the buffer, whatever length the read reports.
            length = std::min<uint32_t>(length, static_cast<uint32_t>(buffer.size()));
            const bool answer = isAnswerFrame(buffer.data(), length, frame, destination.getNetworkOrder() == 0);
            if (answer) {
                response->assign(buffer.data() + FRAME_HEADER_LENGTH, buffer.data() + length);
                return ResultVoid();
            }
            // Looked at only after a read, so even a timeout of 0 gets one read, and an answer
            // already in hand is taken though the deadline has passed. Frames that do not match do
            // not extend the deadline.
            if (clock.getRelativeTimeAsUsec() >= deadline)
                return ResultVoid(CrvErrorCode::TimeoutError, "There is no suitable response for the specified timeout.");
            // The end of the process gives the exchange up within one read's wait; the socket goes with it.
            if (processEnd::begun()) return processEnd::stopped();
        }
    } catch (std::bad_alloc const& e) {
        return ResultVoid(CrvErrorCode::OutOfMemory, e.what());
    }
}

}  // namespace crv
