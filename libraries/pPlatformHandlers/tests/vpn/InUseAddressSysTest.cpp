// Extra link addresses and the address pairs in use, against the VPN adapter's TUN device in a
// namespace of the test's own (each check runs in a child forked into it):
//
//   namespace A: utunN holding 100.72.5.7/16 (an own block, from the stored setting)
//   peers: 100.72.200.3, 100.72.200.4, 100.72.9.x (routed into utunN by their host routes)

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AddressBlock.h"
#include "BaseOsUtils.h"
#include "HostRouteQueue.h"
#include "InitiateReply.h"
#include "LogCapture.h"
#include "NetworkAdapter.h"
#include "PendingRoutes.h"
#include "PrivateAddressManager.h"
#include "PrivateAddressSupport.h"
#include "TestSupport.h"
#include "VpnHandshakeHandler.h"
#include "VpnTestSupport.h"

namespace {

using vpntest::Block;
using vpntest::Ip;

// The Part's pairs of blocks: a peer block inside ours gives an address of its block with our
// netmask, never one the peer uses; a block of another first-octet network or a larger one
// gives none.
TEST(PrivateAddressManagerCreateAddress, DrawsInsideThePeerBlockOnlyWhenItLiesInOurs) {
    PrivateAddressManager* manager = PrivateAddressManager::GetSingleton();
    const AddressBlock mine = Block("100.72.5.7", "255.255.0.0");
    struct Case {
        const char* name;
        AddressBlock peer;
        bool made;
    };
    const Case cases[] = {
        {"same /16", Block("100.72.200.3", "255.255.0.0"), true},
        {"smaller peer block inside ours", Block("100.72.200.3", "255.255.255.0"), true},
        {"other network, same first octet", Block("100.96.0.9", "255.255.0.0"), false},
        {"larger peer block", Block("100.72.200.3", "255.0.0.0"), false},
    };
    for (const Case& c : cases) {
        for (int run = 0; run < 20; ++run) {
            const std::set<tav::IPAddr> peerInUse = {Ip("100.72.200.3"), Ip("100.72.200.4")};
            AddressBlock out;
            ASSERT_EQ(manager->CreateAddress(mine, c.peer, peerInUse, out), c.made) << c.name;
            if (!c.made) continue;
            EXPECT_TRUE(c.peer.IsRoutable(out.mAddress)) << c.name << " " << out.mAddress.GetStr();
            EXPECT_EQ(out.mNetmask, Ip("255.255.0.0")) << c.name;
            EXPECT_EQ(peerInUse.count(out.mAddress), 0u) << c.name;
        }
    }
    // A peer block wholly in use yields nothing after its ten tries.
    AddressBlock out;
    EXPECT_FALSE(manager->CreateAddress(mine, Block("100.72.200.3", "255.255.255.255"),
                                        {Ip("100.72.200.3")}, out));
}

class SysInUseAddresses : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    }
};

// The manager with 100.72.5.7/16 as its only own block, on the TUN device.
PrivateAddressManager* ManagerWithOneBlock(const std::string& dir) {
    vpntest::PrepareChild(dir);
    BaseOsUtils::SetRegistryMultiString(BaseOsUtils::GetDefaultHKey(),
                                        BaseOsUtils::ConnectionSettingsKey, "PrivateAddressBlocks",
                                        {"100.72.5.7 255.255.0.0"});
    PrivateAddressManager* manager = PrivateAddressManager::GetSingleton();
    manager->LoadMyPrivateAddresses(false);
    if (!manager->AddPrivateAddresses()) return nullptr;
    return manager;
}

bool Has(const std::string& text, const std::string& word) {
    return (" " + text + " ").find(" " + word + " ") != std::string::npos;
}

