// Network and power monitoring: a network change or a sleep-then-wake raises update-network;
// the posture probes read the stand-in tools.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "AppState.h"
#include "LogCapture.h"
#include "MacOSDevice.h"
#include "PowerSource.h"
#include "TestSupport.h"
#include "tav_config.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whether update-network is raised within the time.
bool RaisedWithin(std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (AppState::IsUpdateNetwork())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return AppState::IsUpdateNetwork();
}

// Lets every level reach the log's listener while it lives.
class AllLevels {
public:
    AllLevels() : mOld(logger.GetLogLevel()) { logger.SetLogLevel(Log::ALL, false); }
    ~AllLevels() { logger.SetLogLevel(mOld, false); }

private:
    Log::LOG_LEVEL mOld;
};

// Starts the monitor and waits until it delivers events.
bool StartMonitor()
{
    MacOSDevice::MonitorNetworkChange();
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (MacOSDevice::root_port.load() == 0) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

// In a fresh network namespace: a veth pair exists (down, so the kernel makes no addresses of
// its own); the monitor starts; nothing raises the bit while nothing changes;
// `ip addr add` raises it within a second.
TEST(SysMacOSDevice, AddressChangeRaisesUpdateNetwork)
{
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    ns.MustExec("ip link add tavv0 type veth peer name tavv1");
    const int rc = ns.ForkIn([&]() -> int {
        if (!StartMonitor())
            return 10;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        AppState::GetAndClearUpdateNetwork();
        if (RaisedWithin(std::chrono::milliseconds(300)))
            return 11;  // raised with no change at all
        if (testsupport::Shell("ip addr add 198.18.7.1/24 dev tavv0").status != 0)
            return 12;
        if (!RaisedWithin(std::chrono::seconds(1)))
            return 13;
        // A route change is a change too.
        AppState::GetAndClearUpdateNetwork();
        if (testsupport::Shell("ip link set tavv1 up && ip link set tavv0 up && ip route add 198.18.8.0/24 dev tavv0").status != 0)
            return 14;
        if (!RaisedWithin(std::chrono::seconds(1)))
            return 15;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// What a tunnel's set-up makes is not a change of the network state: a tunnel device coming up,
// its address and the routes through it, and a host route over the LAN. A default route is.
TEST(SysMacOSDevice, ATunnelsOwnChangesAndHostRoutesDoNotRaiseUpdateNetwork)
{
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    ns.MustExec("ip link add tavv0 type veth peer name tavv1");
    ns.MustExec("ip addr add 198.18.7.1/24 dev tavv0");
    ns.MustExec("ip link set tavv1 up");
    ns.MustExec("ip link set tavv0 up");
    ns.MustExec("ip tuntap add dev utun7 mode tun");
    const int rc = ns.ForkIn([&]() -> int {
        if (!StartMonitor())
            return 10;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        AppState::GetAndClearUpdateNetwork();
        if (testsupport::Shell("ip link set utun7 up && ip addr add 100.96.1.1/16 dev utun7 && "
                               "ip route add 100.97.0.0/16 dev utun7 && "
                               "ip route add 198.18.7.9/32 via 198.18.7.2 dev tavv0 && "
                               "ip route del 198.18.7.9/32 && ip addr del 100.96.1.1/16 dev utun7")
                .status != 0)
            return 11;
        if (RaisedWithin(std::chrono::milliseconds(500)))
            return 12;
        if (testsupport::Shell("ip route add default via 198.18.7.2 dev tavv0").status != 0)
            return 13;
        if (!RaisedWithin(std::chrono::seconds(1)))
            return 14;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// The sleep-wake signal stands for a whole sleep-then-wake cycle: the two sleep queries are
// answered, the wake raises update-network, and each message is logged by name.
TEST(SysMacOSDevice, SleepThenWakeRaisesUpdateNetwork)
{
    if (!testsupport::CanUseNamespaces())
        GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    const int rc = ns.ForkIn([&]() -> int {
        AllLevels all;
        LogCapture log;
        if (!StartMonitor())
            return 10;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        AppState::GetAndClearUpdateNetwork();
        if (::kill(::getpid(), platform::PowerSource::kSleepWakeSignal) != 0)
            return 11;
        if (!RaisedWithin(std::chrono::seconds(1)))
            return 12;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (log.Count(Log::METRICS, "MacOSDevice::WakeSleepCallback kIOMessageSystemWillSleep") != 1)
            return 13;
        if (log.Count(Log::METRICS, "MacOSDevice::WakeSleepCallback kIOMessageSystemWillPowerOn") != 1)
            return 14;
        if (log.Count(Log::METRICS, "MacOSDevice::WakeSleepCallback kIOMessageSystemHasPoweredOn") != 1)
            return 15;
        if (log.Count(Log::EVENT, "MacOSDevice::NetworkChanged") != 1)
            return 16;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(MacOSDeviceCallbacks, PowerMessagesByNumber)
{
    AllLevels all;
    LogCapture log;
    AppState::GetAndClearUpdateNetwork();
    MacOSDevice::WakeSleepCallback(nullptr, 0, 0xe0000270, nullptr);  // may the system sleep?
    MacOSDevice::WakeSleepCallback(nullptr, 0, 0xe0000320, nullptr);  // will power on: logs only
    MacOSDevice::WakeSleepCallback(nullptr, 0, 0x12345678, nullptr);  // unknown: nothing
    EXPECT_FALSE(AppState::IsUpdateNetwork());
    EXPECT_EQ(log.Count(Log::METRICS, "MacOSDevice::WakeSleepCallback kIOMessageCanSystemSleep"), 1);
    EXPECT_EQ(log.Count(Log::METRICS, "MacOSDevice::WakeSleepCallback kIOMessageSystemWillPowerOn"), 1);
    EXPECT_EQ(log.Count(Log::METRICS, "MacOSDevice::WakeSleepCallback"), 3);
    MacOSDevice::WakeSleepCallback(nullptr, 0, 0xe0000300, nullptr);  // has powered on
    EXPECT_TRUE(AppState::GetAndClearUpdateNetwork());
    MacOSDevice::NetworkChanged(nullptr, nullptr, nullptr);
    EXPECT_TRUE(AppState::GetAndClearUpdateNetwork());
}

// The probes run the stand-ins, which answer from this machine: the answers must agree with
// what the stand-ins print.
TEST(MacOSDeviceProbes, AnswersAgreeWithTheTools)
{
    AllLevels all;
    LogCapture log;
    const std::string fw = testsupport::MustShell(std::string(TAV_TOOLS_DIR) + "/socketfilterfw --getglobalstate");
    EXPECT_EQ(MacOSDevice::IsFirewallEnabled(), fw.find("enabled") != std::string::npos) << fw;
    const std::string fv = testsupport::MustShell(std::string(TAV_TOOLS_DIR) + "/fdesetup status");
    EXPECT_EQ(MacOSDevice::IsFileVaultEnabled(), fv.find("On") != std::string::npos) << fv;
    EXPECT_EQ(log.Count(Log::METRICS, "MacOSDevice::IsFirewallEnabled [01]"), 1);
    EXPECT_EQ(log.Count(Log::METRICS, "MacOSDevice::IsFileVaultEnabled [01]"), 1);
}

// The update probe runs its tool at the first call only (then once in 12 hours); the answer
// agrees with what the stand-in prints from the package manager's lists.
TEST(MacOSDeviceProbes, UpdateProbeRunsItsToolOnceAndAgrees)
{
    AllLevels all;
    LogCapture log;
    const bool first = MacOSDevice::IsSecurityUpdateAvailable();
    const bool second = MacOSDevice::IsSecurityUpdateAvailable();
    EXPECT_EQ(first, second);
    EXPECT_EQ(log.Count(Log::DEBUG1, "POpen about to execute /usr/sbin/softwareupdate .*"), 1);
    EXPECT_EQ(log.Count(Log::METRICS, "MacOSDevice::IsSecurityUpdateAvailable [01]"), 2);
    const std::string out = testsupport::MustShell(std::string(TAV_TOOLS_DIR) +
                                                   "/softwareupdate --list --product-types macOS --recommended");
    EXPECT_EQ(first, out.find("Title: macOS") != std::string::npos) << out;
}
