// The POSIX host's list of network adapters, read with getifaddrs.
//
// Every interface gets a record, also one without any IP address (EtherCAT and raw Ethernet run on
// such adapters); the enumeration flags decide which records a caller sees. An adapter looked up by
// name matches its exact name first and only when no adapter has that name a name that begins with it,
// so that "enp0s3" never picks "enp0s31f6".

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/network_adapters.hpp"
#include "common/process_end.hpp"
#include "core/platform/class_factory.hpp"
#include "core/platform/posix/services.hpp"

namespace crv::platform::posix {
namespace {

// One reading of the system's table: the records and the texts they point to.
struct AdapterTable {
    std::deque<std::string> texts;  // a deque keeps the texts in place as it grows
    // Runs in step with hardwareTypes: the same index means the same adapter. Enumerators keep
    // pointers into this vector, so it must not change once the table has been handed out.
    std::vector<NETWORK_ADAPTER_INFO> records;
    std::vector<uint16_t> hardwareTypes;  // ARPHRD_* per record, for the description
};

const char* kindOf(uint16_t hardwareType) {
    switch (hardwareType) {
        case ARPHRD_ETHER: return "Ethernet";
        case ARPHRD_LOOPBACK: return "Loopback";
        default: return "Network interface";
    }
}

// Builds a fresh table, merging the entries of getifaddrs, which lists an interface once per
// address, into one record per name. The result is set only on success. Running out of memory
// throws; refresh turns that into a status.
int32_t readSystemTable(std::shared_ptr<const AdapterTable>& result) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return cvStatusFromErrno(errno);
    // Frees the system's list on every way out, also when an allocation below throws.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);

    auto table = std::make_shared<AdapterTable>();
    std::vector<std::string> names;
    // Finds the record of a name or appends one. It returns an index because appending may move
    // the records and would leave earlier references dangling.
    auto recordOf = [&](const std::string& name) -> size_t {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        names.push_back(name);
        NETWORK_ADAPTER_INFO record{};
        const unsigned index = ::if_nametoindex(name.c_str());
        record.ipv4Index = index;
        record.ipv6Index = index;
        table->records.push_back(record);
        // Marks the type as not yet known. An interface that never shows a link-layer entry keeps
        // this value and is described as "Network interface".
        table->hardwareTypes.push_back(0xFFFF);
        return names.size() - 1;
    };

    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) continue;
        // An address label such as "eth0:1" belongs to the interface "eth0".
        std::string name(entry->ifa_name);
        if (const size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);
        if (name.empty()) continue;
        const size_t i = recordOf(name);
        NETWORK_ADAPTER_INFO& record = table->records[i];

        const unsigned flags = entry->ifa_flags;
        // Worked out anew for each entry, so the last entry of an interface decides. Being
        // switched on is not enough: IFF_RUNNING must be set too, so an enabled adapter that is
        // not operational counts as down.
        record.flags &= ~(NETWORK_ADAPTER_UP);
        if ((flags & IFF_UP) && (flags & IFF_RUNNING)) record.flags |= NETWORK_ADAPTER_UP;
        if (flags & IFF_LOOPBACK) record.flags |= NETWORK_ADAPTER_LOOPBACK;

        const sockaddr* address = entry->ifa_addr;
        if (address == nullptr) continue;
        if (address->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
            table->hardwareTypes[i] = link->sll_hatype;
            if (link->sll_ifindex > 0) record.ipv4Index = record.ipv6Index = static_cast<uint32_t>(link->sll_ifindex);
            // The first usable hardware address is kept. The upper limit is the 8 bytes that
            // sll_addr holds; a longer address, such as the 20 bytes of InfiniBand, leaves the
            // length at 0.
            if (record.physicalAddressLength == 0 && link->sll_halen >= 1 && link->sll_halen <= 8) {
                record.physicalAddressLength = link->sll_halen;
                std::memcpy(record.physicalAddress, link->sll_addr, link->sll_halen);
            }
        } else if (address->sa_family == AF_INET) {
            const auto* ip = reinterpret_cast<const sockaddr_in*>(address);
            record.flags |= NETWORK_ADAPTER_IPV4;
            // Address and mask stay in network byte order. A further IPv4 entry of the same
            // interface replaces both, so the record holds the last one listed.
            record.ipv4Address = ip->sin_addr.s_addr;
            record.ipv4Mask = entry->ifa_netmask ? reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr : 0;
            if ((ntohl(ip->sin_addr.s_addr) >> 24) == 127) record.flags |= NETWORK_ADAPTER_LOOPBACK;
        } else if (address->sa_family == AF_INET6) {
            const auto* ip = reinterpret_cast<const sockaddr_in6*>(address);
            record.flags |= NETWORK_ADAPTER_IPV6;
            std::memcpy(record.ipv6Address, &ip->sin6_addr, sizeof record.ipv6Address);
        }
    }

    // Done after the walk, because the hardware type may come late and the records no longer move.
    // An Ethernet adapter "enp0s3" gets the texts "enp0s3" and "enp0s3 (Ethernet)".
    for (size_t i = 0; i < names.size(); ++i) {
        table->texts.push_back(names[i]);
        table->records[i].name = table->texts.back().c_str();
        table->texts.push_back(names[i] + " (" + kindOf(table->hardwareTypes[i]) + ")");
        table->records[i].description = table->texts.back().c_str();
    }
    result = std::move(table);
    return S_OK;
}

