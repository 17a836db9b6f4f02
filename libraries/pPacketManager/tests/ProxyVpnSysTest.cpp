// Proxy-VPN mode on a device with its hooks as the daemon installs them, with the proxy link
// marked as the default forwarding VPN (nothing in the system marks a link so; the test marks a
// doubled link, whose peer's DNS server the test plays):
//
//   [ns: veth 198.18.44.1/24, default via 198.18.44.2] + utunN 100.72.0.1 --doubled link--> 100.72.9.9
//   DNS server on 127.0.0.1:53 (the namespace's resolver), client services with one identity
//
// Shown: the connect server's address keeps its route outside the tunnel while everything else
// goes in; an ordinary name looked up with dig goes to the proxy's DNS server through the link
// and its answer comes back; the monitor finds the proxy healthy (its test name resolved the
// same way) and, told to restart, stops the proxy VPN.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "BaseOsUtils.h"
#include "Binary.h"
#include "DeviceServicesHost.h"
#include "DnsCap.h"
#include "InterceptTestSupport.h"
#include "LogCapture.h"
#include "NetworkAdapter.h"
#include "PacketIntercept.h"
#include "TestSupport.h"
#include "VpnHandshakeHandler.h"
#include "pClientServices.h"
#include "pIdentityInfo.h"

using namespace intercepttest;

namespace {

constexpr const char* kMe = "desk.alice.acme.tav";
constexpr const char* kProxy = "gw.bob.acme.tav";
constexpr const char* kConnectServer = "198.18.60.1";
constexpr const char* kCheckHost = "proxycheck.example.tav";
constexpr std::uint8_t kAnswer[4] = {198, 18, 77, 7};

int ResolveConnectServer(const std::string& name, std::vector<tav::IPAddr>& out) {
    if (name.rfind("connect.", 0) != 0) return -1;
    out.push_back(Ip(kConnectServer));
    return 0;
}

// The answer of the proxy's DNS server to one query that the link carried: A queries get one
// address, other types none. Empty when the packet is not a DNS query.
std::vector<std::uint8_t> AnswerPacket(const std::vector<std::uint8_t>& ip) {
    if (ip.size() < 28 + 12 || ip[9] != 17 || ip[22] != 0 || ip[23] != 53) return {};
    std::vector<std::uint8_t> dns(ip.begin() + 28, ip.end());
    std::size_t at = 12;
    while (at < dns.size() && dns[at] != 0) at += dns[at] + 1;
    if (at + 5 > dns.size()) return {};
    const bool a = dns[at + 1] == 0 && dns[at + 2] == 1;
    dns.resize(at + 5);  // the header and the question; dig's additional record goes
    dns[2] = 0x81;
    dns[3] = 0x80;
    dns[6] = 0;
    dns[7] = a ? 1 : 0;
    dns[8] = dns[9] = dns[10] = dns[11] = 0;
    if (a) {
        const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        dns.insert(dns.end(), record, record + sizeof record);
        dns.insert(dns.end(), kAnswer, kAnswer + 4);
    }
    const std::size_t total = 28 + dns.size();
    std::vector<std::uint8_t> reply = {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),
                                       0, 7, 0, 0, 64, 17, 0, 0};
    reply.insert(reply.end(), ip.begin() + 16, ip.begin() + 20);  // from the proxy
    reply.insert(reply.end(), ip.begin() + 12, ip.begin() + 16);  // to us
    const std::size_t udp = 8 + dns.size();
    const std::uint8_t ports[] = {0, 53, ip[20], ip[21], static_cast<std::uint8_t>(udp >> 8),
                                  static_cast<std::uint8_t>(udp), 0, 0};
    reply.insert(reply.end(), ports, ports + 8);
    reply.insert(reply.end(), dns.begin(), dns.end());
    return reply;
}

