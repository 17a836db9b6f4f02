#include "ClientConnectLinkHost.h"

#include "BasePacketIntercept.h"
#include "DnsCap.h"
#include "pClientServices.h"

void ClientConnectLinkHost::Install() {
    static ClientConnectLinkHost* const instance = new ClientConnectLinkHost();
    ConnectLinkHost::Set(instance);
}

void ClientConnectLinkHost::CheckCallBack(const std::string& peer, const tav::IPAddr& address, int errorCode) {
    DnsCap::GetSingleton()->CheckCallBack(peer, address, errorCode);
}

void ClientConnectLinkHost::ReconnectVpns(const SecureName& name, bool force) {
    BasePacketIntercept::ReconnectVpns(name, force);
}

bool ClientConnectLinkHost::GetIdentityForPeer(const DomainName& peerUser, SecureName& local) {
    pClientServices* services = pClientServices::GetSingleton();
    if (!local.empty() && services->IsAnIdentity(local)) return true;
    SecureName chosen;
    if (!services->GetIdentityForPeer(peerUser, chosen, true) || chosen.empty()) return false;
    local = chosen;
    return true;
}

bool ClientConnectLinkHost::ConnectionAllowed(const std::string& requested, const std::string& requester) {
    return pClientServices::GetSingleton()->ConnectionAllowed(SecureName(requested), SecureName(requester), true);
}
