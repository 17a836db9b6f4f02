/*
 * Hands the calls of the connect-server links on to three neighbours: the tunnel table
 * (BasePacketIntercept), the DNS server (DnsCap) and client services. The object has no data of
 * its own here, so calls from several link threads share nothing in this code and any locking is
 * left to the neighbours. What it adds is small: a link reference taken and given back, null and
 * type checks, and an identity choice that leaves the caller's value alone on failure.
 */
#include "ClientConnectLinkHost.h"

#include "BasePacketIntercept.h"
#include "BaseThread.h"
#include "InterceptLink.h"
#include "DnsCap.h"
#include "PeerInfoMsg.h"
#include "UpdateMessage.h"
#include "pClientServices.h"

void ClientConnectLinkHost::Install() {
    // A static local is built once even when two threads arrive together; a second call only
    // registers the same pointer again.
    static ClientConnectLinkHost* const instance = new ClientConnectLinkHost();
    ConnectLinkHost::Set(instance);
}

void ClientConnectLinkHost::ReconnectVpns(const SecureName& name, bool force) {
    BasePacketIntercept::ReconnectVpns(name, force);
}

void ClientConnectLinkHost::CheckPeerLink(const SecureName& local, const SecureName& peer) {
    // The link found here is given back with ReleaseInstance below, so a new early return between
    // the two would leave its reference held.
    InterceptLink* link = BasePacketIntercept::GetNamePairVpnSocket(SecureNamePair(local, peer));
    if (link == nullptr) return;
    link->CheckPeerAlive();
    BaseThread::ReleaseInstance(link, "");
}

void ClientConnectLinkHost::DisconnectIdentityVpns(const SecureName& name) {
    BasePacketIntercept::DisconnectIdentityVpns(name);
}

void ClientConnectLinkHost::CheckCallBack(const std::string& peer, const tav::IPAddr& address, int errorCode) {
    DnsCap::GetSingleton()->CheckCallBack(peer, address, errorCode);
}

bool ClientConnectLinkHost::GetIdentityForPeer(const DomainName& peerUser, SecureName& local) {
    pClientServices* services = pClientServices::GetSingleton();
    // A given identity is kept only while client services know it as ours; an empty or unknown one
    // falls through to the search by peer user.
    if (!local.empty() && services->IsAnIdentity(local)) return true;
    // The search fills a separate variable, so local is unchanged when the result is false. A
    // search that succeeds with an empty name counts as a failure too.
    SecureName chosen;
    if (!services->GetIdentityForPeer(peerUser, chosen, true) || chosen.empty()) return false;
    local = chosen;
    return true;
}

bool ClientConnectLinkHost::ConnectionAllowed(const std::string& requested, const std::string& requester) {
    return pClientServices::GetSingleton()->ConnectionAllowed(SecureName(requested), SecureName(requester), true);
}

void ClientConnectLinkHost::ProcessUpdateMessage(const SecureName& name, BaseMessage* update) {
    // The link dispatches only the update types here, each an UpdateMessage.
    if (auto* message = dynamic_cast<UpdateMessage*>(update))
        pClientServices::GetSingleton()->ProcessUpdateMessage(name, *message);
}

void ClientConnectLinkHost::ProcessPeerInfoMsg(const SecureName& name, PeerInfoMsg* info) {
    if (info != nullptr) pClientServices::GetSingleton()->ProcessPeerInfoMsg(name, *info);
}

void ClientConnectLinkHost::CheckAvailableIdentities(const SecureName& name, const std::set<DomainName>& accounts) {
    pClientServices::GetSingleton()->CheckAvailableIdentities(name, accounts);
}

void ClientConnectLinkHost::ReactivateName(const SecureName& name) {
    pClientServices::GetSingleton()->ReactivateName(name);
}

void ClientConnectLinkHost::ProcessRevokeSecureNames(const std::set<SecureName>& names) {
    pClientServices::ProcessRevokeSecureNames(names);
}

void ClientConnectLinkHost::AsyncCollectAndSendMetadata() { pClientServices::AsyncCollectAndSendMetadata(nullptr); }
