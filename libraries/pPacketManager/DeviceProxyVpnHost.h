#pragma once
// The proxy-VPN mode's neighbours as a device process has them: the DNS server's local CNAMEs
// and its replies over the proxy link, the connection-start queue and the tunnel table's proxy
// link (its connect signal, its address, the deletion of VPNs). It is also the DNS server's road
// through the proxy link: the server forwards its queries over it while the tunnel table holds
// a default forwarding VPN, and directly otherwise.
//
// Install registers one process-wide instance with both (never destroyed: the DNS thread and
// link threads may still call it while the process exits).

#include "DNSPacket.h"
#include "ProxyVpnHost.h"

class DeviceProxyVpnHost : public ProxyVpnHost, public DNSPacket::ProxyVpn {
public:
    static void Install();

    // ProxyVpnHost
    bool HasCName(const DomainName& name, DomainName& target) override;
    void AddConnection(const SecureName& local, const SecureName& peer) override;
    bool WaitForProxyConnect(unsigned int ms) override;
    tav::IPAddr GetProxyVpnAddress() override;
    void DeleteVpn(const std::string& name) override;
    void CheckDnsResponse(const unsigned char* data, unsigned int length) override;

    // DNSPacket::ProxyVpn: the proxy link's address pair while one is up, and the packet
    // interceptor's routing of a query to it.
    bool GetAddresses(tav::IPAddr& local, tav::IPAddr& remote) override;
    void SendViaVpn(const std::vector<unsigned char>& ipPacket) override;
};
