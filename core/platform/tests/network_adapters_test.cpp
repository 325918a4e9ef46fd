// The host's adapter list, read from a private network namespace that the test fills with named veth
// adapters: with and without addresses, down, with two addresses, and names that begin alike.

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/comptr.hpp"
#include "common/network_adapters.hpp"
#include "core/platform/class_factory.hpp"
#include "core/platform/host_services.hpp"
#include "core/platform/tests/private_network.hpp"

namespace {

using crv::ComPtr;
using crv::test::PrivateNetwork;

class NetworkAdapters : public ::testing::Test {
protected:
    void SetUp() override {
        crv::platform::registerHostServices();
        if (!net.entered()) GTEST_SKIP() << net.reason();
        const std::string base = PrivateNetwork::uniqueName("cvn");
        // "<base>p1" comes before "<base>p" in system order, so that a prefix match alone would pick it.
        addressed = base + "a";     // up, two IPv4 addresses and one IPv6 address
        bare = base + "b";          // up, no address
        down = base + "d";          // down, with an IPv4 address
        down2 = base + "e";         // the peer of `down`
        longer = base + "p1";       // up, no address
        exact = base + "p";         // up, no address
        ASSERT_TRUE(net.addVethPair(addressed, bare));
        ASSERT_TRUE(net.addVethPair(exact, longer));  // the peer, `longer`, comes first
        ASSERT_TRUE(net.ip("link add " + down + " type veth peer name " + down2));
        ASSERT_TRUE(net.ip("link set dev " + down + " addrgenmode none"));
        ASSERT_TRUE(net.ip("addr add 10.201.1.1/24 dev " + addressed));
        ASSERT_TRUE(net.ip("addr add 10.201.2.1/16 dev " + addressed));
        ASSERT_TRUE(net.ip("-6 addr add fd00:201::1/64 dev " + addressed + " nodad"));
        ASSERT_TRUE(net.ip("addr add 10.201.3.1/24 dev " + down));
        ASSERT_TRUE(net.ip("link set dev lo up"));
        ASSERT_TRUE(net.waitUntilUp("lo"));
        ASSERT_EQ(CvGetClassObject(adapters.out(), IID_INetworkAdapters, nullptr), S_OK);
    }

    // The names that an enumeration with these flags lists, in order.
    std::vector<std::string> names(uint32_t flags) {
        std::vector<std::string> result;
        ComPtr<IEnumNetworkAdapters> enumerator;
        IEnumNetworkAdapters* raw = nullptr;
        EXPECT_EQ(adapters->Enumerate(&raw, flags), S_OK);
        enumerator = ComPtr<IEnumNetworkAdapters>(raw);
        NETWORK_ADAPTER_INFO record{};
        for (int i = 0; i < 64 && enumerator->Next(1, &record, nullptr) == S_OK; ++i) result.emplace_back(record.name);
        return result;
    }

    PrivateNetwork net;
    ComPtr<INetworkAdapters> adapters;
    std::string addressed, bare, down, down2, longer, exact;
};

TEST_F(NetworkAdapters, FlagsSelectTheAdapters) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(names(0), (Names{"lo", bare, addressed, longer, exact, down2, down}));
    EXPECT_EQ(names(NETWORK_ADAPTER_UP), (Names{bare, addressed, longer, exact}));  // adapters without IP too
    EXPECT_EQ(names(NETWORK_ADAPTER_UP | NETWORK_ADAPTER_IPV4), (Names{addressed}));
    EXPECT_EQ(names(NETWORK_ADAPTER_UP | NETWORK_ADAPTER_LOOPBACK | NETWORK_ADAPTER_IPV4), (Names{"lo", addressed}));
    EXPECT_EQ(names(NETWORK_ADAPTER_IPV4), (Names{addressed, down}));
    EXPECT_EQ(names(NETWORK_ADAPTER_IPV6), (Names{addressed}));
    EXPECT_EQ(names(NETWORK_ADAPTER_LOOPBACK), (Names{"lo", bare, addressed, longer, exact, down2, down}));

    IEnumNetworkAdapters* enumerator = reinterpret_cast<IEnumNetworkAdapters*>(1);
    EXPECT_EQ(adapters->Enumerate(&enumerator, 0x10), E_INVALIDARG);
    EXPECT_EQ(adapters->Enumerate(nullptr, 0), E_POINTER);
}