int ExtraAddressRun(const std::string& dir) {
    PrivateAddressManager* manager = ManagerWithOneBlock(dir);
    CHILD_CHECK(manager != nullptr, 10);
    const std::string tun = NetworkAdapter::GetVpnIFName();
    CHILD_CHECK(Has(vpntest::AddressesOf(tun), "100.72.5.7/16"), 11);

    // No pair fits: an extra own address inside the peer's block.
    CHILD_CHECK(manager->CreateAddress(std::list<AddressBlock>{Block("100.72.200.3", "255.255.0.0")},
                                       {Ip("100.72.200.4")}),
                12);
    const std::set<tav::IPAddr> links = manager->GetMyLinkAddresses();
    CHILD_CHECK(links.size() == 1, 13);
    const tav::IPAddr extra = *links.begin();
    const std::string extraText = extra.GetStr();
    AddressBlock found;
    CHILD_CHECK(manager->FindPrivateAddress(extra, found) && found.mNetmask == Ip("255.255.0.0"), 14);
    CHILD_CHECK(Block("100.72.0.0", "255.255.0.0").IsRoutable(extra) && extraText != "100.72.200.4", 15);
    CHILD_CHECK(Has(vpntest::AddressesOf(tun), extraText + "/16"), 16);
    CHILD_CHECK(vpntest::StoredBlocks().size() == 2, 17);

    // Two pairs share the extra address; the first pair of a remote address stays.
    const MacAddress mac1(std::string("02:00:00:00:00:01"));
    const MacAddress mac2(std::string("02:00:00:00:00:02"));
    LogCapture log;
    manager->AddInUseAddress(Ip("100.72.200.3"), extra, mac1);
    manager->AddInUseAddress(Ip("100.72.200.3"), Ip("100.72.5.7"), mac2);
    manager->AddInUseAddress(Ip("100.72.200.4"), extra, mac1);
    CHILD_CHECK(log.Count(Log::EVENT, ".*Address already in use: \\[100.72.5.7\\] -> \\[100.72.200.3\\].*") == 1, 18);
    CHILD_CHECK(manager->GetMyInUseAddresses().at(Ip("100.72.200.3")).localAddress == extra, 19);
    const std::string routes = vpntest::HostRoutesOf(tun);
    CHILD_CHECK(Has(routes, "100.72.200.3@" + extraText), 20);
    CHILD_CHECK(Has(routes, "100.72.200.4@" + extraText), 21);

    // Dropping one pair leaves the extra address; dropping the last takes it off.
    manager->DeleteInUseAddress(Ip("100.72.200.3"));
    CHILD_CHECK(!Has(vpntest::HostRoutesOf(tun), "100.72.200.3@" + extraText), 22);
    CHILD_CHECK(Has(vpntest::AddressesOf(tun), extraText + "/16"), 23);
    CHILD_CHECK(manager->HasPrivateAddress(extra), 24);
    manager->DeleteInUseAddress(Ip("100.72.200.4"));
    CHILD_CHECK(vpntest::HostRoutesOf(tun).empty(), 25);
    CHILD_CHECK(!Has(vpntest::AddressesOf(tun), extraText + "/16"), 26);
    CHILD_CHECK(Has(vpntest::AddressesOf(tun), "100.72.5.7/16"), 27);
    CHILD_CHECK(!manager->HasPrivateAddress(extra) && manager->GetMyLinkAddresses().empty(), 28);
    return 0;
}

TEST_F(SysInUseAddresses, ExtraAddressGoesWithItsLastPair) {
    testsupport::TempHome home;
    testsupport::TempDir state;
    testsupport::NetNs a;
    const std::string dir = state.Path();
    EXPECT_EQ(a.ForkIn([&] { return ExtraAddressRun(dir); }), 0);
}

int CleanUpRun(const std::string& dir) {
    PrivateAddressManager* manager = ManagerWithOneBlock(dir);
    CHILD_CHECK(manager != nullptr, 10);
    const std::string tun = NetworkAdapter::GetVpnIFName();
    vpntest::FakeTunnelTable tunnels;
    VpnTunnelTable::Set(&tunnels);
    PrivateAddressManager::SetClock(&vpntest::FakeNowMicros);
    const tav::IPAddr local = Ip("100.72.5.7");
    const MacAddress mac(std::string("02:00:00:00:00:07"));

    manager->AddInUseAddress(Ip("100.72.9.1"), local, mac);
    manager->AddInUseAddress(Ip("100.72.9.2"), local, mac);
    manager->AddInUseAddress(Ip("100.72.9.3"), local, MacAddress(std::string("02:00:00:00:00:08")));
    tunnels.live = {Ip("100.72.9.3")};
    CHILD_CHECK(manager->GetMyInUseAddresses().size() == 3, 11);

    // Same hardware address twice: only the first in address order goes.
    manager->DeleteInUseAddressesWithThisMac(mac);
    std::set<tav::IPAddr> inUse;
    manager->GetInUseAddresses(inUse);
    CHILD_CHECK((inUse == std::set<tav::IPAddr>{Ip("100.72.9.2"), Ip("100.72.9.3")}), 12);
    CHILD_CHECK(!Has(vpntest::HostRoutesOf(tun), "100.72.9.1@100.72.5.7"), 13);
    CHILD_CHECK(Has(vpntest::HostRoutesOf(tun), "100.72.9.2@100.72.5.7"), 14);

    // 20000 ms old: kept; 20001 ms without a tunnel: gone with its route. A live tunnel keeps
    // its pair whatever its age.
    vpntest::gFakeMicros += 20'000'000;
    manager->CleanUpInUseAddresses();
    manager->GetInUseAddresses(inUse);
    CHILD_CHECK(inUse.size() == 2, 15);
    vpntest::gFakeMicros += 1'000;
    manager->CleanUpInUseAddresses();
    manager->GetInUseAddresses(inUse);
    CHILD_CHECK((inUse == std::set<tav::IPAddr>{Ip("100.72.9.3")}), 16);
    CHILD_CHECK(!Has(vpntest::HostRoutesOf(tun), "100.72.9.2@100.72.5.7"), 17);
    CHILD_CHECK(Has(vpntest::HostRoutesOf(tun), "100.72.9.3@100.72.5.7"), 18);
    tunnels.live.clear();
    tunnels.quiescent = {Ip("100.72.9.3")};
    manager->CleanUpInUseAddresses();
    manager->GetInUseAddresses(inUse);
    CHILD_CHECK(inUse.size() == 1, 19);

    manager->ClearInUseAddresses();
    CHILD_CHECK(vpntest::HostRoutesOf(tun).empty(), 20);
    PrivateAddressManager::SetClock(nullptr);
    VpnTunnelTable::Set(nullptr);
    return 0;
}

