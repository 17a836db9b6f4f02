// Client services' per-identity account-cache operations: the peer-user card one identity keeps,
// the key length of its links, and a cache update's items written into its account record.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "AccountInfo.h"
#include "Binary.h"
#include "ClientServicesHost.h"
#include "DomainGroup.h"
#include "DomainInfo.h"
#include "EnrolmentServices.h"
#include "PeerUserInfo.h"
#include "ServicesTestSupport.h"
#include "UpdateClientCache.h"
#include "VpnHandshakeHandler.h"
#include "pClientServices.h"
#include "pIdentityInfo.h"

namespace {

// Both names are under acme.tcom, but only the laptop's is ever put in an identity map here. The
// other stands for a name client services does not know, so its calls must find nothing and write
// nothing.
constexpr const char* kLaptop = "laptop.alice.acme.tcom";
constexpr const char* kStranger = "laptop.carol.acme.tcom";
const DomainName kAccount("alice.acme.tcom");
const DomainName kBobUser("bob.acme.tcom");

// An empty path answers false before stat is called, and so does a directory, because only a
// regular file counts.
bool IsFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Records the CNAME map and proxy-server rebuilds a domain record sets off.
class ReloadHost : public ClientServicesHost {
public:
    void OpenConnection(const SecureName&) override {}
    void RevokeSecureNames(const std::set<SecureName>&) override {}
    void ClearCNameMap() override { mCalls.push_back("clear"); }
    // Only the CNAME is noted, not its targets. With "clear" in the same list, one comparison
    // checks both which calls came and in what order.
    void AddCNamesToMap(const std::map<DomainName, std::vector<SecureName>>& names) override {
        for (const auto& [cname, targets] : names) mCalls.push_back("add " + static_cast<const std::string&>(cname));
    }
    std::vector<std::string> mCalls;
};

class TestServices : public pClientServices {};

class ClientServicesCache : public servicestest::IdentityTest {
protected:
    // The base set-up runs first. The identity then goes into the map under the write lock, the
    // way the map is changed throughout these tests.
    void SetUp() override {
        IdentityTest::SetUp();
        ClientServicesHost::Set(&mReloads);
        mIdentity = new pIdentityInfo(kLaptop);
        mServices.mIdentitiesLock.WriteLock();
        mServices.mIdentities[SecureName(kLaptop)] = mIdentity;
        mServices.mIdentitiesLock.WriteUnlock();
    }
    // The host set in SetUp is a member of this fixture, so the global pointer to it is cleared
    // before the fixture is destroyed.
    void TearDown() override {
        ClientServicesHost::Set(nullptr);
        IdentityTest::TearDown();
    }

    // Two cards made from the same first name compare equal, so a test can check a whole stored
    // card against a fresh one instead of going field by field.
    static PeerUserInfo Card(const std::string& first) {
        PeerUserInfo card;
        card.mFirstName = first;
        card.mLastName = "Builder";
        card.mEmail = "bob@acme.tcom";
        card.mDeviceNames.insert(DomainName("laptop"));
        return card;
    }

