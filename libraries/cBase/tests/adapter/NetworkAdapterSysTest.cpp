// Adapters, the primary address, the default gateway and the route commands against the real
// tables of namespaces of the test's own. Each check runs in a child forked into the namespace,
// so the adapter tables of this process are not touched.
//
//   namespace A  198.18.0.2/24 (+ 2001:db8:0:1::2/64) [veth] 198.18.0.1/24  namespace B
//   A: default via 198.18.0.1

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "NetworkAdapter.h"
#include "pPlatformService.h"
#include "BaseThread.h"
#include "TestSupport.h"

namespace {

using tav::IPAddr;

IPAddr A(const char* text) {
    IPAddr a;
    a.Put(text);
    return a;
}

using testsupport::ReadFile;

struct Lan {
    testsupport::NetNs a;
    testsupport::NetNs b;
    testsupport::Veth link{a, "198.18.0.2", b, "198.18.0.1"};
    explicit Lan(bool withDefault = true) {
        if (withDefault) a.MustExec("ip route add default via 198.18.0.1");
    }
};

TEST(SysNetworkAdapter, PrimaryAddressAndGatewayHardwareAddress) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    Lan lan;
    testsupport::TempDir dir;
    const std::string report = dir.Path() + "/report";
    const int rc = lan.a.ForkIn([&]() -> int {
        NetworkAdapter::CheckAdaptersCurrent(true);
        if (NetworkAdapter::GetPrimaryIPAddress(false).GetStr() != "198.18.0.2") return 10;
        const NetworkAdapter primary = NetworkAdapter::GetPrimaryAdapter();
        if (!primary.mValid || primary.GetIFName() != lan.link.NameA()) return 11;
        if (!NetworkAdapter::IsLocalIp(A("198.18.0.2")) || NetworkAdapter::IsLocalIp(A("198.18.0.1")))
            return 12;
        if (!NetworkAdapter::IsMyAddress(A("198.18.0.2"))) return 13;
        if (NetworkAdapter::GetRoutableAdapter(A("198.18.0.77")).GetIFName() != lan.link.NameA())
            return 14;
        if (NetworkAdapter::GetRoutableIPAddress(A("198.18.0.77")).GetStr() != "198.18.0.2")
            return 15;
        if (NetworkAdapter::FindAdapter(std::string("lo")).mValid == false) return 16;
        if (NetworkAdapter::isIPv6Only) return 17;
        // The gateway is not resolved yet: the lookup probes it and reads the table again.
        IPAddr gateway;
        MacAddress hw;
        if (!NetworkAdapter::GetDefaultGateway(gateway, hw)) return 18;
        if (gateway.GetStr() != "198.18.0.1") return 19;
        const MacAddress id = NetworkAdapter::GetPrimaryHWAddressId();
        std::ofstream out(report);
        out << hw.GetStr() << "\n"
            << primary.mHWAddress.GetStr() << "\n"
            << (id ^ NetworkAdapter::gDeviceId).GetStr() << "\n";
        return 0;
    });
    ASSERT_EQ(rc, 0);
    std::istringstream lines(ReadFile(report));
    std::string gatewayHw, ownHw, unmasked;
    std::getline(lines, gatewayHw);
    std::getline(lines, ownHw);
    std::getline(lines, unmasked);
    // What `ip neigh` knows of the gateway, and the interface's own address.
    const std::string neigh = lan.a.MustExec("ip neigh show 198.18.0.1");
    EXPECT_NE(neigh.find("lladdr " + gatewayHw + " "), std::string::npos) << neigh << gatewayHw;
    EXPECT_NE(gatewayHw, "00:00:00:00:00:00");
    const std::string own =
        lan.a.MustExec("cat /sys/class/net/" + lan.link.NameA() + "/address");
    EXPECT_EQ(ownHw + "\n", own);
    // The device id unmasked again is the primary hardware address.
    EXPECT_EQ(unmasked, ownHw);
}

TEST(SysNetworkAdapter, NoGatewayNoPrimaryAddress) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    Lan lan(false);
    const int rc = lan.a.ForkIn([&]() -> int {
        NetworkAdapter::CheckAdaptersCurrent(true);
        if (NetworkAdapter::GetPrimaryIPAddress(false) != IPAddr()) return 10;
        if (NetworkAdapter::GetPrimaryAdapter().mValid) return 11;
        IPAddr gateway;
        MacAddress hw;
        if (NetworkAdapter::GetDefaultGateway(gateway, hw)) return 12;
        // The adapters are still listed.
        std::list<AddressInfo> all;
        NetworkAdapter::GetAllAddresses(all, false, false);
        return NetworkAdapter::FindAddress(all, A("198.18.0.2")) ? 0 : 13;
    });
    EXPECT_EQ(rc, 0);
}

