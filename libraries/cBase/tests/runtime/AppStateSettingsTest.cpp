// The settings side of the last-seen rule: the saved time and the allowed days in the store.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "AppState.h"
#include "BaseOsUtils.h"
#include "TestSupport.h"

namespace {

// A file that cannot be opened yields an empty string, so a search for absent text also succeeds
// when the store was never written.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Makes the temporary hive the default, so that AppState calls, which take no path, use the same
// file the tests read and write directly.
class AppStateLastSeenSettings : public ::testing::Test {
protected:
    void SetUp() override { BaseOsUtils::SetDefaultHKey(hive); }
    void TearDown() override { BaseOsUtils::SetDefaultHKey(""); }
    void SetLastSeen(int64_t t)
    {
        BaseOsUtils::SetRegistryULong(hive, AppState::kLastSeenKey, "LastSeenTimestamp",
                                      static_cast<uint32_t>(t));
    }

    // Must stay declared before hive, whose initializer calls home.Path(); members are initialized
    // in declaration order.
    testsupport::TempHome home;
    std::string hive = home.Path() + "/.tavoria/HKCU_registry.ini";
};

}  // namespace

TEST_F(AppStateLastSeenSettings, NoSavedTimeIsNeverPastTheLimitAndWritesNothing)
{
    EXPECT_FALSE(AppState::IsPastLastSeenLimit());
    // "LastSeen" is a prefix of both value names, so one search covers the timestamp and the day
    // limit.
    EXPECT_EQ(Slurp(hive).find("LastSeen"), std::string::npos);
}

TEST_F(AppStateLastSeenSettings, ThirtyOneDaysAgoIsPastTheDefaultLimitWhichIsWrittenBack)
{
    SetLastSeen(Now() - 31 * 86400);
    EXPECT_TRUE(AppState::IsPastLastSeenLimit());
    unsigned int days = 0;
    ASSERT_TRUE(BaseOsUtils::CheckRegistryValExists(hive, AppState::kLastSeenKey, "LastSeenMaxDays"));
    BaseOsUtils::GetRegistryULong(hive, AppState::kLastSeenKey, "LastSeenMaxDays", days, 0);
    EXPECT_EQ(days, 30u);
    // The newlines on both sides pin the whole line; a value such as 300 would not match.
    EXPECT_NE(Slurp(hive).find("\nLastSeenMaxDays=30\n"), std::string::npos);

    SetLastSeen(Now() - 29 * 86400);
    EXPECT_FALSE(AppState::IsPastLastSeenLimit());
}

TEST_F(AppStateLastSeenSettings, TheStoredDaysDecide)
{
    // Two days are 172800 seconds: an age of 259200 is past that, 86400 is not. Under the default
    // of 30 days both would be within the limit, so the first check proves the stored value is
    // used.
    BaseOsUtils::SetRegistryULong(hive, AppState::kLastSeenKey, "LastSeenMaxDays", 2);
    SetLastSeen(Now() - 3 * 86400);
    EXPECT_TRUE(AppState::IsPastLastSeenLimit());
    SetLastSeen(Now() - 86400);
    EXPECT_FALSE(AppState::IsPastLastSeenLimit());
}

TEST_F(AppStateLastSeenSettings, SaveLastSeenStoresNow)
{
    // Taken before the save and compared with a later Now(), so a second ticking over in between
    // does not fail the test.
    const int64_t before = Now();
    AppState::SaveLastSeen();
    unsigned int saved = 0;
    BaseOsUtils::GetRegistryULong(hive, AppState::kLastSeenKey, "LastSeenTimestamp", saved, 0);
    EXPECT_GE(static_cast<int64_t>(saved), before);
    EXPECT_LE(static_cast<int64_t>(saved), Now());
    EXPECT_NE(Slurp(hive).find("[" + std::string(AppState::kLastSeenKey) + "]\n"), std::string::npos);
    EXPECT_FALSE(AppState::IsPastLastSeenLimit());
}
