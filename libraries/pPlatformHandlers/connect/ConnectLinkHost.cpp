/*
 * Base answers for what the connect-server link asks of the rest of the daemon, and the slot that
 * holds the registered host. Callers fetch the current host with Get for each use and call a
 * virtual operation on it; with nothing registered they reach one static base object. That object
 * passes the four set-up messages to the VPN handshake handler and relay lists to client services.
 * The remaining operations log their seam name, and those that return a value give a fixed answer,
 * except the identity choice, which checks the name it was given.
 */
#include "ConnectLinkHost.h"

#include <atomic>

#include "RelayListMsg.h"
#include "UnconnectedSeam.h"
#include "VpnHandshakeHandler.h"
#include "pCSSocket.h"
#include "pClientServices.h"

namespace {
ConnectLinkHost gNothing;
// Stays null until Set runs, so Get can tell an unregistered host from a registered one and fall
// back to gNothing. It is atomic because link threads and tasks read it without a lock.
std::atomic<ConnectLinkHost*> gHost{nullptr};
}  // namespace

void ConnectLinkHost::DisconnectIdentityVpns(const SecureName&) { tav::UnconnectedSeam("ConnectLinkHost::DisconnectIdentityVpns"); }
void ConnectLinkHost::ReconnectVpns(const SecureName&, bool) { tav::UnconnectedSeam("ConnectLinkHost::ReconnectVpns"); }
void ConnectLinkHost::CheckPeerLink(const SecureName&, const SecureName&) {
    tav::UnconnectedSeam("ConnectLinkHost::CheckPeerLink");
}
void ConnectLinkHost::CheckCallBack(const std::string&, const tav::IPAddr&, int) {
    tav::UnconnectedSeam("ConnectLinkHost::CheckCallBack");
}
// Runs the handler on the calling thread; the request is passed by reference, so it must outlive
// this call only.
void ConnectLinkHost::HandleInitiateConnection(InitiateConnection& request, pCSSocket* link, const tav::IPAddr& source,
                                               bool tcpFirst) {
    VpnHandshakeHandler::GetSingleton()->HandleInitiateConnection(request, link, source, tcpFirst);
}
void ConnectLinkHost::HandleInitiateOK(InitiateOK& reply, pCSSocket* link, bool tcpFirst) {
    VpnHandshakeHandler::GetSingleton()->HandleInitiateOK(reply, link, tcpFirst);
}
void ConnectLinkHost::HandleWillRequestConnection(WillRequestConnection& reply, pCSSocket* link, bool tcpFirst) {
    VpnHandshakeHandler::GetSingleton()->HandleWillRequestConnection(reply, link, tcpFirst);
}
void ConnectLinkHost::HandleWillRequestConnectionAck(WillRequestConnectionAck& reply, pCSSocket* link, bool tcpFirst) {
    VpnHandshakeHandler::GetSingleton()->HandleWillRequestConnectionAck(reply, link, tcpFirst);
}
// Chooses nothing by itself: an empty local gives false, and so does a name that client services
// do not know as an identity. The peer's user plays no part here.
bool ConnectLinkHost::GetIdentityForPeer(const DomainName&, SecureName& local) {
    return !local.empty() && pClientServices::GetSingleton()->IsAnIdentity(local);
}
// False makes the link drop a forwarded set-up request before it reaches the handshake handler.
bool ConnectLinkHost::ConnectionAllowed(const std::string&, const std::string&) {
    tav::UnconnectedSeam("ConnectLinkHost::ConnectionAllowed");
    return false;
}
void ConnectLinkHost::ProcessRevokeSecureNames(const std::set<SecureName>&) {
    tav::UnconnectedSeam("ConnectLinkHost::ProcessRevokeSecureNames");
}
void ConnectLinkHost::ProcessUpdateMessage(const SecureName&, BaseMessage*) {
    tav::UnconnectedSeam("ConnectLinkHost::ProcessUpdateMessage");
}
void ConnectLinkHost::ProcessPeerInfoMsg(const SecureName&, PeerInfoMsg*) {
    tav::UnconnectedSeam("ConnectLinkHost::ProcessPeerInfoMsg");
}
void ConnectLinkHost::AsyncCollectAndSendMetadata() { tav::UnconnectedSeam("ConnectLinkHost::AsyncCollectAndSendMetadata"); }
void ConnectLinkHost::HandleRelayListMsg(const SecureName& name, RelayListMsg* list, bool viaUdp) {
    // The list goes to client services as the relay-list task's job, which frees it.
    pClientServices::HandleRelayListMsg(reinterpret_cast<char*>(new pClientServices::RelayListJob{list, viaUdp, name}));
}
// True keeps the link from asking for a relay list after each accepted login, since it asks
// whenever this returns false.
bool ConnectLinkHost::HasValidRelay(const SecureName&) {
    tav::UnconnectedSeam("ConnectLinkHost::HasValidRelay");
    return true;
}
void ConnectLinkHost::RequestRelayList(const SecureName& name) {
    pClientServices::GetSingleton()->RequestRelayList(name);
}
void ConnectLinkHost::CheckAvailableIdentities(const SecureName&, const std::set<DomainName>&) {
    tav::UnconnectedSeam("ConnectLinkHost::CheckAvailableIdentities");
}
void ConnectLinkHost::ReactivateName(const SecureName&) { tav::UnconnectedSeam("ConnectLinkHost::ReactivateName"); }

ConnectLinkHost* ConnectLinkHost::Get() {
    // The acquire load pairs with the release store in Set, so a thread that sees the new pointer
    // also sees the host fully built.
    ConnectLinkHost* host = gHost.load(std::memory_order_acquire);
    return host != nullptr ? host : &gNothing;
}

// The pointer is only stored: the caller keeps ownership, and a host replaced here is not deleted.
// Passing null brings the base answers back.
void ConnectLinkHost::Set(ConnectLinkHost* host) { gHost.store(host, std::memory_order_release); }
