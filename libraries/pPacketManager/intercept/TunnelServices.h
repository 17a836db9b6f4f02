#pragma once
// What the tunnel table needs of its neighbours that live elsewhere: client services, the VPN
// handshake handler, the relay table, the DNS server's waiting queries and the connection-start
// queue. The daemon registers one implementation with Set at start-up; until then (and in a
// process without one) every hook is skipped: no peer is recorded, no reconnect is requested
// (counted as refused), no DNS query waits.
//
// Called from the update task, the link threads and the interceptor's threads, never with the
// tunnel map's lock held except where a comment says so.

#include <atomic>
#include <string>

#include "IPAddr.h"
#include "SecureName.h"
#include "SecureNamePair.h"
#include "UnconnectedSeam.h"
#include "w_in_addr.h"

class InterceptLink;
namespace tav {
class IPAddrPair;
}

class TunnelServices {
public:
    // RequestReconnect's answers.
    static constexpr int kReconnectSent = 0;
    static constexpr int kReconnectActive = 1;
    static constexpr int kReconnectRefused = 2;

    virtual ~TunnelServices() = default;

    // Client services.
    virtual void UpdatePeerStatus() = 0;
    virtual void UpdateGui() {}
    virtual void SignalServicesClearVpns() {}
    // Records a connected peer of a local identity (a VPN of type 1; proxy: the default
    // forwarding VPN).
    virtual void AddConnectedPeer(const SecureName& local, const SecureName& peer, bool proxy) = 0;
    // Asks the connect server for a VPN that keeps the address pair.
    virtual int RequestReconnect(w_in_addr local, w_in_addr remote, const std::string& localName,
                                 const std::string& remoteName) = 0;
    // Host-route exclusions for the connect servers and the known relays (called with the
    // tunnel map's write lock held).
    virtual void ExcludeConnectServers(bool) { tav::UnconnectedSeam("TunnelServices::ExcludeConnectServers"); }
    virtual void ExcludeKnownRelays(bool) { tav::UnconnectedSeam("TunnelServices::ExcludeKnownRelays"); }
    // The number of connect-server sockets, counted against the tunnel limit.
    virtual unsigned int NumberOfConnectServerSockets() { return 0; }
    // The handshake handler: asks a new link for its further name pairs.
    virtual void ProcessVpnRequestInfo(const SecureName&, InterceptLink*) {}
    // The DNS server: answers the queries waiting for the peer (an empty address with the error
    // code for a refusal), and forgets refused and offline names. By default the process's
    // DNS server.
    virtual void CheckCallBack(const std::string& peer, const tav::IPAddr& address, int code);
    virtual void ClearOfflineAndRefused();
    // The connection-start queue (by default the process's one).
    virtual void AddConnection(const SecureNamePair& names, const tav::IPAddrPair& addresses);

    static TunnelServices* Get() { return sInstance.load(); }
    static void Set(TunnelServices* services) { sInstance.store(services); }

private:
    inline static std::atomic<TunnelServices*> sInstance{nullptr};
};
