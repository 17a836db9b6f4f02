// The netlink route and neighbour reader and the route/netstat stand-ins, against the real
// tables of a namespace of the test's own:
//
//   namespace A  198.18.0.2/24 [veth] 198.18.0.1/24  namespace B
//   A: default via 198.18.0.1

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RouteTable.h"
#include "TestSupport.h"
#include "tav_config.h"

namespace {

std::string Tool(const char* name) { return std::string(TAV_TOOLS_DIR) + "/" + name; }

std::string V4(const sockaddr_storage& ss) {
    if (ss.ss_family != AF_INET) return "-";
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, text, sizeof text);
    return text;
}

struct TwoHosts {
    testsupport::NetNs a;
    testsupport::NetNs b;
    testsupport::Veth link{a, "198.18.0.2", b, "198.18.0.1"};
    TwoHosts() { a.MustExec("ip route add default via 198.18.0.1"); }
};

TEST(SysRouteTable, DefaultRouteConnectedNetworkAndNeighbour) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    TwoHosts hosts;
    hosts.a.MustExec("ping -c 1 -W 2 198.18.0.1 >/dev/null");
    // B's hardware address as iproute2 reports it.
    const std::string mac = testsupport::MustShell(
        "ip netns exec " + hosts.b.Name() + " cat /sys/class/net/" + hosts.link.NameB() +
        "/address | tr -d '\\n'");

    const int rc = hosts.a.ForkIn([&]() -> int {
        std::vector<platform::RouteRecord> routes;
        int error = -1;
        if (!platform::ReadRoutes(routes, error) || error != 0) return 10;
        bool sawDefault = false;
        bool sawConnected = false;
        for (const auto& r : routes) {
            if (r.dst.ss_family != AF_INET) continue;
            if (V4(r.dst) == "0.0.0.0" && r.prefixLength == 0) {
                sawDefault = (r.addrs & platform::kRtaGateway) != 0 &&
                             V4(r.gateway) == "198.18.0.1" &&
                             (r.flags & platform::kRtfUp) != 0 &&
                             (r.flags & platform::kRtfGateway) != 0 &&
                             V4(r.netmask) == "0.0.0.0";
            }
            if (V4(r.dst) == "198.18.0.0" && r.prefixLength == 24) {
                sawConnected = (r.addrs & platform::kRtaGateway) == 0 &&
                               V4(r.netmask) == "255.255.255.0" &&
                               (r.flags & platform::kRtfHost) == 0 && r.ifIndex != 0;
            }
        }
        if (!sawDefault) return 11;
        if (!sawConnected) return 12;

        std::vector<platform::NeighbourRecord> neighbours;
        if (!platform::ReadNeighbours(AF_INET, neighbours, error)) return 13;
        for (const auto& n : neighbours) {
            if (V4(n.addr) != "198.18.0.1") continue;
            char text[18];
            std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", n.lladdr[0],
                          n.lladdr[1], n.lladdr[2], n.lladdr[3], n.lladdr[4], n.lladdr[5]);
            return (n.lladdrLength == 6 && mac == text) ? 0 : 14;
        }
        return 15;
    });
    EXPECT_EQ(rc, 0);
}

TEST(SysRouteTable, NeighbourFamilyRefused) {
    std::vector<platform::NeighbourRecord> neighbours;
    int error = 0;
    EXPECT_FALSE(platform::ReadNeighbours(AF_UNIX, neighbours, error));
    EXPECT_NE(error, 0);
}

TEST(SysRouteStandIn, AddAndDeleteShowInIpRoute) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    TwoHosts hosts;
    auto& a = hosts.a;
    const std::string route = Tool("route");
    auto json = [&] { return a.MustExec("ip -j route show table main"); };

    // A network through a next hop.
    auto r = a.Exec(route + " add -net 198.19.5.0/24 198.18.0.1");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "add net 198.19.5.0: gateway 198.18.0.1\n");
    EXPECT_NE(json().find(R"("dst":"198.19.5.0/24","gateway":"198.18.0.1")"), std::string::npos)
        << json();
    // The same again is refused as macOS refuses it.
    r = a.Exec(route + " add -net 198.19.5.0/24 198.18.0.1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("route: writing to routing socket: File exists"), std::string::npos);
    r = a.Exec(route + " delete -net 198.19.5.0/24 198.18.0.1");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(json().find("198.19.5.0/24"), std::string::npos);

    // A gateway that is one of our own addresses routes through its interface.
    r = a.Exec(route + " add -net 198.19.6.0/24 198.18.0.2");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(json().find(R"("dst":"198.19.6.0/24","dev":")" + hosts.link.NameA() + "\""),
              std::string::npos)
        << json();
    ASSERT_EQ(a.Exec(route + " delete -net 198.19.6.0/24 198.18.0.2").status, 0);
    EXPECT_EQ(json().find("198.19.6.0/24"), std::string::npos);

    // Host routes, deleted by the bare address.
    ASSERT_EQ(a.Exec(route + " add -host 198.19.7.7 198.18.0.1").status, 0);
    EXPECT_NE(json().find(R"("dst":"198.19.7.7","gateway":"198.18.0.1")"), std::string::npos);
    ASSERT_EQ(a.Exec(route + " delete 198.19.7.7").status, 0);
    EXPECT_EQ(json().find("198.19.7.7"), std::string::npos);
    EXPECT_NE(json().find(R"("dst":"default","gateway":"198.18.0.1")"), std::string::npos);

    // Deleting what is not there fails; text that is not an address never reaches ip(8).
    EXPECT_EQ(a.Exec(route + " delete -net 198.19.9.0/24 198.18.0.1").status, 1);
    r = a.Exec(route + " add -net '198.19.8.0/24;touch /tmp/x' 198.18.0.1");
    EXPECT_EQ(r.status, 68);
    EXPECT_EQ(a.Exec(route + " frobnicate 1.2.3.4").status, 64);
}

