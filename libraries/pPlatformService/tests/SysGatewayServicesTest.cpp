// A LAN service published by an enrolled daemon (the gateway, A) to a peer device (B) through
// the tunnel: from B, curl to A's private address on the published port reaches the HTTP server
// of the LAN host C; a port A does not publish and a service whose access list leaves B out are
// refused by A's port filter (A itself listens on both, so only the filter stands between);
// A's packet filter holds the forward and the address translation while it runs, and when it
// stops the forwards are gone and IP forwarding is as it was.
//
//   [B phone]  198.18.76.2 ---veth--- 198.18.76.1 [svc: connect-server double :443]
//   [A laptop] 198.18.78.2 ---veth--- 198.18.78.1 [svc]   (svc forwards B <-> A)
//   [A laptop] 198.18.79.1 ---veth--- 198.18.79.2 [C lan: python3 http.server :80]
//
// The services are files in A's HOME before its daemon starts; the daemon loads them when its
// private addresses are made. Both identities belong to alice; the service that B may not use
// belongs to another user and grants bob only.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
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
#include "GatewayService.h"
#include "TestSupport.h"
#include "mtype.h"

namespace {

using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::WaitFor;

constexpr int kWaitMs = 120000;
constexpr const char* kPhone = "phone.alice.acme.tcom";
constexpr const char* kLaptop = "laptop.alice.acme.tcom";
constexpr const char* kLanHost = "198.18.79.2";

struct Device {
    std::string me, file, peer, gateway;
    const testsupport::NetNs* ns = nullptr;
    std::string dir;
    std::string Base() const { return dir + "/" + me; }
    std::string Home() const { return Base() + "/home"; }
    std::string Log() const { return ReadFile(Home() + "/.tavoria/logs/TavoriaPlatform.log"); }
};

void Touch(const std::string& path) { std::ofstream(path) << "1\n"; }
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

GatewayService Web(const std::string& name, unsigned short mapped, const std::string& owner) {
    GatewayService s;
    s.mServiceName = name;
    s.mServiceType = "web";
    s.mTargetIp = kLanHost;
    s.mMappedTcpPorts = {{mapped, mapped}};
    s.mTargetTcpPorts = {{80, 80}};
    s.mOwners.insert(SecureName(owner));
    return s;
}

// A's services: web (8080 -> C:80, alice's), bobs (8090 -> C:80, carol's, for bob only) and a
// proxy service, which installs nothing.
void WriteServices() {
    GatewayService bobs = Web("bobs", 8090, "laptop.carol.acme.tcom");
    bobs.mDomains.insert(DomainName("bob.acme.tcom"));
    GatewayService proxy;
    proxy.mServiceName = "proxy-out";
    proxy.mServiceType = "proxy";
    proxy.mOwners.insert(SecureName(kLaptop));
    for (const GatewayService& s : {Web("web", 8080, kLaptop), bobs, proxy}) s.WriteConfig();
}

// The body a curl from here gets, or "" when none came within the seconds given.
std::string Curl(const std::string& address, int port, int seconds = 4) {
    return Trimmed(Shell("curl -s --max-time " + std::to_string(seconds) + " http://" + address + ":" +
                         std::to_string(port) + "/hello.txt")
                       .output);
}

int RunDevice(const Device& d) {
    Touch(d.Base() + ".forked");
    struct Done {
        std::string flag;
        ~Done() { Touch(flag); }
    } done{d.Base() + ".done"};
    const bool gateway = d.me == kLaptop;

    std::string error;
    std::filesystem::create_directories(d.Home() + "/.tavoria");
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
    const std::string forwardBefore = Trimmed(ReadFile("/proc/sys/net/ipv4/ip_forward"));
    if (gateway) WriteServices();

    pid_t pid = daemontest::Spawn({daemontest::Daemon(), "-b"}, d.Base() + "/stdout.log");
    struct Daemon {
        pid_t& pid;
        ~Daemon() {
            if (pid <= 0) return;
            ::kill(pid, SIGTERM);
            if (daemontest::WaitExit(pid, daemontest::kStopWaitMs) < 0) {
                ::kill(pid, SIGKILL);
                daemontest::WaitExit(pid, daemontest::kStopWaitMs);
            }
        }
    } daemon{pid};
    SIDE_CHECK(pid > 0);
    SIDE_CHECK(WaitFor([&] { return daemontest::Running(d.Log()) && daemontest::Port53Bound(); }, kWaitMs));
    const std::string login = "pCSSocket::HandleClientConnectAck_CONNECTED called for [" + d.me + "]";
    SIDE_CHECK(WaitFor([&] { return d.Log().find(login) != std::string::npos; }, kWaitMs));

    if (gateway) {
        // The private addresses made at start reload the services once, after the pause.
        SIDE_CHECK(WaitFor(
            [&] { return d.Log().find("LoadGatewayServicesThreadFunction calling LoadGatewayServices") != std::string::npos; },
            kWaitMs));
        SIDE_CHECK(WaitFor([&] { return d.Log().find("Starting service [web] vpnOnly: [false]") != std::string::npos; },
                           kWaitMs));
        SIDE_CHECK(d.Log().find("Starting Proxy Forwarding Service [proxy-out] vpnOnly: [false]") != std::string::npos);
        // The start line comes before its rules reach the packet filter.
        std::string rules;
        WaitFor(
            [&] {
                rules = Shell("nft list ruleset").output;
                return rules.find("tcp dport 8080 dnat") != std::string::npos;
            },
            kWaitMs);
        std::fprintf(stderr, "gateway ruleset:\n%s\n", rules.c_str());
        SIDE_CHECK(rules.find("tcp dport 8080 dnat to 198.18.79.2:80") != std::string::npos);
        SIDE_CHECK(rules.find("masquerade") != std::string::npos);
        Touch(d.Base() + ".ready");
        SIDE_CHECK(WaitFor([&] { return Exists(d.dir + "/" + d.peer + ".done"); }, 6 * kWaitMs));
        ::kill(pid, SIGTERM);
        SIDE_CHECK(daemontest::WaitExit(pid, daemontest::kStopWaitMs) == 0);
        pid = -1;
        const std::string log = d.Log();
        SIDE_CHECK(log.find("StopGatewayService - Stopping service [web]") != std::string::npos);
        SIDE_CHECK(log.find("StopGatewayService - Stopping Proxy Forwarding Service [proxy-out]") != std::string::npos);
        const std::string after = Shell("nft list ruleset").output;
        SIDE_CHECK(after.find("dnat") == std::string::npos);
        SIDE_CHECK(Trimmed(ReadFile("/proc/sys/net/ipv4/ip_forward")) == forwardBefore);
        return 0;
    }

    // The peer: waits for the gateway's services, then reaches them through the tunnel.
    SIDE_CHECK(WaitFor([&] { return Exists(d.dir + "/" + d.peer + ".ready") || Exists(d.dir + "/" + d.peer + ".done"); },
                       kWaitMs));
    SIDE_CHECK(Exists(d.dir + "/" + d.peer + ".ready"));
    std::string address;
    WaitFor(
        [&] {
            address = Trimmed(Shell("dig +time=25 +tries=1 +short @127.0.0.1 " + d.peer + " A").output);
            return address.rfind("100.72.", 0) == 0;
        },
        kWaitMs);
    std::fprintf(stderr, "%s: %s is %s\n", d.me.c_str(), d.peer.c_str(), address.c_str());
    SIDE_CHECK(address.rfind("100.72.", 0) == 0);
    std::string body;
    WaitFor([&] { return (body = Curl(address, 8080)) == "from the lan host"; }, 30000);
    SIDE_CHECK(body == "from the lan host");
    // The gateway listens on 8081 and 8090 itself: refused all the same.
    SIDE_CHECK(Curl(address, 8081, 2).empty());
    SIDE_CHECK(Curl(address, 8090, 2).empty());
    // The published one still answers (the refusals closed nothing).
    SIDE_CHECK(Curl(address, 8080) == "from the lan host");
    return 0;
}

class SysGatewayServices : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        if (Shell("command -v dig && command -v curl && command -v nft && command -v python3").status != 0)
            GTEST_SKIP() << "needs dig, curl, nft and python3";
    }
};

