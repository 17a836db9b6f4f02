// Firewall against the pfctl and sysctl stand-ins, inside network namespaces of the test's own
// (nftables rules and IP forwarding belong to the namespace). Every call that runs a command
// happens in a child forked into a namespace; the host's ruleset and forwarding are compared
// before and after each test.
//
// Port forward through a gateway:
//
//   peer 198.18.1.2/24 ==veth== 198.18.1.1/24 gateway 198.18.2.1/24 ==veth== 198.18.2.2/24 lan
//   curl 198.18.1.1:8080          rdr 8080 -> 198.18.2.2:80, nat on the LAN side     http :80
//
// The peer has no route to 198.18.2.0/24: it reaches the server only through the redirect, and
// the server answers the gateway's address only because of the translation.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "Firewall.h"
#include "MutexLocker.h"
#include "tav_config.h"
#include "OsUtils.h"
#include "TestSupport.h"

namespace {

using testsupport::MustShell;
using testsupport::NetNs;
using testsupport::Shell;

using testsupport::ReadFile;

tav::IPAddr A(const char* text) {
    tav::IPAddr a;
    a.Put(text);
    return a;
}

// Runs fn in a child inside the namespace; fn reports failures as text (empty: all held).
std::string RunIn(const NetNs& ns, const std::function<std::string()>& fn) {
    testsupport::TempDir dir;
    const std::string report = dir.Path() + "/report";
    const int rc = ns.ForkIn([&]() -> int {
        const std::string failures = fn();
        std::ofstream(report) << failures;
        return failures.empty() ? 0 : 1;
    });
    if (rc == 0) return {};
    return "child exit " + std::to_string(rc) + ": " + ReadFile(report);
}

// Collects failed checks inside a child.
struct Checks {
    std::ostringstream out;
    template <typename T, typename U>
    void Eq(int line, const T& actual, const U& expected) {
        if (!(actual == expected)) out << "line " << line << ": got [" << actual << "] expected [" << expected << "]\n";
    }
    std::string Str() const { return out.str(); }
};
#define CHECK_EQ(c, a, e) (c).Eq(__LINE__, (a), (e))

std::string IpForward(const NetNs& ns) { return ns.MustExec("cat /proc/sys/net/ipv4/ip_forward"); }
std::string OurTable(const NetNs& ns) { return ns.Exec("nft list table ip tavoria_pf").output; }
bool HasOurTable(const NetNs& ns) { return ns.Exec("nft list table ip tavoria_pf").status == 0; }

// Keeps the host's own packet filter and forwarding under watch for the length of a test.
class SysFirewall : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        if (Shell("command -v nft").status != 0) GTEST_SKIP() << "needs nft";
        mHostRules = MustShell("nft list ruleset");
        mHostForward = ReadFile("/proc/sys/net/ipv4/ip_forward");
        ::mkdir((mHome.Path() + "/.tavoria").c_str(), 0750);
        mOldRootDir = Firewall::rootRulesDir;
        Firewall::rootRulesDir = mRun.Path() + "/run";
    }
    void TearDown() override {
        if (IsSkipped()) return;
        Firewall::rootRulesDir = mOldRootDir;
        EXPECT_EQ(MustShell("nft list ruleset"), mHostRules) << "the host's ruleset changed";
        EXPECT_EQ(ReadFile("/proc/sys/net/ipv4/ip_forward"), mHostForward) << "the host's forwarding changed";
    }
    // The rules file's content as the parent sees it.
    std::string Rules() const { return ReadFile(Firewall::GetPacketFilterFile()); }

    testsupport::TempHome mHome;
    testsupport::TempDir mRun;
    std::string mOldRootDir;
    std::string mHostRules;
    std::string mHostForward;
};

// A namespace with a stand-in VPN interface "utun3" and a LAN interface "en0" (veth pairs).
struct Gateway {
    NetNs ns;
    Gateway() {
        ns.MustExec(
            "ip link add utun3 type veth peer name utun3p && ip addr add 198.18.5.1/24 dev utun3 && "
            "ip link set utun3 up && ip link set utun3p up && "
            "ip link add en0 type veth peer name en0p && ip addr add 198.18.6.1/24 dev en0 && "
            "ip link set en0 up && ip link set en0p up && echo 0 > /proc/sys/net/ipv4/ip_forward");
    }
};

