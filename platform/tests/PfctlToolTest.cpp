// The pfctl and sysctl stand-ins against the real nftables and forwarding state of a network
// namespace of the test's own.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "TestSupport.h"
#include "tav_config.h"

namespace {

using testsupport::NetNs;

std::string Tool(const std::string& name) { return std::string(TAV_TOOLS_DIR) + "/" + name; }

using testsupport::ReadFile;

// A namespace with "utun3" (198.18.5.1/24) and "en0" (198.18.6.1/24), and a table that is not
// ours, which no pfctl call may touch.
struct PfNs {
    NetNs ns;
    testsupport::TempDir dir;
    std::string other;
    PfNs() {
        ns.MustExec(
            "ip link add utun3 type veth peer name utun3p && ip addr add 198.18.5.1/24 dev utun3 && "
            "ip link set utun3 up && ip link add en0 type veth peer name en0p && "
            "ip addr add 198.18.6.1/24 dev en0 && ip link set en0 up && "
            "nft add table inet someone_else && "
            "nft add chain inet someone_else input '{ type filter hook input priority 0; policy accept; }' && "
            "nft add rule inet someone_else input tcp dport 9 drop");
        // Taken from nft's own listing instead of the text above, so that later listings can be
        // compared with it character for character.
        other = ns.MustExec("nft list table inet someone_else");
    }
    // Error output is merged in because the tests also match messages such as "pfctl: pf already
    // enabled".
    testsupport::CmdResult Pfctl(const std::string& args) const { return ns.Exec(Tool("pfctl") + " " + args + " 2>&1"); }
    // Loads text as the anchor's rules file.
    testsupport::CmdResult Load(const std::string& text) const {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // pfctl reads it. Each call overwrites the previous rules.
        std::ofstream(dir.Path() + "/rules") << text;
        return Pfctl("-a com.apple/tavoria -f " + dir.Path() + "/rules");
    }
    // With no table, this returns nft's error text, in which a search for a rule finds nothing
    // either. Use HasTable, which goes by the exit status, to tell an absent table from an empty
    // one.
    std::string Table() const { return ns.Exec("nft list table ip tavoria_pf 2>&1").output; }
    bool HasTable() const { return ns.Exec("nft list table ip tavoria_pf").status == 0; }
    std::string Chain(const std::string& name) const {
        return ns.Exec("nft list chain ip tavoria_pf " + name + " 2>&1").output;
    }
    std::string Other() const { return ns.MustExec("nft list table inet someone_else"); }
};

// True if the test cannot run. The GTEST_SKIP stays in each test body because it returns only from
// the function it is written in.
bool Skip() { return !testsupport::CanUseNamespaces() || testsupport::Shell("command -v nft").status != 0; }

}  // namespace

TEST(SysPfctlTool, EnableDisableAndStatus) {
    if (Skip()) GTEST_SKIP() << "needs root, network namespaces and nft";
    PfNs pf;
    const auto info = pf.ns.Exec(Tool("pfctl") + " -s info");
    EXPECT_EQ(info.status, 0);
    // rfind with position 0 tests for a prefix; what follows "for " is left open.
    EXPECT_EQ(info.output.rfind("Status: Disabled for ", 0), 0u) << info.output;
    EXPECT_FALSE(pf.HasTable());

    EXPECT_EQ(pf.Pfctl("-e").output, "pf enabled\n");
    EXPECT_EQ(pf.ns.Exec(Tool("pfctl") + " -s info").output.rfind("Status: Enabled for ", 0), 0u);
    // The three base chains are what "enabled" means.
    EXPECT_NE(pf.Chain("pf_prerouting").find("type nat hook prerouting priority dstnat"), std::string::npos);
    EXPECT_NE(pf.Chain("pf_postrouting").find("type nat hook postrouting priority srcnat"), std::string::npos);
    EXPECT_NE(pf.Chain("pf_filter_in").find("type filter hook prerouting priority filter"), std::string::npos);
    // Enabling twice, like disabling twice below, is an error, so a caller can tell from the
    // status whether its call changed anything.
    const auto again = pf.Pfctl("-e");
    EXPECT_NE(again.status, 0);
    EXPECT_EQ(again.output, "pfctl: pf already enabled\n");

    EXPECT_EQ(pf.Pfctl("-d").output, "pf disabled\n");
    EXPECT_FALSE(pf.HasTable()) << pf.Table();  // disabled and empty: nothing of ours is left
    const auto off = pf.Pfctl("-d");
    EXPECT_NE(off.status, 0);
    EXPECT_EQ(off.output, "pfctl: pf not enabled\n");
    EXPECT_EQ(pf.Other(), pf.other);
}

