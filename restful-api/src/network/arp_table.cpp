#include "restful-api/src/network/arp_table.hpp"

#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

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

ResultVoid ArpTable::probeAddress(PhysicalAddress& answered, Ipv4 const& address, NetworkInterface const& adapter) {
    answered.assign(nullptr, 0);
    auto entriesOfAddress = [&](EnumerateEntries& collection) {
        collection.adapterFilter = adapter.name.c_str();
        collection.addressFilter = address;
        return enumerateEntries(collection);
    };
    EnumerateEntries before;
    ResultVoid step = entriesOfAddress(before);
    if (step.hasError()) return step;

    SocketObject probe(logger);
    step = probe.createObject();
    if (!step.hasError()) step = probe.create(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (step.hasError()) return step;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDiscardPort);
    to.sin_addr.s_addr = address.getNetworkOrder();
    uint32_t sent = 0;
    // A refused send (no route, say) leaves nothing to resolve: nobody answers then.
    (void)probe.writeTo(&to, sizeof to, nullptr, 0, &sent, 0);

    IFrameworkClock& clock = frameworkClock();
    const uint64_t deadline = clock.getRelativeTimeAsUsec() + PROBE_WAIT_MS * 1000;
    bool ending = false;
    while (answered.empty() && !ending) {
        EnumerateEntries now;
        if (!entriesOfAddress(now).hasError()) {
            for (ArpEntry const& entry : now.entries) {
                if ((entry.flags & ATF_COMPLETED) != 0 && entry.physicalAddress.getType() == PhysicalAddress::TYPE_ORDINARY)
                    answered = entry.physicalAddress;
            }
        }
        if (!answered.empty() || clock.getRelativeTimeAsUsec() >= deadline) break;
        ending = !clock.sleepUsecUnlessEnding(kProbeLookUsec);
    }
    (void)probe.destroy();
    if (before.entries.empty()) {
        ArpEntry left;
        left.device = adapter.name.c_str();
        left.address = address;
        (void)delARPEntry(left);
    }
    return ending ? processEnd::stopped() : ResultVoid();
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

    try {
        InterProcessLock lock(logger);
        ResultVoid locked = KernelArpTable::lock(lock);
        if (locked.hasError()) return locked;

        EnumerateEntries collection;
        collection.adapterFilter = adapter.name.c_str();
        ResultVoid read = enumerateEntries(collection);
        if (read.hasError()) return read;

        const Ipv4 own(adapter.network.address().to_uint(), true);
        std::vector<uint32_t> used;
        std::vector<ArpEntry> matching;
        std::vector<ArpEntry> stale;
        std::vector<ArpEntry> reusable;
        for (ArpEntry const& entry : collection.entries) {
            if (entry.address == own) continue;
            const int macType = entry.physicalAddress.getType();
            const bool inNetwork = entry.address.isValid(adapter.network);
            const bool sameAddress = given && entry.address == wanted;
            if (macType == PhysicalAddress::TYPE_ORDINARY) {
                if (entry.physicalAddress.isEqual(adapter.physicalAddress)) continue;
                const bool sameMac = entry.physicalAddress.isEqual(mac);
                if (!inNetwork) {
                    if (sameMac) stale.push_back(entry);
                } else if (given && sameAddress) {
                    if (!sameMac) return ResultVoid(CrvErrorCode::CommunicationError, "Another device uses the same IP address.");
                    matching.push_back(entry);
                } else if (given) {
                    if (sameMac) stale.push_back(entry);
                    else used.push_back(entry.address.getNetworkOrder());
                } else if (sameMac && (entry.flags & ATF_COMPLETED) != 0) {
                    matching.push_back(entry);
                } else if (sameMac) {
                    stale.push_back(entry);
                } else {
                    used.push_back(entry.address.getNetworkOrder());
                }
            } else {
                if (!inNetwork) continue;
                if (given && sameAddress) {
                    if (entry.flags != 0)
                        return ResultVoid(CrvErrorCode::CommunicationError, "Another device uses the same IP address.");
                    stale.push_back(entry);
                } else if (given) {
                    used.push_back(entry.address.getNetworkOrder());
                } else if (entry.flags == 0 &&
                           (macType == PhysicalAddress::TYPE_INVALID || macType == PhysicalAddress::TYPE_ALL_ZERO)) {
                    reusable.push_back(entry);
                } else {
                    used.push_back(entry.address.getNetworkOrder());
                }
            }
        }

        // The drive's one entry is kept when it is permanent; a learned one, which the kernel resolves again
        // on the wire once it is used, is written over as a permanent one.
        const bool pinOnly = matching.size() == 1 && stale.empty();
        if (pinOnly) {
            if (!given) wanted = matching.front().address;
            if ((matching.front().flags & ATF_PERMANENT) != 0) return ResultVoid();
        }
        if (matching.size() >= 2) {
            stale.insert(stale.end(), matching.begin(), matching.end());
            reusable.insert(reusable.end(), matching.begin(), matching.end());
            matching.clear();
        }
        // An address that the table does not bind to the drive is bound only where no other device answers:
        // a device that the host has not talked to lately is not in the table.
        auto anotherDeviceAnswers = [&](Ipv4 const& address, bool& answers) {
            PhysicalAddress answered;
            ResultVoid probed = probeAddress(answered, address, adapter);
            answers = !answered.empty() && !answered.isEqual(mac);
            return probed;
        };
        Ipv4 target = wanted;
        bool answers = false;
        if (given && matching.empty()) {
            ResultVoid probed = anotherDeviceAnswers(target, answers);
            if (probed.hasError()) return probed;
            if (answers) return ResultVoid(CrvErrorCode::CommunicationError, "Another device uses the same IP address.");
        } else if (!given && !pinOnly) {
            // The reusable entries' addresses first, then free ones; each that a device answers is used.
            for (size_t next = 0;; ++next) {
                const bool reused = next < reusable.size();
                if (reused) {
                    target = reusable[next].address;
                } else if (!generateIp(target, adapter.network, used)) {
                    return ResultVoid(CrvErrorCode::GeneralError, "IP address generation failed.");
                }
                ResultVoid probed = anotherDeviceAnswers(target, answers);
                if (probed.hasError()) return probed;
                if (answers) {
                    used.push_back(target.getNetworkOrder());
                    continue;
                }
                if (reused) stale.push_back(reusable[next]);
                break;
            }
            if (picked != nullptr) *picked = true;
        }
        for (ArpEntry const& entry : stale) {
            const int deleted = delARPEntry(entry);
            if (deleted == EPERM || deleted == EACCES)
                return ResultVoid(CrvErrorCode::AccessDenied, static_cast<uint32_t>(deleted), "Failed to delete ARP table entry.");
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
        if (!given) wanted = target;
        return ResultVoid();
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
