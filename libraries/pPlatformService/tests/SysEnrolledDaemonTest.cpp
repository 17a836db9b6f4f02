// Two enrolled daemons on device hosts of their own, logged in to the connect-server double: a
// lookup of the peer's secure name brings the VPN up and answers the peer's private address,
// which answers ping; a new address of the phone is a network change that closes its links,
// logs in again and, with the login, asks for the VPN it had again.
//
// Each device host has its own network, IPC, PID and mount namespaces, its own HOME and its own
// installation folders (key store, trust file); both identities belong to one account (alice),
// whose own devices are each other's peers. The double runs in a third namespace and routes
// between the two devices.
//
//   [phone]  198.18.56.2 (later .5) ---veth--- 198.18.56.1 [svc: connect-server double :443]
//   [laptop] 198.18.58.2            ---veth--- 198.18.58.1 [svc]   (svc forwards phone <-> laptop)
//
// The devices meet through files in the test's folder: each says when its daemon is logged in,
// and the laptop keeps its daemon until the phone's checks are done.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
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
#include "UpdatePeerPolicy.h"
#include "mtype.h"

namespace {

using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::WaitFor;

constexpr int kWaitMs = 120000;
constexpr const char* kPhone = "phone.alice.acme.tcom";
constexpr const char* kLaptop = "laptop.alice.acme.tcom";

struct Device {
    std::string me;        // own identity
    std::string file;      // its certificate in the test PKI
    std::string peer;      // the other device
    std::string gateway;   // the double's end of the device's veth
    std::string address;   // the device's address
    std::string moveTo;    // the address it changes to ("" for none)
    std::string dev;       // its end of the veth
    const testsupport::NetNs* ns = nullptr;
    std::string dir;       // the test's folder: PKI, device folders, flag files
    std::string peerUser;  // a peer user the connect server adds before the lookups ("" for none)
    bool removePeerUser = false;  // after the lookup, the server removes that user again
    std::string Base() const { return dir + "/" + me; }
    std::string Home() const { return Base() + "/home"; }
    std::string Log() const { return ReadFile(Home() + "/.tavoria/logs/TavoriaPlatform.log"); }
    std::string Audit() const { return ReadFile(Home() + "/.tavoria/logs/TavoriaPlatformAudit.log"); }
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

// Looks the peer up until the daemon answers it with a private address (the first lookup waits
// while the VPN is set up; one that outlives its query's life is asked again); the answer.
std::string LookUp(const std::string& peer) {
    std::string address;
    WaitFor(
        [&] {
            address = Trimmed(Shell("dig +time=25 +tries=1 +short @127.0.0.1 " + peer + " A").output);
            return address.rfind("100.72.", 0) == 0;
        },
        kWaitMs);
    return address;
}

bool Pings(const std::string& address) {
    testsupport::CmdResult ping;
    const bool ok = WaitFor(
        [&] {
            ping = Shell("ping -c 1 -W 3 " + address);
            return ping.status == 0;
        },
        kWaitMs);
    if (!ok) std::fprintf(stderr, "%s\n", ping.output.c_str());
    return ok;
}

// One device from its enrolment to the end of the test's checks; 0 when they all held.
int RunDevice(const Device& d, const testsupport::ConnectServerDouble& server) {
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
    enrolment.connectServer = d.gateway;
    if (!testbeddevice::Enrol(enrolment, error)) {
        std::fprintf(stderr, "%s: %s\n", d.me.c_str(), error.c_str());
        return 1;
    }
    // The developer's log level, for the report of a failure.
    const std::string& hive = BaseOsUtils::GetDefaultHKey();
    BaseOsUtils::SetRegistryULong(hive, BaseOsUtils::ConnectionSettingsKey, "Developer", 1);
    BaseOsUtils::SetRegistryString(hive, BaseOsUtils::ConnectionSettingsKey, "LogLevel", "INFO");

    // However this ends, the daemon stops (gracefully first) before the host goes.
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
    // Two daemons start at once: each gets the longer wait.
    SIDE_CHECK(WaitFor([&] { return daemontest::Running(d.Log()) && daemontest::Port53Bound(); }, kWaitMs));
    // The identity was loaded from the stores and logged in to the double.
    const std::string login = "pCSSocket::HandleClientConnectAck_CONNECTED called for [" + d.me + "]";
    SIDE_CHECK(WaitFor([&] { return Count(d.Log(), login) >= 1; }, kWaitMs));
    SIDE_CHECK(d.Log().find("Personal certs: 1") != std::string::npos);
    SIDE_CHECK(d.Log().find("activeIdentity: " + d.me) != std::string::npos);
    // A peer of another account becomes one through the server's policy update.
    if (!d.peerUser.empty()) {
        // Applied when the identity asks for its caches again.
        const size_t asked = server.Received(mtype::UpdateClientCache, d.me).size();
        const UpdatePeerPolicy add(DomainName("connect.acme.tcom"), SecureName(d.peerUser), UpdateMessage::ADD);
        SIDE_CHECK(server.Push(add, "UpdatePeerPolicy ADD", d.me) == "ok");
        SIDE_CHECK(WaitFor([&] { return server.Received(mtype::UpdateClientCache, d.me).size() > asked; }, kWaitMs));
    }
    Touch(d.Base() + ".ready");

    const std::string peerBase = d.dir + "/" + d.peer;
    SIDE_CHECK(WaitFor([&] { return Exists(peerBase + ".ready") || Exists(peerBase + ".done"); }, kWaitMs));
    SIDE_CHECK(Exists(peerBase + ".ready"));
    if (d.removePeerUser) {
        const std::string address = LookUp(d.peer);
        std::fprintf(stderr, "%s: %s is %s\n", d.me.c_str(), d.peer.c_str(), address.c_str());
        SIDE_CHECK(address.rfind("100.72.", 0) == 0);
        SIDE_CHECK(Pings(address));
        // The server removes the peer's user (its wildcard, no device named): the running link
        // goes down and the peer's name no longer answers a private address.
        const UpdatePeerPolicy remove(DomainName("connect.acme.tcom"), SecureName(d.peerUser), UpdateMessage::REMOVE);
        SIDE_CHECK(server.Push(remove, "UpdatePeerPolicy REMOVE", d.me) == "ok");
        SIDE_CHECK(WaitFor(
            [&] {
                return d.Log().find("DisconnectTunnels[" + d.me + "] - Marking VPN with [" + d.peer + "] for deletion") !=
                       std::string::npos;
            },
            kWaitMs));
        const std::string after = Trimmed(Shell("dig +time=10 +tries=1 +short @127.0.0.1 " + d.peer + " A").output);
        std::fprintf(stderr, "%s: after the removal %s is \"%s\"\n", d.me.c_str(), d.peer.c_str(), after.c_str());
        SIDE_CHECK(after.find("100.72.") == std::string::npos);
        return 0;
    }
    if (d.moveTo.empty()) {
        // The laptop: up until the phone is done.
        SIDE_CHECK(WaitFor([&] { return Exists(peerBase + ".done"); }, 6 * kWaitMs));
        return 0;
    }

    // a. The lookup brings the VPN up and is answered with the peer's private address.
    const std::string address = LookUp(d.peer);
    std::fprintf(stderr, "%s: %s is %s\n", d.me.c_str(), d.peer.c_str(), address.c_str());
    SIDE_CHECK(address.rfind("100.72.", 0) == 0);
    SIDE_CHECK(Pings(address));
    const size_t requests = server.Received(mtype::InitiateConnection, d.me).size();
    SIDE_CHECK(requests >= 1);

    // b. A new address: the status thread sees a network change, closes the VPN links and the
    // connect-server link, and logs in again from the new address.
    SIDE_CHECK(Shell("sysctl -qw net.ipv4.conf." + d.dev + ".promote_secondaries=1 && ip addr add " + d.moveTo +
                     "/24 dev " + d.dev + " && ip addr del " + d.address + "/24 dev " + d.dev +
                     " && ip route replace default via " + d.gateway)
                   .status == 0);
    SIDE_CHECK(WaitFor(
        [&] {
            return d.Log().find("primary address changed " + d.address + " -> " + d.moveTo + ", DeleteAllVpns") !=
                   std::string::npos;
        },
        kWaitMs));
    SIDE_CHECK(d.Log().find("SvcStatusUpdate::ThreadIterate - Network changes detected:OldIP: " + d.address +
                            ", NewIP: " + d.moveTo + " (changed=true)") != std::string::npos);
    SIDE_CHECK(WaitFor([&] { return d.Audit().find("Reconnecting to ConnectServer") != std::string::npos; }, kWaitMs));
    SIDE_CHECK(WaitFor([&] { return Count(d.Log(), login) >= 2; }, kWaitMs));
    SIDE_CHECK(WaitFor([&] { return server.Connections().find("\"" + d.moveTo + "\"") != std::string::npos; },
                       kWaitMs));

    // The VPN was saved for reconnection when it closed, and the new login asks for it again
    // through the double, before any lookup; the peer keeps its private address and answers.
    const std::string pair = "[" + d.me + "] -> [" + d.peer + "]";
    SIDE_CHECK(d.Log().find("BasePacketIntercept::SaveReconnectVpns - Will reconnect " + pair) != std::string::npos);
    SIDE_CHECK(WaitFor([&] { return server.Received(mtype::InitiateConnection, d.me).size() > requests; }, kWaitMs));
    SIDE_CHECK(d.Log().find("BasePacketIntercept::ReconnectVpns - Reconnecting " + pair) != std::string::npos);
    const std::string again = LookUp(d.peer);
    std::fprintf(stderr, "%s: after the change %s is %s\n", d.me.c_str(), d.peer.c_str(), again.c_str());
    SIDE_CHECK(again == address);
    SIDE_CHECK(Pings(again));
    return 0;
}

class SysEnrolledDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        if (Shell("command -v dig && command -v ping && command -v nft").status != 0)
            GTEST_SKIP() << "needs dig, ping and nft";
    }
};

