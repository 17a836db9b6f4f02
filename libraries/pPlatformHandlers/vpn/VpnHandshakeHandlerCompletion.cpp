// The end of the set-up handshake: the initiator takes the responder's InitiateOK (and dials) or
// WillRequestConnection (and acknowledges); the responder takes the acknowledgement (and dials).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "Binary.h"
#include "BaseThread.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "EncapsulatedBinary.h"
#include "InitiateConnection.h"
#include "InitiateOK.h"
#include "Log.h"
#include "NetworkAdapter.h"
#include "SIEM_Connection_Established.h"
#include "SIEM_Connection_Exception.h"
#include "Socket.h"
#include "VpnConnectionError.h"
#include "VpnHandshakeHandler.h"
#include "VpnNatResults.h"
#include "VpnSocket.h"
#include "VpnTunnelTable.h"
#include "WillRequestConnection.h"
#include "WillRequestConnectionAck.h"

namespace {

// Carries a handshake from the peer's reply to a dialling link. Each reply is matched to its
// stored request by peer name and cookie, then checked against the peer's certificate. An accepted
// InitiateOK becomes VpnLinkParams and a VpnSocket that connects over TCP and may add UDP; an
// accepted WillRequestConnection stores its parameters under the cookie before the acknowledgement
// goes out. The acknowledgement handler finds its parameters by cookie and dials in the same way.
// A link put on hold for UDP set-up must be released on success and failure alike, and a mapped
// socket is either closed here or handed to the link.
void CloseMapped(int fd, std::uint16_t port) {
    if (fd != -1) ::close(fd);
    if (port != 0) Socket::ReleasePort(port);
}

// Records the refusal for the peer in the tunnel table; without a table there is nothing to record
// and the caller simply goes on with its clean-up.
void Refused(const std::string& peer) {
    if (VpnTunnelTable* table = VpnTunnelTable::Get()) table->VpnRefused(peer, VpnConnectionError::InvalidReply);
}

// A reply is ours when it answers our request, comes from the name we asked for, and that
// name's certificate is a valid identity certificate.
bool ReplyMatches(bool certificateValid, const std::string& commonName, std::uint32_t yourCookie,
                  const InitiateConnection* request) {
    // The null test comes first because the later terms read the request. The compared name comes
    // from the certificate, not from the reply's text, so a valid certificate of some other peer
    // still fails. A request sent with myCookie 7 accepts only a reply whose yourCookie is 7.
    return request != nullptr && certificateValid && yourCookie == request->myCookie &&
           SecureName(commonName) == SecureName(request->requestedPeerName);
}

}  // namespace

// Looks the name up in the peers store and hands back the certificate's own common name.
// commonName is written only when the result is true; the error code is dropped, so callers learn
// only that the check failed.
bool VpnHandshakeHandler::PeerCertificateValid(const std::string& name, std::string& commonName) {
    CertificateInfo cert(name, 0, CertStore::kPeersStore);
    int err = 0;
    if (!cert.IsValidTavoriaCert(err, true)) return false;
    commonName = cert.GetCommonName();
    return true;
}

// Sends one small frame from the mapped socket to the peer's UDP address. It has to leave through
// the same descriptor the link will use, since a NAT mapping belongs to the local port it was sent
// from. The send result is ignored, and an address that yields no sockaddr ends the call quietly.
void VpnHandshakeHandler::OpenNatMapping(int fd, const tav::IPAddr& address, std::uint16_t port) {
    Binary empty;
    EncapsulatedBinary frame(empty);
    sockaddr* sa = address.MakeSockaddr(port);
    if (sa == nullptr) return;
    // The length must fit the address family: an IPv6 address needs the larger structure, and any
    // other family is sent with the IPv4 size.
    const socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    (void)::sendto(fd, frame.GetData() + 8, frame.GetDataSize(), 0, sa, len);
    // The sockaddr belongs to this function once it is returned, and it is released with free, not
    // delete.
    std::free(sa);
}

