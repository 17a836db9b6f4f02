// The daemon TavoriaPlatform as a program on a device host: its own network, IPC, PID and
// mount namespaces and its own HOME, with a veth link to a second namespace that gives it a
// primary address and a default route.
//
//   host (TavoriaPlatform, Nimbrel)               up
//   veth 198.18.41.1/24  ------------------------  veth 198.18.41.2/24
//   default route via 198.18.41.2

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "BaseOsUtils.h"
#include "DaemonHost.h"
#include "TestSupport.h"

namespace {

using testsupport::Shell;

using daemontest::Daemon;
using daemontest::Port53Bound;
using daemontest::Running;
using daemontest::Spawn;
using daemontest::WaitExit;
using testsupport::ReadFile;

constexpr int kDaemonStartWaitMs = daemontest::kStartWaitMs;
constexpr int kStopWaitMs = daemontest::kStopWaitMs;

// Live processes of the given name in this PID namespace. A zombie does not count: an orphan
// that ends after the daemon is reparented to the test process, which reaps nothing but its
// own children.
int CountProcesses(const std::string& name) {
    return std::atoi(Shell("pgrep -r R,S,D,T,t -x " + name + " | wc -l").output.c_str());
}

// Positions of each text in order in log, or false when one is missing or out of order.
bool InOrder(const std::string& log, const std::vector<std::string>& texts, std::string& missing) {
    size_t at = 0;
    for (const std::string& t : texts) {
        const size_t found = log.find(t, at);
        if (found == std::string::npos) {
            missing = t;
            return false;
        }
        at = found + t.size();
    }
    return true;
}

size_t Count(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

class DeviceHost {
public:
    DeviceHost() : host("nameserver 198.18.41.2\n"), up(), link(host, "198.18.41.1", up, "198.18.41.2") {
        testsupport::MustShell("ip -n " + host.Name() + " route add default via 198.18.41.2");
        state = dir.Path() + "/netservices.json";
        out = dir.Path() + "/stdout.log";
    }

    // Runs fn on the device host, in a fresh PID namespace (where the daemon's kills reach only
    // its own processes) with the host's HOME and network-services state.
    int Run(const std::function<int()>& fn) {
        return host.ForkIn(
            [&] {
                ::setenv("TAV_NETSERVICES_STATE", state.c_str(), 1);
                ::setenv("HOME", home.Path().c_str(), 1);
                return fn();
            },
            true, true);
    }

    std::string Log() const { return ReadFile(home.Path() + "/.tavoria/logs/TavoriaPlatform.log"); }
    std::string Audit() const { return ReadFile(home.Path() + "/.tavoria/logs/TavoriaPlatformAudit.log"); }
    std::string Settings() const { return ReadFile(home.Path() + "/.tavoria/HKCU_registry.ini"); }
    std::string Out() const { return ReadFile(out); }
    std::string Report() const {
        return "--- stdout\n" + Out() + "\n--- log\n" + Log() + "\n--- watchdog log\n" +
               ReadFile(home.Path() + "/.tavoria/logs/Nimbrel.log");
    }

    testsupport::TempHome home;
    testsupport::TempDir dir;
    testsupport::NetNs host;
    testsupport::NetNs up;
    testsupport::Veth link;
    std::string state;
    std::string out;
};

const std::vector<std::string> kStartSteps = {
    "Starting TavoriaOne Platform Service",
    "[NewWebService (starting from pPlatformService)] Last took ",
    "****** Starting id: ",
    "[InitNet] Last took ",
    "[InitFirewall] Last took ",
    "[CheckCache] Last took ",
    "[GetPrivateAddressBlocks] Last took ",
    "[StartPacketIntercept] Last took ",
    "[StartDnsCap] Last took ",
    "[Starting MonitorNetworkChange] Last took ",
    "[Check Certificates] Last took ",
    "[VpnAdapter?] Last took ",
    "[clientServices->Startup()] Last took ",
    "[CreateSvcStatusUpdate] Last took ",
    "[StartVpnSender] Last took ",
    "[StartSvcStatusUpdate] Last took ",
    "[Adding Interrupt Signals] Last took ",
    "[ *********** Running Tavoria Platform *********** ] Last took ",
};

const std::vector<std::string> kStopSteps = {
    "pPlatformService::Stop",  "Stopping Services",      "DeleteAllVpns",          "Stop DnsCap",
    "Firewall Reset",          "Closing pCSSocket connections", "Clear private addresses", "CloseTunDevice",
    "Stopping Threads",        "Clearing cert stores",   "Exit Completed in ",
};

bool Running(const DeviceHost& host) { return Running(host.Log()); }

// Starts the daemon and waits until it runs with its DNS server bound (the watchdog has seen
// it); the pid, or -1.
pid_t StartDaemon(const DeviceHost& bed) {
    pid_t pid = Spawn({Daemon(), "-b"}, bed.out);
    if (!testsupport::WaitFor([&] { return Running(bed) && Port53Bound(); }, kDaemonStartWaitMs)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// Stops it with SIGTERM; its exit status.
int StopDaemon(pid_t pid) {
    ::kill(pid, SIGTERM);
    const int status = WaitExit(pid, kStopWaitMs);
    testsupport::WaitFor([] { return CountProcesses("Nimbrel") == 0 && !Port53Bound(); }, kStopWaitMs);
    return status;
}

// A settings value of the daemon's file in the current HOME.
std::string Setting(const char* key, const char* name) {
    std::string value;
    if (!BaseOsUtils::CheckRegistryValExists(BaseOsUtils::GetDefaultHKey(), key, name)) return "(none)";
    BaseOsUtils::GetRegistryString(BaseOsUtils::GetDefaultHKey(), key, name, value, "");
    return value;
}

}  // namespace

TEST(SysDaemon, VersionPrintsFourLinesAndExitsOne) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    DeviceHost bed;
    int r = bed.Run([&] {
        const struct Case {
            std::vector<std::string> args;
        } cases[] = {{{"--version"}}, {{"--version", "-b"}}};
        for (const Case& c : cases) {
            std::vector<std::string> argv{Daemon()};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            ::truncate(bed.out.c_str(), 0);
            pid_t pid = Spawn(argv, bed.out);
            SIDE_CHECK(WaitExit(pid, 20000) == 1);
            const std::string out = bed.Out();
            std::string missing;
            SIDE_CHECK(InOrder(out, {"Build = 1.12.0\nDate = ", "\nGit = ", "\nBuild target = Public\n", "OpenSSL ",
                                     "\nFIPS Enabled: "},
                               missing));
            SIDE_CHECK(Count(out, "\n") == 6);
            SIDE_CHECK(bed.Log().empty());
        }
        return 0;
    });
    EXPECT_EQ(r, 0) << bed.Report();
}

TEST(SysDaemon, StartsStepByStepAndStopsOnSigtermLeavingNothing) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    DeviceHost bed;
    const std::string resolvBefore = ReadFile(bed.host.ResolvConfPath());
    int r = bed.Run([&] {
        const std::string nftBefore = Shell("nft list ruleset").output;
        pid_t pid = Spawn({Daemon(), "-b"}, bed.out);
        SIDE_CHECK(testsupport::WaitFor([&] { return Running(bed); }, kDaemonStartWaitMs));
        std::string missing;
        const std::string log = bed.Log();
        if (!InOrder(log, kStartSteps, missing)) {
            std::fprintf(stderr, "missing or out of order: %s\n", missing.c_str());
            return 1;
        }
        for (const std::string& step : kStartSteps) SIDE_CHECK(Count(log, step) == 1);
        SIDE_CHECK(bed.Out().find("Started TavoriaPlatform service pid ") != std::string::npos);
        // The watchdog comes up and sees the heartbeat: the DNS server binds only then.
        SIDE_CHECK(testsupport::WaitFor([] { return Port53Bound(); }, kDaemonStartWaitMs));
        SIDE_CHECK(CountProcesses("Nimbrel") == 1);
        // The run loop's first status block comes with its 21st tick, long before the 601st.
        SIDE_CHECK(testsupport::WaitFor(
            [&] { return bed.Log().find("--- exportable") != std::string::npos; }, kDaemonStartWaitMs));
        SIDE_CHECK(InOrder(bed.Log(),
                           {"[ *********** Running Tavoria Platform *********** ]", "Tavoria Platform Status: \n--- Uptime = ",
                            "\n--- Version: 1.12.0\n--- Build Date: ", "\n--- Commit: ", "\n--- OpenSslVersion: ",
                            "\n--- MessageVersion: 1.11", "--- exportable"},
                           missing));
        SIDE_CHECK(Count(bed.Log(), "Tavoria Platform Status: ") == 1);

        ::kill(pid, SIGTERM);
        SIDE_CHECK(WaitExit(pid, kStopWaitMs) == 0);
        const std::string stopped = bed.Log();
        std::vector<std::string> stop{"Received SIGTERM",
                                      "pPlatformService::InteruptApplication Sorvane received signal: SIGTERM",
                                      "Tavoria Platform Status: "};
        stop.insert(stop.end(), kStopSteps.begin(), kStopSteps.end());
        if (!InOrder(stopped, stop, missing)) {
            std::fprintf(stderr, "missing or out of order: %s\n", missing.c_str());
            return 1;
        }
        SIDE_CHECK(testsupport::WaitFor([] { return CountProcesses("Nimbrel") == 0; }, 30000));
        SIDE_CHECK(CountProcesses("TavoriaPlatform") == 0);
        SIDE_CHECK(Shell("ip -o link show").output.find("utun") == std::string::npos);
        SIDE_CHECK(Shell("nft list ruleset").output == nftBefore);
        return 0;
    });
    EXPECT_EQ(r, 0) << bed.Report();
    EXPECT_EQ(ReadFile(bed.host.ResolvConfPath()), resolvBefore) << bed.Report();
}

// A stop that comes before the watchdog has seen the daemon: the DNS set-up gives up instead of
// starting another watchdog, which would outlive the daemon (for about 21 s, until it misses the
// heartbeat).
TEST(SysDaemon, AStopBeforeTheDnsServerIsUpLeavesNoWatchdogBehind) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    DeviceHost bed;
    int r = bed.Run([&] {
        pid_t pid = Spawn({Daemon(), "-b"}, bed.out);
        SIDE_CHECK(testsupport::WaitFor([&] { return Running(bed); }, kDaemonStartWaitMs));
        ::kill(pid, SIGTERM);
        SIDE_CHECK(WaitExit(pid, kStopWaitMs) == 0);
        if (!testsupport::WaitFor([] { return CountProcesses("Nimbrel") == 0; }, 15000)) {
            std::fprintf(stderr, "%s\n", Shell("ps -eo pid,ppid,stat,lstart,comm").output.c_str());
            return 1;
        }
        return 0;
    });
    EXPECT_EQ(r, 0) << bed.Report();
}