const char* const kNat = "nat on en0 from utun3:network to any -> (en0)\n";
const char* const kOpen = "pass in on en0 proto tcp from 198.18.6.9 to any port { 22,80:90 } keep state\n";
const char* const kFwd8080 = "rdr on utun3 proto tcp from utun3:network to utun3 port 8080:8080 -> 198.18.6.2 port 80:80\n";

}  // namespace

// The rules file after each change, byte for byte.
TEST_F(SysFirewall, RulesFileTexts) {
    Gateway gw;
    const PortPairList p8080{{8080, 8080}}, p80{{80, 80}};
    const PortPairList twoSources{{5000, 5001}, {53, 53}}, twoTargets{{6000, 6001}, {5353, 5353}};
    struct Step {
        const char* name;
        std::function<void()> change;
        std::string expected;  // the whole file afterwards
    };
    const std::string both =
        // pair 1, TCP then UDP; then pair 2, TCP then UDP
        "rdr on utun3 proto tcp from utun3:network to utun3 port 5000:5001 -> 198.18.6.2 port 6000:6001\n"
        "rdr on utun3 proto udp from utun3:network to utun3 port 5000:5001 -> 198.18.6.2 port 6000:6001\n"
        "rdr on utun3 proto tcp from utun3:network to utun3 port 53:53 -> 198.18.6.2 port 5353:5353\n"
        "rdr on utun3 proto udp from utun3:network to utun3 port 53:53 -> 198.18.6.2 port 5353:5353\n";
    const std::string blocks =
        "block in on en0 proto tcp flags S/SA \n"
        "block in on en0 proto udp \n"
        "pass in on en0 proto icmp to any\n";
    const Step steps[] = {
        {"open ports (filtering)",
         [] { Firewall::AddOpenPortRule("en0", AddressBlock(A("198.18.6.9"), 32), {{22, 22}, {80, 90}}, Firewall::TCP); },
         kOpen},
        {"NAT goes before filtering",
         [] { Firewall::CreatePortFilterNat("utun3", "en0"); },
         std::string(kNat) + kOpen},
        {"single port written as port:port",
         [&] { Firewall::CreatePortForward("utun3", p8080, A("198.18.6.2"), p80, Firewall::TCP, true); },
         std::string(kNat) + kFwd8080 + kOpen},
        {"both protocols: TCP before UDP, pair by pair",
         [&] { Firewall::CreatePortForward("utun3", twoSources, A("198.18.6.2"), twoTargets, Firewall::Both, false); },
         std::string(kNat) + kFwd8080 + both + kOpen},
        {"the same forward again: one copy",
         [&] { Firewall::CreatePortForward("utun3", p8080, A("198.18.6.2"), p80, Firewall::TCP, false); },
         std::string(kNat) + kFwd8080 + both + kOpen},
        {"the same NAT again: one copy",
         [] { Firewall::CreatePortFilterNat("utun3", "en0"); },
         std::string(kNat) + kFwd8080 + both + kOpen},
        {"lists not congruent: nothing",
         [] { Firewall::CreatePortForward("utun3", {{7000, 7001}}, A("198.18.6.2"), {{80, 80}}, Firewall::TCP, false); },
         std::string(kNat) + kFwd8080 + both + kOpen},
        {"an empty list: nothing",
         [] { Firewall::CreatePortForward("utun3", {}, A("198.18.6.2"), {}, Firewall::TCP, false); },
         std::string(kNat) + kFwd8080 + both + kOpen},
        {"block rules (trailing blanks kept)",
         [] { Firewall::BlockPorts("en0", Firewall::UDP); },
         std::string(kNat) + kFwd8080 + both + kOpen + blocks},
        {"removing one of two forwards keeps NAT and filtering",
         [&] { Firewall::DeletePortForward("utun3", twoSources, A("198.18.6.2"), twoTargets, Firewall::Both, false); },
         std::string(kNat) + kFwd8080 + kOpen + blocks},
        {"removing a rule that is not there changes nothing",
         [&] { Firewall::DeletePortForward("utun3", p8080, A("198.18.6.3"), p80, Firewall::TCP, false); },
         std::string(kNat) + kFwd8080 + kOpen + blocks},
        {"removing the last forward empties the file",
         [&] { Firewall::DeletePortForward("utun3", p8080, A("198.18.6.2"), p80, Firewall::TCP, false); },
         ""},
    };
    for (const auto& step : steps) {
        ASSERT_EQ(RunIn(gw.ns, [&] { step.change(); return std::string(); }), "") << step.name;
        EXPECT_EQ(Rules(), step.expected) << step.name;
        if (std::string(step.name) == "both protocols: TCP before UDP, pair by pair") {
            // The anchor was loaded into our table: the redirects are there, port for port.
            const std::string table = OurTable(gw.ns);
            EXPECT_NE(table.find("tcp dport 8080 dnat to 198.18.6.2:80"), std::string::npos) << table;
            EXPECT_NE(table.find("udp dport 53 dnat to 198.18.6.2:5353"), std::string::npos) << table;
            EXPECT_NE(table.find("udp dport 5001 dnat to 198.18.6.2:6001"), std::string::npos) << table;
            EXPECT_NE(table.find("oifname \"en0\" ip saddr 198.18.5.0/24 masquerade"), std::string::npos) << table;
        }
    }
    struct stat st {};
    ASSERT_EQ(::stat(Firewall::GetPacketFilterFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    // The port forwards switched forwarding on in the namespace.
    EXPECT_EQ(IpForward(gw.ns), "1\n");
}

TEST_F(SysFirewall, PortForwardNotAsRootChangesNothing) {
    Gateway gw;
    ASSERT_EQ(RunIn(gw.ns, [] {
                  if (::seteuid(65534) != 0) return std::string("seteuid failed");
                  Firewall::CreatePortForward("utun3", {{8080, 8080}}, A("198.18.6.2"), {{80, 80}}, Firewall::TCP, false);
                  return std::string();
              }),
              "");
    EXPECT_FALSE(OsUtils::FileExists(Firewall::GetPacketFilterFile()));
    EXPECT_EQ(IpForward(gw.ns), "0\n");
    EXPECT_FALSE(HasOurTable(gw.ns));
}

// pf disabled and forwarding off at start: Init marks it, Reset gives both back and leaves no
// table.
TEST_F(SysFirewall, InitEnableResetFromDisabled) {
    Gateway gw;
    const std::string marker = mHome.Path() + "/.tavoria/fw-disabled";
    std::ofstream(Firewall::GetPacketFilterFile()) << "pass in on en0 proto icmp to any\n";
    ASSERT_EQ(RunIn(gw.ns, [&] {
                  Checks c;
                  CHECK_EQ(c, Firewall::IsEnabled(), false);
                  {
                      MutexLocker lock(&Firewall::commandMutex);
                      Firewall::Init();
                      Firewall::Enable();
                  }
                  CHECK_EQ(c, Firewall::defaultEnabled, false);
                  CHECK_EQ(c, OsUtils::FileExists(marker), true);
                  CHECK_EQ(c, OsUtils::FileExists(Firewall::GetPacketFilterFile()), false);
                  CHECK_EQ(c, Firewall::GetIpForwardStatus(), 1);
                  CHECK_EQ(c, Firewall::IsEnabled(), true);
                  // Once per process: a second Init deletes nothing.
                  std::ofstream(Firewall::GetPacketFilterFile()) << "";
                  Firewall::Init();
                  CHECK_EQ(c, OsUtils::FileExists(Firewall::GetPacketFilterFile()), true);
                  Firewall::CreatePortFilterNat("utun3", "en0");
                  Firewall::CreatePortForward("utun3", {{8080, 8080}}, A("198.18.6.2"), {{80, 80}}, Firewall::TCP, false);
                  CHECK_EQ(c, Firewall::Reset(), 0);
                  CHECK_EQ(c, Firewall::IsEnabled(), false);
                  CHECK_EQ(c, Firewall::GetIpForwardStatus(), 0);
                  return c.Str();
              }),
              "");
    EXPECT_FALSE(HasOurTable(gw.ns)) << OurTable(gw.ns);
    EXPECT_FALSE(OsUtils::FileExists(marker));
    EXPECT_EQ(IpForward(gw.ns), "0\n");
    // Reset flushes the anchor but leaves the file.
    EXPECT_EQ(Rules(), std::string(kNat) + kFwd8080);
}

// A daemon that found pf off and was killed before its stop left pf on: the next daemon of the
// same home sets it back off at its stop. A marker the user makes does not count.
TEST_F(SysFirewall, PfLeftOnByAKilledDaemonGoesOffAtTheNextStop) {
    Gateway gw;
    const std::string marker = mHome.Path() + "/.tavoria/fw-disabled";
    ASSERT_EQ(RunIn(gw.ns, [&] {
                  Checks c;
                  Firewall::Init();
                  Firewall::Enable();
                  CHECK_EQ(c, Firewall::IsEnabled(), true);
                  return c.Str();  // ends without Reset, as a killed daemon does
              }),
              "");
    ASSERT_EQ(RunIn(gw.ns, [&] {
                  Checks c;
                  Firewall::Init();
                  CHECK_EQ(c, Firewall::defaultEnabled, false);
                  Firewall::Enable();
                  CHECK_EQ(c, Firewall::Reset(), 0);
                  CHECK_EQ(c, Firewall::IsEnabled(), false);
                  return c.Str();
              }),
              "");
    EXPECT_FALSE(HasOurTable(gw.ns)) << OurTable(gw.ns);
    EXPECT_FALSE(OsUtils::FileExists(marker));
    EXPECT_FALSE(OsUtils::FileExists(Firewall::GetRootMarkerFile()));

    // pf on by the system, and a marker the user made: pf stays on.
    gw.ns.MustExec(std::string(TAV_TOOLS_DIR) + "/pfctl -e 2>&1");
    std::ofstream(marker) << "";
    ASSERT_EQ(RunIn(gw.ns, [&] {
                  Checks c;
                  Firewall::Init();
                  CHECK_EQ(c, Firewall::defaultEnabled, true);
                  Firewall::Reset();
                  CHECK_EQ(c, Firewall::IsEnabled(), true);
                  return c.Str();
              }),
              "");
    gw.ns.MustExec(std::string(TAV_TOOLS_DIR) + "/pfctl -d 2>&1");
}

// pf enabled and forwarding on at start: no marker, and both stay on after Reset.
TEST_F(SysFirewall, InitResetFromEnabled) {
    Gateway gw;
    gw.ns.MustExec(std::string(TAV_TOOLS_DIR) + "/pfctl -e 2>&1 && echo 1 > /proc/sys/net/ipv4/ip_forward");
    ASSERT_EQ(RunIn(gw.ns, [&] {
                  Checks c;
                  Firewall::Init();
                  CHECK_EQ(c, Firewall::defaultEnabled, true);
                  CHECK_EQ(c, OsUtils::FileExists(mHome.Path() + "/.tavoria/fw-disabled"), false);
                  Firewall::CreatePortFilterNat("utun3", "en0");
                  Firewall::CreatePortForward("utun3", {{8080, 8080}}, A("198.18.6.2"), {{80, 80}}, Firewall::TCP, false);
                  CHECK_EQ(c, Firewall::Reset(), 0);
                  CHECK_EQ(c, Firewall::IsEnabled(), true);
                  return c.Str();
              }),
              "");
    const std::string table = OurTable(gw.ns);
    EXPECT_NE(table.find("jump anchor_rdr"), std::string::npos) << table;  // still enabled
    EXPECT_EQ(table.find("dnat"), std::string::npos) << table;             // anchor flushed
    EXPECT_EQ(table.find("masquerade"), std::string::npos) << table;
    EXPECT_EQ(IpForward(gw.ns), "1\n");
}

// What the user writes into the rules file in their folder never reaches the filter, and a link
// planted at the marker's name is not followed.
TEST_F(SysFirewall, TheUsersFilesNeverDirectTheFilter) {
    Gateway gw;
    testsupport::TempDir rootOnly;
    ASSERT_EQ(::chmod(rootOnly.Path().c_str(), 0700), 0);
    ASSERT_EQ(::symlink((rootOnly.Path() + "/nologin").c_str(), (mHome.Path() + "/.tavoria/fw-disabled").c_str()), 0);
    ASSERT_EQ(RunIn(gw.ns, [&] {
                  Checks c;
                  Firewall::Init();
                  CHECK_EQ(c, Firewall::defaultEnabled, false);
                  // The user's own rules, written after Init.
                  std::ofstream(Firewall::GetPacketFilterFile())
                      << "pass in on lo proto tcp to any port 22\n"
                         "rdr on en0 proto tcp from any to any port 22:22 -> 198.18.6.66 port 22:22\n";
                  const std::string open = kOpen;
                  Firewall::AddPortFilterRule(Firewall::GetPacketFilterFile(), open.substr(0, open.size() - 1));
                  return c.Str();
              }),
              "");
    EXPECT_NE(::access((rootOnly.Path() + "/nologin").c_str(), F_OK), 0) << "root made a file through the link";
    const std::string table = OurTable(gw.ns);
    EXPECT_EQ(table.find("198.18.6.66"), std::string::npos) << table;
    EXPECT_EQ(table.find("\"lo\""), std::string::npos) << table;
    EXPECT_NE(table.find("198.18.6.9"), std::string::npos) << table;
    // The user's copy shows the daemon's rules alone, and the root copy is root's.
    EXPECT_EQ(Rules(), kOpen);
    struct stat st {};
    ASSERT_EQ(::stat(Firewall::GetRootRulesFile(Firewall::GetPacketFilterFile()).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(Firewall::rootRulesDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Without Init nothing was recorded: Reset leaves pf, its rules and forwarding as they are.
TEST_F(SysFirewall, ResetWithoutInitLeavesTheFirewallAlone) {
    Gateway gw;
    std::ofstream(Firewall::GetPacketFilterFile()) << "pass in on en0 proto icmp to any\n";
    gw.ns.MustExec(std::string(TAV_TOOLS_DIR) + "/pfctl -e 2>&1 && " + TAV_TOOLS_DIR +
                   "/pfctl -a com.apple/tavoria -f " + Firewall::GetPacketFilterFile() + " 2>&1");
    const std::string before = OurTable(gw.ns);
    ASSERT_NE(before.find("icmp accept"), std::string::npos) << before;
    ASSERT_EQ(RunIn(gw.ns, [] {
                  Checks c;
                  CHECK_EQ(c, Firewall::Reset(), 0);
                  return c.Str();
              }),
              "");
    EXPECT_EQ(OurTable(gw.ns), before);
    EXPECT_EQ(IpForward(gw.ns), "0\n");
}

namespace {

// A process started in a namespace, killed by its pid when the object goes.
class Background {
public:
    Background(const NetNs& ns, const std::string& cmd) {
        const std::string out = ns.MustExec(cmd + " >/dev/null 2>&1 & echo $!");
        mPid = std::stoi(out);
    }
    ~Background() {
        if (mPid > 0) {
            ::kill(mPid, SIGTERM);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

private:
    int mPid = -1;
};

}  // namespace

TEST_F(SysFirewall, PortForwardReachesTheLanServerUntilReset) {
    if (Shell("command -v curl && command -v python3").status != 0) GTEST_SKIP() << "needs curl and python3";
    NetNs peer, gateway, lan;
    testsupport::Veth outside(peer, "198.18.1.2", gateway, "198.18.1.1");
    testsupport::Veth inside(gateway, "198.18.2.1", lan, "198.18.2.2");
    gateway.MustExec("echo 0 > /proc/sys/net/ipv4/ip_forward");
    testsupport::TempDir site;
    std::ofstream(site.Path() + "/index.txt") << "lan server here\n";
    Background server(lan, "exec python3 -m http.server 80 --bind 198.18.2.2 --directory " + site.Path());
    // The server is up once it answers on its own network.
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        up = lan.Exec("curl -s -m 1 http://198.18.2.2/index.txt").output == "lan server here\n";
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(up) << "the LAN server did not start";
    const std::string curl = "curl -s -m 3 http://198.18.1.1:8080/index.txt";
    EXPECT_NE(peer.Exec(curl).output, "lan server here\n");  // nothing forwards yet

    const std::string vpnIf = outside.NameB(), lanIf = inside.NameA();
    const std::string peerNs = peer.Name();
    ASSERT_EQ(RunIn(gateway, [&] {
                  Checks c;
                  {
                      MutexLocker lock(&Firewall::commandMutex);
                      Firewall::Init();
                      Firewall::Enable();
                  }
                  Firewall::CreatePortFilterNat(vpnIf, lanIf);
                  Firewall::CreatePortForward(vpnIf, {{8080, 8080}}, A("198.18.2.2"), {{80, 80}}, Firewall::TCP, false);
                  CHECK_EQ(c, Shell("ip netns exec " + peerNs + " " + curl).output, "lan server here\n");
                  Firewall::Reset();
                  CHECK_EQ(c, Shell("ip netns exec " + peerNs + " " + curl).status != 0, true);
                  return c.Str();
              }),
              "");
    EXPECT_FALSE(HasOurTable(gateway)) << OurTable(gateway);
    EXPECT_EQ(gateway.Exec("nft list ruleset").output, "");
    EXPECT_EQ(IpForward(gateway), "0\n");
    EXPECT_NE(peer.Exec(curl).output, "lan server here\n");
}
