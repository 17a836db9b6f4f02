// The peer checks of client services and the entry points through which DNS capture, the packet
// interceptor and the web API ask for a VPN link to a peer or for its end.

#include <vector>

#include "ClientServicesHost.h"
#include "IPAddr.h"
#include "Log.h"
#include "PeerInfoMsg.h"
#include "RWMutex.h"
#include "methodName.h"
#include "pClientServices.h"

namespace {

// The user label that passes the peer check when the caller allows it.
const DomainName kBypassUser("secure");

std::string Text(const SecureName& name) { return static_cast<const std::string&>(name); }

}  // namespace

// Both conditions must hold: the caller's consent and the user label "secure". With allowBypass
// false, a peer carrying that label goes through the identities' own check like the rest.
bool pClientServices::BypassPeerCheck(const SecureName& name, bool allowBypass) {
    return allowBypass && name.GetUser() == kBypassUser;
}

// One consenting identity is enough, whichever it is. Without identities the answer is false
// unless the bypass applied.
bool pClientServices::ConnectionAllowed(const SecureName& peer, bool allowBypass) const {
    if (BypassPeerCheck(peer, allowBypass)) return true;
    std::vector<pIdentityInfo*> pinned;
    GetLockedIdentities(pinned);
    bool allowed = false;
    for (pIdentityInfo* identity : pinned) {
        if (identity->ConnectionAllowed(peer)) {
            // A return from here would skip UnlockIdentities and leave the records pinned, so the
            // loop is left and the result carried in a variable.
            allowed = true;
            break;
        }
    }
    UnlockIdentities(pinned);
    return allowed;
}

// Asks only the named local identity, where the overload above asks them all. An unknown local
// name is refused, but the bypass is tested before the lookup: a bypassed peer passes even when
// the local name is no identity, so a true result does not prove that the identity exists.
bool pClientServices::ConnectionAllowed(const SecureName& local, const SecureName& peer, bool allowBypass) const {
    if (BypassPeerCheck(peer, allowBypass)) return true;
    // The locker guards the record found through it and must live as long as the pointer is used;
    // here that is until the return.
    pIdentityInfo::IdentityDeleteLocker locker;
    const pIdentityInfo* identity = GetLockedIdentity(local, locker);
    return identity != nullptr && identity->ConnectionAllowed(peer);
}

bool pClientServices::IsMyPeer(const SecureName& local, const SecureName& peer) const {
    pIdentityInfo::IdentityDeleteLocker locker;
    const pIdentityInfo* identity = GetLockedIdentity(local, locker);
    logger.Write(Log::EVENT, "IsMyPeer %s %s %p", Text(local).c_str(), Text(peer).c_str(),
                 static_cast<const void*>(identity));
    return identity != nullptr && identity->IsMyPeer(peer);
}

// False covers more than a fixed device: it also results when there are no identities or when none
// of them reports the peer as mobile.
bool pClientServices::IsMobileDevice(const SecureName& peer) const {
    std::vector<pIdentityInfo*> pinned;
    GetLockedIdentities(pinned);
    bool mobile = false;
    for (pIdentityInfo* identity : pinned) {
        if (identity->GetPeerDeviceType(peer) == Services::MOBILE) {
            mobile = true;
            break;
        }
    }
    UnlockIdentities(pinned);
    return mobile;
}

// An unknown local identity gives an empty string, not an error.
std::string pClientServices::GetRemotePrivateAddress(const SecureName& local, const SecureName& peer) const {
    pIdentityInfo::IdentityDeleteLocker locker;
    const pIdentityInfo* identity = GetLockedIdentity(local, locker);
    return identity == nullptr ? std::string() : identity->GetRemotePrivateAddress(peer);
}