// The settings reset of old files and the values every start writes.
TEST(SysDaemon, OldSettingsAreResetAndTheLogLevelFollowsDeveloper) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    DeviceHost bed;
    constexpr const char* kMain = BaseOsUtils::ConnectionSettingsKey;
    constexpr const char* kService = BaseOsUtils::ServiceSettingsKey;
    const struct Case {
        const char* name;
        int configVersion;  // -1: none
        int developer;      // -1: none
        bool kept;
        const char* logLevel;
    } cases[] = {
        {"no version", -1, -1, false, "ERR"},
        {"version 3", 3, 1, false, "ERR"},
        {"version 4", 4, -1, true, "ERR"},
        {"version 4, developer", 4, 1, true, "INFO"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string home = bed.dir.Path() + "/home" + std::to_string(n++);
        int r = bed.Run([&] {
            ::mkdir(home.c_str(), 0700);
            ::setenv("HOME", home.c_str(), 1);
            BaseOsUtils::SetDefaultHKey(home + "/.tavoria/HKCU_registry.ini");
            const std::string& hive = BaseOsUtils::GetDefaultHKey();
            if (c.configVersion >= 0) BaseOsUtils::SetRegistryULong(hive, kMain, "ConfigVersion", c.configVersion);
            if (c.developer >= 0) BaseOsUtils::SetRegistryULong(hive, kMain, "Developer", c.developer);
            BaseOsUtils::SetRegistryString(hive, kMain, "LogLevel", "INFO");
            BaseOsUtils::SetRegistryString(hive, kMain, "KeptMarker", "yes");
            BaseOsUtils::SetRegistryULong(hive, kService, "UpdatesReadyToBeInstalled", 1);

            pid_t pid = Spawn({Daemon(), "-b"}, bed.out);
            const std::string log = home + "/.tavoria/logs/TavoriaPlatform.log";
            SIDE_CHECK(testsupport::WaitFor([&] { return Running(ReadFile(log)) && Port53Bound(); },
                                            kDaemonStartWaitMs));
            SIDE_CHECK(Setting(kMain, "ConfigVersion") == "4");
            SIDE_CHECK(Setting(kMain, "KeptMarker") == (c.kept ? "yes" : "(none)"));
            SIDE_CHECK(Setting(kMain, "LogLevel") == c.logLevel);
            SIDE_CHECK(Setting(kService, "UpdatesReadyToBeInstalled") == "0");
            SIDE_CHECK(Setting(kService, "GroupVpn") == "none");
            SIDE_CHECK(Setting(kMain, "MaxThreads") == "(none)");
            SIDE_CHECK(Setting(kMain, "StartTimestamp") != "(none)");
            SIDE_CHECK(Setting(kService, "IdleThreshold") == "60");
            SIDE_CHECK(Setting(kService, "AwayThreshold") == "300");
            SIDE_CHECK(StopDaemon(pid) == 0);
            return 0;
        });
        EXPECT_EQ(r, 0) << bed.Out() << ReadFile(home + "/.tavoria/logs/TavoriaPlatform.log");
    }
}

