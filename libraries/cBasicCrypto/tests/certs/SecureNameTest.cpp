// Secure names: the accessors, completion and display rules, the format test, and the list of
// valid top-level labels with its cache file and daily refresh.

#include "Binary.h"
#include "CryptoTestUtil.h"
#include "MutexLocker.h"
#include "SecureName.h"
#include "SecureNamePair.h"
#include "TopLevelNamesSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <thread>

using namespace cryptotest;
using testsupport::TempHome;

namespace {
std::string S(const DomainName& d) { return static_cast<const std::string&>(d); }
}  // namespace

TEST(SecureName, Accessors)
{
    struct Case {
        const char* name;
        const char* deviceOrGroup;
        const char* device;
        const char* group;
        const char* user;
        const char* fullUser;
        const char* domain;
        const char* extension;
    } cases[] = {
        {"dev.user1.acme.tcom", "dev", "dev", "", "user1", "user1.acme.tcom", "acme.tcom", "tcom"},
        {"~team.user1.acme.tcom", "~team", "", "team", "user1", "user1.acme.tcom", "acme.tcom", "tcom"},
        {"acme.tcom", "acme", "acme", "", "", "tcom", "acme.tcom", "acme.tcom"},
        {"host", "", "", "", "", "host", "", ""},
        {"dev.", "dev", "dev", "", "", "", "", ""},
        {"dev.user1.", "dev", "dev", "", "user1", "user1.", "dev.user1.", "dev.user1."},
        {"dev.user1.acme.", "dev", "dev", "", "user1", "user1.acme.", "acme.", "dev.user1.acme."},
        {"_.user1.acme.tcom", "_", "_", "", "user1", "user1.acme.tcom", "acme.tcom", "tcom"},
        {"a.b.c.d.e", "a", "a", "", "b", "b.c.d.e", "c.d.e", "d.e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SecureName n(c.name);
        EXPECT_EQ(S(n.GetDeviceOrGroup()), c.deviceOrGroup);
        EXPECT_EQ(S(n.GetDevice()), c.device);
        EXPECT_EQ(S(n.GetGroup()), c.group);
        EXPECT_EQ(S(n.GetUser()), c.user);
        EXPECT_EQ(S(n.GetFullUserName()), c.fullUser);
        EXPECT_EQ(S(n.GetDomain()), c.domain);
        EXPECT_EQ(S(n.GetDomainExtension()), c.extension);
    }
}

TEST(SecureName, IsValidFormat)
{
    struct Case {
        const char* name;
        bool valid;
    } cases[] = {
        {"a.b.c.d", true}, {"a..b.c", true}, {"a.b.c.", false}, {"a.b.c", false},
        {"*.*.*", true},   {"*.*.*.", false}, {"", false},        {"...x", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SecureName::IsValidFormat(c.name), c.valid) << c.name;
}

TEST(SecureName, MakeSecureNameAndDisplayName)
{
    struct Case {
        const char* typed;
        const char* completed;
        const char* display;
    } cases[] = {
        {"acme.tcom", "www.www.acme.tcom", "www.acme.tcom"},
        {"host.acme.tcom", "host.www.acme.tcom", "host.acme.tcom"},
        {"*.*.*", "*.*.*", "*.*.*"},
        {"a.b.c.d", "a.b.c.d", "a.b.c.d"},
        {"host", "host", "host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        SecureName made = SecureName::MakeSecureName(DomainName(c.typed));
        EXPECT_EQ(S(made), c.completed);
        EXPECT_EQ(S(made.GetDisplayName()), c.display);
    }
}

TEST(SecureName, BuiltFromPartsAndChanged)
{
    SecureName placeholder("", "user1", "acme.tcom");
    EXPECT_EQ(S(placeholder), "_.user1.acme.tcom");
    EXPECT_STREQ(placeholder.c_str(), "user1.acme.tcom");
    EXPECT_EQ(S(SecureName("", "", "acme.tcom")), "_._.acme.tcom");
    EXPECT_EQ(S(SecureName("dev", "user1", "acme.tcom")), "dev.user1.acme.tcom");

    SecureName n("dev.user1.acme.tcom");
    n.PutUser(DomainName("User2"));
    EXPECT_EQ(S(n), "dev.User2.acme.tcom");  // the case given is kept
    EXPECT_TRUE(n == DomainName("DEV.user2.ACME.tcom"));
    n.PutDomain(DomainName("corp.tnet"));
    EXPECT_EQ(S(n), "dev.User2.corp.tnet");
    n.PutFullUserName(DomainName("u3.acme.tcom"));
    EXPECT_EQ(S(n), "dev.u3.acme.tcom");

    SecureName group("~team.user1.acme.tcom");
    group.PutUser(DomainName("user2"));
    EXPECT_EQ(S(group), "_.user2.acme.tcom");
    SecureName group2("~team.user1.acme.tcom");
    group2.PutFullUserName(DomainName("u.acme.tcom"));
    EXPECT_EQ(S(group2), ".u.acme.tcom");
}

TEST(SecureName, PackedAndDamaged)
{
    Binary b(false);
    b.WriteString("Dev.User1.Acme.Tcom", false);
    SecureName n;
    EXPECT_FALSE(n.UnPack(b));
    EXPECT_EQ(S(n), "Dev.User1.Acme.Tcom");
    const unsigned char noNul[] = {'d', 'e', 'v'};
    Binary cut(noNul, 3);
    SecureName m;
    EXPECT_TRUE(m.UnPack(cut));
}

TEST(SecureNamePair, Order)
{
    EXPECT_TRUE(SecureNamePair(SecureName("a"), SecureName("z")) < SecureNamePair(SecureName("b"), SecureName("a")));
    const SecureNamePair x(SecureName("A"), SecureName("b")), y(SecureName("a"), SecureName("B"));
    EXPECT_FALSE(x < y);
    EXPECT_FALSE(y < x);  // equal
    EXPECT_TRUE(SecureNamePair(SecureName("a"), SecureName("a")) < SecureNamePair(SecureName("A"), SecureName("b")));
    SecureNamePair self = x;
    self = self;
    EXPECT_EQ(S(self.first), "A");
}

namespace {

// A registry stand-in: counts its calls and answers the labels it is given (none: no answer).
class FakeRegistry : public TopLevelNamesSource {
public:
    std::string GetRootRegistry() override { return "root.registry.test"; }
    bool GetTopLevelNames(const std::string& host, std::set<DomainName>& names) override
    {
        while (hold)  // lets a test look at the list while a refresh is under way
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lastHost = host;
        for (const auto& l : labels)
            names.insert(DomainName(l));
        ++calls;
        return !labels.empty();
    }
    std::vector<std::string> labels;
    std::atomic<int> calls{0};
    std::atomic<bool> hold{false};
    std::string lastHost;
};

// Each test starts from an empty list with the epoch as its time, in a home of its own.
struct TopLevelFixture : ::testing::Test {
    TempHome home;
    FakeRegistry registry;
    void SetUp() override
    {
        Reset();
        TopLevelNamesSource::Install(&registry);
    }
    void TearDown() override
    {
        TopLevelNamesSource::Install(nullptr);
        Reset();
    }
    static void Reset()
    {
        MutexLocker l(&SecureName::mTopLevelNamesMutex);
        SecureName::mTopLevelNames.clear();
        SecureName::mTopLevelCacheTime = TimeClass();
    }
    std::string CacheFile() const { return home.Path() + "/.tavoria/cache/TopLevelNames"; }
    // Waits for the refresh task to have written the cache file.
    bool WaitForRefresh(int calls = 1)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            struct stat st{};
            if (registry.calls >= calls && stat(CacheFile().c_str(), &st) == 0 && st.st_size > 0) {
                MutexLocker l(&SecureName::mTopLevelNamesMutex);  // the writer holds it until done
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    static void SetList(std::initializer_list<const char*> labels, long long ageSeconds)
    {
        MutexLocker l(&SecureName::mTopLevelNamesMutex);
        for (const char* x : labels)
            SecureName::mTopLevelNames.insert(DomainName(x));
        SecureName::mTopLevelCacheTime = TimeClass(-ageSeconds);
    }
};

}  // namespace

TEST_F(TopLevelFixture, ComNeverCountsAndCaseDoesNot)
{
    SetList({"com", "tcom"}, 10);
    EXPECT_FALSE(SecureName::HasValidTopLevelName(DomainName("x.y.z.com")));
    EXPECT_TRUE(SecureName::HasValidTopLevelName(DomainName("x.y.z.TCOM")));
    EXPECT_FALSE(SecureName::HasValidTopLevelName(DomainName("x.y.z.tnet")));
    EXPECT_EQ(registry.calls, 0);
}

TEST_F(TopLevelFixture, NoCacheAndNoRegistryGiveTheBuiltInLabels)
{
    // An unreachable registry answers only after its time-out, never at once: the refresh
    // that the first lookup starts must not end before that lookup has looked at the list.
    registry.hold = true;
    EXPECT_FALSE(SecureName::HasValidTopLevelName(DomainName("dev.user1.acme.tcom")));
    registry.hold = false;
    ASSERT_TRUE(WaitForRefresh());
    EXPECT_EQ(registry.lastHost, "root.registry.test");
    for (const char* l : {"torg", "tcom", "tnet", "tedu", "tmil", "tca", "tjp", "tavoria", "olvesta"})
        EXPECT_TRUE(SecureName::HasValidTopLevelName(DomainName(std::string("a.b.c.") + l))) << l;
    EXPECT_EQ(SecureName::GetTopLevelNames().size(), 9u);

    // The cache file, byte by byte.
    Bytes f = ReadFile(CacheFile());
    Bytes expected = {0, 0, 0, 0, 0, 0, 0x0b, 0};  // header: length (checked below), flags 0, version 11
    expected.insert(expected.end(), {9, 0, 0, 0});  // nine labels, in case-insensitive order:
    for (const char* l : {"olvesta", "tavoria", "tca", "tcom", "tedu", "tjp", "tmil", "tnet", "torg"}) {
        expected.insert(expected.end(), l, l + std::strlen(l));
        expected.push_back(0);
    }
    ASSERT_EQ(f.size(), expected.size() + 16);  // then i64 seconds and i64 microseconds
    EXPECT_EQ(f[0] | f[1] << 8 | f[2] << 16 | f[3] << 24, static_cast<int>(f.size()));
    EXPECT_EQ(Bytes(f.begin() + 4, f.begin() + static_cast<long>(expected.size())), Bytes(expected.begin() + 4, expected.end()));
    int64_t seconds = 0;
    std::memcpy(&seconds, f.data() + expected.size(), 8);
    EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(time(nullptr)), 60);
}

TEST_F(TopLevelFixture, RegistryAnswerReplacesTheListAndTheCacheIsReadBack)
{
    SetList({"tcom", "tnet"}, 86401);
    registry.labels = {"tcorp", "Tcom"};
    registry.hold = true;
    EXPECT_TRUE(SecureName::HasValidTopLevelName(DomainName("a.b.c.tnet")));  // old list until the refresh ends
    registry.hold = false;
    ASSERT_TRUE(WaitForRefresh());
    EXPECT_FALSE(SecureName::HasValidTopLevelName(DomainName("a.b.c.tnet")));
    EXPECT_TRUE(SecureName::HasValidTopLevelName(DomainName("a.b.c.tcorp")));
    EXPECT_TRUE(SecureName::HasValidTopLevelName(DomainName("a.b.c.tcom")));

    // A fresh process reads the file and starts no refresh: its time is now.
    Reset();
    SecureName::ReadTopLevelNamesFromCache();
    EXPECT_EQ(SecureName::GetTopLevelNames().size(), 2u);
    EXPECT_LT(SecureName::mTopLevelCacheTime.GetElapsedSeconds(), 60);
    EXPECT_EQ(registry.calls, 1);
}

TEST_F(TopLevelFixture, FailedRefreshKeepsAListAlreadyHeld)
{
    SetList({"tcorp"}, 100000);
    EXPECT_TRUE(SecureName::HasValidTopLevelName(DomainName("a.b.c.tcorp")));
    ASSERT_TRUE(WaitForRefresh());
    auto list = SecureName::GetTopLevelNames();
    EXPECT_EQ(list.size(), 1u);
    EXPECT_LT(SecureName::mTopLevelCacheTime.GetElapsedSeconds(), 60);
}

TEST_F(TopLevelFixture, RefreshStartsOnlyPastADay)
{
    // 86400 s old: no refresh, and the time is left alone.
    SetList({"tcom"}, 86400);
    const TimeClass before = SecureName::mTopLevelCacheTime;
    EXPECT_TRUE(SecureName::HasValidTopLevelName(DomainName("a.b.c.tcom")));
    EXPECT_TRUE(SecureName::mTopLevelCacheTime == before);

    // 86401 s old: exactly one refresh, however many look-ups follow.
    Reset();
    SetList({"tcom"}, 86401);
    for (int i = 0; i < 20; ++i)
        SecureName::HasValidTopLevelName(DomainName("a.b.c.tcom"));
    ASSERT_TRUE(WaitForRefresh());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(registry.calls, 1);
}

TEST_F(TopLevelFixture, DamagedCacheKeepsWhatWasRead)
{
    // Two labels announced, one there, no time: the label stays, the time is left as it was.
    Binary b(false);
    b.WriteULong(2, false);
    b.WriteString("tcorp", false);
    ASSERT_FALSE(b.UnPackToFile(CacheFile()));
    {
        MutexLocker l(&SecureName::mTopLevelNamesMutex);
        SecureName::mTopLevelCacheTime = TimeClass(-5);
    }
    SecureName::ReadTopLevelNamesFromCache();
    EXPECT_EQ(SecureName::mTopLevelNames.size(), 1u);
    EXPECT_EQ(SecureName::mTopLevelNames.count(DomainName("TCORP")), 1u);
    EXPECT_LT(SecureName::mTopLevelCacheTime.GetElapsedSeconds(), 60);

    // A file of garbage bytes only.
    Reset();
    WriteFile(CacheFile(), Bytes{0xff, 0xff, 0xff, 0xff, 'x'});
    SecureName::ReadTopLevelNamesFromCache();
    EXPECT_LE(SecureName::mTopLevelNames.size(), 1u);
}

TEST_F(TopLevelFixture, OldCacheVersionCarries32BitTime)
{
    Binary b(false);
    b.SetVersion(7);
    b.WriteULong(1, false);
    b.WriteString("told", false);
    b.WriteULong(static_cast<unsigned>(time(nullptr)), false);
    b.WriteULong(0, false);
    ASSERT_FALSE(b.UnPackToFile(CacheFile()));
    SecureName::ReadTopLevelNamesFromCache();
    EXPECT_EQ(SecureName::mTopLevelNames.count(DomainName("told")), 1u);
    EXPECT_LT(SecureName::mTopLevelCacheTime.GetElapsedSeconds(), 60);
}

// A refresh may still be running while the process exits and destroys its static objects: the
// state it uses must outlive them. The handler is registered before the built-in source is first
// asked for, so it runs after every static object built later has been destroyed.
TEST_F(TopLevelFixture, ARefreshRunningAtExitFindsItsStateAlive)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            TopLevelNamesSource::Install(nullptr);
            std::atexit([] { SecureName::UpdateTopLevelNames(nullptr); });
            (void)TopLevelNamesSource::Current().GetRootRegistry();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