// Logs a failed handshake as an event whose two times are the same moment. The error code is
// InvalidReply for every cause, a missing security policy included, so only the text tells the
// causes apart.
void VpnHandshakeHandler::WriteReplyException(const tav::UUID& uuid, const SecureName& ourName,
                                              const SecureName& peer, const std::string& text) {
    const TimeClass now = Now();
    LogSecurityEvent(SIEM_Connection_Exception(uuid, now, CertDescription(ourName), peer, "0", ourName, "0", "0",
                                               false, now, VpnConnectionError::InvalidReply, text));
}

// The request is tested before the certificate is loaded, so a reply without a request costs no
// store lookup. The certificate is found by the name the reply gives, and ReplyMatches then ties
// it to the name that was asked for.
bool VpnHandshakeHandler::IsValidInitiateOK(const InitiateOK& reply, const InitiateConnection* request) {
    if (request == nullptr) return false;
    std::string commonName;
    const bool valid = PeerCertificateValid(reply.myCommonName, commonName);
    return ReplyMatches(valid, commonName, reply.yourCookie, request);
}

// Applies the same test as IsValidInitiateOK to the other kind of reply, so both ways of
// continuing the handshake accept a peer on equal terms.
bool VpnHandshakeHandler::IsValidWillRequestConnection(const WillRequestConnection& offer,
                                                       const InitiateConnection* request) {
    if (request == nullptr) return false;
    std::string commonName;
    const bool valid = PeerCertificateValid(offer.myCommonName, commonName);
    return ReplyMatches(valid, commonName, offer.yourCookie, request);
}

