// The scutil and networksetup stand-ins, against real interfaces, routes and resolver files,
// each inside a network namespace of its own (which has its own /etc/resolv.conf).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "TestSupport.h"
#include "tav_config.h"

namespace {

std::string Tool(const std::string& name) { return std::string(TAV_TOOLS_DIR) + "/" + name; }

using testsupport::ReadFile;

// A namespace with one service: a veth end with an address, a default route through it and,
// when given, an alias as its user-defined name. The other end has no address (no service).
class DnsHost {
public:
    explicit DnsHost(const std::string& resolv, const std::string& alias = "") : ns(resolv) {
        const std::string n = "ip -n " + ns.Name() + " ";
        testsupport::MustShell(n + "link add tveth0 type veth peer name tveth1");
        if (!alias.empty()) testsupport::MustShell(n + "link set tveth0 alias '" + alias + "'");
        testsupport::MustShell(n + "addr add 198.18.7.2/24 dev tveth0");
        testsupport::MustShell(n + "link set tveth0 up");
        testsupport::MustShell(n + "link set tveth1 up");
        testsupport::MustShell(n + "route add default via 198.18.7.1 dev tveth0");
    }
    // Runs a shell command in the namespace with the services' state file in a private folder.
    testsupport::CmdResult Run(const std::string& cmd) const {
        return ns.Exec("export TAV_NETSERVICES_STATE=" + dir.Path() + "/state.json; " + cmd);
    }
    std::string Scutil(const std::string& commands) const {
        return Run("printf '" + commands + "' | " + Tool("scutil")).output;
    }
    std::string PrimaryId() const {
        std::string out = Scutil("open\\nget State:/Network/Global/IPv4\\nd.show\\nquit\\n");
        const std::string key = "  PrimaryService : ";
        auto at = out.find(key);
        if (at == std::string::npos) return "";
        return out.substr(at + key.size(), 36);
    }
    testsupport::NetNs ns;
    testsupport::TempDir dir;
};

bool Ready() { return testsupport::CanUseNamespaces(); }

}  // namespace

// The primary service's id, name and servers in force, in scutil's own layout.
TEST(SysDnsTools, ScutilShowsThePrimaryServiceAndItsServers)
{
    if (!Ready()) GTEST_SKIP() << "needs root and network namespaces";
    DnsHost host("nameserver 192.0.2.53\n");
    const std::string id = host.PrimaryId();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id, host.PrimaryId());  // stable
    EXPECT_EQ(host.Scutil("open\\nget State:/Network/Global/IPv4\\nd.show\\nquit\\n"),
              "<dictionary> {\n"
              "  PrimaryInterface : tveth0\n"
              "  PrimaryService : " + id + "\n"
              "  Router : 198.18.7.1\n"
              "}\n");
    EXPECT_EQ(host.Scutil("show Setup:/Network/Service/" + id + "\\nquit\\n"),
              "<dictionary> {\n"
              "  Interface : <dictionary> {\n"
              "    DeviceName : tveth0\n"
              "    Type : Ethernet\n"
              "    UserDefinedName : tveth0\n"
              "  }\n"
              "  UserDefinedName : tveth0\n"
              "}\n");
    EXPECT_EQ(host.Scutil("show State:/Network/Service/" + id + "/DNS\\nquit\\n"),
              "<dictionary> {\n"
              "  ServerAddresses : <array> {\n"
              "    0 : 192.0.2.53\n"
              "  }\n"
              "}\n");
    // The listing names the service's DNS entity before its other entities.
    const std::string list = host.Scutil("list\\nquit\\n");
    EXPECT_NE(list.find("  subKey [0] = Setup:/Network/Service/" + id + "\n"), std::string::npos) << list;
    EXPECT_LT(list.find("State:/Network/Service/" + id + "/DNS"),
              list.find("State:/Network/Service/" + id + "/IPv4"));
    EXPECT_EQ(host.Scutil("show State:/Network/Service/00000000-0000-0000-0000-000000000000/DNS\\n"),
              "  No such key\n");
    // No IPv6 default route: no dictionary, and d.show shows an empty one at once.
    EXPECT_EQ(host.Scutil("get State:/Network/Global/IPv6\\nd.show\\n"), "  No such key\n<dictionary> {\n}\n");
}

// More than three servers in force are all listed.
TEST(SysDnsTools, ScutilListsMoreThanThreeServers)
{
    if (!Ready()) GTEST_SKIP() << "needs root and network namespaces";
    DnsHost host("nameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver 2001:db8::3\nnameserver 192.0.2.4\n");
    EXPECT_EQ(host.Scutil("show State:/Network/Service/" + host.PrimaryId() + "/DNS\\n"),
              "<dictionary> {\n"
              "  ServerAddresses : <array> {\n"
              "    0 : 192.0.2.1\n"
              "    1 : 192.0.2.2\n"
              "    2 : 2001:db8::3\n"
              "    3 : 192.0.2.4\n"
              "  }\n"
              "}\n");
}