// Each pf form and the nftables rule it becomes.
TEST(SysPfctlTool, LoadTranslatesTheRules) {
    if (Skip()) GTEST_SKIP() << "needs root, network namespaces and nft";
    PfNs pf;
    ASSERT_EQ(pf.Pfctl("-e").status, 0);
    // The input covers each translation once. Ports 5000:5001 onto 6000:6001 need two nftables
    // rules, 5000 to 6000 and 5001 to 6001, while 7000:7002 onto itself fits in one rule whose
    // target names no port. "flags S/SA" means SYN set and ACK clear, the first packet of a
    // connection, so that block does not match packets of connections already open.
    const auto r = pf.Load(
        "nat on en0 from utun3:network to any -> (en0)\n"
        "rdr on utun3 proto tcp from utun3:network to utun3 port 8080:8080 -> 198.18.6.2 port 80:80\n"
        "rdr on utun3 proto udp from utun3:network to utun3 port 5000:5001 -> 198.18.6.2 port 6000:6001\n"
        "rdr on utun3 proto tcp from utun3:network to utun3 port 7000:7002 -> 198.18.6.2 port 7000:7002\n"
        "pass in on en0 proto tcp from 198.18.6.9 to any port { 22,80:90 } keep state\n"
        "block in on en0 proto tcp flags S/SA \n"
        "block in on en0 proto udp \n"
        "pass in on en0 proto icmp to any\n");
    ASSERT_EQ(r.status, 0) << r.output;
    // Redirects in file order; a range onto another range maps port for port, onto the same
    // ports keeps them.
    EXPECT_EQ(pf.Chain("anchor_rdr"),
              "table ip tavoria_pf {\n"
              "\tchain anchor_rdr {\n"
              "\t\tiifname \"utun3\" ip saddr 198.18.5.0/24 ip daddr 198.18.5.1 tcp dport 8080 dnat to 198.18.6.2:80\n"
              "\t\tiifname \"utun3\" ip saddr 198.18.5.0/24 ip daddr 198.18.5.1 udp dport 5000 dnat to 198.18.6.2:6000\n"
              "\t\tiifname \"utun3\" ip saddr 198.18.5.0/24 ip daddr 198.18.5.1 udp dport 5001 dnat to 198.18.6.2:6001\n"
              "\t\tiifname \"utun3\" ip saddr 198.18.5.0/24 ip daddr 198.18.5.1 tcp dport 7000-7002 dnat to 198.18.6.2\n"
              "\t}\n"
              "}\n");
    // The parentheses in "(en0)" stand for the interface's current address, which masquerade looks
    // up by itself, so no address appears in the rule.
    EXPECT_EQ(pf.Chain("anchor_nat"),
              "table ip tavoria_pf {\n"
              "\tchain anchor_nat {\n"
              "\t\toifname \"en0\" ip saddr 198.18.5.0/24 masquerade\n"
              "\t}\n"
              "}\n");
    // Filter rules last first: the last matching pf rule decides.
    EXPECT_EQ(pf.Chain("anchor_filter"),
              "table ip tavoria_pf {\n"
              "\tchain anchor_filter {\n"
              "\t\tiifname \"en0\" meta l4proto icmp accept\n"
              "\t\tiifname \"en0\" meta l4proto udp drop\n"
              "\t\tiifname \"en0\" tcp flags syn / syn,ack drop\n"
              "\t\tiifname \"en0\" ip saddr 198.18.6.9 tcp dport { 22, 80-90 } accept\n"
              "\t}\n"
              "}\n");
    // Replies are let through by one rule in the base chain, which is why "keep state" leaves no
    // trace in the anchor_filter text above.
    EXPECT_NE(pf.Chain("pf_filter_in").find("ct state established,related accept"), std::string::npos);

    // A reload replaces everything; the filter stays enabled.
    ASSERT_EQ(pf.Load("pass in on en0 proto icmp to any\n").status, 0);
    EXPECT_EQ(pf.Table().find("dnat"), std::string::npos);
    EXPECT_EQ(pf.Table().find("masquerade"), std::string::npos);
    // The jump comes from the enabled state and not from the file, so it must survive the reload.
    // It also proves that the two searches above ran on a real listing.
    EXPECT_NE(pf.Table().find("jump anchor_rdr"), std::string::npos);
    EXPECT_EQ(pf.Other(), pf.other);
}

