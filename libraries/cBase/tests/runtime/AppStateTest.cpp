// Process state flags: the bit texts, the setters' signals and log lines, the one-shot
// consumers, the waits and the last-seen rule.

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "AppState.h"
#include "ThreadsTestUtil.h"

using namespace threadstest;

namespace {

// Every case starts from the default word with no signal pending, and leaves it so.
class AppStateTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset() {
        AppState::mStateValues.store(AppState::mDefaultState);
        AppState::mStateChanged.ResetSignals(~0u);
    }
    // The bits signalled since the last look (without waiting).
    static unsigned int Signalled() { return AppState::mStateChanged.Wait(0, 0); }
};

}  // namespace

TEST_F(AppStateTest, StateToStrNamesEverySetBit) {
    struct Case {
        uint32_t word;
        const char* text;
    };
    const Case cases[] = {
        {0xb, "0xb visible network-on screen-on"},  // the default word
        {0x0, "0x0"},
        {0x4c02, "0x4c02 network-on stopping update-network vpn-update"},
        {0x1, "0x1 visible"},
        {0x4, "0x4 wifi-on"},
        {0x70, "0x70 suspended background charging"},
        {0x180, "0x180 proxy-active background-enabled"},
        {0x200, "0x200 active"},
        {0x3000, "0x3000 update-dns lost-vpn-service"},
        {0x8000, "0x8000"},                            // bit 15 has no name
        {0x80008001, "0x80008001 visible"},            // nor has bit 31
        {0xffffffff,
         "0xffffffff visible network-on wifi-on screen-on suspended background charging proxy-active "
         "background-enabled active stopping update-network update-dns lost-vpn-service vpn-update"},
    };
    for (const Case& c : cases) {
        AppState::mStateValues.store(c.word);
        EXPECT_EQ(AppState::StateToStr(), c.text);
    }
}

TEST_F(AppStateTest, DefaultWordAndGetters) {
    EXPECT_EQ(AppState::mDefaultState, 11u);
    EXPECT_TRUE(AppState::IsVisible());
    EXPECT_TRUE(AppState::HasNetworkConnection());
    EXPECT_FALSE(AppState::IsWifiOn());
    EXPECT_TRUE(AppState::IsScreenOn());
    EXPECT_FALSE(AppState::IsStopping());
    AppState::SetSuspended(true);
    EXPECT_TRUE(AppState::IsSuspended());
    EXPECT_EQ(Signalled(), 0x10u);
    AppState::SetSuspended(true);
    EXPECT_EQ(Signalled(), 0u);  // no change, no signal
    AppState::SetActive(true);
    AppState::SetActive(false);
    EXPECT_EQ(Signalled(), 0x200u);
    EXPECT_FALSE(AppState::IsActive());
}

TEST_F(AppStateTest, SetUpdateNetworkSignalsOnlyWhenNewlySetAndNotWhileStopping) {
    LogCapture log(logger);
    AppState::SetUpdateNetwork(true);
    EXPECT_EQ(Signalled(), 0x800u);
    EXPECT_TRUE(log.Has(Log::INFO,
                        "AppState::SetUpdateNetwork(): new state: ON current: OFF changed: true current mStateValues b"));
    EXPECT_TRUE(log.Has(Log::EVENT, "AppState::SetUpdateNetwork(): State changed to [80b]"));
    AppState::SetUpdateNetwork(true);
    EXPECT_EQ(Signalled(), 0u);
    AppState::SetUpdateNetwork(false);
    EXPECT_EQ(Signalled(), 0u);
    EXPECT_FALSE(AppState::IsUpdateNetwork());

    AppState::SetStopping(true);
    EXPECT_EQ(Signalled(), 0x400u);
    const int lines = log.Count(Log::INFO, "SetUpdateNetwork");
    AppState::SetUpdateNetwork(true);
    EXPECT_FALSE(AppState::IsUpdateNetwork());
    EXPECT_EQ(Signalled(), 0u);
    EXPECT_EQ(log.Count(Log::INFO, "SetUpdateNetwork"), lines);
}

