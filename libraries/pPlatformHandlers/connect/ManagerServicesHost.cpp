/*
 * Carries client services' requests to the parts that do the work: the socket manager opens
 * connections, the handshake handler checks and sends set-up requests, and client services
 * themselves revoke names. The class holds no state, and each call looks up the singleton it
 * needs.
 */
#include "ManagerServicesHost.h"

#include "pClientServices.h"

#include "BaseThread.h"
#include "CSSocketManager.h"
#include "MutexLocker.h"
#include "VpnHandshakeHandler.h"
#include "pCSSocket.h"

void ManagerServicesHost::RevokeSecureNames(const std::set<SecureName>& names) {
    pClientServices::GetSingleton()->RevokeSecureNames(names);
}

void ManagerServicesHost::OpenConnection(const SecureName& name) {
    // GetSocket opens the link when needed and returns it with a reference. Only the opening
    // matters here, so the reference is given back at once; keeping it would leak one per call.
    if (pCSSocket* socket = CSSocketManager::GetSingleton()->GetSocket(name)) BaseThread::ReleaseInstance(socket, "");
}

int ManagerServicesHost::CheckVpnRequests(const SecureName& local, const SecureName& peer, bool peerInitiating) {
    VpnHandshakeHandler* handler = VpnHandshakeHandler::GetSingleton();
    // The handler's request table must stay locked for the whole check, so the lock is taken here
    // and held until the result is returned.
    MutexLocker lock(&handler->RequestsMutex());
    return handler->CheckVpnRequests(local, peer, peerInitiating);
}

void ManagerServicesHost::SendInitiateConnection(pCSSocket* socket, const std::string& local, const std::string& peer,
                                                 const std::list<AddressBlock>& blocks,
                                                 const tav::IPAddr& oldRemoteVpnAddress, bool tcpFirst) {
    VpnHandshakeHandler::GetSingleton()->SendInitiateConnection(socket, local, peer, blocks, oldRemoteVpnAddress,
                                                                tcpFirst);
}

void ManagerServicesHost::SendInitiateReconnect(pCSSocket* socket, const std::string& local, const std::string& peer,
                                                const tav::IPAddr& localVpnAddress,
                                                const tav::IPAddr& remoteVpnAddress, bool tcpFirst) {
    VpnHandshakeHandler::GetSingleton()->SendInitiateReconnect(socket, local, peer, localVpnAddress, remoteVpnAddress,
                                                               tcpFirst);
}