TEST_F(SysEnrolledDaemon, ALookupBringsTheVpnUpAndANewAddressLogsInAgainAndBringsItBack) {
    testsupport::TempDir dir;
    testsupport::MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-pki '" + dir.Path() + "/pki' 2>&1");
    testsupport::NetNs svc;
    testsupport::NetNs phoneNs("nameserver 198.18.56.1\n");
    testsupport::NetNs laptopNs("nameserver 198.18.58.1\n");
    testsupport::Veth phoneVeth(svc, "198.18.56.1", phoneNs, "198.18.56.2");
    testsupport::Veth laptopVeth(svc, "198.18.58.1", laptopNs, "198.18.58.2");
    svc.MustExec("sysctl -qw net.ipv4.ip_forward=1");
    testsupport::MustShell("ip -n " + phoneNs.Name() + " route add default via 198.18.56.1");
    testsupport::MustShell("ip -n " + laptopNs.Name() + " route add default via 198.18.58.1");
    testsupport::ConnectServerDouble server(dir.Path() + "/pki", svc);

    Device phone{kPhone, "id-alice-phone", kLaptop, "198.18.56.1", "198.18.56.2", "198.18.56.5",
                 phoneVeth.NameB(), &phoneNs, dir.Path(), "", false};
    Device laptop{kLaptop, "id-alice-laptop", kPhone, "198.18.58.1", "198.18.58.2", "", laptopVeth.NameB(),
                  &laptopNs, dir.Path(), "", false};
    int phoneResult = -1;
    int laptopResult = -1;
    // One fork at a time (a fork while another thread holds stdio's lock would leave the child
    // that lock held for ever).
    std::thread laptopThread([&] { laptopResult = laptopNs.ForkIn([&] { return RunDevice(laptop, server); }, true, true); });
    WaitFor([&] { return Exists(laptop.Base() + ".forked"); }, kWaitMs);
    std::thread phoneThread([&] { phoneResult = phoneNs.ForkIn([&] { return RunDevice(phone, server); }, true, true); });
    phoneThread.join();
    laptopThread.join();

    const auto report = [&](const Device& d) {
        return "--- " + d.me + " stdout\n" + ReadFile(d.Base() + "/stdout.log") + "\n--- log (tail)\n" +
               Shell("tail -n 300 '" + d.Home() + "/.tavoria/logs/TavoriaPlatform.log'").output + "\n--- audit\n" +
               d.Audit();
    };
    EXPECT_EQ(phoneResult, 0) << report(phone) << "\n--- the double\n" << server.Connections();
    EXPECT_EQ(laptopResult, 0) << report(laptop);
    // The phone asked for the VPN through the double, and logged in twice: before and after
    // the change of its address.
    EXPECT_GE(server.Received(mtype::ClientConnect, kPhone).size(), 2u);
    EXPECT_GE(server.Received(mtype::ClientConnect, kLaptop).size(), 1u);
}