// The forms the daemon and the macOS tool's other callers use, and the refusals, each with the
// lines and exit code of macOS's route.
TEST(SysRouteStandIn, HostRoutesQuietDefaultAndRefusals) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    TwoHosts hosts;
    auto& a = hosts.a;
    const std::string route = Tool("route");
    auto json = [&] { return a.MustExec("ip -j route show table main"); };

    // A link's host route: "-net" with a /32 network through the local end of a point-to-point
    // interface (the local address is the one ip(8) lists first), with macOS's "net" line.
    a.MustExec("ip tuntap add utun3 mode tun && ip addr add 100.64.0.1 peer 100.64.0.2 dev utun3 && "
               "ip link set utun3 up");
    auto r = a.Exec(route + " add -net 100.64.9.9/32 100.64.0.1");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "add net 100.64.9.9: gateway 100.64.0.1\n");
    EXPECT_NE(json().find(R"("dst":"100.64.9.9","dev":"utun3","scope":"link","prefsrc":"100.64.0.1")"),
              std::string::npos)
        << json();
    r = a.Exec(route + " delete -net 100.64.9.9/32 100.64.0.1");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "delete net 100.64.9.9: gateway 100.64.0.1\n");
    EXPECT_EQ(json().find("100.64.9.9"), std::string::npos);

    // A bare address is a host; "-q" prints nothing; "default" replaces nothing that exists.
    r = a.Exec(route + " -q add 198.19.7.8 198.18.0.2");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    EXPECT_NE(json().find(R"("dst":"198.19.7.8","dev":")" + hosts.link.NameA()), std::string::npos);
    r = a.Exec(route + " add default 198.18.0.1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "route: writing to routing socket: File exists\n"
                        "add net default: gateway 198.18.0.1: File exists\n");
    r = a.Exec(route + " delete 198.19.7.8");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "delete host 198.19.7.8\n");
    r = a.Exec(route + " delete 198.19.7.8");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "route: writing to routing socket: not in table\n"
                        "delete host 198.19.7.8: not in table\n");

    // IPv6, told by the addresses' colons.
    a.MustExec("ip addr add 2001:db8:1::2/64 dev " + hosts.link.NameA() + " nodad");
    r = a.Exec(route + " add -net 2001:db8:5::/64 2001:db8:1::1");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "add net 2001:db8:5::: gateway 2001:db8:1::1\n");
    EXPECT_NE(a.MustExec("ip -6 route show 2001:db8:5::/64").find("via 2001:db8:1::1"),
              std::string::npos);

    // What the kernel refuses: the reason as ip(8) words it, exit 1.
    r = a.Exec(route + " add -net 198.19.8.3/24 198.18.0.1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("route: writing to routing socket: Error: Invalid prefix for given "
                            "prefix length."),
              std::string::npos)
        << r.output;
    r = a.Exec(route + " add -net 198.19.8.0/24 10.9.9.9");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "route: writing to routing socket: Network is unreachable\n"
                        "add net 198.19.8.0: gateway 10.9.9.9: Network is unreachable\n");
    // Text that looks like an address but is none never reaches the kernel.
    r = a.Exec(route + " add -net 198.19.13.0/33 198.18.0.1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("inet prefix is expected rather than \"198.19.13.0/33\""),
              std::string::npos)
        << r.output;
    r = a.Exec(route + " add -net 198.19.13.0/24 198.18.0.256");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("inet address is expected rather than \"198.18.0.256\""),
              std::string::npos)
        << r.output;

    // Command lines macOS's route refuses: exit 64 and its usage line.
    for (const char* bad : {" add 1.2.3.4", " add delete 1.2.3.4", " add -host 198.19.1.1/32 198.18.0.1",
                            " -n add -net 198.19.12.0/24 198.18.0.1 extra", "", " add"}) {
        r = a.Exec(route + bad);
        EXPECT_EQ(r.status, 64) << bad;
        EXPECT_EQ(r.output.rfind("usage: route ", 0), 0u) << bad << ": " << r.output;
    }
    EXPECT_EQ(a.Exec(route + " add -net 198.19.0.0/16 '$(id)'").status, 68);
    EXPECT_EQ(a.Exec(route + " add -net 198.19.0.0/16 198.18.0.1%").status, 1);
}

