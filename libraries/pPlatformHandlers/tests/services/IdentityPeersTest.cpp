// How an identity changes its account's peers through the connect server and applies the
// account updates the connect server pushes.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClientServicesHost.h"
#include "IdentityConnectHost.h"
#include "MutexLocker.h"
#include "ServicesTestSupport.h"
#include "UpdateMessage.h"
#include "UpdatePeerPolicy.h"
#include "mtype.h"
#include "pIdentityInfo.h"

namespace {

using servicestest::IdentityTest;

// Checks both directions of a peer change. AddPeer and SendRemoveUser send UpdatePeerPolicy
// messages out through a socket host that keeps them, while ProcessUpdateMessage takes the
// messages the connect server pushes. The effects of a pushed message show in MyPeers, in the
// records of connected devices, in the links closed and in the caches asked for. The fixture puts
// both recording hosts in place before each test body, so the tests compare what the hosts
// recorded with the state of the identity.
constexpr const char* kAlice = "laptop.alice.acme.tcom";

using SocketHost = servicestest::TokenSocketHost<UpdatePeerPolicy>;

// Disconnects are kept in call order and with repeats, so a test that compares the whole vector
// also proves that no link is closed twice.
class LinkHost : public ClientServicesHost {
public:
    void OpenConnection(const SecureName&) override {}
    void RevokeSecureNames(const std::set<SecureName>&) override {}
    void DisconnectVpn(const SecureName& peer) override { mDisconnected.push_back(peer); }
    void SetPolicyUpdate() override { ++mPolicyUpdates; }
    std::vector<SecureName> mDisconnected;
    int mPolicyUpdates = 0;
};

class IdentityPeers : public IdentityTest {
protected:
    // The base setup has to run first, so that the hosts set here are the ones in force when the
    // test body starts.
    void SetUp() override {
        IdentityTest::SetUp();
        IdentityConnectHost::Set(&mSockets);
        ClientServicesHost::Set(&mLinks);
    }
    // The global pointer is cleared while mLinks still exists, because the fixture's members are
    // destroyed only after TearDown.
    void TearDown() override {
        ClientServicesHost::Set(nullptr);
        IdentityTest::TearDown();
    }
    // The set is copied while the mutex is held and returned by value, so the caller can compare
    // it after the lock is gone.
    static std::set<SecureName> MyPeers(pIdentityInfo& identity) {
        MutexLocker lock(&identity.mAccountMutex);
        return identity.mAccountInfo.mPeerSecurity.MyPeers;
    }

