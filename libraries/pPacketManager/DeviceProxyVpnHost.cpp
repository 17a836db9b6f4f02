/*
 * Joins the proxy VPN and DNS code to the packet interceptor: one object is registered both as the
 * ProxyVpnHost and as the proxy VPN given to DnsCap. Its calls are passed on to DnsCap,
 * ConnectionStartThread and the interceptor classes. Sending takes an extra step, a copy of the
 * packet into a buffer with room in front.
 */
#include "DeviceProxyVpnHost.h"

#include <cstring>

#include "BasePacketIntercept.h"
#include "ConnectionStartThread.h"
#include "DnsCap.h"
#include "IPAddrPair.h"
#include "PacketIntercept.h"

void DeviceProxyVpnHost::Install() {
    // Built on the first call and not deleted here; a repeated Install registers the same object
    // again.
    static DeviceProxyVpnHost* const instance = new DeviceProxyVpnHost();
    ProxyVpnHost::Set(instance);
    // The server's address is the proxy link's remote end, read with each query.
    DnsCap::SetProxyVpn(instance, tav::IPAddr());
}

bool DeviceProxyVpnHost::HasCName(const DomainName& name, DomainName& target) {
    return DnsCap::GetSingleton()->_HasCName(name, target);
}

void DeviceProxyVpnHost::AddConnection(const SecureName& local, const SecureName& peer) {
    ConnectionStartThread::AddConnection({SecureNamePair(local, peer), tav::IPAddrPair()});
}

bool DeviceProxyVpnHost::WaitForProxyConnect(unsigned int ms) {
    return BasePacketIntercept::proxyConnectCondition.Wait(ms, BasePacketIntercept::kProxyConnectBit) != 0;
}

tav::IPAddr DeviceProxyVpnHost::GetProxyVpnAddress() { return BasePacketIntercept::GetProxyVpnAddress(); }

void DeviceProxyVpnHost::DeleteVpn(const std::string& name) { BasePacketIntercept::DeleteVpn(name, true, true); }

void DeviceProxyVpnHost::CheckDnsResponse(const unsigned char* data, unsigned int length) {
    DnsCap::GetSingleton()->_CheckDnsResponse(data, length);
}

bool DeviceProxyVpnHost::GetAddresses(tav::IPAddr& local, tav::IPAddr& remote) {
    w_in_addr l{}, r{};
    // The outputs are written only after the lookup succeeds, so on false the caller's local and
    // remote keep their values.
    if (!BasePacketIntercept::GetProxyVpnAddresses(l, r)) return false;
    local.PutIPv4(l);
    remote.PutIPv4(r);
    return true;
}

void DeviceProxyVpnHost::SendViaVpn(const std::vector<unsigned char>& ipPacket) {
    PacketIntercept* interceptor = PacketIntercept::Singleton();
    // The size check bounds the memcpy below: the buffer has exactly kMaxPacket bytes after
    // kReadStart, so a packet of that size fits and one a byte longer is dropped, without the
    // caller being told.
    if (interceptor == nullptr || ipPacket.empty() || ipPacket.size() > PacketIntercept::kMaxPacket) return;
    // The link writes its headers into the 8 bytes in front of the packet.
    alignas(8) unsigned char buffer[PacketIntercept::kReadStart + PacketIntercept::kMaxPacket];
    std::memcpy(buffer + PacketIntercept::kReadStart, ipPacket.data(), ipPacket.size());
    interceptor->SendViaVpn(reinterpret_cast<_iphdr*>(buffer + PacketIntercept::kReadStart),
                            static_cast<std::uint32_t>(ipPacket.size()));
}
