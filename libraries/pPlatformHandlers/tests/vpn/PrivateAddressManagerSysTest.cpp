// The device's own VPN blocks against real interfaces, in namespaces of the test's own:
//
//   namespace A  100.72.4.1/24 [veth] 100.72.4.2/24  namespace B (A's default gateway)
//   A: utunN, the VPN adapter's TUN device; the LAN service's DNS servers are 100.72.4.53
//      (inside the LAN) and 198.51.100.53 (outside every subnet)

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AddressBlock.h"
#include "LogCapture.h"
#include "NetworkAdapter.h"
#include "PrivateAddressManager.h"
#include "PrivateAddressSupport.h"
#include "TestSupport.h"
#include "VpnTestSupport.h"
#include "tav_config.h"

namespace {

using vpntest::Block;
using vpntest::Ip;

bool Inside(const AddressBlock& own, const char* network, const char* netmask) {
    const AddressBlock outer = Block(network, netmask);
    return own.mNetmask == outer.mNetmask && outer.IsRoutable(own.mAddress);
}

TEST(PrivateAddressManagerBlocks, LargestFreeSubBlockOfEachCandidate) {
    std::set<AddressBlock> mine;
    std::set<AddressBlock> reserved = {Block("100.72.4.1", "255.255.255.0")};
    PrivateAddressManager::GetLargestBlocks(
        mine, reserved, {Block("100.72.0.0", "255.255.0.0"), Block("100.96.0.0", "255.255.0.0")}, 3);
    EXPECT_GE(mine.size(), 4u);  // a drawn address equal to an earlier one adds nothing
    for (const AddressBlock& own : mine) {
        EXPECT_TRUE(Inside(own, "100.72.128.0", "255.255.128.0") ||
                    Inside(own, "100.96.0.0", "255.255.0.0"))
            << own.GetBlockString();
        EXPECT_FALSE(own.HasOverlap(Block("100.72.4.0", "255.255.255.0")));
        EXPECT_TRUE(reserved.count(own) != 0);
    }

    // A wholly reserved candidate is skipped; the others still yield.
    std::set<AddressBlock> none;
    std::set<AddressBlock> all = {Block("100.72.0.0", "255.255.0.0")};
    LogCapture log;
    PrivateAddressManager::GetLargestBlocks(
        none, all, {Block("100.72.0.0", "255.255.0.0"), Block("100.96.0.0", "255.255.0.0")}, 1);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_TRUE(Inside(*none.begin(), "100.96.0.0", "255.255.0.0"));
    EXPECT_EQ(log.Count(Log::ERR, "PrivateAddressManager::CreatePrivateAddresses - "
                                  "proposedBlock.GetLargestBlock returned false"),
              1);
}

bool SameBlocks(const std::set<AddressBlock>& a, const std::set<AddressBlock>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const AddressBlock& x, const AddressBlock& y) {
                          return x.mAddress == y.mAddress && x.mNetmask == y.mNetmask;
                      });
}

class SysPrivateAddressManager : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    }
};

