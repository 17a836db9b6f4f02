#pragma once
// What resource groups need of the client services: registering and removing a gateway service
// for an identity (which also starts or stops its forwarding and flags a packet-policy update),
// granting an access pattern, reporting a group's state to the connect server, and the device's
// identities. The client services register themselves with GatewayService::SetResourceGroupHost;
// without a host no group can be added or removed.
//
// Called without gGatewayServicesMutex held; an implementation may call the registry.

#include "UpdateGateway.h"

#include <set>
#include <string>

class DomainName;
class GatewayService;
class SecureName;

class ResourceGroupHost {
public:
    virtual ~ResourceGroupHost() = default;
    virtual bool AddGatewayService(const GatewayService& service, const SecureName& identity) = 0;
    // True when owner was the service's last owner (the service is gone).
    virtual bool RemoveGatewayService(const std::string& name, const SecureName& owner) = 0;
    virtual bool AddGatewayServiceAccess(const std::string& name, const DomainName& pattern) = 0;
    // Reports a group to the connect server; false when it could not be sent.
    virtual bool SendUpdateGatewayMsg(const SecureName& identity, UpdateGateway::StatusEnum status,
                                      const std::string& group) = 0;
    virtual bool IsAnIdentity(const SecureName& name) = 0;
    virtual void GetIdentityNames(std::set<SecureName>& out) = 0;
};
