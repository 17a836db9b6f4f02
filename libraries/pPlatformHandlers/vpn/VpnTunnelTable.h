#pragma once
// What the private-address manager and the VPN links need of the packet interceptor and its
// tunnel table. The interceptor registers itself with Set when it starts; until then there are
// no tunnels: deleting them does nothing, a link offered is not taken, and a packet from a link
// is dropped.
//
// DeleteAllVpns is called without any private-address lock held (the close paths of the links
// take those locks); the two tests are called with the in-use lock held. A link calls AddVpn,
// DeleteVpn and IngestDataPacket with none of its own locks held.

#include <atomic>
#include <cstdint>
#include <string>

#include "IPAddr.h"
#include "UnconnectedSeam.h"

class Binary;
class InterceptLink;
class MacAddress;
class SecureNamePair;
class Socket;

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

    // A link that has become ready: the table takes a reference and builds its tunnel.
    virtual void AddVpn(InterceptLink*) {}
    // Deletes the link to the peer name: with sendDisconnect the peer is told first; unless
    // noReconnect (or the link has idled out) it is recorded to be set up again.
    virtual void DeleteVpn(const std::string&, bool /*sendDisconnect*/, bool /*noReconnect*/) {}
    // A link to the peer name could not be set up (code: the reason, as VpnConnectionError
    // numbers them): the name lookups waiting for it are answered.
    virtual void VpnRefused(const std::string& /*peer*/, int /*code*/) {}
    // The default forwarding (proxy) VPN, which carries all traffic, is up.
    virtual bool ProxyVpnIsActive() { return false; }
    // Takes over one IPv4 packet that came from a link (`data`'s payload: the packet, with the
    // tunnel device's 4-byte family word in front when hasHeader) and writes it to the tunnel
    // device. False when there is no device to write to; the packet is freed either way.
    virtual bool IngestDataPacket(Binary* data, bool hasHeader, Socket* from);
    // The same for a packet the link keeps (`packet`'s payload, without the family word, with
    // the 4 bytes before it the link's to lend): written before the call returns. This one
    // hands a copy to IngestDataPacket; a table that writes in place does without it.
    virtual bool IngestPacket(Binary& packet, Socket* from);
    // Around the packets a link's thread ingests in one turn of reading: the device may hold
    // them until the end and write them together (the calling thread's batch; calls nest).
    virtual void BeginIngestBatch() = 0;
    virtual void EndIngestBatch() = 0;

    // What the VPN set-up handshake asks before it sets up a link. The interceptor's limit of
    // tunnels is reached: no further link is set up.
    virtual bool TunnelLimitReached() { return false; }
    // A tunnel carries the name pair (local, peer).
    virtual bool HasNamePair(const std::string& /*local*/, const std::string& /*peer*/) { return false; }
    // A link to the peer name is connected: its private address and its age in milliseconds.
    virtual bool GetConnectedAddrByName(const std::string& /*peer*/, tav::IPAddr& /*address*/,
                                        std::uint32_t& /*ageMs*/) {
        return false;
    }
    // The link to the device with this hardware-address id, with a reference the caller gives
    // back (BaseThread::ReleaseInstance); null when there is none.
    virtual InterceptLink* GetVpnByMacAddress(const MacAddress& /*mac*/) { return nullptr; }

    // What a link that takes on a further name pair asks of the table (its thread, none of its
    // own locks held except the name-pair lock). A process without a table logs the seam.
    // Records that the link carries the pair (local, peer); false when the link has no tunnel.
    virtual bool AddNamePairToVpnLists(const SecureNamePair&, InterceptLink*) {
        tav::UnconnectedSeam("VpnTunnelTable::AddNamePairToVpnLists");
        return false;
    }
    // The peer names with a tunnel.
    virtual void AddPeer(const std::string&) { tav::UnconnectedSeam("VpnTunnelTable::AddPeer"); }
    virtual void DeletePeer(const std::string&) { tav::UnconnectedSeam("VpnTunnelTable::DeletePeer"); }
    // The services of the tunnels are to be refreshed.
    virtual void UpdateServices() { tav::UnconnectedSeam("VpnTunnelTable::UpdateServices"); }
    // Answers the name lookups waiting for the peer: with the address, or empty (an address
    // that is not valid) with the error code.
    virtual void CheckCallBack(const std::string&, const tav::IPAddr&, int) {
        tav::UnconnectedSeam("VpnTunnelTable::CheckCallBack");
    }

    // The registered tunnel table, or null.
    static VpnTunnelTable* Get() { return sInstance.load(); }
    static void Set(VpnTunnelTable* table) { sInstance.store(table); }

private:
    inline static std::atomic<VpnTunnelTable*> sInstance{nullptr};
};