// The process-wide snapshot: shared by every enumerator made while one of them still holds it; the next
// shared refresh after the last one is gone reads the system again. Kept at the end of the process
// (common/process_end.hpp): a plug-in's thread or a Profinet call may still enumerate the adapters while
// the exit destroys the core's static objects.
std::recursive_mutex snapshotLock;
// Weak on purpose: the enumerators own the table, and the snapshot only finds it while one of them
// lives. Accessed under snapshotLock.
processEnd::Kept<std::weak_ptr<const AdapterTable>> snapshot;

int32_t sharedTable(std::shared_ptr<const AdapterTable>& result) {
    // Held during the system call as well, so threads that arrive together share one reading
    // instead of each making its own.
    std::lock_guard<std::recursive_mutex> lock(snapshotLock);
    result = snapshot->lock();
    if (result) return S_OK;
    const int32_t status = readSystemTable(result);
    if (status < 0) return status;
    *snapshot = result;
    return S_OK;
}

// The flags work in different ways: UP restricts to adapters that are up, LOOPBACK admits loopback
// adapters that are otherwise left out, and the IP flags ask for at least one of the given
// families. IPV4 and IPV6 together accept an adapter that has only IPv4.
bool passesFlags(const NETWORK_ADAPTER_INFO& record, uint32_t flags) {
    if ((flags & NETWORK_ADAPTER_UP) && !(record.flags & NETWORK_ADAPTER_UP)) return false;
    if (!(flags & NETWORK_ADAPTER_LOOPBACK) && (record.flags & NETWORK_ADAPTER_LOOPBACK)) return false;
    const uint32_t families = flags & (NETWORK_ADAPTER_IPV4 | NETWORK_ADAPTER_IPV6);
    if (families != 0 && (record.flags & families) == 0) return false;
    return true;
}

std::vector<const NETWORK_ADAPTER_INFO*> select(const AdapterTable& table, const char* name, uint32_t flags) {
    std::vector<const NETWORK_ADAPTER_INFO*> chosen;
    // This case needs its own branch, since passesFlags with flags 0 would leave out the loopback
    // adapters.
    if (name == nullptr && flags == 0) {
        for (const auto& record : table.records) chosen.push_back(&record);
        return chosen;
    }
    for (const auto& record : table.records)
        if (passesFlags(record, flags) && (name == nullptr || std::strcmp(record.name, name) == 0))
            chosen.push_back(&record);
    if (name != nullptr && chosen.empty()) {
        const size_t length = std::strlen(name);
        // Several adapters may begin with the name: "enp" selects both "enp0s3" and "enp1s0", in
        // table order.
        for (const auto& record : table.records)
            if (passesFlags(record, flags) && std::strncmp(record.name, name, length) == 0) chosen.push_back(&record);
    }
    return chosen;
}

class EnumNetworkAdaptersImpl final : public InterfaceImplementationT<IEnumNetworkAdapters, IID_IEnumNetworkAdapters> {
public:
    EnumNetworkAdaptersImpl(std::shared_ptr<const AdapterTable> table, std::vector<const NETWORK_ADAPTER_INFO*> items)
        : table_(std::move(table)), items_(std::move(items)) {}

    int32_t Next(uint32_t count, NETWORK_ADAPTER_INFO* records, uint32_t* fetched) override {
        if (fetched) *fetched = 0;
        if (records == nullptr) return E_POINTER;
        uint32_t delivered = 0;
        // Fills all count records, using empty ones past the end. With 3 items and position 2, a
        // count of 4 delivers 1 record and 3 empty ones and answers S_FALSE.
        for (uint32_t i = 0; i < count; ++i) {
            if (position_ < items_.size()) {
                records[i] = *items_[position_++];
                ++delivered;
            } else {
                records[i] = NETWORK_ADAPTER_INFO{};
            }
        }
        if (fetched) *fetched = delivered;
        return delivered == count ? S_OK : S_FALSE;
    }

    int32_t Skip(uint32_t count) override {
        // Comparing with what remains avoids an overflow of position_ + count. From position 1 of
        // 3, skipping 5 stops at the end with S_FALSE.
        const size_t remaining = items_.size() - position_;
        if (count > remaining) {
            position_ = items_.size();
            return S_FALSE;
        }
        position_ += count;
        return S_OK;
    }

