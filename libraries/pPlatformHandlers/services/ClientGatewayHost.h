#pragma once
// The client services as the gateway-service registry, its resource groups and the VPN links
// reach them: the registry's owner withdrawals and identity test, the resource groups' service
// changes and reports, and the links' authorised services and the reload after new private
// addresses. The daemon installs it once at start (Install); every call goes to the client
// services' singleton.

#include <map>
#include <set>
#include <string>

#include "GatewayServiceHost.h"
#include "ResourceGroupHost.h"
#include "VpnClientServices.h"

class ClientGatewayHost : public VpnClientServices, public GatewayServiceHost, public ResourceGroupHost {
public:
    // Registers one process-wide instance with VpnClientServices, GatewayService::SetHost and
    // GatewayService::SetResourceGroupHost.
    static void Install();
    // Removes those registrations (tests).
    static void Uninstall();

    // VpnClientServices
    void GetAuthorizedServices(const SecureName& local, const SecureName& remote,
                               std::map<std::string, GatewayService>& out) override;
    // Starts the task "ClientServices::LoadGatewayServicesThreadFunction".
    void LoadGatewayServices() override;
    void UpdateGui() override;
    void VpnConnectCompleted() override;

    // GatewayServiceHost and ResourceGroupHost
    void RemoveGatewayServiceOwner(const std::string& serviceName, const SecureName& owner) override;
    bool IsAnIdentity(const SecureName& name) override;
    bool AddGatewayService(const GatewayService& service, const SecureName& identity) override;
    bool RemoveGatewayService(const std::string& name, const SecureName& owner) override;
    bool AddGatewayServiceAccess(const std::string& name, const DomainName& pattern) override;
    bool SendUpdateGatewayMsg(const SecureName& identity, UpdateGateway::StatusEnum status,
                              const std::string& group) override;
    void GetIdentityNames(std::set<SecureName>& out) override;
};