TEST(SysRouteStandIn, NetstatListsTheTableInNetstatLayout) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    TwoHosts hosts;
    hosts.a.MustExec("ip route add 198.19.10.10 via 198.18.0.1");
    const std::string out = hosts.a.MustExec(Tool("netstat") + " -rn");
    const std::string ifindex = hosts.a.MustExec("cat /sys/class/net/" + hosts.link.NameA() +
                                                 "/ifindex | tr -d '\\n'");
    const std::string dev = hosts.link.NameA();
    auto line = [](const std::string& d, const std::string& g, const std::string& f,
                   const std::string& n) {
        char text[160];
        std::snprintf(text, sizeof text, "%-39s %-39s %-8s %8s\n", d.c_str(), g.c_str(), f.c_str(),
                      n.c_str());
        return std::string(text);
    };
    EXPECT_EQ(out.rfind("Routing tables\n\nInternet:\nDestination", 0), 0u) << out;
    EXPECT_NE(out.find(line("default", "198.18.0.1", "UGS", dev)), std::string::npos) << out;
    EXPECT_NE(out.find(line("198.18.0.0/24", "link#" + ifindex, "U", dev)), std::string::npos)
        << out;
    EXPECT_NE(out.find(line("198.19.10.10", "198.18.0.1", "UHGS", dev)), std::string::npos) << out;
    EXPECT_NE(out.find("\nInternet6:\n"), std::string::npos);
    EXPECT_EQ(hosts.a.Exec(Tool("netstat") + " -an").status, 64);
}

}  // namespace

namespace {

// The IPv4 routes of a read as "destination/prefix via gateway up|down" lines, in the kernel's
// order: enough to tell two reads of the table apart.
std::string V4Table(const std::vector<platform::RouteRecord>& routes) {
    std::string out;
    for (const auto& r : routes) {
        if (r.dst.ss_family != AF_INET) continue;
        out += V4(r.dst) + "/" + std::to_string(r.prefixLength);
        if ((r.addrs & platform::kRtaGateway) != 0) out += " via " + V4(r.gateway);
        out += (r.flags & platform::kRtfUp) != 0 ? " up\n" : " down\n";
    }
    return out;
}

// Reads the table both ways: true when both reads succeed and agree.
bool SameAsFresh(std::string& kept, std::string& fresh) {
    std::vector<platform::RouteRecord> a;
    std::vector<platform::RouteRecord> b;
    int error = 0;
    if (!platform::ReadRoutesKept(a, error) || !platform::ReadRoutes(b, error)) return false;
    kept = V4Table(a);
    fresh = V4Table(b);
    return kept == fresh;
}

}  // namespace

// The kept copy is the table as it is after every kind of change: a route replaced by another
// process, a route added, an address removed, the link taken down (the kernel drops the routes
// through it). The copy is first read in the parent, in
// another namespace, so that the child's first read must not be the parent's copy either.
TEST(SysRouteTable, KeptCopyFollowsEveryChange) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    TwoHosts hosts;
    std::vector<platform::RouteRecord> parent;
    int parentError = 0;
    ASSERT_TRUE(platform::ReadRoutesKept(parent, parentError));
    const std::string dev = hosts.link.NameA();
    hosts.a.MustExec("ip addr add 198.18.7.2/24 dev " + dev);

    const int rc = hosts.a.ForkIn([&]() -> int {
        std::string kept;
        std::string fresh;
        auto has = [&](const std::string& line) { return kept.find(line) != std::string::npos; };
        if (!SameAsFresh(kept, fresh) || !has("0.0.0.0/0 via 198.18.0.1 up")) return 10;
        // Asked again with nothing changed: the same table.
        if (!SameAsFresh(kept, fresh) || !has("0.0.0.0/0 via 198.18.0.1 up")) return 11;
        if (std::system("ip route replace default via 198.18.7.1") != 0) return 12;
        if (!SameAsFresh(kept, fresh) || !has("0.0.0.0/0 via 198.18.7.1 up")) return 13;
        if (std::system("ip route add 198.19.9.0/24 via 198.18.0.1") != 0) return 14;
        if (!SameAsFresh(kept, fresh) || !has("198.19.9.0/24 via 198.18.0.1 up")) return 15;
        // Removing an address takes its network's route away.
        if (std::system(("ip addr del 198.18.7.2/24 dev " + dev).c_str()) != 0) return 16;
        if (!SameAsFresh(kept, fresh) || has("198.18.7.0/24")) return 17;
        // Taking the link down takes every route through it away.
        if (std::system(("ip link set " + dev + " down").c_str()) != 0) return 18;
        if (!SameAsFresh(kept, fresh) || has("0.0.0.0/0") || has("198.19.9.0/24") || has("198.18.0.0/24"))
            return 19;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}
