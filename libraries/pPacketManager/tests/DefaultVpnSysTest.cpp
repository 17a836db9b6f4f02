// A link marked as the default forwarding VPN (nothing in the system sets that flag yet; the
// test marks a doubled link): the table's key-0 entry, the lowered MTU of the other interfaces
// and the peers' route exclusions come with it and go with it. Runs in a child forked into a
// namespace of its own, so that this process's adapter state is not touched.
//
//   [ns: veth 198.18.42.1/24 (mtu 1500) <-> peer ns 198.18.42.2] + utunN (the VPN adapter)

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "AddressBlock.h"
#include "InterceptTestSupport.h"
#include "NetworkAdapter.h"
#include "PacketIntercept.h"
#include "TestSupport.h"

using namespace intercepttest;

namespace {

int Mtu(const std::string& name) {
    FILE* p = ::popen(("ip -o link show dev " + name + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return -1;
    char buf[512];
    std::string line;
    while (std::fgets(buf, sizeof buf, p) != nullptr) line += buf;
    ::pclose(p);
    const auto at = line.find(" mtu ");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 5);
}

bool Excluded(const std::string& block) {
    std::vector<AddressBlock> blocks;
    NetworkAdapter::GetVpnRouteExclusions(blocks);
    for (const AddressBlock& b : blocks)
        if (b.GetBlockString() == block) return true;
    return false;
}

TEST(SysDefaultVpn, KeyZeroMtuAndExclusionsComeAndGo) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns, peer;
    testsupport::Veth veth(ns, "198.18.42.1", peer, "198.18.42.2");
    const std::string lan = veth.NameA();
    EXPECT_EQ(ns.ForkIn([&]() -> int {
        NetworkAdapter::CheckAdaptersCurrent(true);
        if (!NetworkAdapter::VpnAdapterIsValid()) return 10;
        if (Mtu(lan) != 1500) return 11;
        int code = 0;
        {
            Links links;
            TableScope scope;
            BasePacketIntercept table;
            FakeLink* link = links.Make("desk.alice.acme.tav", "gw.bob.acme.tav", "100.72.0.1", "100.72.9.9", true);
            if (BasePacketIntercept::AddTunnel(link) != 0) return 12;
            if (BasePacketIntercept::vpnMap.size() != 2 || BasePacketIntercept::vpnMap.count(0) != 1) return 13;
            if (!NetworkAdapter::gDefaultVpnIsActive) return 14;
            if (Mtu(lan) != 1280) return 15;
            if (!Excluded("198.18.0.2/32")) return 16;
            if (BasePacketIntercept::proxyConnectCondition.Wait(1000, BasePacketIntercept::kProxyConnectBit) == 0) return 17;
            if (BasePacketIntercept::GetProxyVpnAddress().GetStr() != "100.72.9.9") return 18;
            BasePacketIntercept::UpdateVpnStatus();
            if (!BasePacketIntercept::IsVpnAddress(Ip("0.0.0.0"))) return 19;

            // Traffic to an address without a tunnel goes over the default VPN.
            PacketIntercept router(-1);
            std::vector<std::uint8_t> b(8, 0);
            const std::vector<std::uint8_t> echo = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 1, 0, 0,
                                                    100, 72, 0, 1, 198, 18, 99, 7, 8, 0, 0, 0, 0, 1, 0, 1};
            b.insert(b.end(), echo.begin(), echo.end());
            router.SendViaVpn(reinterpret_cast<_iphdr*>(b.data() + 8), 28);
            if (link->TlsPackets().size() != 1) return 20;

            // A disconnect marks the key-0 entry; its deletion takes the default route down.
            BasePacketIntercept::DisconnectVpn(SecureName("gw.bob.acme.tav"));
            table.DisconnectTunnels();
            table.DeleteTunnels();
            if (BasePacketIntercept::vpnMap.count(0) != 0) return 21;
            if (NetworkAdapter::gDefaultVpnIsActive) return 22;
            if (Mtu(lan) != 1500) return 23;
            if (Excluded("198.18.0.2/32")) return 24;
            // The address entry goes once its link has closed.
            if (!testsupport::WaitFor([&] { return link->closes.load() >= 1; }, 5000)) return 25;
            table.mTunnelsChanged = true;
            table.DeleteTunnels();
            if (!BasePacketIntercept::vpnMap.empty()) code = 26;
        }
        NetworkAdapter::CloseTunDevice();
        return code;
    }), 0);
}

}  // namespace