TEST_F(NetworkAdapters, RecordOfAnAdapterWithTwoAddresses) {
    NETWORK_ADAPTER_INFO record{};
    record.name = addressed.c_str();
    record.flags = NETWORK_ADAPTER_IPV4;
    ASSERT_EQ(adapters->GetAdapterInfo(&record), S_OK);
    EXPECT_EQ(std::string(record.name), addressed);
    EXPECT_NE(std::string(record.description), "");
    EXPECT_EQ(record.flags, NETWORK_ADAPTER_UP | NETWORK_ADAPTER_IPV4 | NETWORK_ADAPTER_IPV6);
    EXPECT_EQ(record.ipv4Index, if_nametoindex(addressed.c_str()));
    EXPECT_EQ(record.ipv6Index, record.ipv4Index);
    // The last address of the family counts, with its own mask.
    EXPECT_EQ(record.ipv4Address, inet_addr("10.201.2.1"));
    const auto* mask = reinterpret_cast<const uint8_t*>(&record.ipv4Mask);
    EXPECT_EQ(std::vector<uint8_t>(mask, mask + 4), (std::vector<uint8_t>{255, 255, 0, 0}));
    in6_addr expected{};
    inet_pton(AF_INET6, "fd00:201::1", &expected);
    EXPECT_EQ(std::memcmp(record.ipv6Address, &expected, 16), 0);
    ASSERT_EQ(record.physicalAddressLength, 6u);
    EXPECT_EQ(record.physicalAddress[6], 0);
    EXPECT_NE(std::vector<uint8_t>(record.physicalAddress, record.physicalAddress + 6), std::vector<uint8_t>(6, 0));

    record = NETWORK_ADAPTER_INFO{};
    record.name = down.c_str();
    record.flags = NETWORK_ADAPTER_IPV4;
    ASSERT_EQ(adapters->GetAdapterInfo(&record), S_OK);
    EXPECT_EQ(record.flags, NETWORK_ADAPTER_IPV4);  // not up
    const auto* downMask = reinterpret_cast<const uint8_t*>(&record.ipv4Mask);
    EXPECT_EQ(std::vector<uint8_t>(downMask, downMask + 4), (std::vector<uint8_t>{255, 255, 255, 0}));
}

TEST_F(NetworkAdapters, ExactNameBeforeAPrefix) {
    NETWORK_ADAPTER_INFO record{};
    record.name = exact.c_str();
    ASSERT_EQ(adapters->GetAdapterInfo(&record), S_OK);
    EXPECT_EQ(std::string(record.name), exact);

    // A name that only begins the adapters' names picks the first of them in system order.
    const std::string prefix = exact.substr(0, exact.size() - 1);
    record = NETWORK_ADAPTER_INFO{};
    record.name = prefix.c_str();
    ASSERT_EQ(adapters->GetAdapterInfo(&record), S_OK);
    EXPECT_EQ(std::string(record.name), bare);

    // No such adapter: S_FALSE and a zero record; the flags filter too.
    record = NETWORK_ADAPTER_INFO{};
    record.name = "cvnone0";
    EXPECT_EQ(adapters->GetAdapterInfo(&record), S_FALSE);
    EXPECT_EQ(record.name, nullptr);
    record.name = bare.c_str();
    record.flags = NETWORK_ADAPTER_IPV4;
    EXPECT_EQ(adapters->GetAdapterInfo(&record), S_FALSE);

    record = NETWORK_ADAPTER_INFO{};
    EXPECT_EQ(adapters->GetAdapterInfo(&record), E_INVALIDARG);
    record.name = "";
    EXPECT_EQ(adapters->GetAdapterInfo(&record), E_INVALIDARG);
    record.name = bare.c_str();
    record.flags = 0x20;
    EXPECT_EQ(adapters->GetAdapterInfo(&record), E_INVALIDARG);
    EXPECT_EQ(adapters->GetAdapterInfo(nullptr), E_POINTER);
}

