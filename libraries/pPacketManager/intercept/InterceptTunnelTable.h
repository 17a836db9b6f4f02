#pragma once
// The tunnel table as the private-address manager reaches it (VpnTunnelTable): the interceptor
// registers one of these when it is made.

#include "VpnTunnelTable.h"

class InterceptTunnelTable : public VpnTunnelTable {
public:
    void DeleteAllVpns(bool reconnect) override;
    bool IsVpnAddress(const tav::IPAddr& address) override;
    bool HasQuiescentTunnel(const tav::IPAddr& address) override;
};
