#pragma once
// The tunnel table and the packet interceptor as the private-address manager and the VPN links
// reach them (VpnTunnelTable): the interceptor registers one of these when it is made.

#include "VpnTunnelTable.h"

class InterceptTunnelTable : public VpnTunnelTable {
public:
    void DeleteAllVpns(bool reconnect) override;
    bool IsVpnAddress(const tav::IPAddr& address) override;
    bool HasQuiescentTunnel(const tav::IPAddr& address) override;
    void AddVpn(InterceptLink* link) override;
    void DeleteVpn(const std::string& peer, bool sendDisconnect, bool noReconnect) override;
    bool ProxyVpnIsActive() override;
    void VpnRefused(const std::string& peer, int code) override;
    bool TunnelLimitReached() override;
    bool HasNamePair(const std::string& local, const std::string& peer) override;
    bool GetConnectedAddrByName(const std::string& peer, tav::IPAddr& address, std::uint32_t& ageMs) override;
    InterceptLink* GetVpnByMacAddress(const MacAddress& mac) override;
    bool AddNamePairToVpnLists(const SecureNamePair& pair, InterceptLink* link) override;
    void AddPeer(const std::string& name) override;
    void DeletePeer(const std::string& name) override;
    // An empty peer record: the services of the tunnels are rebuilt on the next update pass.
    void UpdateServices() override;
    void CheckCallBack(const std::string& peer, const tav::IPAddr& address, int code) override;
    // Hands the packet to the interceptor in use (the singleton, else the one the table runs
    // its instance steps on).
    bool IngestDataPacket(Binary* data, bool hasHeader, Socket* from) override;
    bool IngestPacket(Binary& packet, Socket* from) override;
    // The device write batch of the calling thread (PacketIntercept::BeginDeviceBatch).
    void BeginIngestBatch() override;
    void EndIngestBatch() override;
};
