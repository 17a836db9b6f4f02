// A peer's daemon killed and started again: the other device's link with it was made with the
// session that died, and its UDP path answers nothing any more. When the peer logs in again the
// connect-server double tells the other device (VpnConnectionError, NameOffline), whose link
// checks with keep-alives that the peer still answers, finds it does not and ends; the next
// lookup builds a new link. `ping <peer name>` answers again soon after the peer's login, after
// a SIGKILL (the link had gone over to UDP alone, so no TCP reset tells of the kill) as after a
// SIGTERM (the stopping peer says goodbye over the link). The figures are printed; that the old
// link ended through the peer's check (and not through its UDP deadline) is asserted.
//
//   [phone]  198.18.64.2 ---veth--- 198.18.64.1 [svc: connect-server double :443]
//   [laptop] 198.18.66.2 ---veth--- 198.18.66.1 [svc]   (svc forwards phone <-> laptop)
//
// The phone looks the laptop up and pings it; the laptop's daemon is the one killed. The two
// device hosts meet through files in the test's folder.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "BaseOsUtils.h"
#include "ConnectServerDouble.h"
#include "DaemonHost.h"
#include "EnrolledDevice.h"
#include "TestSupport.h"
#include "mtype.h"

namespace {

using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::WaitFor;

constexpr int kWaitMs = 120000;
// What the figure is held against (printed, not asserted: it measures the machine's load too).
constexpr double kBackWithinSecs = 2.0;
constexpr const char* kPhone = "phone.alice.acme.tcom";
constexpr const char* kLaptop = "laptop.alice.acme.tcom";

struct Device {
    std::string me;
    std::string file;
    std::string peer;
    std::string gateway;
    const testsupport::NetNs* ns = nullptr;
    std::string dir;
    std::string Base() const { return dir + "/" + me; }
    std::string Home() const { return Base() + "/home"; }
    std::string Log() const { return ReadFile(Home() + "/.tavoria/logs/TavoriaPlatform.log"); }
    std::string Flag(const std::string& what) const { return Base() + "." + what; }
};

void Touch(const std::string& path) { std::ofstream(path) << "1\n"; }
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Whether `ping <name>` (the system resolver, which is the daemon's DNS server) gets a reply.
bool PingsByName(const std::string& name) { return Shell("ping -4 -c 1 -W 0.5 " + name).status == 0; }

// One device host: enrolment, the daemon, and the part of the test that is its own.
int RunDevice(const Device& d, const testsupport::ConnectServerDouble& server) {
    Touch(d.Flag("forked"));
    struct Done {
        std::string flag;
        ~Done() { Touch(flag); }
    } done{d.Flag("done")};

    std::string error;
    std::filesystem::create_directories(d.Home());
    if (!testbeddevice::MountInstallationFolders(d.ns->Name(), d.Base() + "/install", error)) {
        std::fprintf(stderr, "%s: %s\n", d.me.c_str(), error.c_str());
        return 1;
    }
    ::setenv("HOME", d.Home().c_str(), 1);
    ::setenv("TAV_NETSERVICES_STATE", (d.Base() + "/netservices.json").c_str(), 1);
    testbeddevice::Enrolment enrolment;
    enrolment.pkiDir = d.dir + "/pki";
    enrolment.file = d.file;
    enrolment.name = d.me;
    enrolment.connectServer = d.gateway;
    if (!testbeddevice::Enrol(enrolment, error)) {
        std::fprintf(stderr, "%s: %s\n", d.me.c_str(), error.c_str());
        return 1;
    }
    const std::string& hive = BaseOsUtils::GetDefaultHKey();
    BaseOsUtils::SetRegistryULong(hive, BaseOsUtils::ConnectionSettingsKey, "Developer", 1);
    BaseOsUtils::SetRegistryString(hive, BaseOsUtils::ConnectionSettingsKey, "LogLevel", "INFO");

    struct Daemon {
        pid_t pid = -1;
        std::string out;
        void Start() { pid = daemontest::Spawn({daemontest::Daemon(), "-b"}, out); }
        // The exit status of the signal's end.
        int Stop(int signal) {
            ::kill(pid, signal);
            int status = daemontest::WaitExit(pid, daemontest::kStopWaitMs);
            if (status < 0) {
                ::kill(pid, SIGKILL);
                status = daemontest::WaitExit(pid, daemontest::kStopWaitMs);
            }
            pid = -1;
            return status;
        }
        ~Daemon() {
            if (pid > 0) Stop(SIGTERM);
        }
    } daemon;
    daemon.out = d.Base() + "/stdout.log";
    daemon.Start();
    SIDE_CHECK(daemon.pid > 0);
    SIDE_CHECK(WaitFor([&] { return daemontest::Running(d.Log()) && daemontest::Port53Bound(); }, kWaitMs));
    SIDE_CHECK(WaitFor([&] { return server.Received(mtype::ClientConnect, d.me).size() >= 1; }, kWaitMs));
    Touch(d.Flag("ready"));
    const Device peer{d.peer, "", d.me, "", nullptr, d.dir};
    SIDE_CHECK(WaitFor([&] { return Exists(peer.Flag("ready")) || Exists(peer.Flag("done")); }, kWaitMs));
    SIDE_CHECK(Exists(peer.Flag("ready")));

    if (d.me == kLaptop) {
        // The laptop: killed and started again when the phone asks, then stopped and started.
        for (const int signal : {SIGKILL, SIGTERM}) {
            const std::string ask = peer.Flag(signal == SIGKILL ? "kill" : "term");
            SIDE_CHECK(WaitFor([&] { return Exists(ask) || Exists(peer.Flag("done")); }, 3 * kWaitMs));
            SIDE_CHECK(Exists(ask));
            const int stopped = daemon.Stop(signal);
            if (stopped != (signal == SIGKILL ? 128 + SIGKILL : 0))
                std::fprintf(stderr, "%s: the daemon's end on signal %d: status %d\n", d.me.c_str(), signal, stopped);
            SIDE_CHECK(stopped == (signal == SIGKILL ? 128 + SIGKILL : 0));
            daemon.Start();
            SIDE_CHECK(daemon.pid > 0);
        }
        SIDE_CHECK(WaitFor([&] { return Exists(peer.Flag("done")); }, 3 * kWaitMs));
        return 0;
    }

    // The phone: a link with the laptop that carries pings by name.
    SIDE_CHECK(WaitFor([&] { return PingsByName(d.peer); }, kWaitMs));
    // The link goes over to UDP alone (its dialling end drops TCP), so that a kill sends no reset.
    SIDE_CHECK(WaitFor(
        [&] {
            const std::string marker = "closed tcpSockfd, but keeping UDP fd";
            return d.Log().find(marker) != std::string::npos || peer.Log().find(marker) != std::string::npos;
        },
        kWaitMs));
    SIDE_CHECK(PingsByName(d.peer));
    size_t logins = server.Received(mtype::ClientConnect, d.peer).size();
    for (const int signal : {SIGKILL, SIGTERM}) {
        const char* what = signal == SIGKILL ? "SIGKILL" : "SIGTERM";
        Touch(d.Flag(signal == SIGKILL ? "kill" : "term"));
        // The peer's new login, as the connect server sees it.
        SIDE_CHECK(WaitFor([&] { return server.Received(mtype::ClientConnect, d.peer).size() > logins; }, kWaitMs));
        const auto login = std::chrono::steady_clock::now();
        logins = server.Received(mtype::ClientConnect, d.peer).size();
        SIDE_CHECK(WaitFor([&] { return PingsByName(d.peer); }, kWaitMs));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - login).count();
        std::fprintf(stderr, "%s: ping %s answered again %.2f s after its login (%s; target %.1f s)\n", d.me.c_str(),
                     d.peer.c_str(), seconds, what, kBackWithinSecs);
    }
    // After the kill the old link found its peer silent and ended.
    SIDE_CHECK(d.Log().find("VpnSocket::CheckPeerAlive " + d.me + " -> " + d.peer +
                            ": no answer within 600 ms, the link is lost") != std::string::npos);
    return 0;
}

class SysPeerRestartDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        if (Shell("command -v ping && command -v nft").status != 0) GTEST_SKIP() << "needs ping and nft";
    }
};

