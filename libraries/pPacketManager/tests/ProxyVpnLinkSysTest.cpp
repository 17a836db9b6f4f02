// Proxy-VPN mode on two devices (OnDemandVpnTestSupport.h): alice names bob as her local proxy
// and turns the mode on. The request for bob goes through the connection-start queue, the
// handshake runs through the connect-server double and the link comes up; but nothing marks it
// as the default forwarding VPN, so the proxy never reports itself connected: every start waits
// its 4000 ms in vain, and after five of them bob is dropped from the list, as default too, and
// with no server left the mode is off and its settings are gone.

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OnDemandVpnTestSupport.h"

namespace {

using namespace ondemand;

bool Listed(VpnHandshakeHandler* handler, const std::string& server) {
    std::set<DomainName> all, remote;
    handler->GetProxyServers(all, remote);
    return all.count(DomainName(server)) != 0;
}

int AliceProxy(Node& n) {
    const Device& d = n.d;
    VpnHandshakeHandler* handler = VpnHandshakeHandler::GetSingleton();
    handler->_AddProxyServers({d.peer});
    const auto started = std::chrono::steady_clock::now();
    handler->_SetProxyState("enabled", d.peer);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "alice: the first start took %lld ms\n", static_cast<long long>(waited));
    SIDE_CHECK(waited >= VpnHandshakeHandler::kLocalProxyWaitMs);
    SIDE_CHECK(n.log.Count("ConnectionStartThread::_AddConnection: New VPN for " + d.me + " -> " + d.peer) == 1);
    SIDE_CHECK(n.log.Count("ConnectionStartThread::ThreadIterate: Requesting " + d.me + " -> " + d.peer) >= 1);
    // The link comes up, as an ordinary one.
    SIDE_CHECK(WaitFor([&] { return PeerKnown(d.peer); }, kWaitMs));
    SIDE_CHECK(!BasePacketIntercept::ProxyVpnIsActive());
    SIDE_CHECK(n.Requests() >= 1);

    // Four more failed starts drop the server (the monitor's own reconnect may be one of them).
    for (int i = 0; i < 4 && Listed(handler, d.peer); ++i) SIDE_CHECK(!handler->StartProxyVPN(15000));
    SIDE_CHECK(WaitFor([&] { return !Listed(handler, d.peer); }, 10000));
    std::string state, defaultServer;
    std::vector<std::string> local, remote;
    handler->_GetProxyStatus(state, local, remote, defaultServer);
    SIDE_CHECK(state == "disabled" && defaultServer.empty() && local.empty() && remote.empty());
    for (const char* value : {"ProxyState", "DefaultProxyServer", "ProxyServers", "ProxyServersRemote"})
        SIDE_CHECK(!BaseOsUtils::CheckRegistryValExists(BaseOsUtils::GetDefaultHKey(), VpnHandshakeHandler::kConnectionKey,
                                                        value));
    n.Say("proxy-done");
    return 0;
}

int BobProxy(Node& n) {
    SIDE_CHECK(n.Await("proxy-done", 3 * kWaitMs));
    return 0;
}

class SysProxyVpnLink : public TwoDevices {};

TEST_F(SysProxyVpnLink, TheRequestGoesThroughTheQueueAndFiveFailedStartsDropTheLocalServer) {
    Run(AliceProxy, BobProxy);
}

}  // namespace
