// The peer-user cards an identity keeps, and the card the connect server pushes at login.

#include <gtest/gtest.h>

#include <string>

#include "BaseOsUtils.h"
#include "IdentityConnectHost.h"
#include "PeerInfoMsg.h"
#include "ServicesTestSupport.h"
#include "mtype.h"
#include "pIdentityInfo.h"

namespace {

// Cards are cached under the user, the last three labels, which is why the reads below name
// alice.acme.tcom without the device.
constexpr const char* kAlice = "laptop.alice.acme.tcom";

class PeerCards : public servicestest::IdentityTest {
protected:
    // The base set-up runs first, then the recording socket host is installed, before a test
    // builds an identity.
    void SetUp() override {
        IdentityTest::SetUp();
        IdentityConnectHost::Set(&mSockets);
    }
    // Records the type of each message sent and counts the socket references still held.
    servicestest::TokenSocketHost<PeerInfoMsg> mSockets;
};

TEST_F(PeerCards, ACardPushedAtLoginIsStoredAndItsPictureAskedForUnlessThisIsAServer) {
    // Each case pushes the card twice and neither push brings a picture, so two requests are
    // expected. Only the exact lower-case "server" suppresses them; "Server" still gives 2.
    const struct {
        const char* deviceType;
        int requests;
    } cases[] = {{"", 2}, {"Server", 2}, {"server", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deviceType);
        BaseOsUtils::SetRegistryString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey, "DeviceType",
                                       c.deviceType);
        // The host is shared by all cases, so the types sent in the previous round must be dropped
        // before counting.
        mSockets.mSentTypes.clear();
        pIdentityInfo identity(kAlice);
        PeerInfoMsg message;
        message.to = SecureName(kAlice);
        message.peer = DomainName("bob.acme.tcom");
        message.mPeerUserInfo.mFirstName = "Bob";
        identity.UpdatePeerInfosFromConnect(message);
        PeerUserInfo card;
        ASSERT_TRUE(identity.GetPeerUserInfo(DomainName("bob.acme.tcom"), card));
        EXPECT_EQ(card.mFirstName, "Bob");
        PeerUserInfo cached;
        // The arguments are the identity's user, then the peer. A fresh object is filled from the
        // cache, so the check does not rest on the copy in memory.
        EXPECT_FALSE(cached.Read(DomainName("alice.acme.tcom"), DomainName("bob.acme.tcom")));  // false: read
        EXPECT_EQ(cached.mFirstName, "Bob");
        // Still no picture: asked again.
        message.mPeerUserInfo.mFirstName = "Robert";
        identity.UpdatePeerInfosFromConnect(message);
        ASSERT_TRUE(identity.GetPeerUserInfo(DomainName("bob.acme.tcom"), card));
        EXPECT_EQ(card.mFirstName, "Robert");
        int requests = 0;
        // Only image requests count; messages of other types may be sent without upsetting the
        // test.
        for (int type : mSockets.mSentTypes) requests += type == mtype::RequestImages ? 1 : 0;
        EXPECT_EQ(requests, c.requests);
    }
}

TEST_F(PeerCards, CardsAreStoredReplacedAndDroppedInMemoryAndInTheCache) {
    pIdentityInfo identity(kAlice);
    PeerUserInfo bob;
    bob.mFirstName = "Bob";
    identity.UpdatePeerInfo(DomainName("bob.acme.tcom"), bob);
    bob.mFirstName = "Robert";
    identity.UpdatePeerInfo(DomainName("bob.acme.tcom"), bob);
    PeerUserInfo card, cached;
    // The upper-case name finds the card stored under the lower-case one.
    ASSERT_TRUE(identity.GetPeerUserInfo(DomainName("BOB.acme.tcom"), card));
    EXPECT_EQ(card.mFirstName, "Robert");
    ASSERT_FALSE(cached.Read(DomainName("alice.acme.tcom"), DomainName("bob.acme.tcom")));  // false: read
    EXPECT_EQ(cached.mFirstName, "Robert");

    PeerUserInfo carol;
    carol.mFirstName = "Carol";
    // One call does both: the map holds the cards to store, the second argument the users to drop.
    identity.UpdatePeerUserInfos({{DomainName("carol.acme.tcom"), carol}}, {DomainName("bob.acme.tcom")});
    EXPECT_FALSE(identity.HasPeerUserInfo(DomainName("bob.acme.tcom")));
    EXPECT_TRUE(identity.HasPeerUserInfo(DomainName("carol.acme.tcom")));
    std::map<DomainName, PeerUserInfo> all;
    PeerUserInfo::ReadAll(DomainName("alice.acme.tcom"), all);
    EXPECT_EQ(all.count(DomainName("carol.acme.tcom")), 1u);
    // Zero means that every socket reference taken during the updates was given back.
    EXPECT_EQ(mSockets.mReferences, 0);
}

}  // namespace