// SIGINT stops the daemon; a second SIGINT while it stops changes nothing.
TEST(SysDaemon, ASecondSigintDuringTheStopChangesNothing) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    DeviceHost bed;
    int r = bed.Run([&] {
        pid_t pid = StartDaemon(bed);
        SIDE_CHECK(pid > 0);
        ::kill(pid, SIGINT);
        SIDE_CHECK(testsupport::WaitFor([&] { return bed.Log().find("pPlatformService::Stop") != std::string::npos; },
                                        kStopWaitMs));
        ::kill(pid, SIGINT);
        SIDE_CHECK(WaitExit(pid, kStopWaitMs) == 0);
        const std::string log = bed.Log();
        SIDE_CHECK(Count(log, "pPlatformService::InteruptApplication Sorvane received signal: SIGINT") == 1);
        SIDE_CHECK(Count(log, "Received SIGTERM") == 0);
        SIDE_CHECK(Count(log, "pPlatformService::Stop\n") == 1);
        SIDE_CHECK(Count(log, "Duplicate StopApplication call") == 0);
        SIDE_CHECK(Count(log, "Exit Completed in ") == 1);
        return 0;
    });
    EXPECT_EQ(r, 0) << bed.Report();
}

// A start by another user ends after its log line, with a failure status.
TEST(SysDaemon, ANonRootStartLogsAndFails) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    if (Shell("command -v setpriv").status != 0) GTEST_SKIP() << "needs setpriv";
    DeviceHost bed;
    const std::string home = bed.dir.Path() + "/nobody";
    ::chmod(bed.dir.Path().c_str(), 0755);
    ::mkdir(home.c_str(), 0700);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    ::chmod(bed.out.c_str(), 0666);
    int r = bed.Run([&] {
        ::setenv("HOME", home.c_str(), 1);
        pid_t pid = Spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Daemon(), "-b"},
                          bed.out);
        const int status = WaitExit(pid, kDaemonStartWaitMs);
        SIDE_CHECK(status != 0 && status != 1 && status < 128);
        const std::string log = ReadFile(home + "/.tavoria/logs/TavoriaPlatform.log");
        SIDE_CHECK(log.find("not running as root!") != std::string::npos);
        SIDE_CHECK(log.find("[InitNet]") == std::string::npos);
        SIDE_CHECK(Shell("ip -o link show").output.find("utun") == std::string::npos);
        return 0;
    });
    EXPECT_EQ(r, 0) << bed.Out() << ReadFile(home + "/.tavoria/logs/TavoriaPlatform.log");
}