TEST_F(NetworkAdapters, UpCheck) {
    EXPECT_EQ(adapters->IsAdapterUp(addressed.c_str(), 0), S_OK);
    EXPECT_EQ(adapters->IsAdapterUp(bare.c_str(), NETWORK_ADAPTER_UP), S_OK);
    EXPECT_EQ(adapters->IsAdapterUp(down.c_str(), NETWORK_ADAPTER_UP), S_FALSE);
    EXPECT_EQ(adapters->IsAdapterUp("cvnone0", 0), S_FALSE);
    EXPECT_EQ(adapters->IsAdapterUp("lo", 0), S_FALSE);  // loopback only with its flag
    EXPECT_EQ(adapters->IsAdapterUp("lo", NETWORK_ADAPTER_LOOPBACK), S_OK);
    EXPECT_EQ(adapters->IsAdapterUp("", 0), E_INVALIDARG);
    EXPECT_EQ(adapters->IsAdapterUp(nullptr, 0), E_INVALIDARG);
}

TEST_F(NetworkAdapters, EnumeratorNextSkipResetClone) {
    IEnumNetworkAdapters* raw = nullptr;
    ASSERT_EQ(adapters->Enumerate(&raw, NETWORK_ADAPTER_UP), S_OK);  // four adapters
    ComPtr<IEnumNetworkAdapters> enumerator(raw);
    EXPECT_EQ(enumerator->Skip(1), S_OK);
    NETWORK_ADAPTER_INFO records[4];
    std::memset(records, 0xAB, sizeof records);
    uint32_t fetched = 0;
    EXPECT_EQ(enumerator->Next(4, records, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 3u);
    EXPECT_EQ(std::string(records[0].name), addressed);
    const NETWORK_ADAPTER_INFO zero{};
    EXPECT_EQ(std::memcmp(&records[3], &zero, sizeof zero), 0);
    EXPECT_EQ(enumerator->Next(1, records, nullptr), S_FALSE);
    EXPECT_EQ(enumerator->Next(1, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(enumerator->Skip(0), S_OK);
    EXPECT_EQ(enumerator->Skip(1), S_FALSE);

    EXPECT_EQ(enumerator->Reset(), S_OK);
    IEnumNetworkAdapters* rawClone = nullptr;
    ASSERT_EQ(enumerator->Clone(&rawClone), S_OK);
    ComPtr<IEnumNetworkAdapters> clone(rawClone);
    enumerator.reset();  // the clone's records outlive the original
    EXPECT_EQ(clone->Next(2, records, &fetched), S_OK);
    EXPECT_EQ(std::string(records[0].name), bare);
    EXPECT_EQ(std::string(records[1].name), addressed);
    EXPECT_EQ(clone->Clone(nullptr), E_POINTER);
}

TEST_F(NetworkAdapters, SharedSnapshotLivesWhileAnEnumeratorHoldsIt) {
    int16_t shared = 0;
    EXPECT_EQ(adapters->GetUseSharedSnapshot(&shared), S_OK);
    EXPECT_EQ(shared, -1);
    EXPECT_EQ(adapters->SetUseSharedSnapshot(1), E_INVALIDARG);

    IEnumNetworkAdapters* raw = nullptr;
    ASSERT_EQ(adapters->Enumerate(&raw, 0), S_OK);
    ComPtr<IEnumNetworkAdapters> holder(raw);  // holds the snapshot, as the core does during a listing
    const std::string late = PrivateNetwork::uniqueName("cvl");
    ASSERT_TRUE(net.ip("link add " + late + " type veth peer name " + late + "y"));

    auto lists = [&](const std::string& name) {
        const auto all = names(0);
        return std::find(all.begin(), all.end(), name) != all.end();
    };
    EXPECT_FALSE(lists(late));  // the shared snapshot still
    ComPtr<INetworkAdapters> own;
    ASSERT_EQ(CvGetClassObject(own.out(), IID_INetworkAdapters, nullptr), S_OK);
    ASSERT_EQ(own->SetUseSharedSnapshot(0), S_OK);
    ASSERT_EQ(own->Enumerate(&raw, 0), S_OK);
    ComPtr<IEnumNetworkAdapters> fresh(raw);
    NETWORK_ADAPTER_INFO record{};
    bool found = false;
    for (int i = 0; i < 64 && fresh->Next(1, &record, nullptr) == S_OK; ++i) found |= late == record.name;
    EXPECT_TRUE(found);  // without the snapshot, the system is read again

    holder.reset();
    adapters = ComPtr<INetworkAdapters>();
    ASSERT_EQ(CvGetClassObject(adapters.out(), IID_INetworkAdapters, nullptr), S_OK);
    EXPECT_TRUE(lists(late));  // the last holder is gone: the next shared query reads the system
}

}  // namespace