    int32_t Reset() override {
        position_ = 0;
        return S_OK;
    }

    int32_t Clone(IEnumNetworkAdapters** clone) override {
        if (clone == nullptr) return E_POINTER;
        *clone = nullptr;
        try {
            auto* copy = new EnumNetworkAdaptersImpl(table_, items_);
            *clone = copy;
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    // Looks at the first selected record whatever the position. The pointer is borrowed and valid
    // only while the table lives.
    const NETWORK_ADAPTER_INFO* first() const { return items_.empty() ? nullptr : items_.front(); }

private:
    // Keeps alive the table into which items_ points. Delivered records carry name and description
    // pointers into the same table, so they must not outlive its last holder.
    std::shared_ptr<const AdapterTable> table_;
    std::vector<const NETWORK_ADAPTER_INFO*> items_;
    size_t position_ = 0;
};

class NetworkAdaptersImpl final : public InterfaceImplementationT<INetworkAdapters, IID_INetworkAdapters> {
public:
    ~NetworkAdaptersImpl() override { dropCurrent(); }

    int32_t GetUseSharedSnapshot(int16_t* use) override {
        if (use == nullptr) return E_POINTER;
        *use = useShared_ ? -1 : 0;
        return S_OK;
    }

    int32_t SetUseSharedSnapshot(int16_t use) override {
        // Only the two values of a COM boolean are accepted, 0 and -1; the choice takes effect at
        // the next lookup.
        if (use != 0 && use != -1) return E_INVALIDARG;
        useShared_ = use != 0;
        return S_OK;
    }

    int32_t Enumerate(IEnumNetworkAdapters** enumerator, uint32_t flags) override {
        if (enumerator == nullptr) return E_POINTER;
        *enumerator = nullptr;
        const int32_t status = refresh(nullptr, flags);
        if (status < 0) return status;
        // The caller gets a reference of its own to the enumerator that this object also keeps.
        // The next lookup drops only this object's reference and makes a new enumerator, so the
        // caller's one stays usable.
        current_->AddRef();
        *enumerator = current_;
        return S_OK;
    }

    int32_t GetAdapterInfo(NETWORK_ADAPTER_INFO* record) override {
        if (record == nullptr) return E_POINTER;
        if (record->name == nullptr || record->name[0] == '\0') return E_INVALIDARG;
        // Copied before the record is cleared and before refresh runs: the name may point into the
        // table of an earlier answer, which refresh can free.
        const std::string name(record->name);
        const uint32_t flags = record->flags;
        *record = NETWORK_ADAPTER_INFO{};
        const int32_t status = refresh(name.c_str(), flags);
        if (status < 0) return status;
        // Without a match this answers S_FALSE and an empty record. The texts of a match belong to
        // the table held by current_, so this object's next lookup may end their life.
        return current_->Next(1, record, nullptr);
    }

    int32_t IsAdapterUp(const char* name, uint32_t flags) override {
        if (name == nullptr || name[0] == '\0') return E_INVALIDARG;
        // UP is taken out of the selection so that an adapter that is down is still found; its own
        // flag is then tested below.
        const int32_t status = refresh(name, flags & ~NETWORK_ADAPTER_UP);
        if (status < 0) return status;
        const NETWORK_ADAPTER_INFO* record = current_->first();
        return record != nullptr && (record->flags & NETWORK_ADAPTER_UP) ? S_OK : S_FALSE;
    }

private:
    void dropCurrent() {
        if (current_ != nullptr) {
            current_->Release();
            current_ = nullptr;
        }
    }

    int32_t refresh(const char* name, uint32_t flags) {
        // Comes before the table is fetched: this object's own hold would otherwise keep the
        // shared snapshot alive, and a repeated lookup would never see the system's changes. After
        // any failure below current_ stays null.
        dropCurrent();
        if (flags & ~NETWORK_ADAPTER_ALL_FLAGS) return E_INVALIDARG;
        try {
            std::shared_ptr<const AdapterTable> table;
            const int32_t status = useShared_ ? sharedTable(table) : readSystemTable(table);
            if (status < 0) return status;
            // Selected before the table is moved away. Moving the shared pointer leaves the table
            // itself in place, so the chosen record pointers stay valid.
            auto items = select(*table, name, flags);
            current_ = new EnumNetworkAdaptersImpl(std::move(table), std::move(items));
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    bool useShared_ = true;
    // The enumerator of the latest lookup, with one reference owned here; null before the first
    // lookup and after a failed one.
    EnumNetworkAdaptersImpl* current_ = nullptr;
};

}  // namespace

int32_t createNetworkAdapters(IUnknown*& object) {
    object = nullptr;
    auto* adapters = new (std::nothrow) NetworkAdaptersImpl();
    if (adapters == nullptr) return E_OUTOFMEMORY;
    object = static_cast<INetworkAdapters*>(adapters);
    return S_OK;
}

}  // namespace crv::platform::posix