// Picks the own identity to use towards a user, in this order: the active one if it knows the
// user, the active one if the bypass applies, the first in map order that knows the user, the
// first that would allow a connection. When none fits, the result is false and out keeps its
// former value.
bool pClientServices::GetIdentityForPeer(const DomainName& peerUser, SecureName& out, bool allowBypass) const {
    mIdentitiesLock.ReadLock();
    // Copied under the lock because a revocation rewrites the name under the write lock. The
    // identity may still be removed between this copy and the lookup below; the lookup then gives
    // null and the search goes on.
    const SecureName active = mActiveIdentity;
    mIdentitiesLock.ReadUnlock();
    {
        pIdentityInfo::IdentityDeleteLocker locker;
        const pIdentityInfo* identity = GetLockedIdentity(active, locker);
        if (identity != nullptr && identity->HasPeerUserInfo(peerUser)) {
            out = active;
            return true;
        }
    }
    // The question concerns a user, not one device, so "*" takes the place of the device label:
    // the user "bob.example" becomes "*.bob.example".
    const SecureName anyDevice("*." + static_cast<const std::string&>(peerUser));
    if (BypassPeerCheck(anyDevice, allowBypass)) {
        // Also when the active identity is empty or gone: the bypassed peer needs no identity's word.
        out = active;
        return true;
    }
    // The read lock is held across both loops instead of pinning the records. Revocation erases
    // map entries under the write lock, so neither the iterators nor the records can vanish during
    // the search.
    mIdentitiesLock.ReadLock();
    bool found = false;
    for (const auto& [name, identity] : mIdentities) {
        if (identity->HasPeerUserInfo(peerUser)) {
            out = name;
            found = true;
            break;
        }
    }
    // Permission is a second pass and not a second condition in the first loop, so that knowing
    // the user outranks allowing it. If identity "a" would merely allow the user and "b" knows it,
    // "b" is chosen although "a" sorts first.
    if (!found) {
        for (const auto& [name, identity] : mIdentities) {
            if (identity->ConnectionAllowed(anyDevice)) {
                out = name;
                found = true;
                break;
            }
        }
    }
    mIdentitiesLock.ReadUnlock();
    return found;
}

void pClientServices::AddPeer(const SecureName& local, const DomainName& peerUser) {
    pIdentityInfo::IdentityDeleteLocker locker;
    if (pIdentityInfo* identity = GetLockedIdentity(local, locker)) identity->AddPeer(peerUser);
}

void pClientServices::RemovePeer(const SecureName& local, const DomainName& peerUser) {
    pIdentityInfo::IdentityDeleteLocker locker;
    if (pIdentityInfo* identity = GetLockedIdentity(local, locker)) identity->SendRemoveUser(peerUser);
}

void pClientServices::AddConnectedPeer(const SecureName& local, const SecureName& peer, const BasePeerInfo& info) {
    pIdentityInfo::IdentityDeleteLocker locker;
    if (pIdentityInfo* identity = GetLockedIdentity(local, locker)) identity->AddConnectedPeer(peer, info);
}

// A message for a name that is no longer an identity is dropped without a refresh of the GUI.
// Otherwise the inner block releases the record before the refresh runs.
void pClientServices::ProcessPeerInfoMsg(const SecureName& local, const PeerInfoMsg& message) {
    {
        pIdentityInfo::IdentityDeleteLocker locker;
        pIdentityInfo* identity = GetLockedIdentity(local, locker);
        if (identity == nullptr) return;
        identity->UpdatePeerInfosFromConnect(message);
    }
    UpdateGui();
}

void pClientServices::UpdatePeerStatus() {
    std::vector<pIdentityInfo*> pinned;
    GetLockedIdentities(pinned);
    for (pIdentityInfo* identity : pinned) identity->UpdatePeerStatus(true);
    UnlockIdentities(pinned);
}

// The peer is struck from the connected lists of all identities first, then the host is told to
// end the link. The lists are thus cleaned even when no host is set.
void pClientServices::RequestDisconnect(const SecureName& peer) {
    std::vector<pIdentityInfo*> pinned;
    GetLockedIdentities(pinned);
    for (pIdentityInfo* identity : pinned) identity->mConnectedPeers.RemoveDevice(peer);
    UnlockIdentities(pinned);
    if (ClientServicesHost* host = ClientServicesHost::Get()) host->DisconnectVpn(peer);
}

bool pClientServices::CheckConnection(const SecureNamePair& pair, tav::IPAddr& address) const {
    ClientServicesHost* host = ClientServicesHost::Get();
    if (host == nullptr) return false;
    std::set<SecureName> localNames;
    tav::IPAddr peerAddress;
    if (!host->GetConnectedAddrByName(localNames, Text(pair.second), peerAddress)) return false;
    // The host finds the link by the peer's name alone, so it may belong to another of our
    // identities. If the peer is linked to "a" and the pair names "b", this is not the connection
    // asked for. The caller's address is written only after this test.
    if (localNames.count(pair.first) == 0) return false;
    address = peerAddress;
    return true;
}

int pClientServices::RequestConnection(const SecureNamePair& pair) {
    tav::IPAddr address;
    if (CheckConnection(pair, address)) {
        logger.Write(Log::ERR, "pClientServices::RequestConnection: %s -> %s already connected to %s.",
                     Text(pair.first).c_str(), Text(pair.second).c_str(), address.GetStr().c_str());
        // No new link will come up, so the host is given the existing address here.
        if (ClientServicesHost* host = ClientServicesHost::Get()) host->CheckCallBack(Text(pair.second), address, 0);
        return 0;
    }
    return RequestNewConnection(pair);
}