int BlocksRun(const std::string& dir, const std::string& lanName) {
    vpntest::PrepareChild(dir);
    // The LAN service's DNS servers, as the user configured them.
    testsupport::MustShell(std::string(TAV_TOOLS_DIR) + "/networksetup -setdnsservers " + lanName +
                           " 100.72.4.53 198.51.100.53");
    vpntest::FakeTunnelTable tunnels;
    vpntest::FakeClientServices client;
    VpnTunnelTable::Set(&tunnels);
    VpnClientServices::Set(&client);
    PrivateAddressManager* manager = PrivateAddressManager::GetSingleton();
    const std::string tun = NetworkAdapter::GetVpnIFName();

    CHILD_CHECK(manager->CreatePrivateAddresses(true, false), 10);
    const std::set<AddressBlock> first = manager->GetMyPrivateAddresses();
    CHILD_CHECK(first.size() == 2, 11);
    const AddressBlock low = *first.begin();
    const AddressBlock high = *first.rbegin();
    CHILD_CHECK(Inside(low, "100.72.128.0", "255.255.128.0"), 12);
    CHILD_CHECK(Inside(high, "100.96.0.0", "255.255.0.0"), 13);
    const std::string shown = vpntest::AddressesOf(tun);
    CHILD_CHECK(shown.find(low.mAddress.GetStr() + "/17") != std::string::npos, 14);
    CHILD_CHECK(shown.find(high.mAddress.GetStr() + "/16") != std::string::npos, 15);
    CHILD_CHECK((vpntest::StoredBlocks() ==
                 std::vector<std::string>{low.mAddress.GetStr() + " 255.255.128.0",
                                          high.mAddress.GetStr() + " 255.255.0.0"}),
                16);
    CHILD_CHECK(tunnels.deletions == 1 && client.reloads == 1, 17);

    // The DNS server outside every subnet is reserved as a host; the one inside the LAN is
    // covered by the LAN's block.
    const std::set<AddressBlock> reserved = manager->GetAutoReservedAddresses();
    CHILD_CHECK(PrivateAddressManager::HasAddressBlock(
                    reserved, Block("198.51.100.53", "255.255.255.255")), 18);
    CHILD_CHECK(!PrivateAddressManager::HasAddressBlock(
                    reserved, Block("100.72.4.53", "255.255.255.255")), 19);
    CHILD_CHECK(PrivateAddressManager::HasAddressBlock(reserved, Block("100.72.4.1", "255.255.255.0")), 20);

    // An unforced run reuses the stored, conflict-free blocks and leaves the links up.
    CHILD_CHECK(!manager->CreatePrivateAddresses(false, true), 21);
    CHILD_CHECK(SameBlocks(manager->GetMyPrivateAddresses(), first), 22);
    CHILD_CHECK(tunnels.deletions == 1, 23);
    CHILD_CHECK(vpntest::AddressesOf(tun).find(low.mAddress.GetStr()) != std::string::npos, 24);

    // A network change that puts a LAN over the 100.96 block forces new blocks.
    testsupport::MustShell("ip link add tavx0 type veth peer name tavx1 && ip link set tavx0 up && "
                           "ip link set tavx1 up && ip addr add " +
                           high.mAddress.GetStr() + "/24 dev tavx0");
    CHILD_CHECK(manager->CheckAdapters(), 25);
    const std::set<AddressBlock> second = manager->GetMyPrivateAddresses();
    CHILD_CHECK(second.size() == 2 && !SameBlocks(second, first), 26);
    for (const AddressBlock& own : second)
        CHILD_CHECK(!own.HasOverlap(AddressBlock(high.mAddress, 24)), 27);
    CHILD_CHECK(tunnels.deletions == 2, 28);
    // Nothing changed since: no new run.
    CHILD_CHECK(!manager->CheckAdapters(), 29);
    VpnTunnelTable::Set(nullptr);
    VpnClientServices::Set(nullptr);
    return 0;
}

TEST_F(SysPrivateAddressManager, ChoosesBlocksAroundTheLanAndReusesThemWhileTheyFit) {
    testsupport::TempHome home;
    testsupport::TempDir state;
    testsupport::NetNs a("nameserver 100.72.4.53\nnameserver 198.51.100.53\n");
    testsupport::NetNs b;
    testsupport::Veth lan(a, "100.72.4.1", b, "100.72.4.2", 24);
    // The system's DNS servers are those of the service that holds the default route.
    a.MustExec("ip route add default via 100.72.4.2");
    const std::string dir = state.Path();
    const std::string lanName = lan.NameA();
    EXPECT_EQ(a.ForkIn([&] { return BlocksRun(dir, lanName); }), 0);
}

int StoredTextsRun(const std::string& dir) {
    vpntest::PrepareChild(dir);
    BaseOsUtils::SetRegistryMultiString(BaseOsUtils::GetDefaultHKey(),
                                        BaseOsUtils::ConnectionSettingsKey,
                                        "PrivateAddressBlocks",
                                        {"100.72.9.9", "100.72.5.7 255.255.0.0", "name host"});
    PrivateAddressManager* manager = PrivateAddressManager::GetSingleton();
    manager->LoadMyPrivateAddresses(false);
    AddressBlock found;
    CHILD_CHECK(manager->FindPrivateAddress(Ip("100.72.5.7"), found), 10);
    CHILD_CHECK(found.mNetmask == Ip("255.255.0.0"), 11);
    CHILD_CHECK(!manager->HasPrivateAddress(Ip("100.72.9.9")), 12);
    manager->DeletePrivateAddress(Ip("100.72.5.7"));
    CHILD_CHECK(!manager->HasPrivateAddress(Ip("100.72.5.7")), 13);
    return 0;
}

TEST_F(SysPrivateAddressManager, StoredTextsWithoutABlankAreSkipped) {
    testsupport::TempHome home;
    testsupport::TempDir state;
    testsupport::NetNs a;
    const std::string dir = state.Path();
    EXPECT_EQ(a.ForkIn([&] { return StoredTextsRun(dir); }), 0);
}

}  // namespace