TEST(SysPfctlTool, FlushesAndDisabledLoads) {
    if (Skip()) GTEST_SKIP() << "needs root, network namespaces and nft";
    PfNs pf;
    // Loaded while disabled: the rules are kept without base chains, so nothing is hooked.
    ASSERT_EQ(pf.Load("nat on en0 from utun3:network to any -> (en0)\npass in on en0 proto icmp to any\n").status, 0);
    // nftables prints "hook" in the declaration of a base chain, so its absence means that no
    // packet reaches these rules yet.
    EXPECT_EQ(pf.Table().find("hook"), std::string::npos) << pf.Table();
    EXPECT_EQ(pf.ns.Exec(Tool("pfctl") + " -s info").output.rfind("Status: Disabled", 0), 0u);
    // Enabling must pick up the rules loaded earlier; the masquerade rule found below was not
    // loaded again.
    ASSERT_EQ(pf.Pfctl("-e").status, 0);

    EXPECT_EQ(pf.Pfctl("-a com.apple/tavoria -F rules").output, "rules cleared\n");
    EXPECT_EQ(pf.Chain("anchor_filter").find("icmp"), std::string::npos);
    EXPECT_NE(pf.Chain("anchor_nat").find("masquerade"), std::string::npos);  // NAT stays
    EXPECT_EQ(pf.Pfctl("-a com.apple/tavoria -F nat").output, "nat cleared\n");
    EXPECT_EQ(pf.Chain("anchor_nat").find("masquerade"), std::string::npos);
    EXPECT_TRUE(pf.HasTable());  // still enabled
    // Both kinds of rules have been flushed by now, so disabling leaves nothing worth keeping and
    // the table can go.
    ASSERT_EQ(pf.Pfctl("-d").status, 0);
    EXPECT_FALSE(pf.HasTable());
    // Flushing with no table of ours is no error.
    EXPECT_EQ(pf.Pfctl("-a com.apple/tavoria -F rules").status, 0);
    EXPECT_FALSE(pf.HasTable());
    EXPECT_EQ(pf.Other(), pf.other);
}