TEST_F(AppStateTest, SetNetworkConnectionRaisesUpdateNetworkOnChange) {
    LogCapture log(logger);
    AppState::SetNetworkConnection(false);
    EXPECT_EQ(Signalled(), 0x2u | 0x800u);
    EXPECT_TRUE(AppState::IsUpdateNetwork());
    EXPECT_TRUE(log.Has(Log::INFO, "AppState::SetNetworkConnection called with [OFF] changed=[true]"));
    EXPECT_TRUE(AppState::GetAndClearUpdateNetwork());
    AppState::SetNetworkConnection(false);
    EXPECT_EQ(Signalled(), 0u);
    EXPECT_FALSE(AppState::IsUpdateNetwork());
    EXPECT_TRUE(log.Has(Log::INFO, "AppState::SetNetworkConnection called with [OFF] changed=[false]"));
}

TEST_F(AppStateTest, SettersThatLogWithoutSignalling) {
    LogCapture log(logger);
    AppState::SetVpnUpdate(true);
    EXPECT_EQ(Signalled(), 0x4000u);
    AppState::SetVpnUpdate(true);  // already set: logs, does not signal
    EXPECT_EQ(Signalled(), 0u);
    EXPECT_TRUE(log.Has(Log::STATUS, "AppState::SetVpnUpdate: called with [ON]"));

    AppState::SetLostVpnService(true);
    EXPECT_EQ(Signalled(), 0u);
    EXPECT_TRUE(log.Has(Log::INFO, "AppState::SetLostVpnService:  called with [ON] current mStateValues=[400b]"));
    EXPECT_TRUE(log.Has(Log::EVENT, "AppState::SetLostVpnService true"));
    AppState::SetUpdateDns(true);
    EXPECT_EQ(Signalled(), 0u);
    EXPECT_TRUE(log.Has(Log::INFO, "AppState::SetUpdateDns called with [ON]"));

    AppState::SetWifiState(true);
    EXPECT_EQ(Signalled(), 0x4u);
    EXPECT_TRUE(log.Has(Log::EVENT, "AppState::SetWifiState: State changed to [ON]"));
}

TEST_F(AppStateTest, OneShotConsumersAnswerOnceThenFalse) {
    AppState::SetUpdateNetwork(true);
    AppState::SetUpdateDns(true);
    AppState::SetLostVpnService(true);
    AppState::SetVpnUpdate(true);
    EXPECT_TRUE(AppState::GetAndClearUpdateNetwork());
    EXPECT_FALSE(AppState::GetAndClearUpdateNetwork());
    EXPECT_TRUE(AppState::GetAndClearUpdateDns());
    EXPECT_FALSE(AppState::GetAndClearUpdateDns());
    EXPECT_TRUE(AppState::GetAndClearLostVpnService());
    EXPECT_FALSE(AppState::GetAndClearLostVpnService());
    EXPECT_TRUE(AppState::GetAndClearVpnUpdate());
    EXPECT_FALSE(AppState::GetAndClearVpnUpdate());
    EXPECT_EQ(AppState::mStateValues.load(), AppState::mDefaultState);
}

TEST_F(AppStateTest, EnableAndDisableSignalExactlyTheChangedBits) {
    AppState::EnableStates(0x800);
    EXPECT_EQ(AppState::mStateValues.load(), 0x80bu);
    EXPECT_EQ(Signalled(), 0x800u);
    AppState::EnableStates(0x800);
    EXPECT_EQ(Signalled(), 0u);
    AppState::EnableStates(0x803);  // all three bits set already
    EXPECT_EQ(Signalled(), 0u);
    AppState::EnableStates(0x1004);
    EXPECT_EQ(Signalled(), 0x1004u);

    Reset();
    AppState::DisableStates(0x1);
    EXPECT_EQ(AppState::mStateValues.load(), 0xau);
    EXPECT_EQ(Signalled(), 0x1u);
    AppState::DisableStates(0x5);  // 0x1 is clear already, 0x4 was never set
    EXPECT_EQ(Signalled(), 0u);
}

