// A device's answers to the peer-status refresh: a peer record filled from the tunnel table's
// link of the name pair (VPN links that are never started, entered in the table by hand), and
// the remote address of a gone link released from the private-address manager only once the
// table no longer routes it.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "AuditMessage.h"
#include "BasePacketIntercept.h"
#include "BasePeerInfo.h"
#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "ClientServicesHost.h"
#include "DeviceServicesHost.h"
#include "InUseAddress.h"
#include "InterceptTestSupport.h"
#include "MacAddress.h"
#include "MutexLocker.h"
#include "PrivateAddressManager.h"
#include "ServicesTestSupport.h"
#include "Socket.h"
#include "TestSupport.h"
#include "VpnLinkParams.h"
#include "VpnSocket.h"
#include "pIdentityInfo.h"

using namespace intercepttest;

namespace {

constexpr const char* kAlice = "laptop.alice.acme.tcom";
constexpr const char* kBob = "laptop.bob.acme.tcom";
constexpr const char* kCarol = "laptop.carol.acme.tcom";

// A VPN link of alice's to bob that is never connected: the test sets what a live link would
// have (its TCP peer, its bound UDP endpoint, its NAT endpoint, its counters).
class HandLink : public VpnSocket {
public:
    HandLink(bool relayed, NatMode mode, bool forwarding)
        : VpnSocket(false, Params(relayed, forwarding), VPN_CLIENT, 0, false, mode) {}

    static VpnLinkParams Params(bool relayed, bool forwarding) {
        VpnLinkParams p;
        p.myCommonName = kAlice;
        p.remoteCommonName = kBob;
        p.myPrivateAddress = AddressBlock(Ip("100.72.0.1"), 32u);
        p.remotePrivateAddress = AddressBlock(Ip("100.72.0.2"), 32u);
        p.usingRelay = relayed;
        p.defaultForwardingVpn = forwarding;
        return p;
    }
    void SetTcpPeer(const std::string& address) {
        MutexLocker lock(&mPeerAddressMutex);
        mPeerAddress = Ip(address);
    }
    void SetUdpBound(bool bound) {
        if (bound)
            socketUsage |= Socket::UDP_OPEN;
        else
            socketUsage &= static_cast<std::uint16_t>(~Socket::UDP_OPEN);
    }
};

// The test's reference of a link: taken out of the table, closed and let go at the end.
class Held {
public:
    explicit Held(HandLink* link) : link(link) { link->GetInstance(); }
    ~Held() {
        TableScope::Reset();
        link->CloseSocket();
        testsupport::WaitFor([&] { return link->GetRefCount() == 1; }, 10000);
        // Given to the clean-up pass while still held: once the last reference goes, a pass may
        // delete it at any moment.
        BaseThread::RemoveThread(link);
        BaseThread::ReleaseInstance(link, "");
    }
    HandLink* operator->() const { return link; }
    HandLink* link;
};

// Enters the link in the table as connected to `peer` for the local names given; the table's
// entry holds a reference of its own (given back when the table is cleared).
void Connect(InterceptLink* link, const std::string& peer, const std::vector<std::string>& locals) {
    MutexLocker lock(&BasePacketIntercept::connectedVpnListMutex);
    link->GetInstance();
    auto& entry = BasePacketIntercept::connectedVpnList[SecureName(peer)];
    entry.first = link;
    for (const auto& local : locals) entry.second.insert(SecureName(local));
}

class DevicePeerRecords : public servicestest::IdentityTest {
protected:
    void SetUp() override {
        IdentityTest::SetUp();
        mPreviousHost = ClientServicesHost::Get();
        ClientServicesHost::Set(&mHost);
    }
    void TearDown() override {
        TableScope::Reset();
        ClientServicesHost::Set(mPreviousHost);
        IdentityTest::TearDown();
    }
    int Refresh(BasePeerInfo& record, const char* local = kAlice, const char* device = kBob) {
        return mHost.RefreshPeerRecord(SecureName(local), SecureName(device), record);
    }

