#pragma once
// The tunnel table's neighbours in a running device: client services for the peer records and
// the VPN requests, and (inherited) the process's DNS server and connection-start queue. A
// process registers one with TunnelServices::Set once client services exist.

#include "TunnelServices.h"

class ClientTunnelServices : public TunnelServices {
public:
    void UpdatePeerStatus() override;
    void AddConnectedPeer(const SecureName& local, const SecureName& peer, bool proxy) override;
    int RequestReconnect(w_in_addr local, w_in_addr remote, const std::string& localName,
                         const std::string& remoteName) override;
};
