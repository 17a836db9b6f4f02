// Building an identity record: the key length setting and the peer-user cards it keeps.

#include <gtest/gtest.h>

#include <filesystem>

#include "BaseOsUtils.h"
#include "LogCapture.h"
#include "PeerUserInfo.h"
#include "ServicesTestSupport.h"
#include "pIdentityInfo.h"

namespace {

namespace fs = std::filesystem;
using servicestest::IdentityTest;

class IdentityConstruction : public IdentityTest {};

TEST_F(IdentityConstruction, ShortKeyLengthsAreRaisedTo256InTheRecordAndTheSettings) {
    // The limit is 256: 255 is raised, while 256 itself and 512 stay as they are.
    const struct {
        unsigned int stored;
        unsigned int expected;
    } cases[] = {{128, 256}, {255, 256}, {256, 256}, {512, 512}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const std::string hive = BaseOsUtils::GetDefaultHKey();
        BaseOsUtils::SetRegistryULong(hive, BaseOsUtils::ServiceSettingsKey, "DefaultKeyLength", c.stored);
        // The constructor does the correction, so the setting has to be in place before this line.
        pIdentityInfo identity("dev1.alice.acme.tcom");
        EXPECT_EQ(identity.mDefaultKeyLength, c.expected);
        // The start value 0 and the default 1 both differ from every expected length, so a setting
        // that could not be read would fail the check.
        unsigned int now = 0;
        BaseOsUtils::GetRegistryULong(hive, BaseOsUtils::ServiceSettingsKey, "DefaultKeyLength", now, 1);
        EXPECT_EQ(now, c.expected);
    }
}

TEST_F(IdentityConstruction, CardsOfFormerPeersGoExceptTheOwnAndTheSupportAccounts) {
    const DomainName account("alice.acme.tcom");
    PeerUserInfo card;
    card.mFirstName = "x";
    for (const char* peer : {"alice.acme.tcom", "bob.acme.tcom", pIdentityInfo::kSupportUsers[0]})
        ASSERT_FALSE(card.Write(account, DomainName(peer)));  // false: written

    // Capturing starts before the record is built, because the cards are read and deleted within
    // the constructor.
    LogCapture log;
    pIdentityInfo identity("dev1.alice.acme.tcom");
    // Three cards were written and one is loaded. Bob's is deleted, as he is no longer a peer, and
    // the support account's stays on disk without being taken into the record.
    ASSERT_EQ(identity.mPeerUserInfos.size(), 1u);
    EXPECT_EQ(identity.mPeerUserInfos.begin()->first, account);
    EXPECT_FALSE(fs::exists(PeerUserInfo::CachePath(account, DomainName("bob.acme.tcom"))));
    EXPECT_TRUE(fs::exists(PeerUserInfo::CachePath(account, DomainName(pIdentityInfo::kSupportUsers[0]))));
    EXPECT_TRUE(fs::exists(PeerUserInfo::CachePath(account, account)));
    EXPECT_EQ(log.Count(Log::INFO, "pIdentityInfo::ReadCache Deleting PeerUserInfo dev1.alice.acme.tcom -> bob.acme.tcom"), 1);
    // The open pattern also counts deletions of other cards, so the total of 1 shows that Bob's
    // was the only one.
    EXPECT_EQ(log.Count(Log::INFO, "pIdentityInfo::ReadCache Deleting PeerUserInfo .*"), 1);
}

}  // namespace
