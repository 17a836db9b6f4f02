/*
 * Forwards the tunnel table's calls to the static functions of BasePacketIntercept, turning plain
 * strings into SecureName where those need it. Packets from links go to the PacketIntercept
 * instance instead, by one of two paths: IngestDataPacket takes the buffer over, while
 * IngestPacket works on a buffer that stays with the caller.
 */
#include "InterceptTunnelTable.h"

#include <cstring>

#include "BasePacketIntercept.h"
#include "BasePeerInfo.h"
#include "Binary.h"
#include "DataPacket.h"
#include "PacketIntercept.h"
#include "SecureNamePair.h"
#include "TunnelServices.h"

void InterceptTunnelTable::DeleteAllVpns(bool reconnect) { BasePacketIntercept::DeleteAllVpns(reconnect); }

bool InterceptTunnelTable::IsVpnAddress(const tav::IPAddr& address) {
    return BasePacketIntercept::IsVpnAddress(address);
}

bool InterceptTunnelTable::HasQuiescentTunnel(const tav::IPAddr& address) {
    return BasePacketIntercept::HasQuiescentTunnel(address);
}

void InterceptTunnelTable::AddVpn(InterceptLink* link) { BasePacketIntercept::AddVpn(link); }

void InterceptTunnelTable::DeleteVpn(const std::string& peer, bool sendDisconnect, bool noReconnect) {
    BasePacketIntercept::DeleteVpn(peer, sendDisconnect, noReconnect);
}

bool InterceptTunnelTable::ProxyVpnIsActive() { return BasePacketIntercept::ProxyVpnIsActive(); }

void InterceptTunnelTable::VpnRefused(const std::string& peer, int code) { BasePacketIntercept::VpnRefused(peer, code); }

bool InterceptTunnelTable::TunnelLimitReached() { return BasePacketIntercept::TunnelLimitReached(); }

// Asks just whether the pair is known; the address and the time that the lookup fills in are
// discarded.
bool InterceptTunnelTable::HasNamePair(const std::string& local, const std::string& peer) {
    tav::IPAddr address;
    std::uint32_t ms = 0;
    return BasePacketIntercept::GetNamePairIP(SecureNamePair(SecureName(local), SecureName(peer)), address, ms);
}

bool InterceptTunnelTable::GetConnectedAddrByName(const std::string& peer, tav::IPAddr& address,
                                                  std::uint32_t& ageMs) {
    std::set<SecureName> localNames;
    return BasePacketIntercept::GetConnectedAddrByName(localNames, peer, address, ageMs);
}

InterceptLink* InterceptTunnelTable::GetVpnByMacAddress(const MacAddress& mac) {
    return BasePacketIntercept::GetVpnByMacAddress(mac);
}

// Owns `data` from the call on, whatever the result: it is deleted when there is no interceptor
// and otherwise moves into the DataPacket. The caller must not touch it afterwards. True means
// that the packet was handed on, not that it was written.
bool InterceptTunnelTable::IngestDataPacket(Binary* data, bool hasHeader, Socket* from) {
    PacketIntercept* intercept = PacketIntercept::Singleton();
    // Falls back to the base class's instance, which counts here just when it is a
    // PacketIntercept; otherwise the cast gives null.
    if (intercept == nullptr) intercept = dynamic_cast<PacketIntercept*>(BasePacketIntercept::gInstance);
    if (intercept == nullptr || data == nullptr) {
        delete data;
        return false;
    }
    // The addresses travel with the packet for the reports; the write path checks the header.
    std::uint32_t destination = 0;
    std::uint32_t source = 0;
    const unsigned int prefix = hasHeader ? DataPacket::kTunHeaderSize : 0;
    // The addresses are at bytes 12 to 19 of the IP header, so a whole 20-byte header has to be
    // present: 24 bytes with the family word, 20 without. A shorter packet is still passed on,
    // with both addresses 0.
    if (data->GetDataSize() >= prefix + 20) {
        const unsigned char* ip = data->GetData() + Binary::kHeaderSize + prefix;
        std::memcpy(&source, ip + 12, 4);
        std::memcpy(&destination, ip + 16, 4);
    }
    intercept->_IngestDataPacket(new DataPacket(destination, source, data, false), hasHeader, from);
    return true;
}

// The caller keeps `packet` and has to leave it in place until the call returns. False means there
// was no interceptor to take it.
bool InterceptTunnelTable::IngestPacket(Binary& packet, Socket* from) {
    PacketIntercept* intercept = PacketIntercept::Singleton();
    if (intercept == nullptr) intercept = dynamic_cast<PacketIntercept*>(BasePacketIntercept::gInstance);
    if (intercept == nullptr) return false;
    // Written where it lies: no DataPacket and no copy for a packet the link keeps.
    const unsigned int size = packet.GetDataSize();
    // An empty Binary is passed as null with size 0, so no pointer past its header is formed.
    intercept->_IngestPacket(size == 0 ? nullptr : packet.GetData() + Binary::kHeaderSize, size, false, false, from);
    return true;
}

void InterceptTunnelTable::BeginIngestBatch() { PacketIntercept::BeginDeviceBatch(); }

void InterceptTunnelTable::EndIngestBatch() { PacketIntercept::EndDeviceBatch(); }

bool InterceptTunnelTable::AddNamePairToVpnLists(const SecureNamePair& pair, InterceptLink* link) {
    return BasePacketIntercept::AddNamePairToVpnLists(pair, link);
}

void InterceptTunnelTable::AddPeer(const std::string& name) { BasePacketIntercept::AddPeer(SecureName(name)); }

void InterceptTunnelTable::DeletePeer(const std::string& name) { BasePacketIntercept::DeletePeer(SecureName(name)); }

void InterceptTunnelTable::UpdateServices() { BasePacketIntercept::UpdateServices(BasePeerInfo()); }

// Without registered tunnel services the call is dropped silently.
void InterceptTunnelTable::CheckCallBack(const std::string& peer, const tav::IPAddr& address, int code) {
    if (TunnelServices* services = TunnelServices::Get()) services->CheckCallBack(peer, address, code);
}
