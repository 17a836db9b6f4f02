// The status thread of the running daemon on a device host: it keeps the watchdog running and
// reacts to a new primary address.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "TestSupport.h"

namespace {

using testsupport::Shell;

constexpr int kStartWaitMs = 60000;
constexpr int kStopWaitMs = 30000;
// The status thread checks the watchdog every 5 s or so; a loaded machine gets more.
constexpr int kWatchdogBackWaitMs = 30000;
constexpr int kNetworkChangeWaitMs = 30000;

using testsupport::ReadFile;

bool Port53Bound() { return ReadFile("/proc/net/udp").find(" 0100007F:0035 ") != std::string::npos; }

// The watchdog the daemon started (its own children carry its name until they become the DNS
// tool they run).
std::string WatchdogOf(pid_t daemon) { return Shell("pgrep -x Nimbrel -P " + std::to_string(daemon)).output; }

class StatusHost {
public:
    StatusHost() : host("nameserver 198.18.42.2\n"), up(), link(host, "198.18.42.1", up, "198.18.42.2") {
        testsupport::MustShell("ip -n " + host.Name() + " route add default via 198.18.42.2");
        out = dir.Path() + "/stdout.log";
    }
    int Run(const std::function<int()>& fn) {
        return host.ForkIn(
            [&] {
                ::setenv("TAV_NETSERVICES_STATE", (dir.Path() + "/netservices.json").c_str(), 1);
                ::setenv("HOME", home.Path().c_str(), 1);
                return fn();
            },
            true, true);
    }
    std::string Log() const { return ReadFile(home.Path() + "/.tavoria/logs/TavoriaPlatform.log"); }
    std::string Audit() const { return ReadFile(home.Path() + "/.tavoria/logs/TavoriaPlatformAudit.log"); }

    // Starts the daemon; its pid once it runs with its DNS server bound, else -1.
    pid_t Start() {
        const std::string path = std::string(TAV_BIN_DIR) + "/TavoriaPlatform";
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl(path.c_str(), path.c_str(), "-b", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const bool up = testsupport::WaitFor(
            [&] { return Log().find("Running Tavoria Platform") != std::string::npos && Port53Bound(); }, kStartWaitMs);
        if (!up) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return -1;
        }
        return pid;
    }
    static bool Stop(pid_t pid) {
        ::kill(pid, SIGTERM);
        return testsupport::WaitFor(
            [&] {
                int status = 0;
                return ::waitpid(pid, &status, WNOHANG) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            },
            kStopWaitMs);
    }

    testsupport::TempHome home;
    testsupport::TempDir dir;
    testsupport::NetNs host;
    testsupport::NetNs up;
    testsupport::Veth link;
    std::string out;
};

}  // namespace

TEST(SysStatusThread, AKilledWatchdogIsStartedAgain) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    StatusHost bed;
    int r = bed.Run([&] {
        pid_t pid = bed.Start();
        SIDE_CHECK(pid > 0);
        const std::string before = WatchdogOf(pid);
        SIDE_CHECK(!before.empty());
        Shell("pkill -KILL -x Nimbrel");
        SIDE_CHECK(testsupport::WaitFor(
            [&] {
                const std::string now = WatchdogOf(pid);
                return !now.empty() && now != before;
            },
            kWatchdogBackWaitMs));
        // The daemon learns of its child's end at once and starts a new one itself.
        std::string killed = before;
        while (!killed.empty() && killed.back() == '\n') killed.pop_back();
        SIDE_CHECK(bed.Log().find("WatchdogKeeper: Nimbrel pid " + killed + " ended, starting \"" +
                                  std::string(TAV_BIN_DIR) + "/Nimbrel\"") != std::string::npos);
        // The new watchdog holds the DNS on the daemon, which answers on 127.0.0.1 (once the new
        // watchdog has seen its beat, when the first one was killed before it had).
        SIDE_CHECK(testsupport::WaitFor(Port53Bound, kWatchdogBackWaitMs));
        SIDE_CHECK(StatusHost::Stop(pid));
        return 0;
    });
    EXPECT_EQ(r, 0) << bed.Log();
}

TEST(SysStatusThread, ANewPrimaryAddressIsHandledAsANetworkChange) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    StatusHost bed;
    const std::string dev = bed.link.NameA();
    int r = bed.Run([&] {
        pid_t pid = bed.Start();
        SIDE_CHECK(pid > 0);
        SIDE_CHECK(testsupport::WaitFor(
            [&] { return bed.Log().find("NewIP: 198.18.42.1 (changed=true)") != std::string::npos; }, kStartWaitMs));
        // The new address takes the old one's place in one step (promoted when the old goes).
        SIDE_CHECK(Shell("sysctl -qw net.ipv4.conf." + dev + ".promote_secondaries=1 && ip addr add 198.18.42.5/24 dev " +
                         dev + " && ip addr del 198.18.42.1/24 dev " + dev +
                         " && ip route replace default via 198.18.42.2")
                       .status == 0);
        SIDE_CHECK(testsupport::WaitFor(
            [&] {
                return bed.Log().find("primary address changed 198.18.42.1 -> 198.18.42.5, DeleteAllVpns") !=
                       std::string::npos;
            },
            kNetworkChangeWaitMs));
        const std::string log = bed.Log();
        SIDE_CHECK(log.find("SvcStatusUpdate::ThreadIterate - Network changes detected:OldIP: 198.18.42.1, NewIP: "
                            "198.18.42.5 (changed=true)") != std::string::npos);
        SIDE_CHECK(testsupport::WaitFor(
            [&] { return bed.Audit().find("Reconnecting to ConnectServer") != std::string::npos; }, 10000));
        SIDE_CHECK(StatusHost::Stop(pid));
        return 0;
    });
    EXPECT_EQ(r, 0) << bed.Log() << bed.Audit();
}