TEST_F(SysInUseAddresses, StalePairsGoAfterTwentySecondsUnlessATunnelUsesThem) {
    testsupport::TempHome home;
    testsupport::TempDir state;
    testsupport::NetNs a;
    const std::string dir = state.Path();
    EXPECT_EQ(a.ForkIn([&] { return CleanUpRun(dir); }), 0);
}

// A set-up's pair is recorded at once and its host route queued: the recording thread does not
// wait for the route tool (here the queue is held up by a job ahead of it), the pair's route is
// pending until it is made, and a link that waits for it finds it in the kernel's table.
int QueuedRouteRun(const std::string& dir) {
    PrivateAddressManager* manager = ManagerWithOneBlock(dir);
    CHILD_CHECK(manager != nullptr, 10);
    const std::string tun = NetworkAdapter::GetVpnIFName();
    const tav::IPAddr local = Ip("100.72.5.7");
    const tav::IPAddr peer = Ip("100.72.9.1");
    const MacAddress mac(std::string("02:00:00:00:00:07"));

    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    HostRouteQueue::Shared().Post([&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
    });
    manager->AddInUseAddressRouteQueued(peer, local, mac);
    // Returned while the route tool has not run: the pair is there, its route is not.
    CHILD_CHECK(manager->GetMyInUseAddresses().count(peer) == 1, 11);
    CHILD_CHECK(PendingRoutes::Shared().IsPending(peer), 12);
    CHILD_CHECK(!Has(vpntest::HostRoutesOf(tun), "100.72.9.1@100.72.5.7"), 13);
    // So does the set-up's handler, whose thread then takes the peer's answer (a handler that
    // waited for the route here would never return while the queue is held up).
    struct Handler : VpnHandshakeHandler {
        using VpnHandshakeHandler::AddInUseAddress;
    } handler;
    const tav::IPAddr second = Ip("100.72.9.2");
    handler.AddInUseAddress(second, local, mac);
    CHILD_CHECK(manager->GetMyInUseAddresses().count(second) == 1, 19);
    CHILD_CHECK(PendingRoutes::Shared().IsPending(second), 20);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    CHILD_CHECK(PendingRoutes::Shared().WaitDone(peer, 60000), 14);
    CHILD_CHECK(Has(vpntest::HostRoutesOf(tun), "100.72.9.1@100.72.5.7"), 15);
    CHILD_CHECK(PendingRoutes::Shared().WaitDone(second, 60000), 21);
    manager->DeleteInUseAddress(second);

    // A pair dropped right after it was recorded: the removal runs after the queued add, never
    // before it, so no route is left behind without its pair.
    for (int round = 0; round < 10; ++round) {
        const tav::IPAddr other = Ip(("100.72.9." + std::to_string(10 + round)).c_str());
        manager->AddInUseAddressRouteQueued(other, local, mac);
        manager->DeleteInUseAddress(other);
        CHILD_CHECK(!PendingRoutes::Shared().IsPending(other), 16);
    }
    CHILD_CHECK(vpntest::HostRoutesOf(tun) == "100.72.9.1@100.72.5.7", 17);
    manager->ClearInUseAddresses();
    CHILD_CHECK(vpntest::HostRoutesOf(tun).empty(), 18);
    return 0;
}

TEST_F(SysInUseAddresses, ASetUpsPairIsRecordedAtOnceAndItsRouteFollowsInOrder) {
    testsupport::TempHome home;
    testsupport::TempDir state;
    testsupport::NetNs a;
    const std::string dir = state.Path();
    EXPECT_EQ(a.ForkIn([&] { return QueuedRouteRun(dir); }), 0);
}