// A file that is not one of the rule forms is refused whole; the table stays as it was.
TEST(SysPfctlTool, BadFilesAreRefusedWhole) {
    if (Skip()) GTEST_SKIP() << "needs root, network namespaces and nft";
    PfNs pf;
    ASSERT_EQ(pf.Pfctl("-e").status, 0);
    ASSERT_EQ(pf.Load("pass in on en0 proto icmp to any\n").status, 0);
    // The table holds one accepted rule at this point. A loader that emptied the anchor before it
    // had checked the new file would lose that rule and differ from this listing.
    const std::string before = pf.Table();
    // The numeric cases sit just outside what is valid: 70000 is above the last port, 65535, 90:80
    // runs backwards, and 256 does not fit in an address byte. nosuch0 has no network to look up.
    // The quote, the semicolons and "flush ruleset" would change the meaning of an nft script if
    // they were copied into it.
    const char* const bad[] = {
        "pass in on en0 proto icmp to any\nset skip on lo0\n",                               // an option
        "rdr on utun3 proto tcp from utun3:network to utun3 port 8080:8080 -> 198.18.6.2\n",  // truncated
        "rdr on utun3 proto tcp from utun3:network to utun3 port 70000:70000 -> 198.18.6.2 port 80:80\n",
        "rdr on utun3 proto tcp from utun3:network to utun3 port 90:80 -> 198.18.6.2 port 80:90\n",
        "rdr on utun3 proto tcp from utun3:network to utun3 port 1:3 -> 198.18.6.2 port 5:6\n",  // lengths differ
        "rdr on utun3 proto tcp from utun3:network to utun3 port 80:80 -> 198.18.6.256 port 80:80\n",
        "rdr on utun3 proto tcp from utun3:network to utun3 port 80:80 -> 198.18.6.2; port 80:80\n",
        "rdr on nosuch0 proto tcp from nosuch0:network to nosuch0 port 80:80 -> 198.18.6.2 port 80:80\n",
        "nat on en0\" from utun3:network to any -> (en0)\n",                                  // quote in a name
        "nat on en0 from utun3:network to any -> (en0) ; flush ruleset\n",
        "pass in on en0 proto tcp from any to any port { 22,x } keep state\n",
        "pass in on en0 proto tcp from any to any port { 22\n",
        "pass out on en0 proto icmp to any\n",
        "block in on en0 proto tcp flags A/SA \n",
        "pass in on en0 proto icmp to any \x01\n",
    };
    for (const char* text : bad) {
        const auto r = pf.Load(text);
        EXPECT_NE(r.status, 0) << text;
        EXPECT_NE(r.output.find("syntax error"), std::string::npos) << text << r.output;
        EXPECT_EQ(pf.Table(), before) << text;
    }
    // Only the daemon's anchor is handled.
    EXPECT_NE(pf.Pfctl("-f " + pf.dir.Path() + "/rules").status, 0);
    // Another anchor, like the main ruleset above and the rule listing below, has to fail without
    // touching the table, which is compared again after these calls.
    EXPECT_NE(pf.Pfctl("-a other -F rules").status, 0);
    EXPECT_NE(pf.Pfctl("-s rules").status, 0);
    EXPECT_NE(pf.Pfctl("-a com.apple/tavoria -f " + pf.dir.Path() + "/missing").status, 0);
    EXPECT_EQ(pf.Table(), before);
    EXPECT_EQ(pf.Other(), pf.other);
    // The icmp rule is still loaded, and it has to go first for the table to disappear on disable.
    ASSERT_EQ(pf.Pfctl("-a com.apple/tavoria -F rules").status, 0);
    ASSERT_EQ(pf.Pfctl("-d").status, 0);
    EXPECT_FALSE(pf.HasTable());
}

TEST(SysSysctlTool, ForwardingIsTheNamespacesIpForward) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    // Read outside the namespace and compared at the end, to show that the tool changed only the
    // namespace's own setting.
    const std::string hostForward = ReadFile("/proc/sys/net/ipv4/ip_forward");
    NetNs ns;
    const std::string sysctl = Tool("sysctl");
    // The output checked below names the old value as well, as in "0 -> 1", so the start has to be
    // known.
    ns.MustExec("echo 0 > /proc/sys/net/ipv4/ip_forward");
    EXPECT_EQ(ns.MustExec(sysctl + " net.inet.ip.forwarding"), "net.inet.ip.forwarding: 0\n");
    EXPECT_EQ(ns.MustExec(sysctl + " net.inet.ip.forwarding=1"), "net.inet.ip.forwarding: 0 -> 1\n");
    EXPECT_EQ(ns.MustExec("cat /proc/sys/net/ipv4/ip_forward"), "1\n");
    EXPECT_EQ(ns.MustExec(sysctl + " -n net.inet.ip.forwarding"), "1\n");
    // The quotes hand over the whole text as one argument, so the semicolon reaches the tool and
    // not the shell. It must be refused, and the value stays 1.
    const auto bad = ns.Exec(sysctl + " 'net.inet.ip.forwarding=1; echo x' 2>&1");
    EXPECT_NE(bad.status, 0);
    EXPECT_EQ(ns.MustExec("cat /proc/sys/net/ipv4/ip_forward"), "1\n");
    // Other names go to the system's sysctl.
    EXPECT_EQ(ns.MustExec(sysctl + " -n net.ipv4.ip_forward"), "1\n");
    EXPECT_EQ(ns.MustExec(sysctl + " net.inet.ip.forwarding=0"), "net.inet.ip.forwarding: 1 -> 0\n");
    EXPECT_EQ(ReadFile("/proc/sys/net/ipv4/ip_forward"), hostForward);
}

