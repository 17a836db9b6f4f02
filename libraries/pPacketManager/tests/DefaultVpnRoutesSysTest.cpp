// The routes of the default forwarding VPN on a real tunnel device in a namespace of its own
// (nothing in the system marks a link as that VPN yet; the test marks a doubled link):
//
//   [ns: veth 198.18.42.1/24, default via 198.18.42.2] + utunN 100.72.0.1 <-> [peer ns 198.18.42.2]
//
// While the VPN is up, both halves of the IPv4 space go into the tunnel and the link's own peer
// (198.18.0.2, the doubled link's address) keeps its path through the gateway; when the VPN
// goes, when the adapter closes (the daemon's stop) and when the routes cannot all be made, the
// table is as it was before.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "DefaultVpnRoutes.h"
#include "InterceptTestSupport.h"
#include "NetworkAdapter.h"
#include "TestSupport.h"

using namespace intercepttest;

namespace {

constexpr const char* kPeer = "gw.bob.acme.tav";

std::set<std::string> Routes() {
    std::set<std::string> lines;
    std::istringstream in(testsupport::Shell("ip -4 route show table main").output);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (!line.empty()) lines.insert(line);
    }
    return lines;
}

std::string Text(const std::set<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

std::string RouteGet(const std::string& address) { return testsupport::Shell("ip -4 route get " + address).output; }

// Brings the default VPN up through a fresh doubled link; false when the table refused it.
bool BringUp(Links& links) {
    FakeLink* link = links.Make("desk.alice.acme.tav", kPeer, "100.72.0.1", "100.72.9.9", true);
    return BasePacketIntercept::AddTunnel(link) == 0 && NetworkAdapter::gDefaultVpnIsActive;
}

void TakeDown(BasePacketIntercept& table) {
    BasePacketIntercept::DisconnectVpn(SecureName(kPeer));
    table.DisconnectTunnels();
    table.DeleteTunnels();
}

class SysDefaultVpnRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        mNs = std::make_unique<testsupport::NetNs>();
        mPeer = std::make_unique<testsupport::NetNs>();
        mLan = std::make_unique<testsupport::Veth>(*mNs, "198.18.42.1", *mPeer, "198.18.42.2");
        mNs->MustExec("ip route add default via 198.18.42.2");
    }
    // Runs the body in a child inside the namespace with the tunnel device made (with address
    // and up as asked); the child closes the device at the end.
    int InNamespace(bool address, bool up, const std::function<int(const std::string& tun)>& body) {
        return mNs->ForkIn([&]() -> int {
            NetworkAdapter::CheckAdaptersCurrent(true);
            if (!NetworkAdapter::VpnAdapterIsValid()) return 100;
            const std::string tun = NetworkAdapter::GetVpnIFName();
            if (address && testsupport::Shell("ip addr add 100.72.0.1/32 dev " + tun).status != 0) return 101;
            if (up && testsupport::Shell("ip link set dev " + tun + " up").status != 0) return 102;
            const int code = body(tun);
            NetworkAdapter::CloseTunDevice();
            return code;
        });
    }
    std::unique_ptr<testsupport::NetNs> mNs, mPeer;
    std::unique_ptr<testsupport::Veth> mLan;
};

TEST_F(SysDefaultVpnRoutes, TheDefaultRouteGoesIntoTheTunnelAndComesBackWhenTheVpnGoes) {
    const std::string lan = mLan->NameA();
    EXPECT_EQ(InNamespace(true, true, [&](const std::string& tun) -> int {
        const std::set<std::string> before = Routes();
        if (before.count("default via 198.18.42.2 dev " + lan) == 0) return 1;
        if (RouteGet("1.1.1.1").find("dev " + lan) == std::string::npos) return 2;
        Links links;
        TableScope scope;
        BasePacketIntercept table;
        for (int round = 0; round < 2; ++round) {  // a second VPN after the first went
            if (!BringUp(links)) return 10;
            const std::set<std::string> up = Routes();
            std::fprintf(stderr, "round %d, VPN up:\n%s", round, Text(up).c_str());
            if (up.count("0.0.0.0/1 dev " + tun + " scope link src 100.72.0.1") == 0) return 11;
            if (up.count("128.0.0.0/1 dev " + tun + " scope link src 100.72.0.1") == 0) return 12;
            if (up.count("198.18.0.2 via 198.18.42.2 dev " + lan) == 0) return 13;
            if (up.count("default via 198.18.42.2 dev " + lan) == 0) return 14;  // left as it was
            if (RouteGet("1.1.1.1").find("dev " + tun) == std::string::npos) return 15;
            if (RouteGet("198.18.0.2").find("via 198.18.42.2 dev " + lan) == std::string::npos) return 16;
            if (!DefaultVpnRoutes::DefaultTaken()) return 17;

            TakeDown(table);
            const std::set<std::string> after = Routes();
            std::fprintf(stderr, "round %d, VPN gone:\n%s", round, Text(after).c_str());
            if (after != before) return 20;
            if (RouteGet("1.1.1.1").find("dev " + lan) == std::string::npos) return 21;
            if (DefaultVpnRoutes::DefaultTaken() || !DefaultVpnRoutes::ExclusionRoutes().empty()) return 22;
            TableScope::Reset();  // the address entry would stay until the doubled link's close
        }
        return 0;
    }), 0);
}

TEST_F(SysDefaultVpnRoutes, TheAdaptersCloseRemovesTheRoutesOfAVpnStillUp) {
    const std::string lan = mLan->NameA();
    std::set<std::string> before;
    EXPECT_EQ(InNamespace(true, true, [&](const std::string&) -> int {
        before = Routes();
        Links links;
        TableScope scope;
        if (!BringUp(links)) return 10;
        if (!DefaultVpnRoutes::DefaultTaken()) return 11;
        return 0;  // the child closes the adapter with the VPN still up
    }), 0);
    // The device went with the child; the exclusion through the gateway went with the close.
    const std::string left = mNs->MustExec("ip -4 route show table main");
    EXPECT_EQ(left.find("198.18.0.2 via"), std::string::npos) << left;
    EXPECT_EQ(left.find("0.0.0.0/1"), std::string::npos) << left;
    EXPECT_NE(left.find("default via 198.18.42.2 dev " + lan), std::string::npos) << left;
}

TEST_F(SysDefaultVpnRoutes, RoutesThatCannotAllBeMadeAreAllRemoved) {
    const struct {
        const char* what;
        bool address;
        bool up;
    } cases[] = {
        {"the tunnel has no IPv4 address to route through", false, true},
        {"the tunnel is down: its halves do not take, the exclusion made first goes again", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InNamespace(c.address, c.up, [&](const std::string&) -> int {
            const std::set<std::string> before = Routes();
            Links links;
            TableScope scope;
            BasePacketIntercept table;
            if (!BringUp(links)) return 10;  // the table keeps the VPN; only the routes are refused
            const std::set<std::string> after = Routes();
            std::fprintf(stderr, "%s:\n%s", c.what, Text(after).c_str());
            if (after != before) return 11;
            if (DefaultVpnRoutes::DefaultTaken() || !DefaultVpnRoutes::ExclusionRoutes().empty()) return 12;
            TakeDown(table);
            return Routes() == before ? 0 : 13;
        }), 0) << c.what;
    }
}

}  // namespace
