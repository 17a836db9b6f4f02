// The update loop's policy steps and the periodic link report: a policy change rebuilds every
// link's allowed ports at most once per 2 s (on the table's clock), a peer's service change
// recomputes only the services of that peer's links, and the audit reaches every tunnel's link,
// the default VPN's twice.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "BasePeerInfo.h"
#include "InterceptTestSupport.h"
#include "VpnClientServices.h"

using namespace intercepttest;

namespace {

constexpr const char* kAlice = "desk.alice.acme.tav";
constexpr const char* kBob = "laptop.bob.acme.tav";
constexpr const char* kCarol = "phone.carol.acme.tav";

// Client services' answer on the allowed services of a pair: none, but each question is counted
// by peer.
class CountingServices : public VpnClientServices {
public:
    CountingServices() : mOld(VpnClientServices::Get()) { VpnClientServices::Set(this); }
    ~CountingServices() override { VpnClientServices::Set(mOld); }
    void GetAuthorizedServices(const SecureName& local, const SecureName& remote,
                               std::map<std::string, GatewayService>&) override {
        std::lock_guard<std::mutex> lock(mMutex);
        EXPECT_EQ(local, SecureName(kAlice));
        ++mAsked[remote.c_str()];
    }
    void LoadGatewayServices() override {}
    // The questions per peer since the last call.
    std::map<std::string, int> Take() {
        std::lock_guard<std::mutex> lock(mMutex);
        std::map<std::string, int> out;
        out.swap(mAsked);
        return out;
    }

private:
    VpnClientServices* mOld;
    std::mutex mMutex;
    std::map<std::string, int> mAsked;
};

TimeClass gNow;
TimeClass FakeNow() { return gNow; }

class TunnelPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        gNow.SetCurrentTime();
        BasePacketIntercept::SetClock(&FakeNow);
        ASSERT_EQ(BasePacketIntercept::AddTunnel(mBob), 0);
        ASSERT_EQ(BasePacketIntercept::AddTunnel(mCarol), 0);
        mAsked.Take();
    }
    void TearDown() override {
        MutexLocker lock(&BasePacketIntercept::policyUpdateMutex);
        BasePacketIntercept::policyUpdateFlg = false;
        BasePacketIntercept::mPolicyRebuilt = false;
    }

    Links mLinks;
    TableScope mScope;
    CountingServices mAsked;
    FakeLink* mBob = mLinks.Make(kAlice, kBob, "100.72.0.1", "100.72.9.2");
    FakeLink* mCarol = mLinks.Make(kAlice, kCarol, "100.72.0.1", "100.72.9.3");
};

TEST_F(TunnelPolicy, APolicyChangeIsAppliedAtMostOnceEvery2Seconds) {
    const std::map<std::string, int> both = {{kBob, 1}, {kCarol, 1}}, none;
    const struct {
        const char* what;
        double secondsLater;  // on the table's clock, since the step before
        bool change;          // a policy change is flagged before the pass
        std::map<std::string, int> rebuilt;
    } steps[] = {
        {"the first change is applied at once", 0, true, both},
        {"no change, nothing to do", 0.5, false, none},
        {"a change 1.5 s after the rebuild waits", 1.0, true, none},
        {"still waiting just under 2 s", 0.499, false, none},
        {"2 s after the rebuild the waiting change is applied", 0.001, false, both},
        {"the flag was cleared by that pass", 5.0, false, none},
        {"a change long after the last rebuild is applied at once", 0, true, both},
        {"and one right after it waits again", 0, true, none},
    };
    for (const auto& s : steps) {
        gNow = gNow + s.secondsLater;
        if (s.change) BasePacketIntercept::SetPolicyUpdate();
        BasePacketIntercept::UpdatePolicies();
        EXPECT_EQ(mAsked.Take(), s.rebuilt) << s.what;
    }
}

TEST_F(TunnelPolicy, AServiceChangeRecomputesOnlyTheLinksOfItsPeer) {
    const struct {
        const char* what;
        std::vector<const char*> changed;
        bool services;  // the tunnel table has its neighbouring services
        std::map<std::string, int> recomputed;
    } cases[] = {
        {"one peer", {kBob}, true, {{kBob, 1}}},
        {"two peers, each once however often noted", {kCarol, kBob, kCarol}, true, {{kBob, 1}, {kCarol, 1}}},
        {"a peer without a tunnel", {"tablet.dave.acme.tav"}, true, {}},
        {"nothing noted", {}, true, {}},
        {"without the neighbouring services the notes are dropped", {kBob}, false, {}},
    };
    for (const auto& c : cases) {
        for (const char* name : c.changed) {
            BasePeerInfo peer;
            peer.peerName = SecureName(name);
            BasePacketIntercept::UpdateServices(peer);
        }
        TunnelServices::Set(c.services ? &mScope.services : nullptr);
        BasePacketIntercept::ProcessServiceUpdates();
        EXPECT_EQ(mAsked.Take(), c.recomputed) << c.what;
        // Every pass takes the notes: the next one has nothing to do.
        TunnelServices::Set(&mScope.services);
        BasePacketIntercept::ProcessServiceUpdates();
        EXPECT_TRUE(mAsked.Take().empty()) << c.what;
    }
}

TEST_F(TunnelPolicy, TheAuditReachesEveryLinkTheDefaultVpnTwiceAndGivesTheReferencesBack) {
    const int bobRefs = mBob->GetRefCount(), carolRefs = mCarol->GetRefCount();
    const struct {
        const char* what;
        bool bobUnderKey0;  // Bob's link is also the default forwarding VPN's entry
        int bobAudits, carolAudits;
    } cases[] = {
        {"two tunnels, one report each", false, 1, 1},
        {"the default VPN's link is reported under both of its entries", true, 2, 1},
    };
    for (const auto& c : cases) {
        mBob->audits = 0;
        mCarol->audits = 0;
        if (c.bobUnderKey0) {
            BasePacketIntercept::vpnMapMutex.WriteLock();
            BasePacketIntercept::vpnMap[0] = new Tunnel(mBob);
            BasePacketIntercept::vpnMapMutex.WriteUnlock();
        }
        BasePacketIntercept::AuditVpns();
        EXPECT_EQ(mBob->audits.load(), c.bobAudits) << c.what;
        EXPECT_EQ(mCarol->audits.load(), c.carolAudits) << c.what;
        EXPECT_EQ(mBob->GetRefCount(), bobRefs + (c.bobUnderKey0 ? 1 : 0)) << c.what;
        EXPECT_EQ(mCarol->GetRefCount(), carolRefs) << c.what;
    }
    TableScope::Reset();
    mBob->audits = 0;
    BasePacketIntercept::AuditVpns();
    EXPECT_EQ(mBob->audits.load(), 0) << "an empty table reports nothing";
}

}  // namespace
