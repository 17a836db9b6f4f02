// The ifconfig stand-in against the real interfaces of namespaces of the test's own:
//
//   namespace A  198.18.0.2/24 [veth] 198.18.0.1/24  namespace B
//   A also holds utun7, a TUN device made with `ip tuntap add` (no process attached).

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "tav_config.h"

namespace {

const std::string kIfconfig = std::string(TAV_TOOLS_DIR) + "/ifconfig";

// One namespace's IPv4 addresses ("address/prefix ...") or routes ("destination ...") of a
// device, read from iproute2's JSON.
const char* kAddrScript =
    "import json,sys; print(' '.join(a['local']+'/'+str(a['prefixlen']) for l in "
    "json.load(sys.stdin) for a in l['addr_info'] if a['family']=='inet'))";
const char* kRouteScript =
    "import json,sys; print(' '.join(r['dst'] for r in json.load(sys.stdin)))";
const char* kMtuScript = "import json,sys; print(json.load(sys.stdin)[0]['mtu'])";
const char* kUpScript = "import json,sys; print('UP' in json.load(sys.stdin)[0]['flags'])";

struct Hosts {
    testsupport::NetNs a;
    testsupport::NetNs b;
    testsupport::Veth link{a, "198.18.0.2", b, "198.18.0.1"};
    Hosts() { a.MustExec("ip tuntap add utun7 mode tun && ip link set utun7 mtu 1280"); }

    std::string Json(const std::string& what, const char* script) const {
        std::string out = a.MustExec("ip -j " + what + " | python3 -c \"" + script + "\"");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    testsupport::CmdResult Run(const std::string& args) const { return a.Exec(kIfconfig + args); }
};

TEST(SysIfconfigTool, ListsInterfacesInIfconfigLayout) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    Hosts h;
    const std::string veth = h.link.NameA();
    const std::string mac = h.a.MustExec("cat /sys/class/net/" + veth + "/address | tr -d '\\n'");
    const std::string index = h.a.MustExec("cat /sys/class/net/" + veth + "/ifindex | tr -d '\\n'");

    auto r = h.Run(" lo");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("lo: flags=49<UP,LOOPBACK,RUNNING> mtu 65536\n"
                            "\tinet 127.0.0.1 netmask 0xff000000 \n"),
              0u)
        << r.output;

    r = h.Run(" " + veth);
    ASSERT_EQ(r.status, 0) << r.output;
    // Linux BROADCAST, MULTICAST, UP and LOWER_UP are macOS's bits 0x2, 0x8000, 0x1 and 0x40.
    EXPECT_EQ(r.output.find(veth + ": flags=8043<UP,BROADCAST,RUNNING,MULTICAST> mtu 1500\n"
                                   "\tether " + mac + " \n"),
              0u)
        << r.output;
    EXPECT_NE(r.output.find("\tinet 198.18.0.2 netmask 0xffffff00 \n"), std::string::npos);
    // Link-local IPv6 carries the interface as its zone and the index as scope id.
    char scope[16];
    std::snprintf(scope, sizeof scope, "0x%x", std::stoi(index));
    EXPECT_NE(r.output.find("%" + veth + " prefixlen 64 scopeid " + scope + " \n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("\tstatus: active\n"), std::string::npos);

    // A TUN device is point-to-point, without ARP, and down until it is given an address.
    r = h.Run(" utun7");
    EXPECT_EQ(r.output, "utun7: flags=8090<POINTOPOINT,NOARP,MULTICAST> mtu 1280\n");

    // Without a name: every interface, each header at the start of a line.
    r = h.Run("");
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("lo: flags="), std::string::npos);
    EXPECT_NE(r.output.find("\nutun7: flags=8090<"), std::string::npos);
    EXPECT_NE(r.output.find("\n" + veth + ": flags=8043<"), std::string::npos);
}

TEST(SysIfconfigTool, PointToPointAddressComesAndGoes) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    Hosts h;
    // The command as the adapter code gives it: the address twice, two blanks between.
    const std::string add = " utun7 inet 198.18.5.1  198.18.5.1 add netmask 255.255.255.0";
    auto r = h.Run(add);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(h.Json("addr show dev utun7", kAddrScript), "198.18.5.1/24");
    EXPECT_EQ(h.Json("link show dev utun7", kUpScript), "True");
    // No route to the netmask's network: the caller adds that one.
    EXPECT_EQ(h.Json("route show dev utun7", kRouteScript), "");
    r = h.Run(" utun7");
    EXPECT_EQ(r.output,
              "utun7: flags=8091<UP,POINTOPOINT,NOARP,MULTICAST> mtu 1280\n"
              "\tinet 198.18.5.1 --> 198.18.5.1 netmask 0xffffff00 \n");

