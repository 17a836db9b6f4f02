#pragma once
// Client services' way to the account connections and the VPN set-up handshake: opening a
// connection is asking the connect-server manager for the socket, and the set-up requests go to
// the handshake handler; a revocation takes the identities out of client services. The
// connect-server manager registers one when no other host is registered; a device
// process registers a host derived from it that also reaches its DNS server and interceptor.

#include <list>
#include <set>
#include <string>

#include "ClientServicesHost.h"

class ManagerServicesHost : public ClientServicesHost {
public:
    void OpenConnection(const SecureName& name) override;
    void RevokeSecureNames(const std::set<SecureName>& names) override;
    int CheckVpnRequests(const SecureName& local, const SecureName& peer, bool peerInitiating) override;
    void SendInitiateConnection(pCSSocket* socket, const std::string& local, const std::string& peer,
                                const std::list<AddressBlock>& blocks, const tav::IPAddr& oldRemoteVpnAddress,
                                bool tcpFirst) override;
    void SendInitiateReconnect(pCSSocket* socket, const std::string& local, const std::string& peer,
                               const tav::IPAddr& localVpnAddress, const tav::IPAddr& remoteVpnAddress,
                               bool tcpFirst) override;
};
