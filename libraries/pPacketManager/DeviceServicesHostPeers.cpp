// The peer-status refresh as a device process answers it: a peer's live record is filled from the
// packet interceptor's link of the name pair, and the remote private address of a gone link is
// released once the tunnel table no longer routes it into the VPN adapter.

#include <cstdint>
#include <vector>

#include "AuditMessage.h"
#include "BasePacketIntercept.h"
#include "BasePeerInfo.h"
#include "BaseThread.h"
#include "DeviceServicesHost.h"
#include "InterceptLink.h"
#include "PrivateAddressManager.h"
#include "SecureNamePair.h"
#include "Socket.h"
#include "VpnLinkParams.h"
#include "VpnSocket.h"

namespace {

// A round-trip time in milliseconds as a time span.
TimeClass Span(long long ms) {
    TimeClass span;
    span.mSeconds = ms / 1000;
    span.mMicroseconds = (ms % 1000) * 1000;
    return span;
}

// The UDP details: a direct path shows whether UDP holds; a relayed one is direct only through
// a NAT-traversed endpoint, whose address is then the one shown.
void FillUdpDetails(InterceptLink& link, const VpnSocket* vpn, bool relayed, BasePeerInfo& record) {
    const bool bound = (link.GetSocketUsage() & Socket::UDP_OPEN) != 0;
    const std::string tcpPeer = link.GetPeerAddress().GetStr();
    if (!relayed) {
        record.mUdpDirect = record.mUdpValid;
        record.mUdpAddress = bound ? tcpPeer : "-";
        return;
    }
    const VpnSocket::NatMode mode = vpn == nullptr ? VpnSocket::NAT_NOT_SUPORTED : vpn->GetNatMode();
    if (mode == VpnSocket::NAT_BOTH_SIDES || mode == VpnSocket::NAT_CALLER_PREFERRED) {
        const VpnSocket::NatInfo nat = vpn->GetNatInfo();
        record.mUdpDirect = nat.port != 0;
        record.mUdpAddress = bound ? nat.address.GetStr() : "-";
        return;
    }
    record.mUdpDirect = false;
    record.mUdpAddress = bound ? tcpPeer : "-";
}

int FillPeerRecord(InterceptLink& link, BasePeerInfo& record) {
    const long long uptime = link.GetUptime();
    if (record.status.vpnFlg && static_cast<long long>(record.mUptime) >= uptime)
        return ClientServicesHost::kRecordCurrent;

    const VpnSocket* vpn = dynamic_cast<const VpnSocket*>(&link);
    const VpnLinkParams* params = link.GetVpnLinkParams();
    record.localPrivateAddress = params == nullptr ? std::string() : params->myPrivateAddress.mAddress.GetStr();
    record.remotePrivateAddress = params == nullptr ? std::string() : params->remotePrivateAddress.mAddress.GetStr();
    record.remotePublicAddress = link.TcpIsValid() ? link.GetPeerAddress().GetStr() : "-";
    record.status.vpnFlg = true;
    record.mUptime = uptime <= 0 ? 0u : static_cast<std::uint32_t>(uptime);
    if (vpn != nullptr) record.mLastDataXferTime = vpn->GetLastDataXfer();
    record.mRTT = Span(link.GetLastRoundTripMs());
    // The counters are taken whole: a link past 2 GiB keeps its true count.
    record.mTcpBytesWritten = link.mTcpBytesWritten.load();
    record.mTcpBytesRead = link.mTcpBytesRead.load();
    record.mUdpBytesWritten = link.mUdpBytesWritten.load();
    record.mUdpBytesRead = link.mUdpBytesRead.load();
    record.mSymmetricKeyLength = link.GetKeyLength();
    std::vector<AuditMessage> messages;
    link.GetConnectMessages(messages);
    record.mConnectMessages.assign(messages.begin(), messages.end());
    record.mUdpValid = link.UdpIsValid();
    const bool relayed = params != nullptr && params->usingRelay;
    record.mUsingRelay = relayed;
    record.mIsProxyVpn = params != nullptr && params->defaultForwardingVpn;
    FillUdpDetails(link, vpn, relayed, record);
    return ClientServicesHost::kRecordFilled;
}

}  // namespace

int DeviceServicesHost::RefreshPeerRecord(const SecureName& local, const SecureName& device, BasePeerInfo& record) {
    InterceptLink* link = BasePacketIntercept::GetNamePairVpnSocket(SecureNamePair(local, device));
    if (link == nullptr) return kNoLink;
    const int result = FillPeerRecord(*link, record);
    BaseThread::ReleaseInstance(link, "");
    return result;
}

void DeviceServicesHost::ReleaseUnroutedAddress(const tav::IPAddr& address) {
    if (BasePacketIntercept::IsVpnAddress(address)) return;
    if (PrivateAddressManager* manager = PrivateAddressManager::GetExisting()) manager->DeleteInUseAddress(address);
}