    // Once more: already there is fine.
    EXPECT_EQ(h.Run(add).status, 0);
    EXPECT_EQ(h.Json("addr show dev utun7", kAddrScript), "198.18.5.1/24");

    // Deleted as the adapter code asks, with its trailing blank.
    r = h.Run(" utun7 198.18.5.1 delete ");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(h.Json("addr show dev utun7", kAddrScript), "");
    r = h.Run(" utun7 198.18.5.1 delete");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "ifconfig: ioctl (SIOCDIFADDR): Can't assign requested address\n");
}

TEST(SysIfconfigTool, BroadcastAddressGetsItsNetworkRoute) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    Hosts h;
    const std::string veth = h.link.NameA();
    ASSERT_EQ(h.Run(" " + veth + " inet 198.19.9.1 alias netmask 0xffff0000").status, 0);
    EXPECT_EQ(h.Json("addr show dev " + veth, kAddrScript), "198.18.0.2/24 198.19.9.1/16");
    EXPECT_EQ(h.Json("route show dev " + veth, kRouteScript), "198.18.0.0/24 198.19.0.0/16");
    ASSERT_EQ(h.Run(" " + veth + " inet 198.19.9.1 -alias").status, 0);
    EXPECT_EQ(h.Json("addr show dev " + veth, kAddrScript), "198.18.0.2/24");
}

TEST(SysIfconfigTool, MtuUpAndDown) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    Hosts h;
    const std::string veth = h.link.NameA();
    ASSERT_EQ(h.Run(" " + veth + " mtu 9000").status, 0);
    EXPECT_EQ(h.Json("link show dev " + veth, kMtuScript), "9000");
    auto r = h.Run(" " + veth + " mtu 70000");  // above what veth takes
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "ifconfig: ioctl SIOCSIFMTU (set mtu): Invalid argument\n");
    EXPECT_EQ(h.Json("link show dev " + veth, kMtuScript), "9000");
    ASSERT_EQ(h.Run(" " + veth + " down").status, 0);
    EXPECT_EQ(h.Json("link show dev " + veth, kUpScript), "False");
    ASSERT_EQ(h.Run(" " + veth + " up").status, 0);
    EXPECT_EQ(h.Json("link show dev " + veth, kUpScript), "True");
}

TEST(SysIfconfigTool, RefusesWhatItDoesNotKnow) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    Hosts h;
    auto r = h.Run(" utun9");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "ifconfig: interface utun9 does not exist\n");
    struct Case {
        const char* args;
        const char* why;
    } cases[] = {
        {" 'utun7;touch /tmp/x'", "shell text in the name"},
        {" -utun7", "a name that is an option"},
        {" utun7 mtu 12x", "MTU not a number"},
        {" utun7 mtu", "MTU missing"},
        {" utun7 inet 198.18.5.1 add netmask 255.0.255.0", "netmask with a gap"},
        {" utun7 inet 198.18.5.1 add netmask 0xffffff", "short hex netmask"},
        {" utun7 inet 198.18.5 add", "three-part address"},
        {" utun7 inet 198.18.5.256 add", "octet above 255"},
        {" utun7 inet '198.18.5.1;reboot' add", "shell text in the address"},
        {" utun7 inet 198.18.5.1 198.18.5.2 add", "a different far end"},
        {" utun7 inet 198.18.5.1", "neither add nor delete"},
        {" utun7 inet 198.18.5.1 add delete", "both"},
        {" utun7 frobnicate", "unknown word"},
        {" utun7 up down", "two states"},
    };
    for (const auto& c : cases) {
        r = h.Run(c.args);
        EXPECT_EQ(r.status, 64) << c.why << ": " << r.output;
    }
    EXPECT_EQ(h.Json("addr show dev utun7", kAddrScript), "");
    EXPECT_EQ(h.Json("link show dev utun7", kMtuScript), "1280");
}

}  // namespace