// A second copy ends the first before it starts.
TEST(SysDaemon, AnOlderCopyIsKilledFirst) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    DeviceHost bed;
    int r = bed.Run([&] {
        pid_t first = StartDaemon(bed);
        SIDE_CHECK(first > 0);
        const std::string secondOut = bed.dir.Path() + "/second.log";
        pid_t second = Spawn({Daemon(), "-b"}, secondOut);
        SIDE_CHECK(WaitExit(first, kStopWaitMs) == 128 + SIGKILL);
        const std::string line = "There is a TavoriaPlatform already running as pid " + std::to_string(first) +
                                 " that will be killed";
        SIDE_CHECK(testsupport::WaitFor([&] { return ReadFile(secondOut).find(line) != std::string::npos; }, 10000));
        std::string missing;
        // The second line may still be on its way when the first is seen.
        SIDE_CHECK(testsupport::WaitFor(
            [&] {
                return InOrder(ReadFile(secondOut), {line, "Started TavoriaPlatform service pid " + std::to_string(second)},
                               missing);
            },
            10000));
        SIDE_CHECK(Count(ReadFile(secondOut), "already running") == 1);
        SIDE_CHECK(testsupport::WaitFor([&] { return Count(bed.Log(), "[ *********** Running Tavoria Platform") == 2; },
                                        kDaemonStartWaitMs));
        SIDE_CHECK(testsupport::WaitFor([] { return Port53Bound(); }, kDaemonStartWaitMs));
        SIDE_CHECK(StopDaemon(second) == 0);
        return 0;
    });
    EXPECT_EQ(r, 0) << bed.Report();
}