// A link to a peer just ended, and the peer, asking again at once, still counts our only block's
// address as in use (its pair of the old link has not gone yet). No pair fits, so an extra own
// address is made inside the peer's block; the handshake then reads the addresses in use (which
// cleans up first) and our blocks again and chooses again. The extra address has no pair yet:
// the clean-up must leave it, on the adapter and among our blocks, or the second choice finds
// nothing and the peer's request is never answered. One that never gets its pair goes once a
// fresh pair would have gone.
int FreshExtraAddressRun(const std::string& dir) {
    PrivateAddressManager* manager = ManagerWithOneBlock(dir);
    CHILD_CHECK(manager != nullptr, 10);
    const std::string tun = NetworkAdapter::GetVpnIFName();
    vpntest::FakeTunnelTable tunnels;
    VpnTunnelTable::Set(&tunnels);
    PrivateAddressManager::SetClock(&vpntest::FakeNowMicros);
    struct Handler : VpnHandshakeHandler {
        using VpnHandshakeHandler::GetInUseAddresses;
        using VpnHandshakeHandler::GetMyPrivateAddresses;
        using VpnHandshakeHandler::CreateAddress;
    } handler;

    const std::list<AddressBlock> offered = {Block("100.72.200.3", "255.255.0.0"),
                                             Block("100.96.0.9", "255.255.0.0")};
    const std::set<tav::IPAddr> peerInUse = {Ip("100.72.5.7")};
    AddressBlock mine;
    AddressBlock theirs;
    CHILD_CHECK(!InitiateReply::SelectCandidateAddressPair(offered, peerInUse, handler.GetMyPrivateAddresses(),
                                                           handler.GetInUseAddresses(), mine, theirs),
                11);
    CHILD_CHECK(handler.CreateAddress(offered, peerInUse), 12);
    const std::set<tav::IPAddr> links = manager->GetMyLinkAddresses();
    CHILD_CHECK(links.size() == 1, 13);
    const tav::IPAddr extra = *links.begin();
    const std::string extraText = extra.GetStr();

    // The second choice, read as the handshake reads: the addresses in use, then our blocks.
    const std::set<tav::IPAddr> inUse = handler.GetInUseAddresses();
    const std::set<AddressBlock> blocks = handler.GetMyPrivateAddresses();
    CHILD_CHECK(InitiateReply::SelectCandidateAddressPair(offered, peerInUse, blocks, inUse, mine, theirs), 14);
    CHILD_CHECK(mine.mAddress == extra && theirs.mAddress == Ip("100.72.200.3"), 15);
    CHILD_CHECK(Has(vpntest::AddressesOf(tun), extraText + "/16"), 16);

    // Still unpaired at 20000 ms: kept; at 20001 ms: gone from our blocks and the adapter.
    vpntest::gFakeMicros += 20'000'000;
    manager->CleanUpInUseAddresses();
    CHILD_CHECK(manager->HasPrivateAddress(extra) && Has(vpntest::AddressesOf(tun), extraText + "/16"), 17);
    vpntest::gFakeMicros += 1'000;
    manager->CleanUpInUseAddresses();
    CHILD_CHECK(!manager->HasPrivateAddress(extra) && manager->GetMyLinkAddresses().empty(), 18);
    CHILD_CHECK(!Has(vpntest::AddressesOf(tun), extraText + "/16"), 19);
    CHILD_CHECK(Has(vpntest::AddressesOf(tun), "100.72.5.7/16"), 20);

    // Made and paired: the pair keeps it past that time while its tunnel is live.
    CHILD_CHECK(handler.CreateAddress(offered, peerInUse), 21);
    const tav::IPAddr paired = *manager->GetMyLinkAddresses().begin();
    manager->AddInUseAddress(Ip("100.72.200.3"), paired, MacAddress(std::string("02:00:00:00:00:07")));
    tunnels.live = {Ip("100.72.200.3")};
    vpntest::gFakeMicros += 60'000'000;
    manager->CleanUpInUseAddresses();
    CHILD_CHECK(manager->HasPrivateAddress(paired) && Has(vpntest::AddressesOf(tun), paired.GetStr() + "/16"), 22);

    manager->ClearInUseAddresses();
    PrivateAddressManager::SetClock(nullptr);
    VpnTunnelTable::Set(nullptr);
    return 0;
}

TEST_F(SysInUseAddresses, AnExtraAddressStaysForItsSetUpUntilItsPairIsRecorded) {
    testsupport::TempHome home;
    testsupport::TempDir state;
    testsupport::NetNs a;
    const std::string dir = state.Path();
    EXPECT_EQ(a.ForkIn([&] { return FreshExtraAddressRun(dir); }), 0);
}

}  // namespace
