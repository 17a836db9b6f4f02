#pragma once
// What the VPN link records and the private-address manager need of the client services: the
// gateway services a peer may use through one of our identities, and the reload of the gateway
// services after the private addresses changed. The client services register themselves with
// Set at start-up; until then no service is authorized and nothing is reloaded.
//
// Called from VPN socket threads, the packet interceptor's threads and the status thread, with
// a link's port mutex or the private-address locks possibly held.

#include <atomic>
#include <map>
#include <string>

#include "GatewayService.h"
#include "IpDestination.h"
#include "SecureName.h"
#include "UnconnectedSeam.h"

class VpnClientServices {
public:
    virtual ~VpnClientServices() = default;
    // Fills out (service name -> service) with every service that remote may use through local.
    virtual void GetAuthorizedServices(const SecureName& local, const SecureName& remote,
                                       std::map<std::string, GatewayService>& out) = 0;
    // Starts the reload of the gateway services for new private addresses (returns at once).
    virtual void LoadGatewayServices() = 0;
    // The refresh hook, after a link came up or closed.
    virtual void UpdateGui() {}
    // A link's TLS handshake completed (on either side).
    virtual void VpnConnectCompleted() {}
    // A link failed: the relay locations reload their list when `dialled` (the address the link
    // dialled; empty for an accepted link) is one of their current relays.
    // The base starts the relay locations' reload (RelayServiceLocation.cpp).
    virtual void ReloadRelays(const IpDestination& dialled);

    // The registered client services, or null (a process without them logs the seam, once).
    static VpnClientServices* Get() {
        VpnClientServices* services = sInstance.load();
        if (services == nullptr) tav::UnconnectedSeam("VpnClientServices");
        return services;
    }
    static void Set(VpnClientServices* services) { sInstance.store(services); }

private:
    inline static std::atomic<VpnClientServices*> sInstance{nullptr};
};