// Works in stages: find and check the request, build the link parameters, connect over TCP, then
// place the UDP side while the link is held. The steps after the connect depend on its result and
// on which UDP ports both ends have.
void VpnHandshakeHandler::HandleInitiateOK(InitiateOK& reply, Socket* socket, bool) {
    static const char* method = "VpnHandshakeHandler::HandleInitiateOK";
    if (socket == nullptr) return;
    socket->SendToMonitor(mtype::InitiateOK, true);
    const SecureName peer(reply.myCommonName);
    const SecureName ourName(reply.yourCommonName);
    AddConnectMessage(ourName, peer, "Received InitiateOK");

    VpnRequestInfo info = GetVpnRequestInfo(peer, reply.yourCookie);
    // The pointer takes ownership of the stored request, which is freed on every way out. The
    // socket and port in info are plain values, which need CloseMapped or a hand-over to the link.
    std::unique_ptr<InitiateConnection> request(info.sInitiateConnMsg);
    if (!request) {
        logger.Write(Log::ERR, "InitiateConnection NULL");
        WriteReplyException(reply.uuid, ourName, peer, "InitiateConnection is NULL");
        return;
    }
    if (!IsValidInitiateOK(reply, request.get())) {
        Refused(peer);
        CloseMapped(info.sSocket, info.sLocalPort);
        logger.Write(Log::ERR, "InitiateOK not valid");
        WriteReplyException(reply.uuid, ourName, peer, "InvalidReply");
        return;
    }
    // Policy is asked only after the reply has proved to be from the requested peer, so the names
    // used in the lookup are already checked.
    if (!ConnectionAllowed(ourName, peer, true)) {
        logger.Write(Log::ERR, "HandleInitiateOK: Cannot find security policy for %s, %s", ourName.c_str(),
                     peer.c_str());
        CloseMapped(info.sSocket, info.sLocalPort);
        WriteReplyException(reply.uuid, ourName, peer, "Cannot find security policy");
        return;
    }
    ReceivedInitialVpnRequestReply(peer);
    const tav::IPAddr remoteVpn = reply.myPrivateAddress.mAddress;
    // Marks the peer's tunnel address as in use before the link exists; a failed connect below
    // takes the mark away again.
    AddInUseAddress(remoteVpn, reply.yourPrivateAddress.mAddress, reply.myPrimaryMAC);
    // These branches only choose the wording of the connect message. Whether UDP is really used is
    // decided after the TCP connect.
    if (reply.connectAtTcpPort != kRelayTcpPort)
        AddConnectMessage(ourName, peer, "Using direct TCP/UDP connection");
    else if (reply.connectAtUdpAddress.IsValid() && !(reply.connectAtUdpAddress == reply.connectAtTcpAddress))
        AddConnectMessage(ourName, peer, "Using UDP NAT traversal");
    else
        AddConnectMessage(ourName, peer, "Using UDP through relay");

    // A UDP port the request offered for NAT wins over the listener's port: with mNatUdpPort 40000
    // the link uses 40000, with 0 it uses ListenerUdpPort().
    const std::uint16_t localUdpPort = request->mNatUdpPort != 0 ? request->mNatUdpPort : ListenerUdpPort();
    VpnLinkParams params(ourName, reply, reply.usingRelay, true);
    params.uuid = reply.uuid;
    params.uuidValid = true;
    params.remotePrimaryMac = reply.myPrimaryMAC;
    params.PutAllowedServices(ourName, peer, remoteVpn);
    logger.Write(Log::INFO, "MAC:%s", request->myPrimaryMAC.GetStr().c_str());
    // Has to follow the AddConnectMessage calls and precede NewVpnSocket, so that the parameters
    // the link is built from carry the messages collected so far.
    MoveConnectMessages(peer, params);

    VpnNatResults* nat = VpnNatResults::Get();
    const std::uint16_t port = reply.connectAtUdpPort != 0 ? localUdpPort : 0;
    // UDP needs a port at both ends. Peer port 5000 with local port 4000 gives port 4000 and noUdp
    // false; if either one is 0, port is 0 and noUdp is true.
    const bool noUdp = reply.connectAtUdpPort == 0 || localUdpPort == 0;
    VpnSocket* link = NewVpnSocket(params, VpnSocket::VPN_CLIENT, port, noUdp, reply.mNatTraversalMode);
    if (link != nullptr) {
        link->PutSetupParameters(reply.mSymmetricKeyLength, static_cast<std::uint32_t>(reply.mHashAlgorithm),
                                 nat->GetMaxUdpSize(), reply.mMaxUdpSize);
        // The new relay socket is used only when both ends support it; one side without support
        // keeps it off.
        link->mNewUdpRelaySocket = reply.mSupportNewUdpRelaySocket && request->mSupportNewUdpRelaySocket;
    }
    // Without a TCP port the UDP port is ignored too: TCP 443 with UDP 5000 gives 5000, TCP 0 with
    // UDP 5000 gives 0.
    const std::uint16_t udpPort = reply.connectAtTcpPort != 0 ? reply.connectAtUdpPort : 0;
    std::string transport = "TCP";
    // Starts as the TCP address and is replaced, together with transport, when the UDP branch is
    // taken, so the logged pair stays consistent.
    tav::IPAddr dialled = reply.connectAtTcpAddress;
    logger.Write(Log::INFO, "Vpn Connect TCP at %s:%d", reply.connectAtTcpAddress.GetStr().c_str(),
                 reply.connectAtTcpPort);
    // The link dials at once, but its RequestConnect (which decides whether the relay's UDP
    // path is opened) waits until its UDP side and NAT endpoint below are in place.
    if (link != nullptr) link->HoldForUdpSetup();
    const bool connected = ConnectVpnSocket(link, reply.connectAtTcpAddress, reply.connectAtTcpPort);
    if (!connected) {
        logger.Write(Log::ERR, "VpnHandshakeHandler::HandleInitiateOK: VpnSocket Connect failed.");
        DeleteInUseAddress(remoteVpn);
        if (link != nullptr) {
            // The hold is released on failure too, before the thread is removed, so that nothing
            // in the link is left waiting for a UDP side that will not come.
            link->UdpSetupPlaced();
            BaseThread::RemoveThread(link);
        }
        CloseMapped(info.sSocket, info.sLocalPort);
    } else if (udpPort == 0 || (info.sSocket == -1 && Socket::AvailablePorts() == 0)) {
        // Reached when there is no usable UDP port, or when no socket was mapped and no local port
        // is left to open one. An already mapped socket needs no further port, so it goes on to
        // UDP even when AvailablePorts() is 0.
        CloseMapped(info.sSocket, info.sLocalPort);  // the link stays on TCP
    } else {
        // A reply without a UDP address of its own means that UDP goes to the same host as TCP,
        // with only the port differing.
        const tav::IPAddr udpAddress =
            reply.connectAtUdpAddress.IsValid() ? reply.connectAtUdpAddress : reply.connectAtTcpAddress;
        transport = "UDP";
        dialled = udpAddress;
        logger.Write(Log::INFO, "Vpn Connect UDP at %s:%d", udpAddress.GetStr().c_str(), udpPort);
        // Comes before OpenNatMapping and the hand-over of the socket, so the route is excluded
        // before this function sends anything to the address.
        ExcludeRoute(udpAddress);
        // No socket was mapped for this request, so the link opens its own; the port passed in is
        // 0, which asks for no particular one.
        if (info.sSocket == -1) {
            std::uint16_t anyPort = 0;
            if (link != nullptr) link->OpenUdpSocket(anyPort, &udpAddress, udpPort, false);
        } else {
            logger.Write(Log::EVENT, "%s: eBin sent on UDP socket: %d %s:%d -> %s:%d", method, info.sSocket,
                         PrimaryAddress().GetStr().c_str(), info.sLocalPort, udpAddress.GetStr().c_str(), udpPort);
            // The frame is sent before the hand-over because afterwards the descriptor is the
            // link's to use and close. Without a link, CloseMapped takes that duty.
            OpenNatMapping(info.sSocket, udpAddress, udpPort);
            if (link != nullptr)
                link->UseUdpSocket(info.sSocket, info.sLocalPort, udpAddress, udpPort,
                                   static_cast<VpnSocket::NatMode>(reply.mNatTraversalMode));
            else
                CloseMapped(info.sSocket, info.sLocalPort);
        }
    }
    if (connected && link != nullptr) {
        // Prepared before the release, because once the hold is gone the link may send its
        // RequestConnect at any moment.
        link->PrepareRequestConnect();  // signed while the TCP connection is being made
        link->UdpSetupPlaced();         // the link's last use here
    }
    const TimeClass now = Now();
    // The relay field repeats the dialled address when a relay is used and is empty otherwise. The
    // set-up time is worked out from the time stored with the request.
    LogSecurityEvent(SIEM_Connection_Established(
        reply.uuid, now, CertDescription(ourName), ourName, PrimaryAddress().GetStr(), GetMyPublicAddress(false).GetStr(),
        reply.yourPrivateAddress.mAddress.GetStr(), peer, dialled.GetStr(), remoteVpn.GetStr(), transport,
        reply.usingRelay, reply.usingRelay ? dialled.GetStr() : "", reply.mNatTraversalMode, AgeMs(info.sTime), 0,
        reply.mSymmetricKeyLength, 0, 0, 0, now));
}

