// The start sequence's wiring of the tunnel table to client services: once it is done, a tunnel
// that comes up is recorded as a connected peer of our identity, the peer-status refresh runs,
// the handshake handler's waiting request for the peer ends, reconnect requests get client
// services' answers and the connect-server sockets count against the tunnel limit. Without it
// the table skips every one of these.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>

#include "BasePacketIntercept.h"
#include "ClientServicesHost.h"
#include "InterceptTestSupport.h"
#include "ServicesTestSupport.h"
#include "VpnHandshakeHandler.h"
#include "pCSSocket.h"
#include "pClientServices.h"
#include "pIdentityInfo.h"
#include "pPlatformService.h"

using namespace intercepttest;

namespace {

constexpr const char* kAlice = "desk.alice.acme.tav";
constexpr const char* kBob = "laptop.bob.acme.tav";

// Client services' own view of the links: counts the peer-record refreshes, and says whether a
// set-up request for a pair is already under way.
class LinkHost : public ClientServicesHost {
public:
    void OpenConnection(const SecureName&) override {}
    void RevokeSecureNames(const std::set<SecureName>&) override {}
    int CheckVpnRequests(const SecureName&, const SecureName&, bool) override { return requestUnderWay ? 1 : 0; }
    int RefreshPeerRecord(const SecureName&, const SecureName& device, BasePeerInfo&) override {
        ++refreshed[device];
        return kNoLink;
    }
    bool requestUnderWay = false;
    std::map<SecureName, int> refreshed;
};

class TunnelServicesWiring : public servicestest::IdentityTest {
protected:
    void SetUp() override {
        IdentityTest::SetUp();
        TunnelServices::Set(nullptr);
        TableScope::Reset();
        ClientServicesHost::Set(&mHost);
        pClientServices* services = pClientServices::GetSingleton();
        services->mIdentitiesLock.WriteLock();
        if (services->mIdentities.count(SecureName(kAlice)) == 0)
            services->mIdentities[SecureName(kAlice)] = services->NewIdentityInfo(SecureName(kAlice));
        services->mIdentitiesLock.WriteUnlock();
        mOldLimit = BasePacketIntercept::mChannelLimit;
    }
    void TearDown() override {
        BasePacketIntercept::mChannelLimit = mOldLimit;
        TableScope::Reset();
        TunnelServices::Set(nullptr);
        ClientServicesHost::Set(nullptr);
        IdentityTest::TearDown();
    }

    static bool AliceHasConnectedPeer(const std::string& peer, BasePeerInfo& out) {
        pClientServices* services = pClientServices::GetSingleton();
        services->mIdentitiesLock.ReadLock();
        pIdentityInfo* alice = services->mIdentities[SecureName(kAlice)];
        services->mIdentitiesLock.ReadUnlock();
        alice->mConnectedPeers.listMutex.ReadLock();
        SecureNameList<BasePeerInfo>::DeviceMap::const_iterator it;
        const bool found = alice->mConnectedPeers.FindDevice(SecureName(peer), it);
        if (found) out = it->second;
        alice->mConnectedPeers.listMutex.ReadUnlock();
        return found;
    }

    LinkHost mHost;
    Links mLinks;
    std::uint32_t mOldLimit = 0;
};

TEST_F(TunnelServicesWiring, ANewTunnelReachesClientServicesAndTheHandshakeHandler) {
    pPlatformService::ConnectServiceHooks();
    ClientServicesHost::Set(&mHost);  // the test's own view of the links in place of the device's
    VpnHandshakeHandler* handshake = VpnHandshakeHandler::GetSingleton();
    handshake->PutVpnRequestInfo(SecureName(kBob), VpnHandshakeHandler::VpnRequestInfo());

    FakeLink* link = mLinks.Make(kAlice, kBob, "100.72.0.1", "100.72.0.2");
    BasePacketIntercept::AddVpn(link);
    BasePacketIntercept::AddNewTunnels();
    ASSERT_EQ(BasePacketIntercept::vpnMap.size(), 1u);

    BasePeerInfo record;
    ASSERT_TRUE(AliceHasConnectedPeer(kBob, record)) << "the tunnel was not recorded with client services";
    EXPECT_EQ(record.peerName, SecureName(kBob));
    EXPECT_EQ(record.mVpnType, static_cast<std::uint32_t>(BasePeerInfo::VPN_PLATFORM));
    EXPECT_FALSE(record.mIsProxyVpn);
    // The table's status pass refreshed Alice's peer records, the new peer's among them.
    EXPECT_GE(mHost.refreshed[SecureName(kBob)], 1);
    VpnHandshakeHandler::VpnRequestInfo left;
    EXPECT_FALSE(handshake->PeekVpnRequestInfo(SecureName(kBob), left)) << "the request for the peer stayed";
}

TEST_F(TunnelServicesWiring, ReconnectAnswersAndTheSocketCountComeFromClientServices) {
    pPlatformService::ConnectServiceHooks();
    ClientServicesHost::Set(&mHost);  // the test's own view of the links in place of the device's
    TunnelServices* services = TunnelServices::Get();
    ASSERT_NE(services, nullptr);
    w_in_addr local{}, remote{};
    ASSERT_TRUE(Ip("100.72.0.1").GetIPv4(local) && Ip("100.72.0.2").GetIPv4(remote));
    const struct {
        const char* what;
        const char* localName;
        bool underWay;
        int answer;
    } cases[] = {
        {"a request for the pair is under way", kAlice, true, TunnelServices::kReconnectActive},
        {"the peer is not one of ours", kAlice, false, TunnelServices::kReconnectRefused},
        {"the local name is no identity", "desk.carol.acme.tav", false, TunnelServices::kReconnectRefused},
    };
    for (const auto& c : cases) {
        mHost.requestUnderWay = c.underWay;
        EXPECT_EQ(services->RequestReconnect(local, remote, c.localName, kBob), c.answer) << c.what;
    }

    // One tunnel and two connect-server sockets reach a limit of three.
    FakeLink* link = mLinks.Make(kAlice, kBob, "100.72.0.1", "100.72.0.2");
    ASSERT_EQ(BasePacketIntercept::AddTunnel(link), 0);
    BasePacketIntercept::mChannelLimit = 3;
    const std::uint32_t before = pCSSocket::mNumberOfSockets.load();
    EXPECT_EQ(BasePacketIntercept::TunnelLimitReached(), before + 1 >= 3);
    pCSSocket::mNumberOfSockets += 2;
    EXPECT_TRUE(BasePacketIntercept::TunnelLimitReached());
    pCSSocket::mNumberOfSockets -= 2;
}

}  // namespace
