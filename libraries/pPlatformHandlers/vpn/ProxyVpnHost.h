#pragma once
// What the proxy-VPN mode of the set-up handshake needs of the DNS server, the connection-start
// queue and the packet interceptor, which live above this library. The device process registers
// its implementation with Set before client services start; a process without one (a test of
// the handshake alone) has no proxy link: nothing is queued or deleted, no CNAME is known, and a
// wait for the proxy link runs its full time.
//
// Called from the web API's thread and the proxy monitor's task (with the handshake handler's
// proxy lock possibly held), and from VPN link threads (CheckDnsResponse, with no lock held).

#include <atomic>
#include <cstdint>
#include <string>

#include "DomainName.h"
#include "IPAddr.h"
#include "SecureName.h"

class ProxyVpnHost {
public:
    // The source port of the DNS queries that the DNS server sends through the proxy VPN: a
    // datagram from port 53 to it over the proxy link is the answer to one of them.
    static constexpr std::uint16_t kDnsQueryPort = 6213;

    virtual ~ProxyVpnHost() = default;
    // The target of a local CNAME for the name; false when none maps it.
    virtual bool HasCName(const DomainName& name, DomainName& target) = 0;
    // Queues a VPN request for (local, peer) with an empty address pair.
    virtual void AddConnection(const SecureName& local, const SecureName& peer) = 0;
    // Waits at most ms milliseconds for the proxy link to connect; true when it did.
    virtual bool WaitForProxyConnect(unsigned int ms) = 0;
    // The remote private address of the proxy link, or IPv4 0.0.0.0 when none is up.
    virtual tav::IPAddr GetProxyVpnAddress() = 0;
    // Deletes the VPN to the name: the peer is told, and it is not set up again.
    virtual void DeleteVpn(const std::string& name) = 0;
    // A DNS reply that came back over the proxy link (the UDP payload) for the DNS server.
    virtual void CheckDnsResponse(const unsigned char* data, unsigned int length) = 0;

    // The registered host, or null.
    static ProxyVpnHost* Get() { return sInstance.load(); }
    static void Set(ProxyVpnHost* host) { sInstance.store(host); }

private:
    inline static std::atomic<ProxyVpnHost*> sInstance{nullptr};
};
