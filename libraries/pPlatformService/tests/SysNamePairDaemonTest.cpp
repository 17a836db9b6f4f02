// Two enrolled daemons, each device with two identities (alice's and bob's): the phone's lookup
// of laptop.alice brings one VPN link up; its lookup of laptop.bob, which phone.bob asks for,
// rides that link as a further name pair (the laptop sees the request come from the device it
// already has a link with and asks the link to carry the pair) and is answered with the link's
// address. The router between the devices counts the flows between them: one TCP flow, and no
// new flow of either protocol for the second pair.
//
//   [phone]  198.18.66.2 ---veth--- 198.18.66.1 [svc: connect-server double :443, nft counters]
//   [laptop] 198.18.68.2 ---veth--- 198.18.68.1 [svc]   (svc forwards phone <-> laptop)
//
// Each device host has its own network, IPC, PID and mount namespaces, its own HOME and its own
// installation folders; both of a device's identities log in to the double, one link per
// account. The devices meet through flag files in the test's folder.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "BaseOsUtils.h"
#include "ConnectServerDouble.h"
#include "DaemonHost.h"
#include "EnrolledDevice.h"
#include "PkiStores.h"
#include "TestSupport.h"
#include "mtype.h"

namespace {

using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::WaitFor;

constexpr int kWaitMs = 120000;
constexpr const char* kPhone = "198.18.66.2";
constexpr const char* kLaptop = "198.18.68.2";

struct Device {
    std::string device;  // "phone" or "laptop"
    std::string other;
    std::string gateway;
    const testsupport::NetNs* ns = nullptr;
    std::string dir;
    std::string Name(const std::string& user) const { return device + "." + user + ".acme.tcom"; }
    std::string Base() const { return dir + "/" + device; }
    std::string Home() const { return Base() + "/home"; }
    std::string Log() const { return ReadFile(Home() + "/.tavoria/logs/TavoriaPlatform.log"); }
};

void Touch(const std::string& path) { std::ofstream(path) << "1\n"; }
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string LookUp(const std::string& name) {
    std::string address;
    WaitFor(
        [&] {
            address = Trimmed(Shell("dig +time=25 +tries=1 +short @127.0.0.1 " + name + " A").output);
            return address.rfind("100.72.", 0) == 0;
        },
        kWaitMs);
    return address;
}

// The new flows of the protocol counted by the router between the two devices.
long Flows(const testsupport::NetNs& svc, const std::string& protocol) {
    const std::string out = svc.Exec("nft list chain inet w68 flows").output;
    const std::regex counter(protocol + " counter packets ([0-9]+)");
    std::smatch m;
    return std::regex_search(out, m, counter) ? std::stol(m[1]) : -1;
}

int RunDevice(const Device& d, const testsupport::NetNs& svc) {
    Touch(d.Base() + ".forked");
    struct Done {
        std::string flag;
        ~Done() { Touch(flag); }
    } done{d.Base() + ".done"};

    std::string error;
    std::filesystem::create_directories(d.Home());
    if (!testbeddevice::MountInstallationFolders(d.ns->Name(), d.Base() + "/install", error)) {
        std::fprintf(stderr, "%s: %s\n", d.device.c_str(), error.c_str());
        return 1;
    }
    ::setenv("HOME", d.Home().c_str(), 1);
    ::setenv("TAV_NETSERVICES_STATE", (d.Base() + "/netservices.json").c_str(), 1);
    testbeddevice::Enrolment enrolment;
    enrolment.pkiDir = d.dir + "/pki";
    enrolment.file = "id-alice-" + d.device;
    enrolment.name = d.Name("alice");
    enrolment.connectServer = d.gateway;
    if (!testbeddevice::Enrol(enrolment, error) ||
        !testbedpki::AddOwnCertificate(enrolment.pkiDir, "id-bob-" + d.device, d.Name("bob"), 0, error)) {
        std::fprintf(stderr, "%s: %s\n", d.device.c_str(), error.c_str());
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
    for (const char* user : {"alice", "bob"}) {
        const std::string login = "pCSSocket::HandleClientConnectAck_CONNECTED called for [" + d.Name(user) + "]";
        SIDE_CHECK(WaitFor([&] { return Has(d.Log(), login); }, kWaitMs));
    }
    Touch(d.Base() + ".ready");

    const std::string otherBase = d.dir + "/" + d.other;
    SIDE_CHECK(WaitFor([&] { return Exists(otherBase + ".ready") || Exists(otherBase + ".done"); }, kWaitMs));
    SIDE_CHECK(Exists(otherBase + ".ready"));
    if (d.device == "laptop") {
        SIDE_CHECK(WaitFor([&] { return Exists(otherBase + ".done"); }, 4 * kWaitMs));
        return 0;
    }

    // The first pair brings the link up.
    const std::string first = LookUp("laptop.alice.acme.tcom");
    std::fprintf(stderr, "phone: laptop.alice is %s\n", first.c_str());
    SIDE_CHECK(first.rfind("100.72.", 0) == 0);
    const long tcp = Flows(svc, "tcp");
    const long udp = Flows(svc, "udp");
    std::fprintf(stderr, "phone: flows between the devices: tcp %ld udp %ld\n", tcp, udp);
    SIDE_CHECK(tcp == 1);

    // The second pair rides it: the answer is the link's address, and no flow is added.
    const std::string second = LookUp("laptop.bob.acme.tcom");
    std::fprintf(stderr, "phone: laptop.bob is %s\n", second.c_str());
    SIDE_CHECK(second == first);
    SIDE_CHECK(Has(d.Log(), "NewVpnNamePair:HandleNewVpnNamePair accepting phone.bob.acme.tcom->laptop.bob.acme.tcom"));
    SIDE_CHECK(Flows(svc, "tcp") == tcp);
    // The link's own UDP channel may come up only now, on a loaded machine; a second link would
    // add a channel of its own.
    SIDE_CHECK(Flows(svc, "udp") <= std::max(udp, 1L));
    // Both of the laptop's names answer over the one link.
    SIDE_CHECK(Shell("ping -c 1 -W 3 " + first).status == 0);
    return 0;
}

class SysNamePairDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        if (Shell("command -v dig && command -v ping && command -v nft").status != 0)
            GTEST_SKIP() << "needs dig, ping and nft";
    }
};