TEST_F(AppStateTest, WaitOnStateAnswersAtOnceWhenSetAndZeroAfterItsTimeOut) {
    AppState::SetUpdateNetwork(true);
    auto start = Clock::now();
    EXPECT_EQ(AppState::WaitOnState(1000, 0x800), 0x80bu);
    EXPECT_LT(MsSince(start), 100);

    Reset();
    start = Clock::now();
    EXPECT_EQ(AppState::WaitOnState(1000, 0x800), 0u);
    const long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 990);
    EXPECT_LT(elapsed, 2500);
}

TEST_F(AppStateTest, WaitOnStateWakesWhenTheBitsAreSet) {
    // Taken before the setter exists: its sleeps may begin before this thread runs again.
    const auto start = Clock::now();
    std::thread setter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        AppState::EnableStates(0x200);  // one of the two bits: the wait goes on
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        AppState::SetVpnUpdate(true);
    });
    const uint32_t word = AppState::WaitOnState(5000, 0x4200);
    const long long elapsed = MsSince(start);
    setter.join();
    EXPECT_EQ(word, 0x420bu);
    EXPECT_GE(elapsed, 280);
    EXPECT_LT(elapsed, 3000);

    // The untimed form as well.
    Reset();
    std::thread again([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        AppState::SetUpdateNetwork(true);
    });
    EXPECT_EQ(AppState::WaitOnState(0x800), 0x80bu);
    again.join();
}

TEST_F(AppStateTest, WaitOffStateWakesWhenTheBitsAreClearAndTimesOut) {
    auto start = Clock::now();
    EXPECT_EQ(AppState::WaitOffState(300, 0x8), 0u);
    EXPECT_GE(MsSince(start), 290);

    std::thread clearer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        AppState::SetScreenOn(false);
    });
    start = Clock::now();
    EXPECT_EQ(AppState::WaitOffState(5000, 0x8), 0x3u);
    EXPECT_LT(MsSince(start), 3000);
    clearer.join();
    EXPECT_EQ(AppState::WaitOffState(0x8), 0x3u);  // already clear: at once
}

TEST_F(AppStateTest, WaitOnStateChangeAnswersTheSignalledBitsOfItsMask) {
    const auto start = Clock::now();  // before the setter's sleeps can begin
    std::thread setter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        AppState::SetCharging(true);  // 0x40, not in the mask
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        AppState::SetStopping(true);
    });
    EXPECT_EQ(AppState::WaitOnStateChange(5000, 0x4400), 0x400u);
    EXPECT_GE(MsSince(start), 180);
    setter.join();

    const auto t0 = Clock::now();
    EXPECT_EQ(AppState::WaitOnStateChange(300, 0), 0u);
    EXPECT_GE(MsSince(t0), 290);
}

// The tunnel table's update loop waits this way for vpn-update: another thread's wait on the
// state's condition that returns at the same moment clears the condition's signal word (here
// the reset stands for it), and the raised bit must still end the wait, not its time-out.
TEST_F(AppStateTest, WaitAnyStateSeesABitWhoseSignalAnotherWaiterTook) {
    std::atomic<bool> waiting{false};
    std::atomic<uint32_t> result{0};
    std::thread waiter([&] {
        waiting = true;
        result = AppState::WaitAnyState(600000, AppStateVpnUpdate | AppStateStopping);
    });
    while (!waiting.load())
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // (most likely asleep by now)
    AppState::SetVpnUpdate(true);
    AppState::mStateChanged.ResetSignals(~0u);
    waiter.join();
    EXPECT_EQ(result.load(), static_cast<uint32_t>(AppStateVpnUpdate));

    // A bit already set answers at once; the time-out answers 0; bits outside the mask do not
    // end the wait.
    EXPECT_EQ(AppState::WaitAnyState(600000, AppStateVpnUpdate), static_cast<uint32_t>(AppStateVpnUpdate));
    AppState::SetVpnUpdate(false);
    AppState::EnableStates(AppStateCharging);
    EXPECT_EQ(AppState::WaitAnyState(1, AppStateVpnUpdate), 0u);
    std::thread stopper([] { AppState::SetStopping(true); });
    EXPECT_EQ(AppState::WaitAnyState(600000, AppStateVpnUpdate | AppStateStopping),
              static_cast<uint32_t>(AppStateStopping));
    stopper.join();
}

