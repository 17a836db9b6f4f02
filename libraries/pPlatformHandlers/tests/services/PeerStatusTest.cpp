// The peer-status refresh: when it runs (the time of the last refresh stands in for the clock)
// and what it makes of the records whose link is up or gone.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ClientServicesHost.h"
#include "MutexLocker.h"
#include "ServicesTestSupport.h"
#include "pIdentityInfo.h"

namespace {

// Drives pIdentityInfo::UpdatePeerStatus against a fake link host and checks both its return value
// and the peer records it leaves behind. The fixture installs the fake through
// ClientServicesHost::Set before a test builds its identity; a refresh then reads the active VPNs
// from the fake, asks it about records and gives addresses back through it. Tests steer the
// outcome by filling the fake's two maps and by moving the identity's last-refresh time into the
// past.
constexpr const char* kAlice = "laptop.alice.acme.tcom";
constexpr const char* kBob = "laptop.bob.acme.tcom";

// The packet interceptor as the refresh sees it: the active VPNs and the links the test sets.
class LinkHost : public ClientServicesHost {
public:
    void OpenConnection(const SecureName&) override {}
    void RevokeSecureNames(const std::set<SecureName>&) override {}
    void GetActiveVpnPeers(std::map<SecureNamePair, std::pair<tav::IPAddr, tav::IPAddr>>& out) override {
        out = mActive;
    }
    // Counts the question before looking for the link, so a device without a link counts too.
    // kNoLink leaves the record as it came in, which means that a field found cleared afterwards
    // was cleared by the refresh itself.
    int RefreshPeerRecord(const SecureName& local, const SecureName& device, BasePeerInfo& record) override {
        EXPECT_EQ(local, SecureName(kAlice));
        ++mAsked;
        const auto it = mLinks.find(device);
        if (it == mLinks.end()) return kNoLink;
        record.mUptime = it->second;
        record.localPrivateAddress = "100.72.0.1";
        return kRecordFilled;
    }
    void ReleaseUnroutedAddress(const tav::IPAddr& address) override { mReleased.push_back(address.GetStr()); }

    void AddVpn(const std::string& peer, const std::string& remote) {
        tav::IPAddr local, far;
        local.Put("100.72.0.1");
        far.Put(remote);
        mActive[SecureNamePair(SecureName(kAlice), SecureName(peer))] = {local, far};
    }

