#pragma once
// The tunnel table's neighbours as the daemon has them: client services (peer status, the
// connected-peer records, reconnect requests, the refresh hooks, the route exclusions of the
// connect servers), the connect-server sockets
// counted against the tunnel limit and the VPN handshake handler's further name pairs. The DNS
// server and the connection-start queue keep TunnelServices' own defaults.
//
// Install registers one process-wide instance (never destroyed: link threads may still call it
// while the process exits). Each hook looks client services up when it is called, so the
// instance may be installed before client services have started.

#include "TunnelServices.h"

class ClientTunnelServices : public TunnelServices {
public:
    // Registers the process's instance as the tunnel table's services (again after a test's own).
    static void Install();

    void UpdatePeerStatus() override;
    void UpdateGui() override;
    void SignalServicesClearVpns() override;
    void AddConnectedPeer(const SecureName& local, const SecureName& peer, bool proxy) override;
    int RequestReconnect(w_in_addr local, w_in_addr remote, const std::string& localName,
                         const std::string& remoteName) override;
    // Keeps the connect servers, registrars and registries outside the default VPN.
    void ExcludeConnectServers(bool applyNow) override;
    // The known relays stay outside a default VPN's routes (DeviceServicesHostRelays.cpp).
    void ExcludeKnownRelays(bool restart) override;
    unsigned int NumberOfConnectServerSockets() override;
    void ProcessVpnRequestInfo(const SecureName& peer, InterceptLink* link) override;
};
