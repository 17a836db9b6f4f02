// Two enrolled daemons on one LAN, the test bed reached through one of them: the laptop routes
// the LAN to the connect-server double, so the double sees the laptop at its upstream address
// while the phone reaches it at its LAN address. A lookup of the laptop from the phone brings
// the VPN up, and its packets travel as encrypted datagrams between the two devices, not through
// TLS: nft counters in the phone's namespace count the datagrams and the TCP segments to the
// laptop while pings cross the tunnel. The first echo sent after the answer is answered.
//
//   [phone] 198.18.88.2 ---veth (the LAN)--- 198.18.88.1 [laptop] 198.18.90.2 ---veth--- 198.18.90.1 [svc]
//           default via 198.18.88.1                        (forwards)                  connect-server double :443
//
// Each device host has its own network, IPC, PID and mount namespaces, its own HOME and its own
// installation folders. The devices meet through files in the test's folder.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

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
#include "PkiStores.h"
#include "TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::WaitFor;

constexpr int kWaitMs = 120000;
constexpr int kPings = 20;
constexpr const char* kPhone = "phone.alice.acme.tcom";
constexpr const char* kLaptop = "laptop.alice.acme.tcom";

struct Device {
    std::string me;
    std::string file;
    std::string peer;
    std::string connectServer;  // the double's address as the device reaches it
    const testsupport::NetNs* ns = nullptr;
    std::string dir;
    bool looksUp = false;  // the phone: looks the peer up and counts
    std::string Base() const { return dir + "/" + me; }
    std::string Home() const { return Base() + "/home"; }
    std::string Log() const { return ReadFile(Home() + "/.tavoria/logs/TavoriaPlatform.log"); }
};

void Touch(const std::string& path) { std::ofstream(path) << "1\n"; }
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Packets counted by the named nft counter of the table "lanlab"; -1 when unreadable.
long long Counted(const std::string& counter) {
    const std::string out = Shell("nft list counter inet lanlab " + counter).output;
    const size_t at = out.find("packets ");
    if (at == std::string::npos) return -1;
    return std::atoll(out.c_str() + at + 8);
}

int RunDevice(const Device& d) {
    Touch(d.Base() + ".forked");
    struct Done {
        std::string flag;
        ~Done() { Touch(flag); }
    } done{d.Base() + ".done"};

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
    enrolment.connectServer = d.connectServer;
    if (!testbeddevice::Enrol(enrolment, error)) {
        std::fprintf(stderr, "%s: %s\n", d.me.c_str(), error.c_str());
        return 1;
    }
    const std::string& hive = BaseOsUtils::GetDefaultHKey();
    BaseOsUtils::SetRegistryULong(hive, BaseOsUtils::ConnectionSettingsKey, "Developer", 1);
    BaseOsUtils::SetRegistryString(hive, BaseOsUtils::ConnectionSettingsKey, "LogLevel", "INFO");

    struct Daemon {
        pid_t pid;
        ~Daemon() {
            if (pid <= 0) return;
            ::kill(pid, SIGTERM);
            if (daemontest::WaitExit(pid, daemontest::kStopWaitMs) < 0) {
                ::kill(pid, SIGKILL);
                daemontest::WaitExit(pid, daemontest::kStopWaitMs);
            }
        }
    } daemon{daemontest::Spawn({daemontest::Daemon(), "-b"}, d.Base() + "/stdout.log")};
    SIDE_CHECK(daemon.pid > 0);
    SIDE_CHECK(WaitFor([&] { return daemontest::Running(d.Log()) && daemontest::Port53Bound(); }, kWaitMs));
    const std::string login = "pCSSocket::HandleClientConnectAck_CONNECTED called for [" + d.me + "]";
    SIDE_CHECK(WaitFor([&] { return Count(d.Log(), login) >= 1; }, kWaitMs));
    Touch(d.Base() + ".ready");

    const std::string peerBase = d.dir + "/" + d.peer;
    SIDE_CHECK(WaitFor([&] { return Exists(peerBase + ".ready") || Exists(peerBase + ".done"); }, kWaitMs));
    SIDE_CHECK(Exists(peerBase + ".ready"));
    if (!d.looksUp) {
        SIDE_CHECK(WaitFor([&] { return Exists(peerBase + ".done"); }, 3 * kWaitMs));
        return 0;
    }

    std::string address;
    WaitFor(
        [&] {
            address = Trimmed(Shell("dig +time=25 +tries=1 +short @127.0.0.1 " + d.peer + " A").output);
            return address.rfind("100.72.", 0) == 0;
        },
        kWaitMs);
    std::fprintf(stderr, "%s: %s is %s\n", d.me.c_str(), d.peer.c_str(), address.c_str());
    SIDE_CHECK(address.rfind("100.72.", 0) == 0);
    // The first packet sent once the answer is there arrives and is answered: one echo, never
    // sent again, while the link may still be moving from TLS to its UDP path.
    const testsupport::CmdResult first = Shell("ping -c 1 -W 10 " + address);
    std::fprintf(stderr, "%s: the first echo after the answer: %s\n", d.me.c_str(), first.output.c_str());
    SIDE_CHECK(first.status == 0);
    SIDE_CHECK(WaitFor([&] { return Shell("ping -c 1 -W 3 " + address).status == 0; }, kWaitMs));
    // The UDP path is confirmed end to end (or the probe gave up) before the count starts.
    WaitFor(
        [&] {
            const std::string log = d.Log();
            return Count(log, "newState=[UdpReady]") >= 1 || Count(log, "Timed out waiting for UdpConnectAck") >= 1;
        },
        kWaitMs);
    SIDE_CHECK(Count(d.Log(), "Timed out waiting for UdpConnectAck") == 0);
    SIDE_CHECK(Count(d.Log(), "newState=[UdpReady]") >= 1);
    SIDE_CHECK(Count(d.Log(), "carries its data over TLS") == 0);

    // What leaves the phone for the laptop (either of its addresses), by transport.
    const testsupport::CmdResult counters =
        Shell("nft add table inet lanlab && nft add counter inet lanlab dgrams && nft add counter inet lanlab segments "
              "&& nft add chain inet lanlab out '{ type filter hook output priority 0; }' "
              "&& nft add rule inet lanlab out ip daddr '{ 198.18.88.1, 198.18.90.2 }' meta l4proto udp counter name dgrams "
              "&& nft add rule inet lanlab out ip daddr '{ 198.18.88.1, 198.18.90.2 }' meta l4proto tcp counter name segments");
    std::fprintf(stderr, "%s", counters.output.c_str());
    SIDE_CHECK(counters.status == 0);
    const testsupport::CmdResult ping = Shell("ping -c " + std::to_string(kPings) + " -i 0.05 -W 3 " + address);
    std::fprintf(stderr, "%s\n", ping.output.c_str());
    SIDE_CHECK(ping.status == 0);
    const long long udp = Counted("dgrams");
    const long long tcp = Counted("segments");
    std::fprintf(stderr, "%s: to the laptop %lld datagrams, %lld TCP segments\n", d.me.c_str(), udp, tcp);
    SIDE_CHECK(udp >= kPings);
    SIDE_CHECK(tcp >= 0 && tcp < kPings);
    return 0;
}