namespace {

// The device host with a DNS server upstream (198.18.41.2), which answers every A question with
// 198.18.77.7: the system DNS answers when it names that server again.
class DeviceHostWithUpstream : public DeviceHost {
public:
    DeviceHostWithUpstream() {
        upstreamLog = dir.Path() + "/upstream.log";
        upstreamPid = std::atoi(testsupport::MustShell("ip netns exec " + up.Name() + " python3 " +
                                                       TAV_DNSCAP_UPSTREAM + " 198.18.41.2 --http > " + upstreamLog +
                                                       " 2>&1 & echo $!")
                                    .c_str());
        testsupport::WaitFor([&] { return ReadFile(upstreamLog).find("ready") != std::string::npos; }, 10000);
    }
    ~DeviceHostWithUpstream() {
        if (upstreamPid > 0) ::kill(upstreamPid, SIGKILL);
    }
    std::string upstreamLog;
    int upstreamPid = -1;
};

// Whether the system DNS (the host's resolv.conf) answers a lookup.
bool SystemDnsAnswers() {
    return Shell("dig +time=1 +tries=1 +short probe.example A").output.find("198.18.77.7") != std::string::npos;
}

// Whether the host's resolv.conf points at the daemon. The watchdog writes it on a pass of its
// own: when its first reading of the servers failed (the tools time out on a busy machine), it
// points the DNS here a pass later, and the daemon may serve port 53 before that.
bool DnsOnTheDaemon() { return ReadFile("/etc/resolv.conf").find("nameserver 127.0.0.1") != std::string::npos; }

// The daemon's watchdog: the Nimbrel it started. The watchdog's own children carry its name too
// from their fork until they become the DNS tool they run, so the name alone can pick one of
// them (killing it leaves the watchdog running, and it gives the DNS back). Any state but a
// zombie's: a killed watchdog not yet reaped is gone.
int WatchdogOf(pid_t daemon) {
    return std::atoi(Shell("pgrep -r R,S,D,I,T -x Nimbrel -P " + std::to_string(daemon)).output.c_str());
}

}  // namespace