    ReloadHost mReloads;
    TestServices mServices;
    pIdentityInfo* mIdentity = nullptr;  // owned by mServices
};

TEST_F(ClientServicesCache, APeerCardIsStoredForAnIdentityAndReadBackAndNothingHappensForAStranger) {
    mServices.UpdatePeerUserInfo(SecureName(kLaptop), kBobUser, Card("Bob"));
    PeerUserInfo out;
    ASSERT_TRUE(mServices.GetPeerUserInfo(SecureName(kLaptop), kBobUser, out));
    // The whole card is compared, so a field lost on the way in or out would fail here, the device
    // names included.
    EXPECT_EQ(out, Card("Bob"));
    // In the account's card cache too.
    PeerUserInfo cached;
    EXPECT_FALSE(cached.Read(kAccount, kBobUser));  // false: read
    EXPECT_EQ(cached, Card("Bob"));
    // A changed card replaces the one held.
    mServices.UpdatePeerUserInfo(SecureName(kLaptop), kBobUser, Card("Robert"));
    ASSERT_TRUE(mServices.GetPeerUserInfo(SecureName(kLaptop), kBobUser, out));
    EXPECT_EQ(out.mFirstName, "Robert");
    // A user without a card, and a name that is not an identity: not found, out untouched.
    PeerUserInfo untouched = Card("Kept");
    EXPECT_FALSE(mServices.GetPeerUserInfo(SecureName(kLaptop), DomainName("dave.acme.tcom"), untouched));
    EXPECT_FALSE(mServices.GetPeerUserInfo(SecureName(kStranger), kBobUser, untouched));
    EXPECT_EQ(untouched, Card("Kept"));
    // Storing under an unknown name must not leave a card file in that name's account folder
    // either, which the next line checks through the cache path.
    mServices.UpdatePeerUserInfo(SecureName(kStranger), kBobUser, Card("Bob"));
    EXPECT_FALSE(IsFile(PeerUserInfo::CachePath(DomainName("carol.acme.tcom"), kBobUser)));
}

// The first two rows differ only in the name asked about. With 192 set on the laptop's identity,
// the laptop gets 192 while the stranger gets 128, so the identity's setting does not leak to
// other names.
TEST_F(ClientServicesCache, TheKeyLengthIsTheIdentitysAndTheDefaultForANameThatIsNotOne) {
    const struct {
        const char* name;
        const char* identity;
        unsigned int defaultKeyLength;
        std::string policy;
        unsigned short expected;
    } cases[] = {
        {"not an identity", kStranger, 192, "", 128},
        {"the identity's setting", kLaptop, 192, "", 192},
        {"a policy without a key length", kLaptop, 192, R"({"other": 1})", 192},
        {"a policy naming a key length", kLaptop, 192, R"({"keylength": 128})", 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both fields are set again for every row, so no row depends on what the one before it
        // left behind.
        mIdentity->mDefaultKeyLength = c.defaultKeyLength;
        mIdentity->mDomainInfo.domainPolicy = c.policy;
        EXPECT_EQ(mServices.GetSymmetricKeyLength(SecureName(c.identity)), c.expected);
    }
}

// The handler looks the name up in the singleton and not in mServices, so this test has to place
// its identity in the singleton's map and put the map back afterwards.
TEST_F(ClientServicesCache, TheHandshakeAsksClientServicesForTheKeyLength) {
    pClientServices* services = pClientServices::GetSingleton();
    auto* identity = new pIdentityInfo(kLaptop);
    identity->mDefaultKeyLength = 192;
    services->mIdentitiesLock.WriteLock();
    // Indexing the map adds a null entry when the name is absent, so a null here means there was
    // no identity to put back later.
    pIdentityInfo* earlier = services->mIdentities[SecureName(kLaptop)];
    services->mIdentities[SecureName(kLaptop)] = identity;
    services->mIdentitiesLock.WriteUnlock();
    // The using declaration makes the inherited method callable from the test, since members of a
    // struct are public by default.
    struct Handler : VpnHandshakeHandler {
        using VpnHandshakeHandler::GetSymmetricKeyLength;
    } handler;
    EXPECT_EQ(handler.GetSymmetricKeyLength(SecureName(kLaptop)), 192);
    EXPECT_EQ(handler.GetSymmetricKeyLength(SecureName(kStranger)), 128);
    services->mIdentitiesLock.WriteLock();
    // The entry is either put back or erased, never left pointing at the identity that is deleted
    // below.
    if (earlier != nullptr)
        services->mIdentities[SecureName(kLaptop)] = earlier;
    else
        services->mIdentities.erase(SecureName(kLaptop));
    services->mIdentitiesLock.WriteUnlock();
    // The delete comes after the map has let go of the pointer, so no lookup in the singleton can
    // reach freed memory.
    delete identity;
}

// The user given here is the account itself and not a peer, yet the card is read back through the
// same peer-card call. Enrolment also works on the singleton, hence the same swap of map entries
// as in the handshake test.
TEST_F(ClientServicesCache, EnrolmentStoresTheAccountsOwnCardWithTheIdentity) {
    pClientServices* services = pClientServices::GetSingleton();
    auto* identity = new pIdentityInfo(kLaptop);
    services->mIdentitiesLock.WriteLock();
    pIdentityInfo* earlier = services->mIdentities[SecureName(kLaptop)];
    services->mIdentities[SecureName(kLaptop)] = identity;
    services->mIdentitiesLock.WriteUnlock();
    EnrolmentCard card;
    card.firstName = "Alice";
    card.lastName = "Liddell";
    card.email = "alice@acme.tcom";
    card.cardTimeStamp = TimeClass(-600);
    card.deviceNames.insert(DomainName("laptop"));
    EnrolmentServices::Current().UpdatePeerUserInfo(SecureName(kLaptop), kAccount, card);
    PeerUserInfo out;
    ASSERT_TRUE(services->GetPeerUserInfo(SecureName(kLaptop), kAccount, out));
    EXPECT_EQ(out.mFirstName, "Alice");
    EXPECT_EQ(out.mLastName, "Liddell");
    EXPECT_EQ(out.mEmail, "alice@acme.tcom");
    EXPECT_EQ(out.mDeviceNames, std::set<DomainName>{DomainName("laptop")});
    // The map is put back before the identity is deleted, as in the handshake test.
    services->mIdentitiesLock.WriteLock();
    if (earlier != nullptr)
        services->mIdentities[SecureName(kLaptop)] = earlier;
    else
        services->mIdentities.erase(SecureName(kLaptop));
    services->mIdentitiesLock.WriteUnlock();
    delete identity;
}

// The group is set only in memory and is not part of the update. Finding its file afterwards shows
// that the whole record was written out and not just the item that arrived.
TEST_F(ClientServicesCache, AnUpdateOfOtherKindsStillRewritesTheWholeAccountRecordAndReloadsNothing) {
    mIdentity->mAccountInfo.mPeerSecurity.UserName = kAccount;
    DomainGroup group;
    group.user = kAccount;
    group.name = "Eng";
    mIdentity->mAccountInfo.mDomainGroups["Eng"] = group;
    const std::string record = AccountInfo::AccountFolder(kAccount) + "/PeerSecurity";
    // Neither file may exist beforehand, or finding them after the call would prove nothing.
    ASSERT_FALSE(IsFile(record));
    ASSERT_FALSE(IsFile(DomainGroup::CachePath(kAccount, "Eng")));
    Binary unknown;
    unknown.WriteString("something else");
    // Item kind 7 carries a payload that is no domain record, so the reload host must see no call.
    mServices.UpdateAccountItems(SecureName(kLaptop), {{static_cast<UpdateClientCache::Item>(7), {TimeClass(5), unknown}}});
    EXPECT_TRUE(IsFile(record));
    EXPECT_TRUE(IsFile(DomainGroup::CachePath(kAccount, "Eng")));
    EXPECT_TRUE(mReloads.mCalls.empty());
    // A name that is not an identity writes nothing.
    mServices.UpdateAccountItems(SecureName(kStranger), {{static_cast<UpdateClientCache::Item>(7), {TimeClass(5), unknown}}});
    EXPECT_FALSE(IsFile(AccountInfo::AccountFolder(DomainName("carol.acme.tcom")) + "/PeerSecurity"));
}

// The record goes in packed, as an update carries it. It must then show up in three places: the
// identity's memory, the cache file and the CNAME map.
TEST_F(ClientServicesCache, ADomainRecordIsStoredAndTheCNameMapRebuiltFromIt) {
    DomainInfo domain;
    domain.domain = DomainName("acme.tcom");
    domain.cNames[DomainName("files.acme.tcom")] = {SecureName("nas.alice.acme.tcom")};
    Binary packed;
    domain.Pack(packed);
    mServices.UpdateAccountItems(SecureName(kLaptop), {{UpdateClientCache::DomainInfo, {TimeClass(5), packed}}});
    EXPECT_EQ(static_cast<const std::string&>(mIdentity->mDomainInfo.domain), "acme.tcom");
    EXPECT_EQ(mIdentity->mDomainInfo.cNames.size(), 1u);
    EXPECT_TRUE(IsFile(DomainInfo::CachePath(DomainName("acme.tcom"))));
    // The clear has to come before the add, or the new name would be wiped again. Comparing the
    // full list also rules out a second rebuild.
    EXPECT_EQ(mReloads.mCalls, (std::vector<std::string>{"clear", "add files.acme.tcom"}));
}

}  // namespace
