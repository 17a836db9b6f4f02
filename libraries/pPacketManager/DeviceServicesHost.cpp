/*
 * Answers client services' questions about VPN links from BasePacketIntercept and those about
 * CNAMEs and waiting DNS queries from DnsCap, keeping no state of its own. Calls that go through
 * DnsCap::GetSingleton create and start the DNS server if no earlier call has done so.
 * InstallDeviceHooks registers the process's hosts and callbacks in one go, this one among them.
 */
#include "DeviceServicesHost.h"

#include <cstdint>

#include "BasePacketIntercept.h"
#include "ClientConnectLinkHost.h"
#include "ClientGatewayHost.h"
#include "ClientTunnelServices.h"
#include "DeviceMetricsHost.h"
#include "DeviceProxyVpnHost.h"
#include "DnsCap.h"
#include "IPAddrPair.h"
#include "SystemStatusReply.h"
#include "pClientServices.h"

// The function-local static is built on the first call, so a repeated Install registers the same
// object again rather than a second one.
void DeviceServicesHost::Install() {
    static DeviceServicesHost* const instance = new DeviceServicesHost();
    ClientServicesHost::Set(instance);
}

void DeviceServicesHost::InstallDeviceHooks() {
    ClientTunnelServices::Install();
    ClientConnectLinkHost::Install();
    DeviceProxyVpnHost::Install();
    Install();
    DeviceMetricsHost::Install();
    ClientGatewayHost::Install();
    // The lambda looks up client services when the DNS server asks for the names, not at this
    // registration.
    DnsCap::SetRegisteredCNameSource([](std::map<SecureName, std::set<DomainName>>& out) {
        pClientServices::GetSingleton()->GetRegisteredCNames(out);
    });
    SystemStatusReply::SetUpgradeSource(&pClientServices::UpgradeRequiredText);
}

// Collects into a map of its own first, as the interceptor's address pair is a different type, and
// clears out so that no link from an earlier call stays in it.
void DeviceServicesHost::GetActiveVpnPeers(std::map<SecureNamePair, std::pair<tav::IPAddr, tav::IPAddr>>& out) {
    std::map<SecureNamePair, tav::IPAddrPair> active;
    BasePacketIntercept::GetActiveVpnPeers(active);
    out.clear();
    for (const auto& [pair, addresses] : active) out[pair] = {addresses.first, addresses.second};
}

void DeviceServicesHost::DisconnectVpn(const SecureName& peer) { BasePacketIntercept::DisconnectVpn(peer); }

bool DeviceServicesHost::GetConnectedAddrByName(std::set<SecureName>& localNames, const std::string& peer,
                                                tav::IPAddr& address) {
    // The interceptor also reports a time; this interface has no place for it, so it is dropped.
    std::uint32_t ms = 0;
    return BasePacketIntercept::GetConnectedAddrByName(localNames, peer, address, ms);
}

void DeviceServicesHost::SetPolicyUpdate() { BasePacketIntercept::SetPolicyUpdate(); }

void DeviceServicesHost::CheckCallBack(const std::string& peer, const tav::IPAddr& address, int code) {
    DnsCap::GetSingleton()->CheckCallBack(peer, address, code);
}

void DeviceServicesHost::ClearCNameMap() { DnsCap::GetSingleton()->_ClearCNameMap(); }

void DeviceServicesHost::AddCNamesToMap(const std::map<DomainName, std::vector<SecureName>>& names) {
    DnsCap::GetSingleton()->_AddCNamesToMap(names);
}

void DeviceServicesHost::AddLocalCNamesToMap() { DnsCap::GetSingleton()->_AddLocalCNamesToMap(); }

void DeviceServicesHost::GetRegisteredCNameMap() { DnsCap::GetSingleton()->_GetRegisteredCNameMap(); }

bool DeviceServicesHost::GetVpnSourceNames(const SecureName& peer, std::set<SecureName>& localNames) {
    return BasePacketIntercept::GetVpnSourceNames(peer, localNames);
}

void DeviceServicesHost::GetLocalCNames(std::map<DomainName, std::vector<SecureName>>& out) {
    DnsCap::GetLocalCNames(out);
}

void DeviceServicesHost::ClearRefused() { DnsCap::ClearRefused(); }

void DeviceServicesHost::LoadLocalCNames() {
    // The load comes first, as ReloadCNames rebuilds the map from what has been loaded.
    DnsCap* cap = DnsCap::GetSingleton();
    cap->_LoadLocalCNames();
    cap->ReloadCNames();
}