// The watchdog and the daemon killed together: the daemon learns of its watchdog's end at once
// and starts a new one, the daemon is killed as soon as that one runs, and the new watchdog
// finds the daemon that beat for it gone and gives the DNS back at once (before, the DNS stayed on 127.0.0.1 until the next start). Three runs (TAV_TWO_KILL_RUNS
// sets more); the time each took is printed (the watchdog's DNS tools dominate it, and they slow
// down on a loaded machine: the bound only tells "given back" from "left behind").
TEST(SysDaemon, TheDnsAnswersSoonWhenTheWatchdogAndTheDaemonAreKilledTogether) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    if (Shell("command -v dig && command -v pgrep").status != 0) GTEST_SKIP() << "needs dig and pgrep";
    // Three in a full run; TAV_TWO_KILL_RUNS asks for more when the figures are wanted.
    const char* runs = std::getenv("TAV_TWO_KILL_RUNS");
    const int kRuns = runs != nullptr && std::atoi(runs) > 0 ? std::atoi(runs) : 3;
    constexpr int kGivenBackMs = 30000;
    DeviceHostWithUpstream bed;
    int r = bed.Run([&] {
        for (int run = 1; run <= kRuns; ++run) {
            pid_t pid = StartDaemon(bed);
            SIDE_CHECK(pid > 0);
            SIDE_CHECK(testsupport::WaitFor([&] { return WatchdogOf(pid) > 0; }, kDaemonStartWaitMs));
            SIDE_CHECK(testsupport::WaitFor(DnsOnTheDaemon, kDaemonStartWaitMs));
            const int watchdog = WatchdogOf(pid);
            SIDE_CHECK(watchdog > 0);
            SIDE_CHECK(::kill(watchdog, SIGKILL) == 0);
            // The daemon is killed as soon as its new watchdog runs: killed before that (a busy
            // machine can take longer than any fixed pause), nobody is left to give the DNS
            // back until the next start, which the next test covers.
            SIDE_CHECK(testsupport::WaitFor(
                [&] {
                    const int now = WatchdogOf(pid);
                    return now > 0 && now != watchdog;
                },
                kDaemonStartWaitMs));
            SIDE_CHECK(::kill(pid, SIGKILL) == 0);
            const auto killed = std::chrono::steady_clock::now();
            SIDE_CHECK(WaitExit(pid, kStopWaitMs) == 128 + SIGKILL);
            const bool answered = testsupport::WaitFor(SystemDnsAnswers, kGivenBackMs);
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
            std::fprintf(stderr, "run %d: the DNS answered %.2f s after the kills\n", run, seconds);
            SIDE_CHECK(answered);
            SIDE_CHECK(bed.Log().find("WatchdogKeeper: Nimbrel pid " + std::to_string(watchdog) + " ended, starting") !=
                       std::string::npos);
            SIDE_CHECK(ReadFile(bed.home.Path() + "/.tavoria/logs/Nimbrel.log")
                           .find("the platform pid " + std::to_string(pid) + " that beat is gone") !=
                       std::string::npos);
            SIDE_CHECK(testsupport::WaitFor([] { return CountProcesses("Nimbrel") == 0; }, kStopWaitMs));
        }
        return 0;
    });
    EXPECT_EQ(r, 0) << bed.Report();
}