TEST_F(SysEnrolledDaemon, ARemovedPeerUserLosesItsRunningLinkAndItsAnswer) {
    testsupport::TempDir dir;
    testsupport::MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-pki '" + dir.Path() + "/pki' 2>&1");
    testsupport::NetNs svc;
    testsupport::NetNs aliceNs("nameserver 198.18.60.1\n");
    testsupport::NetNs bobNs("nameserver 198.18.62.1\n");
    testsupport::Veth aliceVeth(svc, "198.18.60.1", aliceNs, "198.18.60.2");
    testsupport::Veth bobVeth(svc, "198.18.62.1", bobNs, "198.18.62.2");
    svc.MustExec("sysctl -qw net.ipv4.ip_forward=1");
    testsupport::MustShell("ip -n " + aliceNs.Name() + " route add default via 198.18.60.1");
    testsupport::MustShell("ip -n " + bobNs.Name() + " route add default via 198.18.62.1");
    testsupport::ConnectServerDouble server(dir.Path() + "/pki", svc);

    constexpr const char* kBob = "laptop.bob.acme.tcom";
    Device alice{kLaptop, "id-alice-laptop", kBob, "198.18.60.1", "198.18.60.2", "", aliceVeth.NameB(),
                 &aliceNs, dir.Path(), "*.bob.acme.tcom", true};
    Device bob{kBob, "id-bob-laptop", kLaptop, "198.18.62.1", "198.18.62.2", "", bobVeth.NameB(), &bobNs,
               dir.Path(), "*.alice.acme.tcom", false};
    int aliceResult = -1;
    int bobResult = -1;
    std::thread bobThread([&] { bobResult = bobNs.ForkIn([&] { return RunDevice(bob, server); }, true, true); });
    WaitFor([&] { return Exists(bob.Base() + ".forked"); }, kWaitMs);
    std::thread aliceThread([&] { aliceResult = aliceNs.ForkIn([&] { return RunDevice(alice, server); }, true, true); });
    aliceThread.join();
    bobThread.join();

    const auto report = [&](const Device& d) {
        return "--- " + d.me + " stdout\n" + ReadFile(d.Base() + "/stdout.log") + "\n--- log (tail)\n" +
               Shell("tail -n 300 '" + d.Home() + "/.tavoria/logs/TavoriaPlatform.log'").output;
    };
    EXPECT_EQ(aliceResult, 0) << report(alice) << "\n--- the double\n" << server.Connections();
    EXPECT_EQ(bobResult, 0) << report(bob);
}

}  // namespace