// Filter rules on real traffic: as in pf, the last matching rule decides, and an allowed
// connection's replies pass.
//
//   client 198.18.7.2/24 ==veth== 198.18.7.1/24 server (http :80, filter on its veth end)
TEST(SysPfctlTool, LastMatchingFilterRuleDecides) {
    if (Skip()) GTEST_SKIP() << "needs root, network namespaces and nft";
    if (testsupport::Shell("command -v curl && command -v python3").status != 0)
        GTEST_SKIP() << "needs curl and python3";
    NetNs client, server;
    testsupport::Veth link(client, "198.18.7.2", server, "198.18.7.1");
    testsupport::TempDir site;
    std::ofstream(site.Path() + "/index.txt") << "served\n";
    // exec puts python3 in place of the background shell, so "$!" is the server's own process id.
    // Its output goes to /dev/null so that it does not hold open the output that MustExec reads.
    const int pid = std::stoi(server.MustExec("exec python3 -m http.server 80 --bind 198.18.7.1 --directory " +
                                              site.Path() + " >/dev/null 2>&1 & echo $!"));
    // Stops the server on every return, failed ASSERTs included. Being declared after the
    // namespaces, the link and the site folder, it is destroyed before them.
    struct Killer {
        int pid;
        ~Killer() { ::kill(pid, SIGTERM); }
    } killer{pid};
    const std::string curl = "curl -s -m 5 http://198.18.7.1/index.txt";
    // A blocked SYN is dropped: give up after a second (an allowed one answers at once).
    const std::string curlBlocked = "curl -s -m 1 http://198.18.7.1/index.txt";
    // The server needs a moment to listen. Up to 100 tries with pauses of 100 ms are made, before
    // any filter is loaded, so a failure here is not the filter's doing.
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        up = client.Exec(curl).output == "served\n";
        if (!up) ::usleep(100000);
    }
    ASSERT_TRUE(up) << "the server did not start";

    testsupport::TempDir dir;
    const std::string file = dir.Path() + "/rules";
    const std::string load = Tool("pfctl") + " -a com.apple/tavoria -f " + file;
    // The server was passed second to Veth, so its end is NameB; the filter sees the client's
    // packets arrive there.
    const std::string ifName = link.NameB();
    const std::string block = "block in on " + ifName + " proto tcp flags S/SA \n";
    const std::string pass = "pass in on " + ifName + " proto tcp from 198.18.7.2 to any port { 80 } keep state\n";
    ASSERT_EQ(server.Exec(Tool("pfctl") + " -e").status, 0);

    // Opening the file truncates it, and the stream closes with the statement, so each stage loads
    // exactly the text written for it.
    std::ofstream(file) << block;
    ASSERT_EQ(server.Exec(load).status, 0);
    EXPECT_NE(client.Exec(curlBlocked).output, "served\n");  // new connections are blocked

    // The client's SYN matches both rules. In nftables the first verdict in a chain would stand,
    // so the tool writes the pass ahead of the block to give the last pf rule its say.
    std::ofstream(file) << block + pass;
    ASSERT_EQ(server.Exec(load).status, 0);
    EXPECT_EQ(client.Exec(curl).output, "served\n");  // the later pass wins

    // The same two rules as before, swapped, so that only their order can explain the different
    // result.
    std::ofstream(file) << pass + block;
    ASSERT_EQ(server.Exec(load).status, 0);
    EXPECT_NE(client.Exec(curlBlocked).output, "served\n");  // the later block wins

    // With the filter rules gone but pf still enabled, traffic flows again: a packet that matches
    // no rule is accepted.
    ASSERT_EQ(server.Exec(Tool("pfctl") + " -a com.apple/tavoria -F rules").status, 0);
    EXPECT_EQ(client.Exec(curl).output, "served\n");
    ASSERT_EQ(server.Exec(Tool("pfctl") + " -d").status, 0);
    EXPECT_NE(server.Exec("nft list table ip tavoria_pf").status, 0);
}
