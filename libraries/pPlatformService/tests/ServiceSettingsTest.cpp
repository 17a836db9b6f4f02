// The service host's settings operations and the daemon's message factory, without root.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "BaseMessage.h"
#include "BaseOsUtils.h"
#include "Binary.h"
#include "MutexLocker.h"
#include "ProtocolDecoders.h"
#include "TestSupport.h"
#include "ThreadPool.h"
#include "pPlatformService.h"

namespace {

// Checks the logging and thread-pool settings that the service host reads from its registry file,
// and the table of message factories. The fixture points the default hive at a file under a
// temporary HOME, so each settings test starts without stored values, writes what it needs, calls
// the static operation and then inspects the process-wide state. That state (log types, thread
// count, log level) outlives a test, so it is cleared or put back by hand. The factory test needs
// no hive and stands outside the fixture.
class ServiceSettings : public ::testing::Test {
protected:
    void SetUp() override {
        BaseOsUtils::SetDefaultHKey(home.Path() + "/.tavoria/HKCU_registry.ini");
        BaseMessage::ClearLogTypes();
    }
    void TearDown() override {
        BaseMessage::ClearLogTypes();
        BaseOsUtils::SetDefaultHKey("");
    }

    const std::string& Hive() { return BaseOsUtils::GetDefaultHKey(); }

    testsupport::TempHome home;
};

// Returns a copy made under the lock, so callers can read it after the mutex is released. A type
// with no entry yields a default LogState and is not inserted.
mtype::LogState StateOf(mtype::MessageType type) {
    MutexLocker lock(&BaseMessage::logTypesMutex());
    auto it = BaseMessage::logTypes().find(type);
    return it == BaseMessage::logTypes().end() ? mtype::LogState{} : it->second;
}

}  // namespace

TEST_F(ServiceSettings, MessageGroupLoggingFollowsItsSetting) {
    // The word is matched whole and without regard to case, and print implies track. The nullptr
    // row has to come first: the hive lasts for the whole loop, so a value stored by an earlier
    // row would still be there.
    const struct Case {
        const char* value;  // nullptr: no value
        bool track;
        bool print;
    } cases[] = {
        {nullptr, false, false}, {"none", false, false}, {"track", true, false},  {"TRACK", true, false},
        {"print", true, true},   {"Print", true, true},  {"printing", false, false},
    };
    const unsigned int bit = 1u << mtype::GroupVpn;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        // Drops the bits set by the previous row, which could otherwise satisfy this one.
        BaseMessage::ClearLogTypes();
        if (c.value) {
            BaseOsUtils::SetRegistryString(Hive(), BaseOsUtils::ServiceSettingsKey, "GroupVpn", c.value);
        }
        pPlatformService::CheckMessageLogging(mtype::GroupVpn, "GroupVpn");
        // gMessageGroups starts at group 1, hence the - 1, while gMessageGroupNames is indexed by
        // the group number itself. The group's first message stands for the rest.
        const mtype::LogState state = StateOf(static_cast<mtype::MessageType>(mtype::gMessageGroups[mtype::GroupVpn - 1][0]));
        EXPECT_EQ((state.trackGroups & bit) != 0, c.track);
        EXPECT_EQ((state.printGroups & bit) != 0, c.print);
        // Holds for the nullptr row too: the check itself stores a value when none exists.
        EXPECT_TRUE(BaseOsUtils::CheckRegistryValExists(Hive(), BaseOsUtils::ServiceSettingsKey, "GroupVpn"));
    }
}

TEST_F(ServiceSettings, EveryGroupWithoutAValueGetsNone) {
    pPlatformService::SetMessageLogging();
    for (int group = mtype::kFirstMessageGroup; group <= mtype::kLastMessageGroup; ++group) {
        std::string value;
        // The fallback differs from "none", so a value that was never written fails the
        // comparison.
        BaseOsUtils::GetRegistryString(Hive(), BaseOsUtils::ServiceSettingsKey, BaseMessage::gMessageGroupNames[group],
                                       value, "missing");
        EXPECT_EQ(value, "none") << BaseMessage::gMessageGroupNames[group];
    }
}

TEST_F(ServiceSettings, MaxThreadsAppliesOnlyWhenPresent) {
    const unsigned int before = ThreadPool::numberOfThreads;
    pPlatformService::SetMaximumThreads();
    EXPECT_EQ(ThreadPool::numberOfThreads, before);
    // Unlike the group settings, an absent MaxThreads is not filled in with a default.
    EXPECT_FALSE(BaseOsUtils::CheckRegistryValExists(Hive(), BaseOsUtils::ConnectionSettingsKey, "MaxThreads"));
    BaseOsUtils::SetRegistryULong(Hive(), BaseOsUtils::ConnectionSettingsKey, "MaxThreads", 12);
    pPlatformService::SetMaximumThreads();
    EXPECT_EQ(ThreadPool::numberOfThreads, 12u);
    ThreadPool::numberOfThreads = before;
}

// The daemon's 67 message types, written out by number: the factory makes each of them and no
// other number.
TEST(DaemonMessageFactory, CreatesExactlyTheDaemonsTypes) {
    RegisterProtocolDecoders();
    const std::set<unsigned int> expected = {
        1,  93,  61, 62, 4,  103, 104, 98,  5,   6,   7,   8,    101,  102,  99,   100, 107, 108, 91, 60, 10, 63, 11,
        96, 12,  1080, 1081, 1083, 1082, 76, 77, 75, 88, 14, 15, 85, 81, 110, 105, 106, 9,   2,   17,  49, 50, 118, 119, 23,
        94, 51,  65, 64, 37, 38,  56,  69,  66,  72,  36,  40,   58,   35,   13,   57,  24,  34,  26,
    };
    // A set swallows duplicates, so a number listed twice above would show up here as a smaller
    // size.
    ASSERT_EQ(expected.size(), 67u);
    std::set<unsigned int> registered;
    {
        MutexLocker lock(&BaseMessage::messageFactoryMutex());
        for (const auto& [type, factory] : BaseMessage::messageFactories())
            if (factory != nullptr) registered.insert(type);
    }
    EXPECT_EQ(registered, expected);
    EXPECT_TRUE(BaseMessage::inited);
    // Any other number finds no factory: a bare header of it creates nothing (quietly here).
    const Log::LOG_LEVEL level = logger.GetLogLevel();
    logger.SetLogLevel(Log::NONE, false);
    for (unsigned int type = 1; type < 1200; ++type) {
        if (expected.count(type) != 0) continue;
        // The type goes low byte first: 1084 (0x043c) becomes 0x3c, 0x04.
        const unsigned char header[] = {static_cast<unsigned char>(type & 0xff), static_cast<unsigned char>(type >> 8),
                                        1, 11};
        Binary b(header, sizeof header);
        EXPECT_EQ(BaseMessage::CreateAndUnPack(b), nullptr) << type;
    }
    logger.SetLogLevel(level, false);
}