    SocketHost mSockets;
    LinkHost mLinks;
};

// Accepted names are brought to four labels by leading wildcards: dom.ext has two and gets two,
// usr1.dom.ext has three and gets one, pc.usr1.dom.ext has four and stays as it is. One label or
// five are refused.
TEST_F(IdentityPeers, AddingAPeerSendsItsWildcardByLabelCountAndRecordsIt) {
    const struct {
        const char* peer;
        const char* sent;  // null: refused
    } cases[] = {
        {"dom.ext", "*.*.dom.ext"},
        {"usr1.dom.ext", "*.usr1.dom.ext"},
        {"pc.usr1.dom.ext", "pc.usr1.dom.ext"},
        {"ext", nullptr},
        {"a.pc.usr1.dom.ext", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        mSockets.mSent.clear();
        // A new identity for each case keeps the peers of earlier cases out of the comparison with
        // a set of one.
        pIdentityInfo identity(kAlice);
        EXPECT_EQ(identity.AddPeer(DomainName(c.peer)), c.sent != nullptr);
        if (c.sent == nullptr) {
            // A refused name must leave no trace, neither a message to the server nor an entry in
            // MyPeers.
            EXPECT_TRUE(mSockets.mSent.empty());
            EXPECT_TRUE(MyPeers(identity).empty());
            continue;
        }
        ASSERT_EQ(mSockets.mSent.size(), 1u);
        const UpdatePeerPolicy& sent = *mSockets.mSent[0];
        EXPECT_EQ(sent.UpdateType, UpdateMessage::ADD);
        EXPECT_EQ(static_cast<const std::string&>(sent.senderCommonName), kAlice);
        ASSERT_EQ(sent.MyPeers.size(), 1u);
        EXPECT_EQ(static_cast<const std::string&>(*sent.MyPeers.begin()), c.sent);
        // The account records the same wildcard form that was sent, not the shorter name the
        // caller passed.
        EXPECT_EQ(MyPeers(identity), std::set<SecureName>{SecureName(c.sent)});
    }
    // Checked after all five cases, so the refused names must leave the count balanced as well.
    EXPECT_EQ(mSockets.mReferences, 0);

    // Without a socket the peer is still recorded.
    mSockets.mHasSocket = false;
    pIdentityInfo identity(kAlice);
    EXPECT_TRUE(identity.AddPeer(DomainName("bob.acme.tcom")));
    // bob.acme.tcom is recorded as *.bob.acme.tcom, which is why a device that was never named
    // counts as a peer.
    EXPECT_TRUE(identity.IsMyPeer(SecureName("phone.bob.acme.tcom")));
}

TEST_F(IdentityPeers, RemovingAUserAsksTheServerOnlyForAPeerAndChangesNothingHere) {
    pIdentityInfo identity(kAlice);
    identity.AddPeer(DomainName("bob.acme.tcom"));
    // Drops the ADD message that AddPeer has just sent, so that index 0 below is the removal.
    mSockets.mSent.clear();

    identity.SendRemoveUser(DomainName("carol.acme.tcom"));
    EXPECT_TRUE(mSockets.mSent.empty());
    identity.SendRemoveUser(DomainName("bob.acme.tcom"));
    ASSERT_EQ(mSockets.mSent.size(), 1u);
    EXPECT_EQ(mSockets.mSent[0]->UpdateType, UpdateMessage::REMOVE);
    EXPECT_EQ(static_cast<const std::string&>(*mSockets.mSent[0]->MyPeers.begin()), "*.bob.acme.tcom");
    // Asking for a removal leaves the local account alone. The peer goes only when a REMOVE update
    // is processed, as the next test shows.
    EXPECT_TRUE(identity.IsMyPeer(SecureName("phone.bob.acme.tcom")));
}

TEST_F(IdentityPeers, ARemovedPolicyClosesThePeersLinksAndDropsDevicesNoLongerPeers) {
    pIdentityInfo identity(kAlice);
    {
        // The lock is limited to this block, so it is not held while the identity's own methods
        // run below.
        MutexLocker lock(&identity.mAccountMutex);
        identity.mAccountInfo.mPeerSecurity.MyPeers = {SecureName("*.bob.acme.tcom"), SecureName("*.carol.acme.tcom")};
    }
    identity.AddConnectedPeer(SecureName("laptop.bob.acme.tcom"), BasePeerInfo());
    identity.AddConnectedPeer(SecureName("laptop.carol.acme.tcom"), BasePeerInfo());
    identity.AddConnectedPeer(SecureName("phone.alice.acme.tcom"), BasePeerInfo());
    // The cache knows no peers either: the reload keeps the account as the update leaves it.
    UpdatePeerPolicy remove(DomainName("connect.acme.tcom"), SecureName("*.bob.acme.tcom"), UpdateMessage::REMOVE);
    // This device is both listed by name and covered by the wildcard, yet the expected list holds
    // it once.
    remove.MyPeers.insert(SecureName("laptop.bob.acme.tcom"));
    identity.ProcessUpdateMessage(remove);

    EXPECT_EQ(mLinks.mDisconnected,
              (std::vector<SecureName>{SecureName("*.bob.acme.tcom"), SecureName("laptop.bob.acme.tcom")}));
    EXPECT_EQ(mLinks.mPolicyUpdates, 1);
    // A device without a record reads as unknown. Bob's laptop lost its record with the policy,
    // while Alice's own phone keeps its record although MyPeers never listed it.
    EXPECT_EQ(identity.GetPeerDeviceType(SecureName("laptop.bob.acme.tcom")), pIdentityInfo::kUnknownDeviceType);
    EXPECT_NE(identity.GetPeerDeviceType(SecureName("phone.alice.acme.tcom")), pIdentityInfo::kUnknownDeviceType);
    // A removal asks for no caches, unlike the added policy tested further down.
    EXPECT_EQ(mSockets.mCacheRequests.size(), 0u);
}

// A removal names a user or a domain by its wildcard, which no link is named by: every connected
// device the wildcard covers loses its link, and no other.
TEST_F(IdentityPeers, ARemovedWildcardClosesTheLinksOfTheDevicesItCovers) {
    // Each expected list starts with the removed name itself, then gives the covered devices in
    // name order. A star stands for one whole label: *.*.acme.tcom reaches bob and carol but not
    // pc.dave.other.tcom, and *.bo.acme.tcom does not reach bob. The name ending in .evil has an
    // extra label at its end, so no case may close it.
    const struct {
        const char* removed;
        std::vector<SecureName> closed;
    } cases[] = {
        {"*.bob.acme.tcom", {SecureName("*.bob.acme.tcom"), SecureName("laptop.bob.acme.tcom"), SecureName("phone.bob.acme.tcom")}},
        {"*.*.acme.tcom",
         {SecureName("*.*.acme.tcom"), SecureName("laptop.bob.acme.tcom"), SecureName("laptop.carol.acme.tcom"),
          SecureName("phone.bob.acme.tcom")}},
        {"*.*.*.tcom",
         {SecureName("*.*.*.tcom"), SecureName("laptop.bob.acme.tcom"), SecureName("laptop.carol.acme.tcom"),
          SecureName("pc.dave.other.tcom"), SecureName("phone.bob.acme.tcom")}},
        {"Laptop.Bob.acme.tcom", {SecureName("Laptop.Bob.acme.tcom")}},
        {"*.bo.acme.tcom", {SecureName("*.bo.acme.tcom")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.removed);
        mLinks.mDisconnected.clear();
        // MyPeers is not filled in here, so the covered devices have to be found among the
        // connected records.
        pIdentityInfo identity(kAlice);
        for (const char* device : {"laptop.bob.acme.tcom", "phone.bob.acme.tcom", "laptop.carol.acme.tcom",
                                   "pc.dave.other.tcom", "tablet.bob.acme.tcom.evil"})
            identity.AddConnectedPeer(SecureName(device), BasePeerInfo());
        UpdatePeerPolicy remove(DomainName("connect.acme.tcom"), SecureName(c.removed), UpdateMessage::REMOVE);
        identity.ProcessUpdateMessage(remove);
        EXPECT_EQ(mLinks.mDisconnected, c.closed);
    }
}

TEST_F(IdentityPeers, AnAddedPolicyAsksForTheCachesAndErrorsAreIgnored) {
    pIdentityInfo identity(kAlice);
    UpdatePeerPolicy add(DomainName("connect.acme.tcom"), SecureName("*.bob.acme.tcom"), UpdateMessage::ADD);
    identity.ProcessUpdateMessage(add);
    EXPECT_EQ(mSockets.mCacheRequests.size(), 1u);
    // The caches are asked for under the identity's own name, not under the name of the added
    // peer.
    EXPECT_EQ(mSockets.mCacheRequests[0], SecureName(kAlice));
    EXPECT_EQ(mLinks.mPolicyUpdates, 1);
    EXPECT_TRUE(identity.IsMyPeer(SecureName("phone.bob.acme.tcom")));
    EXPECT_EQ(mSockets.mReferences, 0);

    UpdatePeerPolicy failed(DomainName("connect.acme.tcom"), SecureName("*.carol.acme.tcom"), UpdateMessage::ADD);
    // An update marked as an error must change nothing: carol does not become a peer and the
    // number of cache requests stays at one.
    failed.error = true;
    identity.ProcessUpdateMessage(failed);
    EXPECT_FALSE(identity.IsMyPeer(SecureName("phone.carol.acme.tcom")));
    EXPECT_EQ(mSockets.mCacheRequests.size(), 1u);

    // Without a socket nothing is asked.
    mSockets.mHasSocket = false;
    UpdatePeerPolicy another(DomainName("connect.acme.tcom"), SecureName("*.dave.acme.tcom"), UpdateMessage::ADD);
    identity.ProcessUpdateMessage(another);
    EXPECT_EQ(mSockets.mCacheRequests.size(), 1u);
    // None of the three additions, whether applied, failed or without a socket, may close a link.
    EXPECT_TRUE(mLinks.mDisconnected.empty());
}

}  // namespace