    std::map<SecureNamePair, std::pair<tav::IPAddr, tav::IPAddr>> mActive;
    std::map<SecureName, uint32_t> mLinks;
    std::vector<std::string> mReleased;
    int mAsked = 0;
};

class PeerStatus : public servicestest::IdentityTest {
protected:
    void SetUp() override {
        IdentityTest::SetUp();
        ClientServicesHost::Set(&mLinks);
    }
    // The host pointer is cleared while mLinks still exists, since the fixture's members are
    // destroyed after TearDown.
    void TearDown() override {
        ClientServicesHost::Set(nullptr);
        IdentityTest::TearDown();
    }
    LinkHost mLinks;
};

TEST_F(PeerStatus, AnUnchangedSetRefreshesAtMostEvery5SecondsAndANewVpnAtOnce) {
    pIdentityInfo identity(kAlice);
    // The only record: the phone VPN added later gets none, so a refresh asks the host exactly
    // once, which the mAsked check counts on.
    identity.AddConnectedPeer(SecureName(kBob), BasePeerInfo());
    mLinks.AddVpn(kBob, "100.72.0.2");
    const struct {
        const char* what;
        long long secondsSinceLast;  // < 0: leave as the last call set it
        bool newVpn;
        bool force;
        bool refreshed;
    } steps[] = {
        {"the first call sees a new set", -1, false, false, true},
        {"2 s later, unchanged", 2, false, false, false},
        {"6 s after the last refresh", 6, false, false, true},
        {"1 s later, a new VPN", 1, true, false, true},
        {"1 s later, unchanged", 1, false, false, false},
        {"1 s later, forced", 1, false, true, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.secondsSinceLast >= 0) {
            // A negative TimeClass offset puts the last refresh that many seconds in the past, so
            // 6 passes the 5-second limit and 2 does not. The lock ends with this block, before
            // UpdatePeerStatus is called.
            MutexLocker lock(&identity.mPeerStatusMutex);
            identity.mLastPeerStatusUpdate = TimeClass(-s.secondsSinceLast);
        }
        // The active set grows from one pair to two here, which makes a refresh due after only 1
        // s; the next step finds the same two pairs and is refused.
        if (s.newVpn) mLinks.AddVpn("phone.bob.acme.tcom", "100.72.0.3");
        const int asked = mLinks.mAsked;
        EXPECT_EQ(identity.UpdatePeerStatus(s.force), s.refreshed);
        EXPECT_EQ(mLinks.mAsked - asked, s.refreshed ? 1 : 0);
    }
}

TEST_F(PeerStatus, WithoutAnyVpnOnlyAForcedCallRefreshesOnceTheLastIsOlderThan5Seconds) {
    pIdentityInfo identity(kAlice);
    identity.AddConnectedPeer(SecureName(kBob), BasePeerInfo());
    EXPECT_FALSE(identity.UpdatePeerStatus(false));  // never refreshed: long ago, nothing active
    EXPECT_TRUE(identity.UpdatePeerStatus(true));
    EXPECT_FALSE(identity.UpdatePeerStatus(false));
}

TEST_F(PeerStatus, RecordsTakeTheirLinksStateOrLoseTheLinksData) {
    pIdentityInfo identity(kAlice);
    BasePeerInfo up;
    up.myServices.SetBit(true, 3);
    identity.AddConnectedPeer(SecureName(kBob), up);

    // Each field checked after the refresh starts away from its cleared value, so a field that the
    // refresh skipped would show.
    BasePeerInfo gone;
    gone.localPrivateAddress = "100.72.0.1";
    gone.remotePrivateAddress = "100.72.0.9";
    gone.remotePublicAddress = "198.18.0.9";
    gone.status.status = Presence::OFF_LINE_NOVPN;
    gone.status.vpnFlg = true;
    gone.myServices.SetBit(true, 1);
    gone.mUdpValid = true;
    gone.mUsingRelay = true;
    identity.AddConnectedPeer(SecureName("phone.bob.acme.tcom"), gone);

    BasePeerInfo wireguard = gone;
    wireguard.mVpnType = BasePeerInfo::VPN_WIREGUARD;
    identity.AddConnectedPeer(SecureName("tablet.bob.acme.tcom"), wireguard);

    mLinks.mLinks[SecureName(kBob)] = 42;
    EXPECT_TRUE(identity.UpdatePeerStatus(true));

    std::map<SecureName, BasePeerInfo> records;
    identity.mConnectedPeers.GetNameMap(records);
    EXPECT_EQ(records[SecureName(kBob)].mUptime, 42u);
    EXPECT_EQ(records[SecureName(kBob)].localPrivateAddress, "100.72.0.1");

    const BasePeerInfo& cleared = records[SecureName("phone.bob.acme.tcom")];
    EXPECT_EQ(cleared.localPrivateAddress, "");
    EXPECT_EQ(cleared.remotePrivateAddress, "");
    EXPECT_EQ(cleared.remotePublicAddress, "");
    EXPECT_EQ(cleared.status.status, Presence::UNKNOWN);
    EXPECT_FALSE(cleared.status.vpnFlg);
    EXPECT_FALSE(cleared.mUdpValid);
    EXPECT_FALSE(cleared.mUsingRelay);
    // The tablet record carries the same remote address, so a release for the WireGuard record as
    // well would make a second entry and fail here.
    EXPECT_EQ(mLinks.mReleased, std::vector<std::string>{"100.72.0.9"});

    const BasePeerInfo& untouched = records[SecureName("tablet.bob.acme.tcom")];
    EXPECT_EQ(untouched.remotePublicAddress, "198.18.0.9");
    EXPECT_TRUE(untouched.status.vpnFlg);
}

}  // namespace
