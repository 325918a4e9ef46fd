#include "restful-api/src/network/arp_table.hpp"

#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/inter_process_lock.hpp"
#include "common/logger.hpp"
#include "common/os_error.hpp"
#include "common/process_end.hpp"
#include "common/socket_object.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace crv {

const std::shared_ptr<spdlog::logger>& ArpTable::logger = cvlog::Logger::getLogger(cvlog::CORVANE_REST);

namespace {

bool sameDevice(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

// The probe's datagram goes to the discard service: a device that takes it does nothing with it.
constexpr uint16_t kDiscardPort = 9;
// How often the probe looks at the table while it waits for an answer.
constexpr uint64_t kProbeLookUsec = 5000;

}  // namespace

// --- reading -------------------------------------------------------------------------------------------

ResultVoid ArpTable::enumerateEntries(Callback callback, void* context) {
    ResultVoid answer;
    const int error = KernelArpTable::read([&](KernelArpTable::Line const& line) {
        if (callback == nullptr) return false;
        ArpEntry entry;
        entry.device = line.device;
        uint32_t address = 0;
        Ipv4::convertStrToIpv4(address, line.address);
        entry.address = Ipv4(address, false);
        entry.physicalAddress = PhysicalAddress(line.hardwareAddress);
        entry.hardwareType = line.hardwareType;
        entry.flags = line.flags;
        answer = callback(entry, context);
        return !answer.hasError();
    });
    if (error == ENOENT) return ResultVoid();
    if (error != 0) {
        return ResultVoid(error == EACCES ? CrvErrorCode::AccessDenied : CrvErrorCode::GeneralError,
                          static_cast<uint32_t>(error), "Failed to enumerate ARP entries.");
    }
    return answer;
}

ResultVoid ArpTable::enumerateEntries(EnumerateEntries& collection) {
    return enumerateEntries(&enumerateEntriesCallback, &collection);
}

ResultVoid ArpTable::enumerateEntriesCallback(ArpEntry const& entry, void* context) {
    static_cast<EnumerateEntries*>(context)->processArpEntry(entry);
    return ResultVoid();
}

void ArpTable::EnumerateEntries::processArpEntry(ArpEntry const& entry) {
    if (!filterByAdapter(entry) || !filterByIp(entry) || !filterByPhysicalAddress(entry)) return;
    ArpEntry kept = entry;
    deviceTexts.emplace_back(entry.device != nullptr ? entry.device : "");
    kept.device = deviceTexts.back().c_str();
    entries.push_back(kept);
}

bool ArpTable::EnumerateEntries::filterByAdapter(ArpEntry const& entry) const {
    return adapterFilter == nullptr || sameDevice(adapterFilter, entry.device);
}

bool ArpTable::EnumerateEntries::filterByIp(ArpEntry const& entry) const {
    return addressFilter.getType() == Ipv4::TYPE_NONE || addressFilter == entry.address;
}

bool ArpTable::EnumerateEntries::filterByPhysicalAddress(ArpEntry const& entry) const {
    return physicalAddressFilter.empty() || physicalAddressFilter.isEqual(entry.physicalAddress);
}

// --- changing ------------------------------------------------------------------------------------------

int ArpTable::initNativeARPEntry(arpreq& request, ArpEntry const& entry) {
    const char* device = entry.device != nullptr ? entry.device : "";
    if (std::strlen(device) > sizeof(request.arp_dev) - 1) return EINVAL;
    std::memset(&request, 0, sizeof request);
    auto* protocol = reinterpret_cast<sockaddr_in*>(&request.arp_pa);
    protocol->sin_family = AF_INET;
    protocol->sin_addr.s_addr = entry.address.getNetworkOrder();
    request.arp_ha.sa_family = static_cast<sa_family_t>(entry.hardwareType);
    std::memcpy(request.arp_ha.sa_data, entry.physicalAddress.data(),
                std::min(entry.physicalAddress.size(), sizeof(request.arp_ha.sa_data)));
    request.arp_flags = static_cast<int>(entry.flags);
    std::strcpy(request.arp_dev, device);
    return 0;
}

namespace {

int sendArpRequest(unsigned long command, ArpTable::ArpEntry const& entry) {
    arpreq request{};
    const int invalid = ArpTable::initNativeARPEntry(request, entry);
    if (invalid != 0) return invalid;
    return KernelArpTable::change(command, request, ArpTable::logger);
}

}  // namespace

int ArpTable::addARPEntry(ArpEntry const& entry) { return sendArpRequest(SIOCSARP, entry); }

int ArpTable::delARPEntry(ArpEntry const& entry) {
    const int result = sendArpRequest(SIOCDARP, entry);
    return (result == ENOENT || result == ENXIO) ? 0 : result;
}

// --- look-ups ----------------------------------------------------------------------------------------------

bool ArpTable::generateIp(Ipv4& out, boost::asio::ip::network_v4 const& network, std::vector<uint32_t> const& used) {
    out.reset();
    const unsigned prefix = network.prefix_length();
    if (prefix == 31 || prefix == 32) return false;
    const uint32_t own = network.address().to_uint();
    uint64_t first = 1;
    uint64_t last = 0xFFFFFFFEull;
    if (prefix != 0) {
        const uint32_t mask = 0xFFFFFFFFu << (32 - prefix);
        const uint64_t base = own & mask;
        first = base + 1;
        last = base + (uint64_t{1} << (32 - prefix)) - 2;
    }
    for (uint64_t candidate = first; candidate <= last; ++candidate) {
        const auto host = static_cast<uint32_t>(candidate);
        if (host == own) continue;
        const Ipv4 address(host, true);
        if (address.getType() != Ipv4::TYPE_ORDINARY) continue;
        bool taken = false;
        for (uint32_t u : used) taken = taken || u == address.getNetworkOrder();
        if (taken) continue;
        out = address;
        return true;
    }
    return false;
}

ResultVoid ArpTable::getIpv4FromPhysicalAddress(Ipv4& out, PhysicalAddress const& mac, NetworkInterface const& adapter) {
    out.reset();
    if (mac.getType() != PhysicalAddress::TYPE_ORDINARY)
        return ResultVoid(CrvErrorCode::InvalidArguments, "Invalid physical address.");
    EnumerateEntries collection;
    collection.adapterFilter = adapter.name.c_str();
    collection.physicalAddressFilter = mac;
    ResultVoid read = enumerateEntries(collection);
    if (read.hasError()) return read;
    const ArpEntry* found = nullptr;
    size_t candidates = 0;
    for (ArpEntry const& entry : collection.entries) {
        if ((entry.flags & ATF_COMPLETED) == 0 || !entry.address.isValid(adapter.network)) continue;
        found = &entry;
        ++candidates;
    }
    if (candidates != 1)
        return ResultVoid(CrvErrorCode::ResourceNotFound, "Failed to determine the ip address of the device.");
    out = found->address;
    return ResultVoid();
}

ResultVoid ArpTable::getPhysicalAddressFromIpv4(PhysicalAddress& out, Ipv4 const& address, const char* adapterName) {
    out.assign(nullptr, 0);
    if (adapterName == nullptr || *adapterName == '\0')
        return ResultVoid(CrvErrorCode::InvalidArguments, "Invalid adapter name.");
    if (address.getType() != Ipv4::TYPE_ORDINARY) return ResultVoid(CrvErrorCode::InvalidArguments, "Invalid IP address.");
    EnumerateEntries collection;
    collection.adapterFilter = adapterName;
    collection.addressFilter = address;
    ResultVoid read = enumerateEntries(collection);
    if (read.hasError()) return read;
    const ArpEntry* found = nullptr;
    size_t candidates = 0;
    for (ArpEntry const& entry : collection.entries) {
        if (entry.physicalAddress.getType() != PhysicalAddress::TYPE_ORDINARY) continue;
        found = &entry;
        ++candidates;
    }
    if (candidates != 1)
        return ResultVoid(CrvErrorCode::ResourceNotFound, "Failed to determine the physical address of the device.");
    out = found->physicalAddress;
    return ResultVoid();
}

// --- the drive's entry ---------------------------------------------------------------------------------

namespace {

// The entries of one address on the interface.
ResultVoid entriesOfAddress(ArpTable::EnumerateEntries& collection, Ipv4 const& address, NetworkInterface const& adapter) {
    collection.adapterFilter = adapter.name.c_str();
    collection.addressFilter = address;
    return ArpTable::enumerateEntries(collection);
}

// Deletes what a probe's resolution left of the address, under the table's lock, so that no process of this
// system binds the address between the look and the deletion: an entry that is not permanent. A permanent
// one is somebody's binding (a link's, or a user's), which no resolution writes. Without the lock the entry
// is left to the kernel, which forgets an unanswered resolution by itself.
void dropProbeEntry(Ipv4 const& address, NetworkInterface const& adapter) {
    InterProcessLock lock(ArpTable::logger);
    if (KernelArpTable::lock(lock).hasError()) return;
    ArpTable::EnumerateEntries left;
    if (entriesOfAddress(left, address, adapter).hasError()) return;
    for (ArpTable::ArpEntry const& entry : left.entries)
        if ((entry.flags & ArpTable::ATF_PERMANENT) == 0) (void)ArpTable::delARPEntry(entry);
}

}  // namespace

ResultVoid ArpTable::probeAddress(PhysicalAddress& answered, Ipv4 const& address, NetworkInterface const& adapter) {
    answered.assign(nullptr, 0);
    EnumerateEntries before;
    ResultVoid step = entriesOfAddress(before, address, adapter);
    if (step.hasError()) return step;

    SocketObject probe(logger);
    step = probe.createObject();
    if (!step.hasError()) step = probe.create(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (step.hasError()) return step;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDiscardPort);
    to.sin_addr.s_addr = address.getNetworkOrder();
    IFrameworkClock& clock = frameworkClock();
    // Whether the entry of the address is the one this probe's resolution made; whether the last datagram
    // went out (the kernel then holds an entry of the address, from the send on, until somebody deletes
    // it); how many went out; and until when the last one's answer is waited for.
    bool made = before.entries.empty();
    bool sent = false;
    size_t datagrams = 0;
    uint64_t deadline = 0;
    // A refused send (no route, say) leaves nothing to resolve: nobody answers then.
    auto send = [&] {
        uint32_t written = 0;
        sent = !probe.writeTo(&to, sizeof to, nullptr, 0, &written, 0).hasError();
        ++datagrams;
        deadline = clock.getRelativeTimeAsUsec() + PROBE_WAIT_MS * 1000;
    };
    send();
    bool ending = false;
    while (answered.empty() && !ending) {
        EnumerateEntries now;
        if (!entriesOfAddress(now, address, adapter).hasError()) {
            for (ArpEntry const& entry : now.entries) {
                if ((entry.flags & ATF_COMPLETED) != 0 && entry.physicalAddress.getType() == PhysicalAddress::TYPE_ORDINARY)
                    answered = entry.physicalAddress;
            }
            // The entry that the datagram made is gone before an answer was seen: another process's probe of
            // the address deleted it, with any answer it held (also before this probe's first look). The
            // datagram goes out again and waits for its own answer.
            if (answered.empty() && sent && now.entries.empty() && datagrams < PROBE_DATAGRAMS) {
                send();
                made = true;
            }
        }
        if (!answered.empty() || clock.getRelativeTimeAsUsec() >= deadline) break;
        ending = !clock.sleepUsecUnlessEnding(kProbeLookUsec);
    }
    (void)probe.destroy();
    if (made) dropProbeEntry(address, adapter);
    return ending ? processEnd::stopped() : ResultVoid();
}

namespace {

// One look at the table for ensureARPEntry, sorted as the drive's entry needs it.
struct Sorted {
    std::vector<uint32_t> used;  // addresses of other devices (network order)
    std::vector<ArpTable::ArpEntry> matching;
    std::vector<ArpTable::ArpEntry> stale;
    std::vector<ArpTable::ArpEntry> reusable;
};

// Sorts the interface's entries; fails with "Another device uses the same IP address." when the table binds
// the wanted address to another device.
ResultVoid sortEntries(Sorted& sorted, std::vector<ArpTable::ArpEntry> const& entries, Ipv4 const& wanted, bool given,
                       PhysicalAddress const& mac, NetworkInterface const& adapter) {
    const Ipv4 own(adapter.network.address().to_uint(), true);
    for (ArpTable::ArpEntry const& entry : entries) {
        if (entry.address == own) continue;
        const int macType = entry.physicalAddress.getType();
        const bool inNetwork = entry.address.isValid(adapter.network);
        const bool sameAddress = given && entry.address == wanted;
        if (macType == PhysicalAddress::TYPE_ORDINARY) {
            if (entry.physicalAddress.isEqual(adapter.physicalAddress)) continue;
            const bool sameMac = entry.physicalAddress.isEqual(mac);
            if (!inNetwork) {
                if (sameMac) sorted.stale.push_back(entry);
            } else if (given && sameAddress) {
                if (!sameMac) return ResultVoid(CrvErrorCode::CommunicationError, "Another device uses the same IP address.");
                sorted.matching.push_back(entry);
            } else if (given) {
                if (sameMac) sorted.stale.push_back(entry);
                else sorted.used.push_back(entry.address.getNetworkOrder());
            } else if (sameMac && (entry.flags & ArpTable::ATF_COMPLETED) != 0) {
                sorted.matching.push_back(entry);
            } else if (sameMac) {
                sorted.stale.push_back(entry);
            } else {
                sorted.used.push_back(entry.address.getNetworkOrder());
            }
        } else {
            if (!inNetwork) continue;
            if (given && sameAddress) {
                if (entry.flags != 0)
                    return ResultVoid(CrvErrorCode::CommunicationError, "Another device uses the same IP address.");
                sorted.stale.push_back(entry);
            } else if (given) {
                sorted.used.push_back(entry.address.getNetworkOrder());
            } else if (entry.flags == 0 &&
                       (macType == PhysicalAddress::TYPE_INVALID || macType == PhysicalAddress::TYPE_ALL_ZERO)) {
                sorted.reusable.push_back(entry);
            } else {
                sorted.used.push_back(entry.address.getNetworkOrder());
            }
        }
    }
    return ResultVoid();
}

bool holds(std::vector<uint32_t> const& addresses, Ipv4 const& address) {
    return std::find(addresses.begin(), addresses.end(), address.getNetworkOrder()) != addresses.end();
}

}  // namespace

ResultVoid ArpTable::refuseOtherBinding(Ipv4 const& address, PhysicalAddress const& mac,
                                        NetworkInterface const& adapter) {
    EnumerateEntries collection;
    ResultVoid read = entriesOfAddress(collection, address, adapter);
    if (read.hasError()) return read;
    Sorted sorted;
    return sortEntries(sorted, collection.entries, address, true, mac, adapter);
}

ResultVoid ArpTable::ensureARPEntry(bool& created, Ipv4& wanted, PhysicalAddress const& mac,
                                    NetworkInterface const& adapter, bool* picked) {
    created = false;
    if (picked != nullptr) *picked = false;
    const int wantedType = wanted.getType();
    if (wantedType == Ipv4::TYPE_LOOPBACK || wantedType == Ipv4::TYPE_BROADCAST)
        return ResultVoid(CrvErrorCode::InvalidArguments, "Invalid IP address.");
    if (mac.getType() != PhysicalAddress::TYPE_ORDINARY)
        return ResultVoid(CrvErrorCode::InvalidArguments, "Invalid physical address.");
    ResultVoid valid = adapter.validate();
    if (valid.hasError()) return valid;
    const bool given = wantedType == Ipv4::TYPE_ORDINARY;

    // What the probes of this call found: addresses that another device answers, and those that no other
    // device answers (still free when a later look at the table finds them unbound).
    std::vector<uint32_t> answered;
    std::vector<uint32_t> cleared;
    std::optional<bool> mayProbe;
    IFrameworkClock& clock = frameworkClock();
    std::optional<uint64_t> firstProbe;
    try {
        // Each round looks at the table under its lock and either changes it there or leaves the lock to
        // probe one address; every probe is of an address not probed before, so the rounds are bounded.
        for (;;) {
            Ipv4 target = wanted;
            {
                InterProcessLock lock(logger);
                ResultVoid locked = KernelArpTable::lock(lock);
                if (locked.hasError()) return locked;

                EnumerateEntries collection;
                collection.adapterFilter = adapter.name.c_str();
                ResultVoid read = enumerateEntries(collection);
                if (read.hasError()) return read;
                Sorted sorted;
                ResultVoid sort = sortEntries(sorted, collection.entries, wanted, given, mac, adapter);
                if (sort.hasError()) return sort;
                sorted.used.insert(sorted.used.end(), answered.begin(), answered.end());

                // The drive's one entry is kept when it is permanent; a learned one, which the kernel resolves
                // again on the wire once it is used, is written over as a permanent one.
                const bool pinOnly = sorted.matching.size() == 1 && sorted.stale.empty();
                if (pinOnly) {
                    target = sorted.matching.front().address;
                    if ((sorted.matching.front().flags & ATF_PERMANENT) != 0) {
                        if (!given) wanted = target;
                        return ResultVoid();
                    }
                }
                if (sorted.matching.size() >= 2) {
                    sorted.stale.insert(sorted.stale.end(), sorted.matching.begin(), sorted.matching.end());
                    sorted.reusable.insert(sorted.reusable.end(), sorted.matching.begin(), sorted.matching.end());
                    sorted.matching.clear();
                }
                // An address that the table does not bind to the drive is bound only where no other device
                // answers: a device that the host has not talked to lately is not in the table. The reusable
                // entries' addresses come first, then free ones.
                bool probe = given && sorted.matching.empty();
                const bool pick = !given && !pinOnly;
                if (pick) {
                    auto reused = std::find_if(sorted.reusable.begin(), sorted.reusable.end(),
                                               [&](ArpEntry const& entry) { return !holds(answered, entry.address); });
                    if (reused != sorted.reusable.end()) {
                        target = reused->address;
                        sorted.stale.push_back(*reused);
                    } else if (!generateIp(target, adapter.network, sorted.used)) {
                        return ResultVoid(CrvErrorCode::GeneralError, "IP address generation failed.");
                    }
                    probe = true;
                }
                if (probe && holds(cleared, target)) probe = false;
                if (probe && !mayProbe) mayProbe = KernelArpTable::mayChange();
                if (probe && *mayProbe) {
                    const size_t probes = answered.size() + cleared.size();
                    const bool spent = firstProbe && clock.getRelativeTimeAsUsec() - *firstProbe >= PICK_WAIT_MS * 1000;
                    if (pick && (probes >= PICK_ADDRESSES || spent))
                        return ResultVoid(CrvErrorCode::GeneralError, "IP address generation failed.");
                } else {
                    for (ArpEntry const& entry : sorted.stale) {
                        const int deleted = delARPEntry(entry);
                        if (deleted == EPERM || deleted == EACCES)
                            return ResultVoid(CrvErrorCode::AccessDenied, static_cast<uint32_t>(deleted),
                                              "Failed to delete ARP table entry.");
                    }
                    ArpEntry entry;
                    entry.device = adapter.name.c_str();
                    entry.address = target;
                    entry.physicalAddress = mac;
                    entry.hardwareType = 1;
                    entry.flags = ATF_COMPLETED | ATF_PERMANENT;
                    const int added = addARPEntry(entry);
                    if (added != 0) {
                        logger->error("addARPEntry({}, {}) failed with error {}", target.asString(), mac.asString(), added);
                        return ResultVoid(OsError::castOsErrorToErrorCode(added), static_cast<uint32_t>(added),
                                          "Failed to create ARP table entry.");
                    }
                    created = true;
                    if (picked != nullptr) *picked = pick;
                    if (!given) wanted = target;
                    return ResultVoid();
                }
            }
            // The probe waits on the wire without the lock, which other processes take to change the table
            // (also the end of a program that restores its links): the next round decides on the table as
            // it is then.
            if (!firstProbe) firstProbe = clock.getRelativeTimeAsUsec();
            PhysicalAddress by;
            ResultVoid probed = probeAddress(by, target, adapter);
            if (probed.hasError()) return probed;
            if (!by.empty() && !by.isEqual(mac)) {
                if (given) return ResultVoid(CrvErrorCode::CommunicationError, "Another device uses the same IP address.");
                answered.push_back(target.getNetworkOrder());
            } else {
                cleared.push_back(target.getNetworkOrder());
            }
        }
    } catch (std::exception const& e) {
        return ResultVoid(CrvErrorCode::GeneralError, e.what());
    }
}

ResultVoid ArpTable::releaseARPEntry(Ipv4 const& address, PhysicalAddress const& mac, std::string const& interfaceName,
                                     bool endStep) {
    // An empty filter would take every address or MAC.
    if (address.getType() != Ipv4::TYPE_ORDINARY || mac.getType() != PhysicalAddress::TYPE_ORDINARY)
        return ResultVoid(CrvErrorCode::InvalidArguments, "Invalid device id.");
    ResultVoid released;
    try {
        InterProcessLock lock(logger);
        released = endStep ? KernelArpTable::lockAtTheEnd(lock) : KernelArpTable::lock(lock);
        if (!released.hasError()) {
            EnumerateEntries collection;
            collection.adapterFilter = interfaceName.c_str();
            collection.addressFilter = address;
            collection.physicalAddressFilter = mac;
            released = enumerateEntries(collection);
            for (ArpEntry const& entry : collection.entries) {
                if (released.hasError() || (entry.flags & ATF_PERMANENT) == 0) continue;
                const int deleted = delARPEntry(entry);
                if (deleted != 0) {
                    released = ResultVoid(OsError::castOsErrorToErrorCode(deleted), static_cast<uint32_t>(deleted),
                                          "Failed to delete ARP table entry.");
                }
            }
        }
    } catch (std::exception const& e) {
        released = ResultVoid(CrvErrorCode::GeneralError, e.what());
    }
    if (released.hasError()) {
        logger->error("The ARP table entry ({}, {}) could not be deleted: {}", address.asString(), mac.asString(),
                      released.getError());
    }
    return released;
}

}  // namespace crv
