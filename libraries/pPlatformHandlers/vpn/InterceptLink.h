#pragma once
// What the packet interceptor and its tunnel table need of a VPN link: a secure link (TLS with
// an encrypted UDP path beside it) that also carries the link's VPN parameters and state. The
// VPN link (VpnSocket) derives from this and supplies the operations below; the interceptor
// knows links only through this class.
//
// Threads: any thread may call these; each implementation guards its own fields. References
// are the BaseThread ones: every table entry holds one (GetInstance) and gives it back with
// BaseThread::ReleaseInstance.

#include <atomic>
#include <vector>

#include "AuditMessage.h"
#include "SecureName.h"
#include "SslSocket.h"

class ReleasableCondition;
class VpnLinkParams;

class InterceptLink : public SslSocket {
public:
    using SslSocket::SslSocket;
    ~InterceptLink() override = default;

    // The link's VPN parameters (private addresses, peer hardware address, the forwarding
    // flag, the port filter); null while they are not known. They live as long as the link.
    virtual VpnLinkParams* GetVpnLinkParams() const = 0;
    // Records the UDP source port of an outbound IPv4 packet of `length` bytes in the link's
    // parameters, so that the answers to it pass the link's port filter.
    virtual void CheckSourcePort(const unsigned char* ipPacket, unsigned int length);
    // The encrypted UDP path has been confirmed end to end (set once by the link).
    virtual bool IsUdpFullyReady() const = 0;
    // Stamps the link's last-send time; called before each packet is sent over it.
    virtual void SetLastSendTime() = 0;
    // Sends one finished datagram on the link's UDP side.
    virtual void SendVpnDatagram(const char* data, unsigned long length) { SendUdpRaw(data, length); }
    // Sends finished datagrams on the link's UDP side, in order, with as few system calls as
    // can be; the batch is left empty.
    virtual void SendVpnDatagrams(UdpSendBatch& datagrams) { SendUdpRawBatch(datagrams); }
    // The TLS records of the packets this thread sends over the link from now on wait in the
    // link's record buffer, to leave together at SendGatheredTls (OsSslSocket::
    // BeginGatheredWrites); each packet is still its own message and record.
    virtual void GatherTlsSends() { BeginGatheredWrites(); }
    // Ends the gathering and sends what waits; false when the TCP side failed to take it.
    virtual bool SendGatheredTls() { return EndGatheredWrites(); }
    // Reports the link as up or down to the monitor pipe.
    virtual void SendVpnState(bool up, int reason) = 0;
    // The link has carried no data for longer than its idle limit.
    virtual bool IsLastDataXferTimeOut() = 0;
    // The periodic link report.
    virtual void Audit() = 0;
    // The link's connect report, under the link's own lock.
    virtual void GetConnectMessages(std::vector<AuditMessage>& out) = 0;
    virtual void AddConnectMessage(const AuditMessage& message) = 0;
    // Recomputes the allowed ports of the pair when the remote name is still a peer.
    virtual void UpdateVpnPortAccess(const SecureName& local, const SecureName& remote) = 0;
    // Asks the peer to carry the name pair (local, remote) on this link too; the condition,
    // when given, is signalled with bit 1 once the answer has been handled (or at once when
    // nothing is asked).
    virtual void RequestNamePairChange(const SecureName& local, const SecureName& remote,
                                       ReleasableCondition* condition) = 0;
    // The connect server says the peer's session may be new: the link checks that the peer still
    // answers over it and ends itself as lost when it does not.
    virtual void CheckPeerAlive() = 0;
    // Tells whoever asked to hear of closed links that this one is going (when its tunnels are
    // disconnected); nothing by default.
    virtual void ReportVpnClosed() {}

    // Set by the tunnel table: a tunnel of this link that is deleted leaves no quiescent entry.
    std::atomic<bool> suppressQuiescentMode{false};
    // Set by the tunnel table once it has sent the peer a disconnect over this link.
    std::atomic<bool> disconnectSent{false};
};
