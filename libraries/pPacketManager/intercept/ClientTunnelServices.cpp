/*
 * Connects the tunnel table's hooks to the client services singleton. Most hooks pass their
 * arguments straight on and do nothing while the singleton is null; RequestReconnect then answers
 * with a refusal. The socket count and the name pair requests bypass client services, going to the
 * connect-server socket counter and the handshake handler.
 */
#include "ClientTunnelServices.h"

#include "BasePeerInfo.h"
#include "VpnHandshakeHandler.h"
#include "VpnSocket.h"
#include "pCSSocket.h"
#include "pClientServices.h"

void ClientTunnelServices::Install() {
    // The local static is built once, even with concurrent callers; a later Install just registers
    // the same object again.
    static ClientTunnelServices* const instance = new ClientTunnelServices();
    TunnelServices::Set(instance);
}

void ClientTunnelServices::UpdatePeerStatus() {
    if (pClientServices* services = pClientServices::GetSingleton()) services->UpdatePeerStatus();
}

void ClientTunnelServices::UpdateGui() {
    if (pClientServices* services = pClientServices::GetSingleton()) services->UpdateGui();
}

void ClientTunnelServices::SignalServicesClearVpns() {
    if (pClientServices* services = pClientServices::GetSingleton()) services->SignalServicesClearVpns();
}

void ClientTunnelServices::AddConnectedPeer(const SecureName& local, const SecureName& peer, bool proxy) {
    pClientServices* services = pClientServices::GetSingleton();
    if (services == nullptr) return;
    BasePeerInfo info;
    info.peerName = peer;
    info.mVpnType = BasePeerInfo::VPN_PLATFORM;
    info.mIsProxyVpn = proxy;
    services->AddConnectedPeer(local, peer, info);
}

int ClientTunnelServices::RequestReconnect(w_in_addr local, w_in_addr remote, const std::string& localName,
                                           const std::string& remoteName) {
    pClientServices* services = pClientServices::GetSingleton();
    // RestartTask treats a refusal as a failed restart, so a quiescent tunnel that asks while
    // there are no client services is removed at the next purge.
    if (services == nullptr) return kReconnectRefused;
    switch (services->RequestReconnect(local, remote, localName, remoteName)) {
        case pClientServices::kReconnectSent: return kReconnectSent;
        case pClientServices::kReconnectUnderWay: return kReconnectActive;
        // Answers other than sent or under way count as refused.
        default: return kReconnectRefused;
    }
}

void ClientTunnelServices::ExcludeConnectServers(bool applyNow) {
    if (pClientServices* services = pClientServices::GetSingleton()) services->_ExcludeConnectServers(applyNow);
}

unsigned int ClientTunnelServices::NumberOfConnectServerSockets() { return pCSSocket::mNumberOfSockets.load(); }

void ClientTunnelServices::ProcessVpnRequestInfo(const SecureName& peer, InterceptLink* link) {
    // Only a real VPN link can be asked for name pairs; another link still clears the request.
    VpnHandshakeHandler::GetSingleton()->ProcessVpnRequestInfo(peer, dynamic_cast<VpnSocket*>(link));
}
