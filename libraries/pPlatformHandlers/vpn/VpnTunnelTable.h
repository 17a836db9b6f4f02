#pragma once
// What the private-address manager needs of the packet interceptor's tunnel table. The
// interceptor registers itself with Set when it starts; until then there are no tunnels, and
// deleting them all does nothing.
//
// DeleteAllVpns is called without any private-address lock held (the close paths of the links
// take those locks); the two tests are called with the in-use lock held.

#include <atomic>

#include "IPAddr.h"

class VpnTunnelTable {
public:
    virtual ~VpnTunnelTable() = default;
    // Tears down every connected VPN link; with reconnect, records them first so that they are
    // set up again.
    virtual void DeleteAllVpns(bool reconnect) = 0;
    // The address is routed into the VPN adapter for a live tunnel.
    virtual bool IsVpnAddress(const tav::IPAddr& address) = 0;
    // A quiescent tunnel exists for the address.
    virtual bool HasQuiescentTunnel(const tav::IPAddr& address) = 0;

    // The registered tunnel table, or null.
    static VpnTunnelTable* Get() { return sInstance.load(); }
    static void Set(VpnTunnelTable* table) { sInstance.store(table); }

private:
    inline static std::atomic<VpnTunnelTable*> sInstance{nullptr};
};
