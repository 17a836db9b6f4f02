// The packet-filter side of gateway services, inside a network namespace of the test's own (its
// nftables rules and IP forwarding go with it): which rules starting and stopping a service
// leave, IP forwarding given back, and the reload that a burst of requests asks for once.
//
//   [ns] utunN 100.72.0.1/16 (the VPN adapter)     lan0 198.18.81.1/24 --- (target 198.18.81.2)

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ClientGatewayHost.h"
#include "Firewall.h"
#include "GatewayService.h"
#include "LogCapture.h"
#include "NetworkAdapter.h"
#include "TestSupport.h"
#include "pClientServices.h"

namespace {

using testsupport::ReadFile;
using testsupport::Shell;

GatewayService Forward(const std::string& name, PortPairList mappedTcp, PortPairList targetTcp,
                       PortPairList mappedUdp = {}, PortPairList targetUdp = {}) {
    GatewayService s;
    s.mServiceName = name;
    s.mServiceType = "web";
    s.mTargetIp = "198.18.81.2";
    s.mMappedTcpPorts = std::move(mappedTcp);
    s.mTargetTcpPorts = std::move(targetTcp);
    s.mMappedUdpPorts = std::move(mappedUdp);
    s.mTargetUdpPorts = std::move(targetUdp);
    s.mOwners.insert(SecureName("laptop.alice.acme.tcom"));
    return s;
}

std::string Rules() { return Shell("nft list ruleset").output; }
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
std::string IpForward() { return ReadFile("/proc/sys/net/ipv4/ip_forward"); }

int ForwardsRun(const std::string& home, const std::string& run) {
    ::setenv("HOME", home.c_str(), 1);
    Firewall::rootRulesDir = run;
    SIDE_CHECK(Shell("ip link add lan0 type veth peer name lan0p && ip addr add 198.18.81.1/24 dev lan0 && "
                     "ip link set lan0 up && ip link set lan0p up && echo 0 > /proc/sys/net/ipv4/ip_forward")
                   .status == 0);
    const std::string tun = NetworkAdapter::GetVpnIFName();
    SIDE_CHECK(!tun.empty());
    SIDE_CHECK(Shell("ip addr add 100.72.0.1/16 dev " + tun + " && ip link set " + tun + " up").status == 0);

    // The first look at IP forwarding finds it off: stopping the services keeps it off.
    pClientServices::DisableGatewayServices();
    SIDE_CHECK(IpForward() == "0\n");

    // A service of TCP and UDP ports: a forward for each and the translation to the LAN.
    const GatewayService web = Forward("web", {{8080, 8080}}, {{80, 80}}, {{5353, 5353}}, {{53, 53}});
    pClientServices::StartGatewayService(web);
    std::string rules = Rules();
    SIDE_CHECK(Has(rules, "tcp dport 8080 dnat to 198.18.81.2:80"));
    SIDE_CHECK(Has(rules, "udp dport 5353 dnat to 198.18.81.2:53"));
    SIDE_CHECK(Has(rules, "oifname \"lan0\"") && Has(rules, "masquerade"));
    SIDE_CHECK(IpForward() == "1\n");

    // Nothing for a proxy service, for TCP ports without target ports, nor for a target that is
    // not an address.
    GatewayService proxy = Forward("proxy", {{9000, 9000}}, {{90, 90}});
    proxy.mServiceType = "proxy";
    GatewayService half = Forward("half", {{9100, 9100}}, {});
    GatewayService named = Forward("named", {{9200, 9200}}, {{92, 92}});
    named.mTargetIp = "lan-host.example";
    for (const GatewayService& s : {proxy, half, named}) pClientServices::StartGatewayService(s);
    rules = Rules();
    for (const char* port : {"9000", "9100", "9200"}) SIDE_CHECK(!Has(rules, std::string("dport ") + port));

    // Stopping takes the service's forwards away; the translation stays while another service
    // forwards (the packet filter drops its whole file with the last forward).
    const GatewayService ssh = Forward("ssh", {{2222, 2222}}, {{22, 22}});
    pClientServices::StartGatewayService(ssh);
    pClientServices::StopGatewayService(web);
    rules = Rules();
    SIDE_CHECK(!Has(rules, "dport 8080") && !Has(rules, "dport 5353"));
    SIDE_CHECK(Has(rules, "tcp dport 2222 dnat to 198.18.81.2:22"));
    SIDE_CHECK(Has(rules, "masquerade"));
    pClientServices::StopGatewayService(ssh);
    SIDE_CHECK(!Has(Rules(), "dnat"));

    // Forwarding was off at the first look: stopping all turns it off again.
    pClientServices::StartGatewayService(web);
    SIDE_CHECK(IpForward() == "1\n");
    GatewayService::gGatewayServices["web"] = web;
    pClientServices::DisableGatewayServices();
    SIDE_CHECK(IpForward() == "0\n");
    SIDE_CHECK(!Has(Rules(), "dnat"));
    Firewall::RemoveAllRules();
    return 0;
}

// Three requests within the pause: one reload, two "not needed".
int DebounceRun(const std::string& home, const std::string& run) {
    ::setenv("HOME", home.c_str(), 1);
    Firewall::rootRulesDir = run;
    Forward("web", {{8080, 8080}}, {{80, 80}}).WriteConfig();
    pClientServices::gLoadGatewayDelayMs = 400;
    LogCapture log;
    std::vector<std::thread> requests;
    for (int i = 0; i < 3; ++i) {
        requests.emplace_back([] { pClientServices::LoadGatewayServicesThreadFunction(nullptr); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (std::thread& t : requests) t.join();
    SIDE_CHECK(log.Count(Log::ERR, ".*LoadGatewayServicesThreadFunction calling LoadGatewayServices") == 1);
    SIDE_CHECK(log.Count(Log::ERR, ".*LoadGatewayServicesThreadFunction LoadGatewayServices not needed") == 2);
    // The reload read the service file into the registry.
    SIDE_CHECK(GatewayService::gGatewayServices.count("web") == 1);
    return 0;
}

class SysGatewayForwards : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        if (Shell("command -v nft").status != 0) GTEST_SKIP() << "needs nft";
        mHostRules = Shell("nft list ruleset").output;
        mHostForward = IpForward();
    }
    void TearDown() override {
        if (IsSkipped()) return;
        EXPECT_EQ(Shell("nft list ruleset").output, mHostRules) << "the host's ruleset changed";
        EXPECT_EQ(IpForward(), mHostForward) << "the host's forwarding changed";
    }
    testsupport::TempHome mHome;
    testsupport::TempDir mRun;
    std::string mHostRules, mHostForward;
};

TEST_F(SysGatewayForwards, StartAndStopLeaveTheRulesTheServiceNeedsAndForwardingGoesBack) {
    testsupport::NetNs ns;
    EXPECT_EQ(ns.ForkIn([&] { return ForwardsRun(mHome.Path(), mRun.Path() + "/run"); }), 0);
}

TEST_F(SysGatewayForwards, ABurstOfReloadRequestsReloadsOnce) {
    testsupport::NetNs ns;
    EXPECT_EQ(ns.ForkIn([&] { return DebounceRun(mHome.Path(), mRun.Path() + "/run"); }), 0);
}

}  // namespace