TEST(SysNetworkAdapter, RouteCommandsShowInAndVanishFromTheTable) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    Lan lan;
    lan.a.MustExec("ip -6 addr add 2001:db8:0:1::2/64 dev " + lan.link.NameA() + " nodad");
    auto routes = [&] { return lan.a.MustExec("ip -j route show; ip -j -6 route show"); };
    const int rc = lan.a.ForkIn([&]() -> int {
        NetworkAdapter::CheckAdaptersCurrent(true);
        const NetworkAdapter any;
        any.CreateRouteEntry(A("198.19.5.7"), A("255.255.255.0"), A("198.18.0.1"));
        // An IPv6 netmask counts 128 bits.
        any.CreateRouteEntry(A("2001:db8:5::9"), A("ffff:ffff:ffff:ffff::"), A("2001:db8:0:1::1"));
        const NetworkAdapter veth = NetworkAdapter::FindAdapter(lan.link.NameA());
        veth.CreateRouteEntry(A("198.18.0.77"));
        return 0;
    });
    ASSERT_EQ(rc, 0);
    std::string table = routes();
    EXPECT_NE(table.find(R"("dst":"198.19.5.0/24","gateway":"198.18.0.1")"), std::string::npos)
        << table;
    EXPECT_NE(table.find(R"("dst":"2001:db8:5::/64","gateway":"2001:db8:0:1::1")"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find(R"("dst":"198.18.0.77","dev":")" + lan.link.NameA() + "\""),
              std::string::npos)
        << table;

    const int rc2 = lan.a.ForkIn([&]() -> int {
        const NetworkAdapter any;
        any.DeleteRouteEntry(A("198.19.5.7"), A("255.255.255.0"), A("198.18.0.1"));
        any.DeleteRouteEntry(A("2001:db8:5::9"), A("ffff:ffff:ffff:ffff::"), A("2001:db8:0:1::1"));
        any.DeleteRouteEntry(A("198.18.0.77"));
        // A netmask of 0.0.0.0 and an invalid host run nothing: the default route stays.
        any.DeleteRouteEntry(A("198.18.0.9"), A("0.0.0.0"), A("198.18.0.1"));
        any.DeleteRouteEntry(IPAddr());
        return 0;
    });
    ASSERT_EQ(rc2, 0);
    table = routes();
    EXPECT_EQ(table.find("198.19.5.0/24"), std::string::npos) << table;
    EXPECT_EQ(table.find("2001:db8:5::/64"), std::string::npos) << table;
    EXPECT_EQ(table.find("198.18.0.77"), std::string::npos) << table;
    EXPECT_NE(table.find(R"("dst":"default","gateway":"198.18.0.1")"), std::string::npos) << table;
}

TEST(SysNetworkAdapter, RefreshListsUpInterfacesWithHardwareAddresses) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    Lan lan;
    // An interface that is down is missing from the list; one that is up is there with its
    // hardware address, also without an IP address.
    lan.a.MustExec("ip link add tdown type veth peer name tdownp && "
                   "ip link add tup type veth peer name tupp && "
                   "ip link set tup address 02:00:00:00:00:42 up");
    const int rc = lan.a.ForkIn([&]() -> int {
        NetworkAdapter::CheckAdaptersCurrent(true);
        if (NetworkAdapter::FindAdapter(std::string("tdown")).mValid) return 10;
        const NetworkAdapter up = NetworkAdapter::FindAdapter(std::string("tup"));
        if (!up.mValid || up.mHWAddress.GetStr() != "02:00:00:00:00:42") return 11;
        std::list<AddressInfo> none;
        up.GetIPAddresses(none, false);
        if (!none.empty()) return 12;
        // Names are in order and indexes follow it.
        std::string last;
        for (const auto& adapter : NetworkAdapter::ourLocalAdapters) {
            if (adapter.GetIFName() < last) return 13;
            last = adapter.GetIFName();
        }
        // A refresh within 30 s that is not forced keeps the list as it is.
        NetworkAdapter::ourLocalAdapters.clear();
        NetworkAdapter::CheckAdaptersCurrent(false);
        if (!NetworkAdapter::ourLocalAdapters.empty()) return 14;
        NetworkAdapter::CheckAdaptersCurrent(true);
        if (NetworkAdapter::ourLocalAdapters.empty()) return 15;
        // A new primary address (none once the default route is gone) is flagged by the next
        // refresh.
        NetworkAdapter::primaryAddrChanged = false;
        NetworkAdapter::CheckAdaptersCurrent(true);
        if (NetworkAdapter::primaryAddrChanged) return 16;
        testsupport::MustShell("ip route del default");
        NetworkAdapter::CheckAdaptersCurrent(true);
        return NetworkAdapter::primaryAddrChanged ? 0 : 17;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace

namespace {

TEST(SysNetworkAdapter, IPv4DefaultRouteBeforeIPv6) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    Lan lan;
    lan.a.MustExec("ip -6 route add default via fe80::1 dev " + lan.link.NameA());
    const std::string index =
        lan.a.MustExec("cat /sys/class/net/" + lan.link.NameA() + "/ifindex | tr -d '\\n'");
    const int rc = lan.a.ForkIn([&]() -> int {
        if (NetworkAdapter::GetDefaultGateway().GetStr() != "198.18.0.1") return 10;
        testsupport::MustShell("ip route del default");
        // Only the IPv6 default is left; its link-local next hop carries its interface.
        const IPAddr six = NetworkAdapter::GetDefaultGateway();
        if (six.GetStr() != "fe80::1%" + index) return 11;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace

namespace {

// The NAT64 prefix discovery starts from a refresh only while the service runs and is ready. The
// namespace has no name server, so a discovery that runs finds no prefix and clears mUseIPv6.
TEST(SysNetworkAdapter, PrefixDiscoveryWaitsForTheService) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    Lan lan;
    const int rc = lan.a.ForkIn([&]() -> int {
        IPAddr::mUseIPv6 = true;
        NetworkAdapter::CheckAdaptersCurrent(true);
        BaseThread::ThreadSleep(300);
        if (!IPAddr::mUseIPv6) return 10;  // not started before the service is ready
        pPlatformService::bRunning = true;
        pPlatformService::gPlatformReady = true;
        NetworkAdapter::CheckAdaptersCurrent(true);
        for (int i = 0; i < 100 && IPAddr::mUseIPv6; ++i) BaseThread::ThreadSleep(50);
        return IPAddr::mUseIPv6 ? 11 : 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