// A python3 HTTP server in a namespace, serving one folder, until it goes.
struct HttpServer {
    pid_t pid = -1;
    HttpServer(const testsupport::NetNs& ns, const std::string& bind, int port, const std::string& folder) {
        pid = ::fork();
        if (pid == 0) {
            ::execlp("ip", "ip", "netns", "exec", ns.Name().c_str(), "python3", "-m", "http.server",
                     std::to_string(port).c_str(), "--bind", bind.c_str(), "--directory", folder.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~HttpServer() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

TEST_F(SysGatewayServices, APeerReachesTheLanServiceThroughTheTunnelAndNothingElse) {
    testsupport::TempDir dir;
    testsupport::MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-pki '" + dir.Path() + "/pki' 2>&1");
    testsupport::NetNs svc;
    testsupport::NetNs phoneNs("nameserver 198.18.76.1\n");
    testsupport::NetNs laptopNs("nameserver 198.18.78.1\n");
    testsupport::NetNs lanNs;
    testsupport::Veth phoneVeth(svc, "198.18.76.1", phoneNs, "198.18.76.2");
    testsupport::Veth laptopVeth(svc, "198.18.78.1", laptopNs, "198.18.78.2");
    testsupport::Veth lanVeth(laptopNs, "198.18.79.1", lanNs, kLanHost);
    svc.MustExec("sysctl -qw net.ipv4.ip_forward=1");
    testsupport::MustShell("ip -n " + phoneNs.Name() + " route add default via 198.18.76.1");
    testsupport::MustShell("ip -n " + laptopNs.Name() + " route add default via 198.18.78.1");
    testsupport::ConnectServerDouble server(dir.Path() + "/pki", svc);

    const std::string lanFiles = dir.Path() + "/lan";
    std::filesystem::create_directories(lanFiles);
    std::ofstream(lanFiles + "/hello.txt") << "from the lan host\n";
    const std::string ownFiles = dir.Path() + "/gateway-own";
    std::filesystem::create_directories(ownFiles);
    std::ofstream(ownFiles + "/hello.txt") << "from the gateway itself\n";
    HttpServer lan(lanNs, kLanHost, 80, lanFiles);
    HttpServer own8081(laptopNs, "0.0.0.0", 8081, ownFiles);
    HttpServer own8090(laptopNs, "0.0.0.0", 8090, ownFiles);
    ASSERT_TRUE(WaitFor([&] { return laptopNs.Exec("curl -s --max-time 2 http://198.18.79.2/hello.txt").status == 0; },
                        20000));

    Device phone{kPhone, "id-alice-phone", kLaptop, "198.18.76.1", &phoneNs, dir.Path()};
    Device laptop{kLaptop, "id-alice-laptop", kPhone, "198.18.78.1", &laptopNs, dir.Path()};
    int phoneResult = -1;
    int laptopResult = -1;
    std::thread laptopThread([&] { laptopResult = laptopNs.ForkIn([&] { return RunDevice(laptop); }, true, true); });
    WaitFor([&] { return Exists(laptop.Base() + ".forked"); }, kWaitMs);
    std::thread phoneThread([&] { phoneResult = phoneNs.ForkIn([&] { return RunDevice(phone); }, true, true); });
    phoneThread.join();
    laptopThread.join();

    const auto report = [&](const Device& d) {
        return "--- " + d.me + " stdout\n" + ReadFile(d.Base() + "/stdout.log") + "\n--- log (tail)\n" +
               Shell("grep -i -E 'gateway|service|PutAllowed|blocked|port' '" + d.Home() +
                     "/.tavoria/logs/TavoriaPlatform.log' | tail -n 150")
                   .output;
    };
    EXPECT_EQ(phoneResult, 0) << report(phone);
    EXPECT_EQ(laptopResult, 0) << report(laptop);
    // The gateway's own packet filter is gone with its namespace; the host's was never touched.
}

}  // namespace