// A name with blanks is one argument; a service without servers says so; configuring the
// primary service rewrites the resolver file, and "empty" gives back what was in force before.
TEST(SysDnsTools, NetworksetupSetsAndEmptiesAServiceNamedWithBlanks)
{
    if (!Ready()) GTEST_SKIP() << "needs root and network namespaces";
    const std::string name = "USB 10/100/1000 LAN";
    DnsHost host("search example.test\nnameserver 192.0.2.53\n", name);
    EXPECT_NE(host.Scutil("show Setup:/Network/Service/" + host.PrimaryId() + "\\n")
                  .find("  UserDefinedName : " + name + "\n"),
              std::string::npos);
    const std::string ns = Tool("networksetup");
    auto r = host.Run(ns + " -getdnsservers '" + name + "'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "There aren't any DNS Servers set on " + name + ".\n");

    EXPECT_EQ(host.Run(ns + " -setdnsservers '" + name + "' 127.0.0.1 2001:db8::1").status, 0);
    EXPECT_EQ(host.Run(ns + " -getdnsservers '" + name + "'").output, "127.0.0.1\n2001:db8::1\n");
    EXPECT_EQ(ReadFile(host.ns.ResolvConfPath()),
              "search example.test\nnameserver 127.0.0.1\nnameserver 2001:db8::1\n");
    EXPECT_NE(host.Scutil("show Setup:/Network/Service/" + host.PrimaryId() + "/DNS\\n").find("    1 : 2001:db8::1\n"),
              std::string::npos);

    EXPECT_EQ(host.Run(ns + " -setdnsservers '" + name + "' empty").status, 0);
    EXPECT_EQ(host.Run(ns + " -getdnsservers '" + name + "'").output,
              "There aren't any DNS Servers set on " + name + ".\n");
    EXPECT_EQ(ReadFile(host.ns.ResolvConfPath()), "search example.test\nnameserver 192.0.2.53\n");
}

TEST(SysDnsTools, NetworksetupRefusesBadParameters)
{
    if (!Ready()) GTEST_SKIP() << "needs root and network namespaces";
    DnsHost host("nameserver 192.0.2.53\n");
    const std::string ns = Tool("networksetup");
    auto r = host.Run(ns + " -getdnsservers 'Wi-Fi'");
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.output.find("Wi-Fi is not a recognized network service."), std::string::npos);
    r = host.Run(ns + " -setdnsservers tveth0 192.0.2.1 ''");  // an empty word is no address
    EXPECT_EQ(r.status, 4);
    r = host.Run(ns + " -setdnsservers tveth0 'nameserver 1.2.3.4'");
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(ReadFile(host.ns.ResolvConfPath()), "nameserver 192.0.2.53\n");
    // A state file that cannot be written is a failed commit.
    r = host.ns.Exec("TAV_NETSERVICES_STATE=/proc/version/state.json " + ns + " -setdnsservers tveth0 192.0.2.9");
    EXPECT_EQ(r.status, 14) << r.output;
}

// A state file that is not what the tools write reads as no configuration, and the next change
// writes a sound one: a service's stray entries (not text) are dropped, its servers are kept.
TEST(SysDnsTools, AStateFileOfAnotherShapeReadsAsNoConfiguration)
{
    if (!Ready()) GTEST_SKIP() << "needs root and network namespaces";
    DnsHost host("nameserver 192.0.2.53\n", "Office LAN");
    const std::string ns = Tool("networksetup");
    const std::string state = host.dir.Path() + "/state.json";
    for (const char* text : {"", "not json", "[1,2]", "{\"configured\": [\"tveth0\"]}",
                             "{\"configured\": {\"tveth0\": \"192.0.2.1\"}}", "{\"configured\": {\"tveth0\": [1, null]}}"}) {
        SCOPED_TRACE(text);
        {
            std::ofstream(state, std::ios::trunc) << text;
        }
        auto r = host.Run(ns + " -getdnsservers 'Office LAN'");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, "There aren't any DNS Servers set on Office LAN.\n");
        EXPECT_NE(host.Scutil("list\\n").find("/DNS"), std::string::npos);
    }
    {
        std::ofstream(state, std::ios::trunc) << "{\"configured\": {\"tveth0\": [7, \"192.0.2.7\"]}, \"other\": 1}";
    }
    EXPECT_EQ(host.Run(ns + " -getdnsservers 'Office LAN'").output, "192.0.2.7\n");
    EXPECT_EQ(host.Run(ns + " -setdnsservers 'Office LAN' 192.0.2.8").status, 0);
    EXPECT_EQ(host.Run(ns + " -getdnsservers 'Office LAN'").output, "192.0.2.8\n");
    EXPECT_EQ(ReadFile(host.ns.ResolvConfPath()), "nameserver 192.0.2.8\n");
    EXPECT_EQ(host.Run(ns + " -setdnsservers 'Office LAN' empty").status, 0);
    EXPECT_EQ(host.Run(ns + " -getdnsservers 'Office LAN'").output,
              "There aren't any DNS Servers set on Office LAN.\n");
}
