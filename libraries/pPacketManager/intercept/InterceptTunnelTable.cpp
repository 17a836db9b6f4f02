#include "InterceptTunnelTable.h"

#include "BasePacketIntercept.h"

void InterceptTunnelTable::DeleteAllVpns(bool reconnect) { BasePacketIntercept::DeleteAllVpns(reconnect); }

bool InterceptTunnelTable::IsVpnAddress(const tav::IPAddr& address) {
    return BasePacketIntercept::IsVpnAddress(address);
}

bool InterceptTunnelTable::HasQuiescentTunnel(const tav::IPAddr& address) {
    return BasePacketIntercept::HasQuiescentTunnel(address);
}
