#pragma once
// Client services' host as a device process has it: the connect-server manager and the VPN
// set-up handshake (as the manager's host), plus the process's DNS server (waiting queries,
// the CNAME map) and packet interceptor (active links, disconnects, policy changes).
//
// Install registers one process-wide instance (never destroyed: threads may still call it while
// the process exits). InstallDeviceHooks also registers the tunnel table's and the connect-server
// links' neighbours (ClientTunnelServices, ClientConnectLinkHost), the proxy-VPN mode's
// (DeviceProxyVpnHost, also the DNS server's road through the proxy link), the DNS server's source of
// the identities' registered CNAMEs and the status reply's source of the software-version
// refusal (both client services) and the usage metrics' host (DeviceMetricsHost): everything a
// device process connects before client services start.

#include "ManagerServicesHost.h"

class DeviceServicesHost : public ManagerServicesHost {
public:
    static void Install();
    static void InstallDeviceHooks();

    void GetActiveVpnPeers(std::map<SecureNamePair, std::pair<tav::IPAddr, tav::IPAddr>>& out) override;
    void DisconnectVpn(const SecureName& peer) override;
    bool GetConnectedAddrByName(std::set<SecureName>& localNames, const std::string& peer,
                                tav::IPAddr& address) override;
    void SetPolicyUpdate() override;
    void CheckCallBack(const std::string& peer, const tav::IPAddr& address, int code) override;
    void ClearCNameMap() override;
    void AddCNamesToMap(const std::map<DomainName, std::vector<SecureName>>& names) override;
    void AddLocalCNamesToMap() override;
    void GetRegisteredCNameMap() override;
    void ClearRefused() override;
    bool GetVpnSourceNames(const SecureName& peer, std::set<SecureName>& localNames) override;
    void GetLocalCNames(std::map<DomainName, std::vector<SecureName>>& out) override;
    // The start's load of the local CNAME file, then the rebuild of DNS capture's CNAME map.
    void LoadLocalCNames() override;

    // The peer-status refresh's view of the links (DeviceServicesHostPeers.cpp): a peer record
    // filled from the interceptor's link of the name pair, and a gone link's remote address
    // released once nothing routes it into the VPN adapter any more.
    int RefreshPeerRecord(const SecureName& local, const SecureName& device, BasePeerInfo& record) override;
    void ReleaseUnroutedAddress(const tav::IPAddr& address) override;

    // The relay locations (DeviceServicesHostRelays.cpp): the registrar table, its relay-list
    // hook, the periodic check, received and cached lists.
    RelayLocation* GetRelayServiceLocation(const std::string& registrar) override;
    void RemoveRelayServiceLocation(const std::string& registrar) override;
    void InstallRelayListCallback() override;
    void ValidateRelays() override;
    void TakeRelayList(pIdentityInfo& identity, const std::string& registrar, RelayListMsg& list) override;
    bool LoadRelaysFromCache(pIdentityInfo& identity, const std::string& registrar) override;
};