TEST(AppStateLastSeen, PastTheLimitOnlyAfterMoreThanTheAllowedDays) {
    const int64_t now = 1700000000;
    const int64_t day = 86400;
    EXPECT_TRUE(AppState::IsPastLastSeenLimit(static_cast<uint32_t>(now - 31 * day), 30, now));
    EXPECT_FALSE(AppState::IsPastLastSeenLimit(static_cast<uint32_t>(now - 29 * day), 30, now));
    EXPECT_FALSE(AppState::IsPastLastSeenLimit(static_cast<uint32_t>(now - 30 * day), 30, now));  // not more
    EXPECT_TRUE(AppState::IsPastLastSeenLimit(static_cast<uint32_t>(now - 30 * day - 1), 30, now));
    EXPECT_FALSE(AppState::IsPastLastSeenLimit(static_cast<uint32_t>(now + 3600), 30, now));  // future
    EXPECT_TRUE(AppState::IsPastLastSeenLimit(static_cast<uint32_t>(now - 2), 0, now));
    // Day counts whose product in seconds does not fit 32 bits mean "practically never".
    EXPECT_FALSE(AppState::IsPastLastSeenLimit(static_cast<uint32_t>(now - 2), 49711, now));
    EXPECT_FALSE(AppState::IsPastLastSeenLimit(static_cast<uint32_t>(now - 2), 4294967295u, now));
    EXPECT_FALSE(AppState::IsPastLastSeenLimit(0, 4294967295u, now));
    EXPECT_EQ(AppState::kDefaultLastSeenMaxDays, 30u);
}

TEST_F(AppStateTest, DnsServersChangeOnlyWhenTheSetDiffers) {
    LogCapture log(logger);
    AppState::_SetDnsServers({}, false);  // start from an empty list
    Reset();

    AppState::SetDnsServers({"9.9.9.9", "1.1.1.1", "not-an-address", "1.1.1.1", "2606:4700::1111"});
    std::set<tav::IPAddr> servers;
    AppState::GetDnsServers(servers);
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_TRUE(AppState::IsUpdateDns());
    EXPECT_TRUE(AppState::IsUpdateNetwork());
    const std::string record = log.Joined(Log::EVENT);
    EXPECT_NE(record.find("AppState::SetDnsServers: (servers changed)\nNew Servers\n"), std::string::npos) << record;
    EXPECT_NE(record.find("[1.1.1.1]"), std::string::npos) << record;
    EXPECT_NE(record.find("[9.9.9.9]"), std::string::npos) << record;
    EXPECT_NE(record.find("\nOld Servers\n"), std::string::npos) << record;

    // The same addresses in another order: nothing changes, nothing is logged.
    Reset();
    const int records = log.Count(Log::EVENT, "(servers changed)");
    AppState::SetDnsServers({"2606:4700::1111", "9.9.9.9", "1.1.1.1"});
    EXPECT_EQ(log.Count(Log::EVENT, "(servers changed)"), records);
    EXPECT_FALSE(AppState::IsUpdateDns());

    // Without notify the set changes but no request is raised.
    AppState::_SetDnsServers({"8.8.8.8"}, false);
    AppState::GetDnsServers(servers);
    EXPECT_EQ(servers.size(), 1u);
    EXPECT_FALSE(AppState::IsUpdateDns());
    AppState::_SetDnsServers({}, false);
}
