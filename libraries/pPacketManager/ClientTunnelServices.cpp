/*
 * Passes the tunnel table's peer and reconnect calls to the client services singleton, which is
 * looked up on each call and used without a null test, so it must exist before the first call.
 */
#include "ClientTunnelServices.h"

#include "BasePeerInfo.h"
#include "pClientServices.h"

void ClientTunnelServices::UpdatePeerStatus() { pClientServices::GetSingleton()->UpdatePeerStatus(); }

void ClientTunnelServices::AddConnectedPeer(const SecureName& local, const SecureName& peer, bool proxy) {
    // Only the proxy flag is set; the other fields stay as the constructor leaves them.
    BasePeerInfo info;
    info.mIsProxyVpn = proxy;
    pClientServices::GetSingleton()->AddConnectedPeer(local, peer, info);
}

int ClientTunnelServices::RequestReconnect(w_in_addr local, w_in_addr remote, const std::string& localName,
                                           const std::string& remoteName) {
    return pClientServices::GetSingleton()->RequestReconnect(local, remote, localName, remoteName);
}