// Both killed while the daemon could do nothing (stopped): the DNS stays on 127.0.0.1, where
// nobody answers, until the next start gives it back before anything else.
TEST(SysDaemon, TheNextStartGivesBackADnsLeftOnTheDeadDaemon) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    if (Shell("command -v dig && command -v pgrep").status != 0) GTEST_SKIP() << "needs dig and pgrep";
    DeviceHostWithUpstream bed;
    int r = bed.Run([&] {
        pid_t pid = StartDaemon(bed);
        SIDE_CHECK(pid > 0);
        SIDE_CHECK(testsupport::WaitFor([&] { return WatchdogOf(pid) > 0; }, kDaemonStartWaitMs));
        // The DNS is left on the daemon only once the watchdog has pointed it there.
        SIDE_CHECK(testsupport::WaitFor(DnsOnTheDaemon, kDaemonStartWaitMs));
        ::kill(pid, SIGSTOP);
        const int watchdog = WatchdogOf(pid);
        SIDE_CHECK(watchdog > 0);
        SIDE_CHECK(::kill(watchdog, SIGKILL) == 0);
        ::kill(pid, SIGKILL);
        SIDE_CHECK(WaitExit(pid, kStopWaitMs) == 128 + SIGKILL);
        SIDE_CHECK(ReadFile("/etc/resolv.conf").find("nameserver 127.0.0.1") != std::string::npos);
        SIDE_CHECK(!SystemDnsAnswers());

        ::truncate(bed.out.c_str(), 0);
        pid = StartDaemon(bed);
        SIDE_CHECK(pid > 0);
        std::string missing;
        SIDE_CHECK(InOrder(bed.Out(),
                           {"Started TavoriaPlatform service pid ",
                            "DnsInfo::_RestoreLeftOverride - the DNS was left on 127.0.0.1: giving back the saved servers"},
                           missing));
        SIDE_CHECK(StopDaemon(pid) == 0);
        SIDE_CHECK(ReadFile("/etc/resolv.conf").find("nameserver 198.18.41.2") != std::string::npos);
        SIDE_CHECK(SystemDnsAnswers());
        return 0;
    });
    EXPECT_EQ(r, 0) << bed.Report();
}

// The user owns ~/.tavoria and makes its "logs" a file, then a link to a folder of root's. The
// daemon starts and runs with its DNS server up, without file logs, says so once on standard
// error and writes nothing behind the link; the folder put back is used at the next start.
TEST(SysDaemon, ALogFolderThatIsAFileOrALinkLeavesTheDaemonRunningWithoutFileLogs) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    constexpr unsigned kUser = 61926;
    // Each case on a device host of its own (a fresh heartbeat segment for each start).
    for (const std::string how : {"file", "link"}) {
        SCOPED_TRACE(how);
        DeviceHost bed;
        const std::string home = bed.home.Path();
        const std::string logs = home + "/.tavoria/logs";
        const std::string rootOnly = bed.dir.Path() + "/root-only";
        testsupport::MustShell("mkdir -p " + home + "/.tavoria " + rootOnly + " && chmod 700 " + rootOnly +
                               " && chown -R " + std::to_string(kUser) + ":" + std::to_string(kUser) + " " + home);
        const auto asUser = [&](const std::string& cmd) {
            testsupport::MustShell("setpriv --reuid=" + std::to_string(kUser) + " --regid=" +
                                   std::to_string(kUser) + " --clear-groups sh -c '" + cmd + "'");
        };
        asUser((how == "file" ? "echo x > " : "ln -s " + rootOnly + " ") + logs);
        int r = bed.Run([&] {
            pid_t pid = Spawn({Daemon(), "-b"}, bed.out);
            if (!testsupport::WaitFor([] { return Port53Bound(); }, kDaemonStartWaitMs)) {
                std::fprintf(stderr, "%s: the DNS server did not come up\n", how.c_str());
                ::kill(pid, SIGKILL);
                return 1;
            }
            // It runs on with its DNS server bound (the watchdog saw its heartbeat).
            SIDE_CHECK(WaitExit(pid, 1000) == -1);
            SIDE_CHECK(Port53Bound());
            SIDE_CHECK(StopDaemon(pid) == 0);
            SIDE_CHECK(Count(bed.Out(), "Error cannot access log directory/file: " + logs + "/TavoriaPlatform.log\n") == 1);
            SIDE_CHECK(Shell("ls -A " + rootOnly).output.empty());
            return 0;
        });
        EXPECT_EQ(r, 0) << bed.Report();
        if (how == "file")
            continue;
        // The folder put back is used at the next start.
        asUser("rm -f " + logs + " && mkdir " + logs);
        ::truncate(bed.out.c_str(), 0);
        r = bed.Run([&] {
            pid_t pid = StartDaemon(bed);
            SIDE_CHECK(pid > 0);
            SIDE_CHECK(StopDaemon(pid) == 0);
            SIDE_CHECK(bed.Out().find("Error cannot access log directory/file") == std::string::npos);
            return 0;
        });
        EXPECT_EQ(r, 0) << bed.Report();
    }
}