// Checks the offer, stores the link parameters under the cookie and answers with the
// acknowledgement. No VpnSocket is made here, since the peer does the dialling.
void VpnHandshakeHandler::HandleWillRequestConnection(WillRequestConnection& offer, Socket* socket, bool tcpFirst) {
    if (socket == nullptr) return;
    socket->SendToMonitor(mtype::WillRequestConnection, true);
    const SecureName peer(offer.myCommonName);
    const SecureName ourName(offer.yourCommonName);
    VpnRequestInfo info = GetVpnRequestInfo(peer, offer.yourCookie);
    std::unique_ptr<InitiateConnection> request(info.sInitiateConnMsg);
    // An offer that matches no stored request is dropped without a log entry or event.
    if (!request) return;
    if (!IsValidWillRequestConnection(offer, request.get())) {
        CloseMapped(info.sSocket, info.sLocalPort);
        Refused(peer);
        logger.Write(Log::ERR,
                     "VpnHandshakeHandler::HandleWillRequestConnection: **VPN Not Allowed** "
                     "IsValidWillRequestConnection returned false - VPN Refused myCommonName: %s yourCommonName: %s",
                     offer.myCommonName.c_str(), offer.yourCommonName.c_str());
        WriteReplyException(offer.uuid, ourName, peer, "InvalidReply");
        return;
    }
    request.reset();
    ReceivedInitialVpnRequestReply(peer);
    AddConnectMessage(ourName, peer, "Received WillRequestConnection");
    CloseMapped(info.sSocket, info.sLocalPort);  // the peer dials us
    // Tested before any address is reserved or link request stored, so this return has nothing to
    // undo.
    if (!IsRegistered(ourName) || !IsMyPeer(ourName, peer)) {
        logger.Write(Log::ERR, "HandleWillRequestConnection: %s %s, no WillRequestConnectionAck", ourName.c_str(),
                     IsRegistered(ourName) ? ("has no peer " + std::string(peer)).c_str() : "is not registered");
        return;
    }

    // The pair's host route is made after the acknowledgement has left, while it travels and
    // the peer dials; the link waits for the route before its tunnel answers any lookup.
    ReserveInUseAddress(offer.myPrivateAddress.mAddress);
    VpnLinkParams params(ourName, offer, false, true);
    params.remotePrimaryMac = offer.mPrimaryMAC;
    logger.Write(Log::STATUS, "VpnHandshakeHandler::HandleWillRequestConnection: remoteMAC: %s",
                 offer.mPrimaryMAC.GetStr().c_str());
    params.PutAllowedServices(ourName, peer, offer.myPrivateAddress.mAddress);
    const std::uint16_t forwardUdp = PortForwardUdpPort();
    WillRequestConnectionAck ack(offer);
    // A forwarded port is preferred because it can be reached from outside: a forward on 6000 is
    // announced as 6000, and 0 falls back to the listener's port.
    ack.connectAtUdpPort = forwardUdp != 0 ? forwardUdp : ListenerUdpPort();
    // Noted before the send, because the messages must move into params before params is stored; a
    // note added later would miss them.
    AddConnectMessage(ourName, peer, "Sent WillRequestConnectionAck");
    MoveConnectMessages(peer, params);
    // Stored before the acknowledgement goes out: the peer may dial as soon as it arrives, and the
    // parameters must already be there to be found.
    AddLinkRequest(offer.yourCookie, params);
    if (!SendMessageOnSocket(ack, socket, ourName, peer, tcpFirst)) {
        // Without the acknowledgement the peer never dials: nothing is kept for it, and the
        // request goes, so that the next lookup of the peer asks again at once.
        logger.Write(Log::ERR, "HandleWillRequestConnection: WillRequestConnectionAck to %s not sent, request dropped",
                     peer.c_str());
        DeleteLinkRequest(offer.yourCookie);
        EndInUseReservation(offer.myPrivateAddress.mAddress);
        DeleteVpnRequestInfo(peer);
        return;
    }
    // The address is marked in use before its reservation ends, so there is no moment in which it
    // is neither reserved nor in use.
    AddInUseAddress(offer.myPrivateAddress.mAddress, offer.yourPrivateAddress.mAddress, offer.mPrimaryMAC);
    EndInUseReservation(offer.myPrivateAddress.mAddress);
}

