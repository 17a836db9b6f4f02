#pragma once
// What the gateway-service registry needs of the client services: the fan-out of an owner's
// withdrawal (which also flags a packet-policy update) and the device's own identities. The
// client services register themselves with GatewayService::SetHost at start-up.
//
// Both are called with GatewayService::gGatewayServicesMutex held; an implementation may call
// back into the registry (the mutex is recursive) and takes its packet-policy mutex only after
// the registry's.

#include <string>

class SecureName;

class GatewayServiceHost {
public:
    virtual ~GatewayServiceHost() = default;
    // Withdraws owner from the named service; comes back into GatewayService::RemoveServiceOwner.
    virtual void RemoveGatewayServiceOwner(const std::string& serviceName, const SecureName& owner) = 0;
    // True when the name is one of this device's identities.
    virtual bool IsAnIdentity(const SecureName& name) = 0;
};