// A result of 0 does not mean that the link is up: it is also returned while an earlier request is
// still running. The negative cases have codes of their own, one for a local name that is no
// identity and one for an identity without a connect server.
int pClientServices::RequestNewConnection(const SecureNamePair& pair) {
    const std::string method = methodName(__PRETTY_FUNCTION__);
    const std::string local = Text(pair.first);
    const std::string peer = Text(pair.second);
    ClientServicesHost* host = ClientServicesHost::Get();
    if (host != nullptr && host->CheckVpnRequests(pair.first, pair.second, false) != 0) {
        // The link is already under way: that counts as success.
        logger.Write(Log::ERR, "%s: %s -> %s Has Active Request", method.c_str(), local.c_str(), peer.c_str());
        return 0;
    }
    logger.Write(Log::EVENT, "Sending RequestNewConnection: %s -> %s", local.c_str(), peer.c_str());

    // Declared outside the block because the socket outlives the pin on the identity. Once it is
    // not null it must be handed back with ReleaseConnectServer, so an early return added after
    // the null check has to release it too.
    pCSSocket* socket = nullptr;
    {
        pIdentityInfo::IdentityDeleteLocker locker;
        const pIdentityInfo* identity = GetLockedIdentity(pair.first, locker);
        if (identity == nullptr) return kNotAnIdentity;
        socket = identity->GetMyConnectServer();
        logger.Write(Log::EVENT, "%s Using ConnectServer socket for %s->%s VPN initiation.", method.c_str(),
                     local.c_str(), peer.c_str());
    }
    if (socket == nullptr) return kNoConnectServer;

    logger.Write(Log::EVENT, "%s Sending InitiateConnection from %s for %s\n", method.c_str(), local.c_str(),
                 peer.c_str());
    // All own address blocks are offered, no old address is asked for, TCP first.
    tav::IPAddr noOldAddress;
    noOldAddress.PutIPv4(0, 0, 0, 0);
    if (host != nullptr) host->SendInitiateConnection(socket, local, peer, {}, noOldAddress, true);
    pIdentityInfo::ReleaseConnectServer(socket);
    return 0;
}

// The running request is looked for before permission is checked, so a reconnect under way is
// reported as such even for a peer that would now be refused. The refused status has three causes:
// no permission, no such identity, no connect server.
pClientServices::ReconnectStatus pClientServices::RequestReconnect(w_in_addr localVpnAddress,
                                                                   w_in_addr remoteVpnAddress,
                                                                   const std::string& localName,
                                                                   const std::string& peerName) {
    const std::string method = methodName(__PRETTY_FUNCTION__);
    const SecureName local(localName);
    const SecureName peer(peerName);
    ClientServicesHost* host = ClientServicesHost::Get();
    if (host != nullptr && host->CheckVpnRequests(local, peer, false) != 0) {
        logger.Write(Log::ERR, "%s: %s -> %s Has Active Request", method.c_str(), localName.c_str(), peerName.c_str());
        return kReconnectUnderWay;
    }
    if (!ConnectionAllowed(local, peer, true)) {
        logger.Write(Log::ERR, "%s: %s -> %s CONNECTION ***NOT ALLOWED***.", method.c_str(), localName.c_str(),
                     peerName.c_str());
        return kReconnectRefused;
    }
    logger.Write(Log::ERR, "%s: Processing Reconnect for %s -> %s", method.c_str(), localName.c_str(),
                 peerName.c_str());

    pCSSocket* socket = nullptr;
    {
        pIdentityInfo::IdentityDeleteLocker locker;
        const pIdentityInfo* identity = GetLockedIdentity(local, locker);
        // Still needed after ConnectionAllowed, which lets a bypassed peer through without looking
        // at the local name. The identity may also have been revoked since that check.
        if (identity == nullptr) return kReconnectRefused;
        socket = identity->GetMyConnectServer();
        if (socket != nullptr)
            logger.Write(Log::EVENT, "%s Using ConnectServer for %s->%s VPN initiation.", method.c_str(),
                         localName.c_str(), peerName.c_str());
    }
    if (socket == nullptr) {
        logger.Write(Log::ERR, "%s: %s -> %s FAILED, both ConnectServers and GateKeepers not availble", method.c_str(),
                     localName.c_str(), peerName.c_str());
        return kReconnectRefused;
    }
    tav::IPAddr localAddress;
    tav::IPAddr remoteAddress;
    localAddress.PutIPv4(localVpnAddress);
    remoteAddress.PutIPv4(remoteVpnAddress);
    if (host != nullptr) host->SendInitiateReconnect(socket, localName, peerName, localAddress, remoteAddress, true);
    pIdentityInfo::ReleaseConnectServer(socket);
    return kReconnectSent;
}

void pClientServices::VpnMessageCallback(BaseMessage* message, bool unused, char* unusedData) {
    (void)unused;
    (void)unusedData;
    GetSingleton()->_VpnMessageCallback(message);
}