TEST_F(SysNamePairDaemon, ALookupOfTheSecondPairRidesTheExistingLink) {
    testsupport::TempDir dir;
    const std::string pki = dir.Path() + "/pki";
    testsupport::MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-pki '" + pki + "' 2>&1");
    testsupport::MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-cert --dir '" + pki +
                           "' --name id-bob-phone --cn phone.bob.acme.tcom --email bob@acme.tcom --usage 129 "
                           "--issuer signer 2>&1");
    testsupport::NetNs svc;
    testsupport::NetNs phoneNs("nameserver 198.18.66.1\n");
    testsupport::NetNs laptopNs("nameserver 198.18.68.1\n");
    testsupport::Veth phoneVeth(svc, "198.18.66.1", phoneNs, kPhone);
    testsupport::Veth laptopVeth(svc, "198.18.68.1", laptopNs, kLaptop);
    svc.MustExec("sysctl -qw net.ipv4.ip_forward=1");
    testsupport::MustShell("ip -n " + phoneNs.Name() + " route add default via 198.18.66.1");
    testsupport::MustShell("ip -n " + laptopNs.Name() + " route add default via 198.18.68.1");
    // New flows between the two devices, either way, by protocol.
    const std::string devices = std::string("{ ") + kPhone + ", " + kLaptop + " }";
    std::ofstream(dir.Path() + "/flows.nft")
        << "table inet w68 {\n  chain flows {\n    type filter hook forward priority 0;\n"
        << "    ip saddr " << devices << " ip daddr " << devices << " ct state new meta l4proto tcp counter\n"
        << "    ip saddr " << devices << " ip daddr " << devices << " ct state new meta l4proto udp counter\n"
        << "  }\n}\n";
    svc.MustExec("nft -f '" + dir.Path() + "/flows.nft'");
    testsupport::ConnectServerDouble server(pki, svc);

    Device phone{"phone", "laptop", "198.18.66.1", &phoneNs, dir.Path()};
    Device laptop{"laptop", "phone", "198.18.68.1", &laptopNs, dir.Path()};
    int phoneResult = -1;
    int laptopResult = -1;
    std::thread laptopThread(
        [&] { laptopResult = laptopNs.ForkIn([&] { return RunDevice(laptop, svc); }, true, true); });
    WaitFor([&] { return Exists(laptop.Base() + ".forked"); }, kWaitMs);
    std::thread phoneThread([&] { phoneResult = phoneNs.ForkIn([&] { return RunDevice(phone, svc); }, true, true); });
    phoneThread.join();
    laptopThread.join();

    const auto report = [&](const Device& d) {
        return "--- " + d.device + " stdout\n" + ReadFile(d.Base() + "/stdout.log") + "\n--- log (tail)\n" +
               Shell("tail -n 300 '" + d.Home() + "/.tavoria/logs/TavoriaPlatform.log'").output;
    };
    EXPECT_EQ(phoneResult, 0) << report(phone) << "\n--- the double\n" << server.Connections();
    EXPECT_EQ(laptopResult, 0) << report(laptop);
    // The laptop asked the link to carry the pair when phone.bob's request came from the device
    // it already had a link with, and took the phone's acceptance.
    const std::string laptopLog = laptop.Log();
    EXPECT_TRUE(Has(laptopLog, "RequestNamePairChange: laptop.bob.acme.tcom -> phone.bob.acme.tcom"));
    EXPECT_TRUE(Has(laptopLog, "NewVpnNamePair accepted: requested: laptop.bob.acme.tcom->phone.bob.acme.tcom"));
    EXPECT_GE(server.Received(mtype::InitiateConnection, "phone.bob.acme.tcom").size(), 1u);
}

}  // namespace