    TableScope mTable;
    DeviceServicesHost mHost;
    ClientServicesHost* mPreviousHost = nullptr;
};

TEST_F(DevicePeerRecords, WithoutALinkOfThePairThereIsNoLink) {
    BasePeerInfo record;
    EXPECT_EQ(Refresh(record), ClientServicesHost::kNoLink);
    // A link to bob that serves only carol's name is not alice's.
    Held link(new HandLink(false, VpnSocket::NAT_NOT_SUPORTED, false));
    Connect(link.link, kBob, {kCarol});
    const int references = link->GetRefCount();
    EXPECT_EQ(Refresh(record), ClientServicesHost::kNoLink);
    EXPECT_EQ(Refresh(record, kAlice, kCarol), ClientServicesHost::kNoLink);
    EXPECT_FALSE(record.status.vpnFlg);
    EXPECT_TRUE(record.localPrivateAddress.empty());
    EXPECT_EQ(link->GetRefCount(), references);
}

TEST_F(DevicePeerRecords, ARecordOfALiveLinkIsFilledFromTheLink) {
    Held link(new HandLink(false, VpnSocket::NAT_NOT_SUPORTED, true));
    link->SetTcpPeer("198.18.0.2");
    link->SetUdpBound(true);
    link->PutSetupParameters(256, 256, 0, 0);
    link->AddConnectMessage("Send RequestConnect");
    // Counters past 2^31 and 2^32 keep their whole value.
    link->mTcpBytesWritten = 3000000000ull;
    link->mTcpBytesRead = 5000000000ull;
    link->mUdpBytesWritten = 7;
    link->mUdpBytesRead = 0x80000000ull;
    Connect(link.link, kBob, {kAlice, kCarol});
    const int references = link->GetRefCount();

    BasePeerInfo record;
    record.status.status = Presence::ACTIVE;
    ASSERT_EQ(Refresh(record), ClientServicesHost::kRecordFilled);
    EXPECT_EQ(record.localPrivateAddress, "100.72.0.1");
    EXPECT_EQ(record.remotePrivateAddress, "100.72.0.2");
    EXPECT_EQ(record.remotePublicAddress, "-");  // no TCP connection
    EXPECT_EQ(record.status.status, Presence::ACTIVE);
    EXPECT_TRUE(record.status.vpnFlg);
    EXPECT_EQ(record.mUptime, 0u);
    EXPECT_EQ(record.mLastDataXferTime, link->GetLastDataXfer());
    EXPECT_EQ(record.mRTT, TimeClass());
    EXPECT_EQ(record.mTcpBytesWritten, 3000000000ull);
    EXPECT_EQ(record.mTcpBytesRead, 5000000000ull);
    EXPECT_EQ(record.mUdpBytesWritten, 7u);
    EXPECT_EQ(record.mUdpBytesRead, 0x80000000ull);
    EXPECT_EQ(record.mSymmetricKeyLength, 256);
    ASSERT_EQ(record.mConnectMessages.size(), 1u);
    std::ostringstream step;
    step << record.mConnectMessages.front();
    EXPECT_NE(step.str().find("Send RequestConnect"), std::string::npos) << step.str();
    EXPECT_FALSE(record.mUdpValid);
    EXPECT_FALSE(record.mUsingRelay);
    EXPECT_TRUE(record.mIsProxyVpn);
    EXPECT_FALSE(record.mUdpDirect);
    EXPECT_EQ(record.mUdpAddress, "198.18.0.2");
    // The lookup gave its reference back.
    EXPECT_EQ(link->GetRefCount(), references);
}

TEST_F(DevicePeerRecords, ARecordThatHoldsTheLinksStateIsLeft) {
    Held link(new HandLink(false, VpnSocket::NAT_NOT_SUPORTED, false));
    Connect(link.link, kBob, {kAlice});
    const int references = link->GetRefCount();
    // The VPN flag set and an uptime not below the link's (0 for a link never up): current.
    for (std::uint32_t uptime : {0u, 30u}) {
        BasePeerInfo record;
        record.status.vpnFlg = true;
        record.mUptime = uptime;
        record.localPrivateAddress = "stale";
        EXPECT_EQ(Refresh(record), ClientServicesHost::kRecordCurrent) << uptime;
        EXPECT_EQ(record.localPrivateAddress, "stale");
    }
    // Without the VPN flag the same record is filled.
    BasePeerInfo record;
    record.mUptime = 30;
    record.localPrivateAddress = "stale";
    EXPECT_EQ(Refresh(record), ClientServicesHost::kRecordFilled);
    EXPECT_EQ(record.localPrivateAddress, "100.72.0.1");
    EXPECT_EQ(record.mUptime, 0u);
    EXPECT_EQ(link->GetRefCount(), references);
}

struct UdpCase {
    const char* name;
    bool relayed;
    VpnSocket::NatMode mode;
    std::uint16_t natPort;
    bool udpBound;
    bool wantDirect;
    const char* wantAddress;
};

// A direct link shows its UDP validity (false: never keyed) and its TCP peer; a relayed one is
// direct only through a NAT endpoint with a port (modes 1 and 4), whose address it then shows;
// other modes show the TCP peer (the relay). Without a bound UDP endpoint the address is "-".
const UdpCase kUdpCases[] = {
    {"Direct", false, VpnSocket::NAT_NOT_SUPORTED, 0, true, false, "198.18.0.2"},
    {"DirectUnbound", false, VpnSocket::NAT_BOTH_SIDES, 4500, false, false, "-"},
    {"RelayedNatBothSides", true, VpnSocket::NAT_BOTH_SIDES, 4500, true, true, "203.0.113.9"},
    {"RelayedNatCallerPreferred", true, VpnSocket::NAT_CALLER_PREFERRED, 4500, true, true, "203.0.113.9"},
    {"RelayedNatBothSidesUnbound", true, VpnSocket::NAT_BOTH_SIDES, 4500, false, true, "-"},
    {"RelayedNatBothSidesPort0", true, VpnSocket::NAT_BOTH_SIDES, 0, true, false, "203.0.113.9"},
    {"RelayedNatCallerOnly", true, VpnSocket::NAT_CALLER_SIDE_ONLY, 4500, true, false, "198.18.0.2"},
    {"RelayedNoNat", true, VpnSocket::NAT_NOT_SUPORTED, 0, true, false, "198.18.0.2"},
    {"RelayedNoNatUnbound", true, VpnSocket::NAT_NOT_SUPORTED, 0, false, false, "-"},
};

TEST_F(DevicePeerRecords, ShowsTheUdpPathByRelayAndNatMode) {
    Held link(new HandLink(false, VpnSocket::NAT_NOT_SUPORTED, false));
    link->SetTcpPeer("198.18.0.2");
    Connect(link.link, kBob, {kAlice});
    for (const UdpCase& c : kUdpCases) {
        SCOPED_TRACE(c.name);
        link->LinkParamsOfVpn().usingRelay = c.relayed;
        link->SetUdpBound(c.udpBound);
        VpnSocket::NatInfo nat;
        nat.mode = c.mode;
        nat.address = Ip("203.0.113.9");
        nat.port = c.natPort;
        link->PutNatInfo(nat);

        BasePeerInfo record;
        ASSERT_EQ(Refresh(record), ClientServicesHost::kRecordFilled);
        EXPECT_EQ(record.mUsingRelay, c.relayed);
        EXPECT_EQ(record.mUdpDirect, c.wantDirect);
        EXPECT_EQ(record.mUdpAddress, c.wantAddress);
    }
}

// The refresh of an identity whose links are gone: each record loses its link data, and a
// remote address leaves the manager's pairs in use only when the tunnel table no longer routes
// it into the VPN adapter.
TEST_F(DevicePeerRecords, AGoneLinksAddressIsReleasedOnlyWhenNoLongerRouted) {
    PrivateAddressManager* manager = PrivateAddressManager::GetSingleton();
    const tav::IPAddr routed = Ip("100.72.0.2"), unrouted = Ip("100.72.0.3");
    {
        MutexLocker lock(&PrivateAddressManager::inUseAddressesCriticalSection);
        // On an adapter the device does not have: only the table's entry is at stake.
        for (const auto& remote : {routed, unrouted})
            PrivateAddressManager::myInUseAddresses.emplace(
                remote, InUseAddress(0xfffffff0u, Ip("100.72.0.1"), MacAddress()));
    }
    {
        MutexLocker lock(&BasePacketIntercept::tunneledAddressesMutex);
        BasePacketIntercept::tunneledAddresses.insert(routed);
    }
    pIdentityInfo identity(kAlice);
    for (const auto& [peer, remote] : {std::pair<const char*, const char*>{kBob, "100.72.0.2"}, {kCarol, "100.72.0.3"}}) {
        BasePeerInfo record;
        record.peerName = SecureName(peer);
        record.status.status = Presence::ACTIVE;
        record.status.vpnFlg = true;
        record.localPrivateAddress = "100.72.0.1";
        record.remotePrivateAddress = remote;
        record.remotePublicAddress = "198.18.0.2";
        identity.AddConnectedPeer(SecureName(peer), record);
    }
    EXPECT_TRUE(identity.UpdatePeerStatus(true));

    std::set<tav::IPAddr> inUse;
    manager->GetInUseAddresses(inUse);
    EXPECT_EQ(inUse.count(routed), 1u);
    EXPECT_EQ(inUse.count(unrouted), 0u);
    std::map<SecureName, BasePeerInfo> records;
    identity.mConnectedPeers.GetNameMap(records);
    for (const char* peer : {kBob, kCarol}) {
        ASSERT_EQ(records.count(SecureName(peer)), 1u) << peer;
        const BasePeerInfo& record = records[SecureName(peer)];
        EXPECT_TRUE(record.localPrivateAddress.empty()) << peer;
        EXPECT_TRUE(record.remotePrivateAddress.empty()) << peer;
        EXPECT_TRUE(record.remotePublicAddress.empty()) << peer;
        EXPECT_FALSE(record.status.vpnFlg) << peer;
    }
    manager->DeleteInUseAddress(routed);
}

}  // namespace