// Picks up the parameters kept under the cookie, validates the acknowledgement against them and
// dials the remote address they hold.
void VpnHandshakeHandler::HandleWillRequestConnectionAck(WillRequestConnectionAck& ack, Socket* socket, bool) {
    if (socket == nullptr) return;
    socket->SendToMonitor(mtype::WillRequestConnectionAck, true);
    // This function owns the object it gets, while the stored request stays in place until
    // DeleteLinkRequest at the end.
    std::unique_ptr<VpnLinkParams> copy(FindLinkRequest(ack.yourCookie));
    if (!copy) {
        logger.Write(Log::ERR, "HandleWillRequestConnectionAck - FindLinkRequest returned NULL - returning");
        return;
    }
    if (!ack.Validate(*copy)) {
        logger.Write(Log::ERR, "HandleWillRequestConnectionAck - Validate(params) returned false - returning");
        return;
    }
    const SecureName ourName(ack.yourCommonName);
    const SecureName peer(ack.myCommonName);
    copy->AddConnectMessageInfo(AuditMessage("VpnConnect", Now(), ourName, peer, "Received WillRequestConnectionAck"));
    if (!IsMyPeer(ourName, peer)) {
        logger.Write(Log::ERR, "HandleWillRequestConnectionAck - IsMyPeer returnd false - returning");
        return;
    }
    copy->PutAllowedServices(ourName, peer, copy->remotePrivateAddress.mAddress);
    const std::uint16_t listenerUdp = ListenerUdpPort();
    // A listener port of 0 turns UDP off for the link. There is no mapped socket on this side,
    // hence the fixed NAT mode.
    VpnSocket* link = NewVpnSocket(*copy, VpnSocket::VPN_CLIENT, listenerUdp, listenerUdp == 0,
                                   VpnSocket::NAT_NOT_SUPORTED);
    if (link != nullptr)
        link->PutSetupParameters(ack.mSymmetricKeyLength, static_cast<std::uint32_t>(ack.mHashAlgorithm),
                                 VpnNatResults::Get()->GetMaxUdpSize(), ack.mMaxUdpSize);
    // Read from the parameters and not freed here, unlike the sockaddr in OpenNatMapping, so copy
    // has to outlive its use.
    const sockaddr* sa = copy->GetRemoteAddress();
    const tav::IPAddr remote(sa);
    // Stays 0 when there is no address or its family is neither IPv4 nor IPv6. The port is stored
    // in network byte order: the bytes 0x1F 0x90 read as 8080.
    std::uint16_t remotePort = 0;
    if (sa != nullptr && sa->sa_family == AF_INET) remotePort = ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
    if (sa != nullptr && sa->sa_family == AF_INET6)
        remotePort = ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
    ExcludeRoute(remote);
    if (link != nullptr) link->HoldForUdpSetup();  // as on the initiator's side
    if (!ConnectVpnSocket(link, remote, remotePort)) {
        logger.Write(Log::ERR, "HandleWillRequestConnectionAck - VpnSocket Connect to %s @ %d failed", remote.GetStr().c_str(),
                     static_cast<int>(remotePort));
        DeleteInUseAddress(ack.myPrivateAddress.mAddress);
        if (link != nullptr) {
            link->UdpSetupPlaced();
            BaseThread::RemoveThread(link);
        }
    } else if (link != nullptr) {
        // UDP is added only when the remote port is known, the peer named a UDP port and a local
        // port is free; otherwise the link stays on TCP.
        if (remotePort != 0 && ack.connectAtUdpPort != 0 && Socket::AvailablePorts() != 0) {
            std::uint16_t anyPort = 0;
            link->OpenUdpSocket(anyPort, &remote, ack.connectAtUdpPort, false);
        }
        link->PrepareRequestConnect();  // signed while the TCP connection is being made
        link->UdpSetupPlaced();
    }
    // Removed whether the connect worked or not, so the parameters of a finished attempt are not
    // used for another dial.
    DeleteLinkRequest(ack.yourCookie);
}