// The proxy's DNS server: answers every query the link has carried, through the link's inbound
// filter, as the link does with what its peer sends.
class ProxyDns {
public:
    explicit ProxyDns(FakeLink* link)
        : mLink(link), mThread([this] {
              std::size_t done = 0;
              while (!mStop.load()) {
                  const auto packets = mLink->TlsPackets();
                  for (; done < packets.size(); ++done) {
                      const std::vector<std::uint8_t> reply = AnswerPacket(packets[done]);
                      if (reply.empty()) continue;
                      ++queries;
                      Binary block(reply.data(), static_cast<unsigned int>(reply.size()));
                      mLink->params.PortFilter(block, false);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    ~ProxyDns() {
        mStop = true;
        mThread.join();
    }
    std::atomic<int> queries{0};

private:
    FakeLink* mLink;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

bool Logged(const LogCapture& log, const std::string& pattern, int ms) {
    return testsupport::WaitFor([&] { return log.Count(Log::EVENT, pattern) > 0; }, ms);
}

TEST(SysProxyVpn, DnsTheConnectServersRouteAndTheMonitorWithTheProxyLinkMarked) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    if (testsupport::Shell("command -v dig").status != 0) GTEST_SKIP() << "needs dig";
    testsupport::NetNs ns, peer;
    testsupport::Veth veth(ns, "198.18.44.1", peer, "198.18.44.2");
    ns.MustExec("ip route add default via 198.18.44.2");
    const std::string lan = veth.NameA();
    EXPECT_EQ(ns.ForkIn([&]() -> int {
        testsupport::TempHome home;
        BaseOsUtils::SetDefaultHKey(home.Path() + "/settings.ini");
        LogCapture log;
        NetworkAdapter::CheckAdaptersCurrent(true);
        if (!NetworkAdapter::VpnAdapterIsValid()) return 1;
        const std::string tun = NetworkAdapter::GetVpnIFName();
        if (testsupport::Shell("ip addr add 100.72.0.1/32 dev " + tun + " && ip link set dev " + tun + " up").status != 0)
            return 2;
        int code = 0;
        {
            // The device: the interceptor, the hooks of the daemon's start, client services with
            // our identity (its connect server resolved by the test), the DNS server.
            PacketIntercept* intercept = PacketIntercept::GetSingleton(true);
            if (intercept == nullptr) return 3;
            DeviceServicesHost::InstallDeviceHooks();
            pClientServices::SetHostResolver(&ResolveConnectServer);
            pClientServices* services = pClientServices::GetSingleton();
            services->mIdentitiesLock.WriteLock();
            services->mIdentities[SecureName(kMe)] = services->NewIdentityInfo(SecureName(kMe));
            services->mIdentitiesLock.WriteUnlock();
            // The private addresses drawn for the new adapter end with all VPNs deleted: the
            // proxy link comes after that.
            if (!Logged(log, "DeleteAllVpns finished", 90000)) return 5;
            DnsCap* cap = DnsCap::GetSingleton();
            cap->BindDnsSocket();
            if (cap->GetDnsSocket() < 0) return 4;

            // The proxy is chosen (the mode still off), then its link comes up: the default
            // route goes into the tunnel, the connect server's stays outside.
            VpnHandshakeHandler::SetProxyCheckHost(kCheckHost);
            VpnHandshakeHandler* handler = VpnHandshakeHandler::GetSingleton();
            handler->_AddProxyServers({kProxy});
            handler->_SetProxyState("disabled", kProxy);
            Links links;
            FakeLink* link = links.Make(kMe, kProxy, "100.72.0.1", "100.72.9.9", true);
            ProxyDns proxyDns(link);
            if (BasePacketIntercept::AddTunnel(link) != 0) return 10;
            const std::string connect = testsupport::Shell(std::string("ip -4 route get ") + kConnectServer).output;
            std::fprintf(stderr, "connect server: %s", connect.c_str());
            if (connect.find("via 198.18.44.2 dev " + lan) == std::string::npos) return 11;
            if (testsupport::Shell("ip -4 route get 198.18.61.1").output.find("dev " + tun) == std::string::npos)
                return 12;
            if (log.Count(Log::EVENT, std::string(".*_ExcludeConnectServers.* Calling AddRouteExclusions: ") +
                                          kConnectServer + " ") != 1)
                return 13;

            // An ordinary name goes to the proxy's DNS server through the link.
            const std::string dig = testsupport::Shell("dig +tries=1 +time=3 +short @127.0.0.1 www.example.org A").output;
            std::fprintf(stderr, "dig: %s", dig.c_str());
            if (dig != "198.18.77.7\n") return 20;
            if (proxyDns.queries.load() < 1) return 21;
            const auto sent = link->TlsPackets();
            // From our private address and the DNS server's query port to the proxy's port 53.
            const std::vector<std::uint8_t> head = {100, 72, 0, 1, 100, 72, 9, 9, 0x18, 0x45, 0, 53};
            if (sent.empty() || sent.front().size() < 24 ||
                !std::equal(head.begin(), head.end(), sent.front().begin() + 12))
                return 22;

            // The mode goes on: the link is up (its connect signal waited), the monitor finds
            // the proxy healthy at its first check, then is told to restart.
            const auto started = std::chrono::steady_clock::now();
            handler->_SetProxyState("enabled", kProxy);
            if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(VpnHandshakeHandler::kLocalProxyWaitMs))
                return 23;
            if (!Logged(log, "VpnHandshakeHandler::MonitorProxyVPN\\(\\) Proxy is up and active\\.", 30000)) code = 30;
            if (code == 0 && log.Count(Log::EVENT, std::string(".*proxy: 100.72.9.9 resolved: 198.18.77.7")) < 1)
                code = 31;
            VpnHandshakeHandler::restart = true;
            if (code == 0 && !Logged(log, ".*Proxy is broken - restarting", 30000)) code = 32;
            if (code == 0 && !Logged(log, std::string("BasePacketIntercept::DeleteVpn: ") + kProxy + " VPN Found", 30000))
                code = 33;
            if (code == 0 && VpnHandshakeHandler::restart.load()) code = 34;
            cap->_Close();
            // The tunnels give their links back before the links go.
            TableScope::Reset();
        }
        NetworkAdapter::CloseTunDevice();
        return code;
    }, true), 0);
}

}  // namespace
