/*
 * Passes calls from the VPN links and the gateway-service registry on to client services and keeps
 * no state of its own. Install places one object behind three interfaces, and from then on callers
 * reach it through those registrations. Some calls go to static functions of pClientServices and
 * others to its singleton, with results handed back unchanged. Loading the gateway services is the
 * exception, as it runs on a separate thread.
 */
#include "ClientGatewayHost.h"

#include "GatewayService.h"
#include "RunFunctionThread.h"
#include "pClientServices.h"

void ClientGatewayHost::Install() {
    // Created on the first call only, so a repeated Install registers the same object again.
    static ClientGatewayHost* const instance = new ClientGatewayHost();
    VpnClientServices::Set(instance);
    GatewayService::SetHost(instance);
    GatewayService::SetResourceGroupHost(instance);
}

// Clears the three pointers but does not delete the object, so a later Install can register it
// again.
void ClientGatewayHost::Uninstall() {
    VpnClientServices::Set(nullptr);
    GatewayService::SetHost(nullptr);
    GatewayService::SetResourceGroupHost(nullptr);
}

void ClientGatewayHost::GetAuthorizedServices(const SecureName& local, const SecureName& remote,
                                              std::map<std::string, GatewayService>& out) {
    pClientServices::GetAuthorizedServices(local, remote, out);
}

// Returns once the thread is started, so the caller cannot count on the services being loaded yet.
void ClientGatewayHost::LoadGatewayServices() {
    (new RunFunctionThread(&pClientServices::LoadGatewayServicesThreadFunction, nullptr,
                           "ClientServices::LoadGatewayServicesThreadFunction"))
        ->Start(nullptr);
}

void ClientGatewayHost::UpdateGui() { pClientServices::GetSingleton()->UpdateGui(); }

void ClientGatewayHost::VpnConnectCompleted() { pClientServices::GetSingleton()->VpnConnectCompleted(); }

void ClientGatewayHost::RemoveGatewayServiceOwner(const std::string& serviceName, const SecureName& owner) {
    pClientServices::RemoveGatewayServiceOwner(serviceName, owner);
}

bool ClientGatewayHost::IsAnIdentity(const SecureName& name) {
    return pClientServices::GetSingleton()->IsAnIdentity(name);
}

bool ClientGatewayHost::AddGatewayService(const GatewayService& service, const SecureName& identity) {
    return pClientServices::AddGatewayService(service, identity);
}

bool ClientGatewayHost::RemoveGatewayService(const std::string& name, const SecureName& owner) {
    return pClientServices::RemoveGatewayService(name, owner);
}

bool ClientGatewayHost::AddGatewayServiceAccess(const std::string& name, const DomainName& pattern) {
    return pClientServices::AddGatewayServiceAccess(name, pattern);
}

bool ClientGatewayHost::SendUpdateGatewayMsg(const SecureName& identity, UpdateGateway::StatusEnum status,
                                             const std::string& group) {
    return pClientServices::GetSingleton()->SendUpdateGatewayMsg(identity, status, group);
}

void ClientGatewayHost::GetIdentityNames(std::set<SecureName>& out) {
    pClientServices::GetSingleton()->GetIdentityNames(out);
}