class SysLanDataChannel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        if (Shell("command -v dig && command -v ping && command -v nft").status != 0)
            GTEST_SKIP() << "needs dig, ping and nft";
    }
};

TEST_F(SysLanDataChannel, PeersOnOneLanCarryTheirPacketsOnUdp) {
    testsupport::TempDir dir;
    testsupport::MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-pki '" + dir.Path() + "/pki' 2>&1");
    testsupport::NetNs svc;
    testsupport::NetNs phoneNs("nameserver 198.18.90.1\n");
    testsupport::NetNs laptopNs("nameserver 198.18.90.1\n");
    testsupport::Veth lan(laptopNs, "198.18.88.1", phoneNs, "198.18.88.2");
    testsupport::Veth up(svc, "198.18.90.1", laptopNs, "198.18.90.2");
    laptopNs.MustExec("sysctl -qw net.ipv4.ip_forward=1 && ip route add default via 198.18.90.1");
    phoneNs.MustExec("ip route add default via 198.18.88.1");
    svc.MustExec("ip route add 198.18.88.0/24 via 198.18.90.2");
    testsupport::ConnectServerDouble server(dir.Path() + "/pki", svc);

    Device phone{kPhone, "id-alice-phone", kLaptop, "198.18.90.1", &phoneNs, dir.Path(), true};
    Device laptop{kLaptop, "id-alice-laptop", kPhone, "198.18.90.1", &laptopNs, dir.Path(), false};
    int phoneResult = -1;
    int laptopResult = -1;
    std::thread laptopThread([&] { laptopResult = laptopNs.ForkIn([&] { return RunDevice(laptop); }, true, true); });
    WaitFor([&] { return Exists(laptop.Base() + ".forked"); }, kWaitMs);
    std::thread phoneThread([&] { phoneResult = phoneNs.ForkIn([&] { return RunDevice(phone); }, true, true); });
    phoneThread.join();
    laptopThread.join();

    const auto report = [&](const Device& d) {
        return "--- " + d.me + " stdout\n" + ReadFile(d.Base() + "/stdout.log") + "\n--- log (tail)\n" +
               Shell("tail -n 400 '" + d.Home() + "/.tavoria/logs/TavoriaPlatform.log'").output;
    };
    EXPECT_EQ(phoneResult, 0) << report(phone) << "\n--- the double\n" << server.Connections();
    EXPECT_EQ(laptopResult, 0) << report(laptop);
}

}  // namespace