TEST_F(SysPeerRestartDaemon, PingByNameAnswersSoonAfterTheKilledPeerLogsInAgain) {
    testsupport::TempDir dir;
    testsupport::MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-pki '" + dir.Path() + "/pki' 2>&1");
    testsupport::NetNs svc;
    testsupport::NetNs phoneNs("nameserver 198.18.64.1\n");
    testsupport::NetNs laptopNs("nameserver 198.18.66.1\n");
    testsupport::Veth phoneVeth(svc, "198.18.64.1", phoneNs, "198.18.64.2");
    testsupport::Veth laptopVeth(svc, "198.18.66.1", laptopNs, "198.18.66.2");
    svc.MustExec("sysctl -qw net.ipv4.ip_forward=1");
    testsupport::MustShell("ip -n " + phoneNs.Name() + " route add default via 198.18.64.1");
    testsupport::MustShell("ip -n " + laptopNs.Name() + " route add default via 198.18.66.1");
    testsupport::ConnectServerDouble server(dir.Path() + "/pki", svc);

    const Device phone{kPhone, "id-alice-phone", kLaptop, "198.18.64.1", &phoneNs, dir.Path()};
    const Device laptop{kLaptop, "id-alice-laptop", kPhone, "198.18.66.1", &laptopNs, dir.Path()};
    int phoneResult = -1;
    int laptopResult = -1;
    // One fork at a time (a fork while another thread holds stdio's lock would leave the child
    // that lock held for ever).
    std::thread laptopThread([&] { laptopResult = laptopNs.ForkIn([&] { return RunDevice(laptop, server); }, true, true); });
    WaitFor([&] { return Exists(laptop.Flag("forked")); }, kWaitMs);
    std::thread phoneThread([&] { phoneResult = phoneNs.ForkIn([&] { return RunDevice(phone, server); }, true, true); });
    phoneThread.join();
    laptopThread.join();

    const auto report = [&](const Device& d) {
        return "--- " + d.me + " stdout\n" + ReadFile(d.Base() + "/stdout.log") + "\n--- log (tail)\n" +
               Shell("tail -n 300 '" + d.Home() + "/.tavoria/logs/TavoriaPlatform.log'").output;
    };
    EXPECT_EQ(phoneResult, 0) << report(phone) << "\n--- the double\n" << server.Connections();
    EXPECT_EQ(laptopResult, 0) << report(laptop);
    // Each login of the laptop after the first was news for the phone: the laptop's session
    // that the phone's link was made with has ended.
    EXPECT_GE(server.Received(mtype::ClientConnect, kLaptop).size(), 3u);
    size_t notices = 0;
    const std::string notice = "\"event\": \"sent\", \"peer\": \"" + std::string(kPhone) +
                               "\", \"what\": \"VpnConnectionError\", \"type\": 88";
    const std::string messages = server.Messages();
    for (size_t at = messages.find(notice); at != std::string::npos; at = messages.find(notice, at + 1)) ++notices;
    EXPECT_GE(notices, 2u) << messages;
}

}  // namespace
