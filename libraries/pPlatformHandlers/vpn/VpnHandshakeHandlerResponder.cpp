// The responder's side of the set-up handshake: whether a peer's request is taken, and by which
// path the link is made (A: we are public; C1: the initiator is on our LAN or reachable; B: our
// port forward; C2: the initiator's port forward; D: NAT traversal or relay).

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "HwAddrCheck.h"
#include "InitiateConnection.h"
#include "InitiateOK.h"
#include "Log.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "Socket.h"
#include "VpnConnectionError.h"
#include "VpnHandshakeHandler.h"
#include "VpnNatResults.h"
#include "VpnSocket.h"
#include "VpnTunnelTable.h"
#include "WillRequestConnection.h"

namespace {

const char* TF(bool b) { return b ? "true" : "false"; }

// A value outside the five cases is still printed with its number, so an unexpected mode can be
// recognised in the log.
std::string ModeName(std::uint32_t mode) {
    switch (mode) {
        case VpnSocket::NAT_NOT_SUPORTED: return "NAT_NOT_SUPPORTED";
        case VpnSocket::NAT_BOTH_SIDES: return "NAT_BOTH_SIDES";
        case VpnSocket::NAT_CALLER_SIDE_ONLY: return "NAT_CALLER_SIDE_ONLY";
        case VpnSocket::NAT_RESPONDER_SIDE_ONLY: return "NAT_RESPONDER_SIDE_ONLY";
        case VpnSocket::NAT_CALLER_PREFERRED: return "NAT_CALLER_PREFERRED";
        default: return "NAT_UNKNOWN(" + std::to_string(mode) + ")";
    }
}

// The link's remote address: address and port into the parameters.
void PutRemote(VpnLinkParams& params, const tav::IPAddr& address, std::uint16_t port) {
    // MakeSockaddr hands over a heap block that is released here with free, so the parameters must
    // not keep the pointer. On null nothing is stored and the parameters keep the remote address
    // they had.
    sockaddr* sa = address.MakeSockaddr(port);
    if (sa == nullptr) return;
    params.PutRemoteAddress(sa);
    std::free(sa);
}

// A block counts as filled in once its address is valid; ChooseAddressPair puts this test to both
// ends of the pair.
bool BlockValid(const AddressBlock& block) { return block.mAddress.IsValid(); }

}  // namespace

// Decides from the collected facts alone and changes nothing but the log. The result is one of
// three modes: NAT_NOT_SUPORTED, which leaves the link on the relay, NAT_CALLER_PREFERRED or
// NAT_BOTH_SIDES. The tests run from the strongest reason against traversal to the weakest, so
// their order matters.
std::uint32_t VpnHandshakeHandler::ChooseNatMode(const NatFacts& f) {
    static const char* method = "HandleInitiateConnection";
    std::uint32_t mode = VpnSocket::NAT_NOT_SUPORTED;
    bool callerCanNat = false;
    // The caller can take part in traversal only when it sent both a valid outside address and a
    // non-zero port.
    if (f.callerNatAddress.IsValid() && f.callerNatPort != 0) {
        // When both sides carry the caller-preferred mark, callerCanNat stays false, and behind a
        // NAT of our own that ends in NAT_NOT_SUPORTED further down.
        if (f.callerPreferred && (f.ourStatus & VpnNatResults::NAT_CALLER_PREFERRED) != 0) {
            logger.Write(Log::EVENT, "%s: natTraversalMode set to NAT_NOT_SUPPORTED (initFirst==1)", method);
        } else {
            logger.Write(Log::EVENT, "%s: natTraversalMode set to NAT_CALLER_SIDE_ONLY", method);
            mode = VpnSocket::NAT_CALLER_SIDE_ONLY;
            callerCanNat = true;
        }
    }
    const bool hairpin = (f.ourStatus & VpnNatResults::NAT_HAIRPINNING) != 0;
    const bool endpointIndependent = (f.ourStatus & VpnNatResults::NAT_ENDPOINT_INDEPENDENT) != 0;
    logger.Write(Log::EVENT, "NatMode test values: %s%s Same Network? %s ?= %s%s primeAddr vs nat publicip: %s ?= %s%s Port forward same network? %s ?= %s%s %s",
                 f.forceRelay ? "ForceRelay, " : "Don't ForceRelay, ", hairpin ? "hairpin: true, " : "hairPin: false, ",
                 f.ourNatPublic.GetStr().c_str(), f.callerNatAddress.GetStr().c_str(),
                 NetworkAdapter::IsPublicAddress(f.myPrimary) ? "My Address is public" : "My Address is not public",
                 f.myPrimary.GetStr().c_str(), f.ourNatPublic.GetStr().c_str(),
                 NetworkAdapter::IsPublicAddress(f.callerPrimary) ? "Remote Primary is Public " : "Remote Primary not Public ",
                 f.callerNatAddress.GetStr().c_str(), f.callerPrimary.GetStr().c_str(),
                 TF(NetworkAdapter::IsPublicAddress(f.callerPortForwardIp)), ModeName(mode).c_str());
    // The mode starts afresh here: what the block above passes on to the tests is callerCanNat,
    // while its mode value is seen only in the log line.
    mode = VpnSocket::NAT_NOT_SUPORTED;
    if (f.forceRelay) return mode;
    // With equal outside addresses, packets to the peer would have to turn round inside the shared
    // NAT. When hairpinning is reported this test does not apply and the later ones decide.
    if (!hairpin && f.ourNatPublic == f.callerNatAddress) return mode;  // one NAT, no hairpinning
    // A caller with a public port-forward address gets no traversal mode, whatever the NAT facts
    // say.
    if (NetworkAdapter::IsPublicAddress(f.callerPortForwardIp)) return mode;
    if (!(f.myPrimary == f.ourNatPublic)) {  // we are behind a NAT
        // An endpoint-independent NAT keeps one outside port for an inner port whatever the
        // destination, so the port seen by one server also serves the peer. Without that, the peer
        // would be told a port that does not lead to us.
        if (!endpointIndependent) {
            logger.Write(Log::EVENT, "%s: natTraversalMode set to NAT_NOT_SUPPORTED (fall through) ", method);
            return mode;
        }
        if (!callerCanNat) return mode;
        // Example: we are behind an endpoint-independent NAT without the caller-preferred mark,
        // and the caller sent a valid address, a non-zero port and its own preferred mark.
        // callerCanNat is then true and the result is NAT_CALLER_PREFERRED; without the caller's
        // mark it would be NAT_BOTH_SIDES.
        if (f.callerPreferred) {
            logger.Write(Log::EVENT,
                         "%s: natTraversalMode set to NAT_CALLER_PREFERRED (mssg.GetNatCallerPreferred())", method);
            return VpnSocket::NAT_CALLER_PREFERRED;
        }
        logger.Write(Log::EVENT, "%s: natTraversalMode set to NAT_BOTH_SIDES (else) ", method);
        return VpnSocket::NAT_BOTH_SIDES;
    }
    // Reached when our primary address is also our outside address. A caller with the preferred
    // mark gets no traversal here, unlike in the branch above.
    if (!endpointIndependent || f.callerPreferred) {
        logger.Write(Log::EVENT, "%s: natTraversalMode set to NAT_NOT_SUPPORTED (2)", method);
        return mode;
    }
    logger.Write(Log::EVENT, "%s: natTraversalMode set to NAT_BOTH_SIDES (endPointInd)", method);
    return VpnSocket::NAT_BOTH_SIDES;
}

// Makes sure the reply holds a private address pair before it is used. If the reply's constructor
// found none, a new address is created and the selection is run once more against freshly read
// sets. The two codes serve only to tell the log lines of the calling paths apart. On false the
// callers return without sending anything.
bool VpnHandshakeHandler::ChooseAddressPair(InitiateReply& reply, const InitiateConnection& message, int firstCode,
                                            int secondCode) {
    // Both ends must be valid; a reply with only one of them goes through the second selection as
    // well.
    if (BlockValid(reply.myPrivateAddress) && BlockValid(reply.yourPrivateAddress)) return true;
    if (!CreateAddress(message.myAddresses, message.inUseAddress)) {
        logger.Write(Log::ERR,
                     "PrivateAddressManager::CreateAddress failed. No candidate VPN address pair available @ %d.",
                     firstCode);
        return false;
    }
    // The addresses in use first: reading them cleans up, which may change our blocks.
    const std::set<tav::IPAddr> inUse = GetInUseAddresses();
    // Must be read after CreateAddress, or the second selection would work on the same blocks that
    // already gave no pair.
    const std::set<AddressBlock> blocks = GetMyPrivateAddresses();
    if (!reply.SelectCandidateAddressPair(message.myAddresses, message.inUseAddress, blocks, inUse)) {
        logger.Write(Log::ERR,
                     "No candidate VPN address pair available. After PrivateAddressManager::CreateAddress success. @ %d",
                     secondCode);
        // The whole reply goes to the log, since the error line alone does not show which blocks
        // were on offer.
        std::ostringstream os;
        reply.DebugPrint(os, "");
        logger.WriteStr(Log::ERR, os.str());
        return false;
    }
    return true;
}

// Takes a peer's request through refusals, the tie-break and the checks for an existing link, and
// then picks the first path that fits: A, early C1, B, D, and last C1 or C2. The tie-break records
// a pending entry for the requester, and the refusals that follow it delete that entry, so that a
// later request does not run into it.
void VpnHandshakeHandler::HandleInitiateConnection(InitiateConnection& message, Socket* socket,
                                                   const tav::IPAddr& callerAddress, bool tcpFirst) {
    static const char* method = "HandleInitiateConnection";
    const SecureName requester(message.myCommonName);
    // The names are seen from the sender: its own name is the requester, and the peer it asked for
    // is us.
    const SecureName me(message.requestedPeerName);
    const MacAddress& requesterMac = message.myPrimaryMAC;
    if (socket == nullptr) return;
    socket->SendToMonitor(mtype::InitiateConnection, true);

    // Refusals.
    VpnTunnelTable* table = VpnTunnelTable::Get();
    // Without a tunnel table the limit is not tested. This refusal sends the requester a
    // VpnConnectionError, while the signature and peer refusals below make no such send.
    if (table != nullptr && table->TunnelLimitReached()) {
        AuditMessage("VpnConnect", Now(), me, requester, "Received InitiateConnection").LogMessage(auditLogger);
        AuditMessage("VpnConnect", Now(), me, requester, "VPN request blocked - Export tunnel limit reached.")
            .LogMessage(auditLogger);
        // Named as the caller's request named the two ends (requester, then us, the peer it
        // asked for): the caller ends the lookups that wait for its peer, as it does for the
        // connect server's own errors. The other way round it would look for itself.
        if (!SendMessageOnSocket(VpnConnectionError(message.mUuid, me, requester, me, VpnConnectionError::TunnelLimit),
                                 socket, me, requester, tcpFirst))
            logger.Write(Log::ERR, "HandleInitiateConnection: tunnel-limit answer to %s not sent", requester.c_str());
        WriteConnectionException(message.mUuid, me, requester, VpnConnectionError::TunnelLimit, "TunnelLimit");
        return;
    }
    AddConnectMessage(me, requester, "Received InitiateConnection");
    const bool signatureValid = message.isValidSignature;
    // ConnectionAllowed is not asked when the signature is invalid, so the log then shows
    // ConnectionAllowed=false without the policy having been consulted.
    const bool allowed = signatureValid && ConnectionAllowed(me, requester, false);
    if (!signatureValid || !allowed) {
        logger.Write(Log::ERR,
                     "HandleInitiateConnection **IsValidInitiateConnection() FAILED** Dropping message on the floor! "
                     "\nrequester=%s myName=%s SignatureIsValid=%s ConnectionAllowed=%s",
                     requester.c_str(), me.c_str(), TF(signatureValid), TF(allowed));
        WriteConnectionException(message.mUuid, me, requester, VpnConnectionError::SystemError,
                                 "Signature verification failed or connection not allowed");
        return;
    }
    if (!IsMyPeer(me, requester)) {
        logger.Write(Log::ERR,
                     "HandleInitiateConnection **GetPeerSecurityPolicy() FAILED** Dropping message on the floor! "
                     "requester=[%s] myName=[%s]",
                     requester.c_str(), me.c_str());
        WriteConnectionException(message.mUuid, me, requester, VpnConnectionError::SystemError,
                                 "Security Policy exception, not a peer");
        return;
    }

    // Tie-break: when both sides ask, the request of the smaller hardware-address id goes on.
    {
        // The lock spans both the check and the change of the table; otherwise two requests could
        // each find no active one and both go on. It ends with this block, before the network
        // checks that may take long.
        MutexLocker lock(&mRequestsMutex);
        const VpnRequestStatus status = CheckVpnRequests(me, requester, true);
        const VpnRequestInfo theirs(0, -1, requester, me, nullptr, false);
        switch (status) {
            case NoActiveRequest: PutVpnRequestInfo(requester, theirs); break;
            case RequestAlreadySubmitted:
            case ActiveVpnRequestByMe:
                // Both ends make this comparison with the roles swapped, so with different ids
                // just one request survives. Example with ids 5 and 9: device 9 receives the
                // request of 5, finds 9 > 5, drops its own and goes on; device 5 receives the
                // request of 9, finds 5 > 9 false and returns, leaving its own pending.
                if (HardwareAddressId() > requesterMac) {
                    logger.Write(Log::ERR,
                                 "%s - Calling DeleteVpnRequestInfo - NetworkAdapter::GetPrimaryHWAddressId() > _mac - "
                                 "requester=[%s] myName=[%s]",
                                 method, requester.c_str(), me.c_str());
                    DeleteVpnRequestInfo(requester);
                    PutVpnRequestInfo(requester, theirs);
                    break;
                }
                // The two states have the same outcome, and differ only in that an active request
                // is also recorded as a connection exception.
                if (status == ActiveVpnRequestByMe)
                    WriteConnectionException(message.mUuid, me, requester, VpnConnectionError::NoError,
                                             "VPN request being dropped, an existing VPN request is already queued");
                else
                    // Our own request to the requester goes on; the requester answers it.
                    logger.Write(Log::EVENT, "%s: own request to %s goes on, its request is not answered", method,
                                 requester.c_str());
                return;
            // Nothing was stored for this requester, so there is no entry to take back.
            case RequestQueueFull:
                logger.Write(Log::ERR, "%s: request table full, request from %s not answered", method,
                             requester.c_str());
                return;
        }
    }
    logger.Write(Log::EVENT, "HandleInitiateConnection: from %s to %s, remote mac: %s", requester.c_str(), me.c_str(),
                 requesterMac.GetStr().c_str());

    // An existing link to the requester, the same device under another name.
    tav::IPAddr existingAddress;
    std::uint32_t ageMs = 0;
    if (table != nullptr && table->GetConnectedAddrByName(requester, existingAddress, ageMs)) {
        // A request that lists exactly one private address is taken as a reconnect, and it
        // replaces the existing link however young that is.
        const bool reconnect = message.myAddresses.size() == 1;
        // Example: a link 5000 ms old and a request with three addresses: not a reconnect and
        // below the limit, so the link stays and the request is dropped. With one address, or with
        // a link past the limit, the old link is disconnected and the set-up goes on.
        if (!reconnect && ageMs < kKeepLinkYoungerThanMs) {
            logger.Write(Log::EVENT, "%s: Has Current Connection and this is not a reconnect request with age < 20s.",
                         method);
            DeleteVpnRequestInfo(requester);
            WriteConnectionException(message.mUuid, me, requester, VpnConnectionError::NoError,
                                     "Has Current Connection and this is not a reconnect request with age < 20s");
            return;
        }
        logger.Write(Log::EVENT, "Disconnecting Current Connection %s age: %ds",
                     reconnect ? ", this is a reconnect request with" : " with", static_cast<int>(ageMs / 1000));
        RequestDisconnect(requester);
    }
    if (table != nullptr) {
        // The lookup by name comes first, so a match here is a device already linked under a name
        // that the first lookup did not find. Its link is kept and asked to change its name pair,
        // instead of a second link being made to the same device.
        if (InterceptLink* link = table->GetVpnByMacAddress(requesterMac)) {
            logger.Write(Log::EVENT, "%s Has current VPN with same mac address.", method);
            RequestNamePairChange(dynamic_cast<VpnSocket*>(link), me, requester);
            // Gives back the instance obtained from the table; the link must not be used after
            // this.
            BaseThread::ReleaseInstance(link, "");
            DeleteVpnRequestInfo(requester);
            WriteConnectionException(message.mUuid, me, requester, VpnConnectionError::NoError,
                                     "Has current VPN with same mac address");
            return;
        }
    }

    // The path.
    DeleteInUseAddressesWithThisMac(requesterMac);
    // The longer key wins: with 128 bits asked for and 256 set on our side, 256 is used. The hash,
    // by contrast, is taken from the request as it stands.
    const std::uint16_t keyLength = std::max(message.mSymmetricKeyLength, GetSymmetricKeyLength(me));
    const CryptoEngine::HashAlgorithm hash = message.mHashAlgorithm;
    logger.Write(Log::EVENT, "HandleInitiateConnection: Preferred key size %d bits, hash sha-%d", keyLength,
                 static_cast<int>(hash));
    std::set<tav::IPAddr> inUse = GetInUseAddresses();
    const tav::IPAddr myPrimary = PrimaryAddress();
    // The setting can only switch the flag on. A zero setting leaves the member as it was, so a
    // flag set by an earlier request still holds here.
    if (IgnorePublicAddressSetting() != 0) mIgnorePublicAddress = true;
    const bool forceRelay = NetworkAdapter::forceRelay;

    // A: we are reachable at our own public address.
    if (!forceRelay && !mIgnorePublicAddress && NetworkAdapter::IsPublicAddress(myPrimary)) {
        // Read again just before use, because this set is what the reply's address pair is chosen
        // against.
        inUse = GetInUseAddresses();
        SendInitiateOkForPubAddress(socket, callerAddress, false, inUse, message, myPrimary, ListenerTcpPort(),
                                    ListenerUdpPort(), keyLength, hash, tcpFirst);
        return;
    }

    // Can we reach the initiator?
    const bool mobile = IsMobileDevice(requester);
    tav::IPAddr myPublic;
    {
        MutexLocker lock(&mRequestsMutex);
        // The public address is looked up only while none is known. A lookup that gave no valid
        // address is therefore repeated at the next request that gets this far.
        if (!mMyPublicAddress.IsValid()) mMyPublicAddress = GetMyPublicAddress(true);
        myPublic = mMyPublicAddress;
    }
    const MacAddress localGatewayMac = GatewayMac();
    logger.Write(Log::EVENT, "%s mMyPublicAddress %s vs yourPublicAddress %s _remoteGwMac: %s _localGWMAC: %s", method,
                 myPublic.GetStr().c_str(), callerAddress.GetStr().c_str(), message.mGatewayMac.GetStr().c_str(),
                 localGatewayMac.GetStr().c_str());
    // Stays false unless a probe succeeds; the choice between B, C and D below rests on it.
    bool primaryIpAccess = false;
    // The same public address, or the same gateway hardware address (the negated != means equal),
    // suggests that both devices sit on one network. Only then is the initiator's primary address
    // probed with its hardware address.
    if (myPublic == callerAddress || !(message.mGatewayMac != localGatewayMac)) {
        // The route is excluded before the address is probed, the same order as before
        // CheckTcpAccess below.
        ExcludeRoute(message.myPrimaryIP);
        primaryIpAccess = CheckHwAddr(HwAddrCheck(me, requester), NetworkAdapter::GetPrimaryIPAddress(false),
                                      message.myPrimaryIP, message.myPort, requesterMac, message.mNatIpAddr, mobile);
    }
    logger.Write(Log::EVENT, "%s: %s to %s @ %d", method, primaryIpAccess ? "Public access available" : "No public access ",
                 message.myPrimaryIP.GetStr().c_str(), message.myPort);
    // This is the early way to C1. With mIgnorePublicAddress set and no forced relay, a successful
    // probe is not lost: B and D are skipped because primaryIpAccess is true, and the last call of
    // this method still dials the primary address.
    if (!mIgnorePublicAddress && !forceRelay && primaryIpAccess) {
        HandleInitiateConnectionPathC(message, socket, false, keyLength, hash, tcpFirst);
        return;
    }
    bool portForwardIpAccess = false;
    // The initiator's port forward counts as usable when its address and both ports are given; it
    // is not tried here. When this branch is taken, the TCP check of a public primary address is
    // not made.
    if (!primaryIpAccess && message.myPortForwardIP.IsValid() && message.myPortForwardTcpPort != 0 &&
        message.myPortForwardUdpPort != 0) {
        logger.Write(Log::EVENT, "%s: _primaryIpAccess is false but PortForward is good. Set _portForwardIpAccess = true",
                     method);
        portForwardIpAccess = true;
    } else if (NetworkAdapter::IsPublicAddress(message.myPrimaryIP)) {
        logger.Write(Log::EVENT, "%s: Other side's primary IP address %s is public", method,
                     message.myPrimaryIP.GetStr().c_str());
        ExcludeRoute(message.myPrimaryIP);
        const TimeClass started = Now();
        // The check runs on this thread and is bounded by kTcpAccessLimitMs. A failure does not
        // reset primaryIpAccess, so an earlier successful hardware probe still counts.
        const bool reached = CheckTcpAccess(message.myPrimaryIP, message.myPort, kTcpAccessLimitMs);
        const int took = static_cast<int>(AgeMs(started));
        if (reached) {
            logger.Write(Log::EVENT,
                         "%s: OK - We connected to the other side's primary IP address %s - took %d msec - Setting "
                         "_primaryIpAccess = true",
                         method, message.myPrimaryIP.GetStr().c_str(), took);
            primaryIpAccess = true;
        } else {
            logger.Write(Log::EVENT,
                         "%s: We tried to connect to the other side's primary IP address %s but failed - took %d msec",
                         method, message.myPrimaryIP.GetStr().c_str(), took);
        }
    }
    // True selects the port-forward address in path C. The D test below lets such a case through
    // only when portForwardIpAccess is true, so C never dials a port forward that was not given.
    const bool useInitiatorPortForward = !primaryIpAccess;
    logger.Write(Log::EVENT, "HandleInitiateConnection:(2) %s to %s @ %d",
                 primaryIpAccess ? "Public access available" : "No public access ",
                 message.myPrimaryIP.GetStr().c_str(), message.myPort);
    const tav::IPAddr ownForward = PortForwardIp();
    logger.Write(Log::EVENT, "HandleInitiateConnection: Local PortForwarding: %s @ %d", ownForward.GetStr().c_str(),
                 PortForwardTcpPort());

    // B: our port forward.
    if (!primaryIpAccess && !forceRelay && ownForward.IsValid() && PortForwardTcpPort() != 0) {
        // B goes before C2: when both sides have a port forward and the primary address is not
        // reachable, the initiator is told to dial ours.
        inUse = GetInUseAddresses();
        SendInitiateOkForPubAddress(socket, callerAddress, false, inUse, message, ownForward, PortForwardTcpPort(),
                                    PortForwardUdpPort(), keyLength, hash, tcpFirst);
        return;
    }
    logger.Write(Log::EVENT, "HandleInitiateConnection: forceRelay: %s _primaryIpAccess: %s _portForwardIpAccess %s",
                 TF(forceRelay), TF(primaryIpAccess), TF(portForwardIpAccess));
    // A forced relay wins even over access that was just proven. Otherwise the relay is used only
    // when neither the primary address nor the port forward can be dialled.
    if (forceRelay || (!primaryIpAccess && !portForwardIpAccess)) {
        HandleInitiateConnectionPathD(message, socket, callerAddress, myPrimary, keyLength, hash);
        return;
    }
    // C1 or C2: we dial the initiator.
    HandleInitiateConnectionPathC(message, socket, useInitiatorPortForward, keyLength, hash, tcpFirst);
}

// Offers to dial the initiator ourselves. The link parameters are kept under the offer's own
// cookie, by which the link is matched to its pending set-up later, and the address pair is held
// as a reservation until the offer has left. The caller has already decided which of the
// initiator's two addresses is dialled.
void VpnHandshakeHandler::HandleInitiateConnectionPathC(InitiateConnection& message, Socket* socket,
                                                        bool useInitiatorPortForward, std::uint16_t keyLength,
                                                        CryptoEngine::HashAlgorithm hash, bool tcpFirst) {
    const SecureName requester(message.myCommonName);
    const SecureName me(message.requestedPeerName);
    logger.Write(Log::EVENT, "HandleInitiateConnection: Sending WillRequestConnection.");
    const std::set<tav::IPAddr> inUse = GetInUseAddresses();  // cleans up: before our blocks are read
    WillRequestConnection offer(message, GetMyPrivateAddresses(), inUse, keyLength, hash, GenerateCookie());
    // Nothing has been reserved or recorded yet, so there is nothing to undo apart from the
    // pending entry of the tie-break.
    if (!ChooseAddressPair(offer, message, 644, 656)) return;
    offer.mPrimaryMAC = HardwareAddressId();
    offer.mMaxUdpSize = VpnNatResults::Get()->GetMaxUdpSize();
    // The pair is recorded after the offer has left; its host route is made on the route queue
    // while the offer travels and the initiator answers, and this thread takes that answer (and
    // dials) without waiting for it. The link waits for the route before it carries packets.
    ReserveInUseAddress(offer.yourPrivateAddress.mAddress);

    // Both flags are false: no relay, and the offer is our own, so its "my" fields are taken as
    // our side of the link.
    VpnLinkParams params(requester, offer, false, false);
    params.uuid = message.mUuid;
    params.uuidValid = true;
    params.remotePrimaryMac = message.myPrimaryMAC;
    params.PutAllowedServices(me, requester, offer.yourPrivateAddress.mAddress);
    // The TCP port of the port forward is used here, or else the port the initiator named for its
    // primary address.
    if (useInitiatorPortForward)
        PutRemote(params, message.myPortForwardIP, message.myPortForwardTcpPort);
    else
        PutRemote(params, message.myPrimaryIP, message.myPort);
    // Added before MoveConnectMessages, so that this message goes along into the parameters; these
    // in turn must be complete before AddLinkRequest gets them.
    AddConnectMessage(me, requester, "Sent WillRequestConnection");
    MoveConnectMessages(requester, params);
    // Recorded before the send, because the initiator's answer may arrive as soon as the offer is
    // out and must find these parameters by their cookie.
    AddLinkRequest(offer.myCookie, params);
    if (!SendMessageOnSocket(offer, socket, me, requester, tcpFirst)) {
        // The initiator never hears of this offer: what was kept for it would only make its
        // next request wait (or be dropped by the tie-break) until it goes stale.
        logger.Write(Log::ERR, "HandleInitiateConnection: WillRequestConnection to %s not sent, request dropped",
                     requester.c_str());
        // Takes back the three things kept so far: the parameters, the reservation and the pending
        // entry. The pair was not yet recorded as in use.
        DeleteLinkRequest(offer.myCookie);
        EndInUseReservation(offer.yourPrivateAddress.mAddress);
        DeleteVpnRequestInfo(requester);
        return;
    }
    // The pair is recorded before the reservation ends, so there is no moment in which the address
    // looks free to another set-up.
    AddInUseAddress(offer.yourPrivateAddress.mAddress, offer.myPrivateAddress.mAddress, message.myPrimaryMAC);
    EndInUseReservation(offer.yourPrivateAddress.mAddress);
}

// Sets up a link over our relay and, where ChooseNatMode permits, with NAT traversal on top.
// Unlike the other paths it does not send the InitiateOK itself: it builds the link, gives it the
// socket the request came on, and connects it to the relay.
void VpnHandshakeHandler::HandleInitiateConnectionPathD(InitiateConnection& message, Socket* socket,
                                                        const tav::IPAddr& callerAddress, const tav::IPAddr& myPrimary,
                                                        std::uint16_t keyLength, CryptoEngine::HashAlgorithm hash) {
    static const char* method = "HandleInitiateConnection";
    const SecureName requester(message.myCommonName);
    const SecureName me(message.requestedPeerName);
    VpnNatResults* nat = VpnNatResults::Get();
    logger.Write(Log::EVENT, "HandleInitiateConnection: Checking NAT traversal...");
    // Everything the NAT decision depends on is gathered here, so that ChooseNatMode needs neither
    // the message nor VpnNatResults. A new criterion needs a field here as well as a test there.
    NatFacts facts;
    facts.forceRelay = NetworkAdapter::forceRelay;
    facts.ourStatus = nat->GetNatStatus();
    facts.ourNatPublic = nat->GetNatPublicAddress();
    facts.myPrimary = myPrimary;
    facts.callerNatAddress = message.mNatIpAddr;
    facts.callerNatPort = message.mNatUdpPort;
    facts.callerPreferred = message.mNatCallerPreferred;
    facts.callerPortForwardIp = message.myPortForwardIP;
    facts.callerPrimary = message.myPrimaryIP;
    const std::uint32_t mode = ChooseNatMode(facts);
    logger.Write(Log::EVENT, "HandleInitiateConnection: NatMode: %s Caller: %s Responder: %s", ModeName(mode).c_str(),
                 message.mNatCallerPreferred ? "NAT_CALLER_PREFERRED" : "NAT_ENDPOINT_INDEPENDENT",
                 nat->GetNatStatusStr().c_str());

    const std::set<tav::IPAddr> inUse = GetInUseAddresses();  // cleans up: before our blocks are read
    InitiateOK reply(message, GetMyPrivateAddresses(), inUse, GenerateCookie(), false);
    reply.uuid = message.mUuid;
    reply.myPrimaryMAC = HardwareAddressId();
    reply.mSymmetricKeyLength = keyLength;
    reply.mHashAlgorithm = hash;
    // Set to true only on this path; SendInitiateOkForPubAddress sends false, as no relay takes
    // part there.
    reply.mSupportNewUdpRelaySocket = true;
    reply.mMaxUdpSize = nat->GetMaxUdpSize();
    if (!ChooseAddressPair(reply, message, 883, 895)) return;

    IpDestination relay;
    // The relay is looked up before the address pair is recorded as in use, so a failure leaves no
    // address taken. The list is requested for a later attempt, and the pending entry is deleted
    // so that the attempt is not held up by the tie-break.
    if (!GetMyRelay(me, relay)) {
        RequestRelayList(me);
        logger.Write(Log::ERR, "%s: failed, available relay %s not found, requesting relay list.", method,
                     relay.GetIp().GetStr().c_str());
        DeleteVpnRequestInfo(requester);
        return;
    }
    reply.usingRelay = true;
    // The initiator is told the same mode that our own link gets below; the two ends must agree on
    // it.
    reply.mNatTraversalMode = mode;
    AddInUseAddress(reply.yourPrivateAddress.mAddress, reply.myPrivateAddress.mAddress, message.myPrimaryMAC);
    // The first flag marks the link as relayed, the second says that the reply is ours and not the
    // peer's.
    VpnLinkParams params(requester, reply, true, false);
    params.PutAllowedServices(me, requester, reply.yourPrivateAddress.mAddress);
    MoveConnectMessages(requester, params);
    PutRemote(params, callerAddress, message.myPort);
    params.remotePrimaryMac = message.myPrimaryMAC;

    VpnSocket* link = NewVpnSocket(params, VpnSocket::VPN_RELAY, ListenerUdpPort(), false, mode);
    if (link != nullptr) {
        // A relay-role link opens the relay's new UDP port when the relay offers one at RelayAt.
        link->mNewUdpRelaySocket = true;
        // The caller's outside address and port are passed on even when the mode is
        // NAT_NOT_SUPORTED; the mode says whether they count.
        VpnSocket::NatInfo info;
        info.mode = static_cast<VpnSocket::NatMode>(mode);
        info.address = message.mNatIpAddr;
        info.port = message.mNatUdpPort;
        link->PutNatInfo(info);
        // Both UDP size limits go in, ours first and then the initiator's, along with the key
        // length and hash chosen for this set-up. All of this has to be in place before
        // ConnectVpnSocket starts the link.
        link->PutSetupParameters(keyLength, static_cast<std::uint32_t>(hash), nat->GetMaxUdpSize(), message.mMaxUdpSize);
        link->PutConnectionSocket(socket);
    }
    if (!ConnectVpnSocket(link, relay)) {
        logger.Write(Log::ERR, "%s: VpnSocket Connect Failed, RelayLoc: %s@%d", method, relay.GetIp().GetStr().c_str(),
                     relay.mPort);
        // Only an existing link is removed, but the pending entry goes in either case, so that the
        // requester can try again.
        if (link != nullptr) BaseThread::RemoveThread(link);
        DeleteVpnRequestInfo(requester);
    }
}

// Answers with an address at which the initiator can dial us. Path A passes our primary address
// with the listener ports, path B the port-forward address with its ports; the rest is the same.
// Here we wait for the connection, whereas in path C we make it.
void VpnHandshakeHandler::SendInitiateOkForPubAddress(Socket* socket, const tav::IPAddr& callerAddress, bool noUdpPort,
                                                      std::set<tav::IPAddr> inUse, InitiateConnection& message,
                                                      const tav::IPAddr& offeredAddress, std::uint16_t tcpPort,
                                                      std::uint16_t udpPort, std::uint16_t keyLength,
                                                      CryptoEngine::HashAlgorithm hash, bool tcpFirst) {
    const SecureName requester(message.myCommonName);
    const SecureName me(message.requestedPeerName);
    // The peer test stands here too, so an InitiateOK goes only to a peer whichever path calls.
    if (!IsMyPeer(me, requester)) {
        logger.Write(Log::ERR, "HandleInitiateConnection: %s is not a peer of %s, no InitiateOK", requester.c_str(),
                     me.c_str());
        return;
    }
    ExcludeRoute(offeredAddress);
    InitiateOK reply(message, GetMyPrivateAddresses(), inUse, GenerateCookie(), false);
    reply.myPrimaryMAC = HardwareAddressId();
    reply.mSymmetricKeyLength = keyLength;
    reply.mHashAlgorithm = hash;
    reply.mSupportNewUdpRelaySocket = false;
    reply.mMaxUdpSize = VpnNatResults::Get()->GetMaxUdpSize();
    // Comes before the pair and the parameters are recorded, so a failure leaves neither behind.
    if (!ChooseAddressPair(reply, message, 2575, 2587)) return;
    reply.usingRelay = false;
    // Here the pair is recorded before the send, without the reservation of path C, so the failure
    // branch below has to delete it again.
    AddInUseAddress(reply.yourPrivateAddress.mAddress, reply.myPrivateAddress.mAddress, message.myPrimaryMAC);
    reply.connectAtTcpAddress = offeredAddress;
    reply.connectAtTcpPort = tcpPort;
    // With noUdpPort set, the UDP port keeps the value the reply was constructed with; paths A and
    // B both pass false.
    if (!noUdpPort) reply.connectAtUdpPort = udpPort;

    VpnLinkParams params(requester, reply, false, false);
    params.remotePrimaryMac = message.myPrimaryMAC;
    params.PutAllowedServices(me, requester, reply.yourPrivateAddress.mAddress);
    PutRemote(params, callerAddress, message.myPort);
    // Must come before the send: the initiator may dial in at once, and the accepting side finds
    // the parameters by this cookie.
    AddLinkRequest(reply.myCookie, params);
    if (!SendMessageOnSocket(reply, socket, me, requester, tcpFirst)) {
        logger.Write(Log::ERR, "HandleInitiateConnection: InitiateOK to %s not sent, request dropped",
                     requester.c_str());
        // An initiator that got no answer will not dial, so the parameters, the address pair and
        // the pending entry are all withdrawn.
        DeleteLinkRequest(reply.myCookie);
        DeleteInUseAddress(reply.yourPrivateAddress.mAddress);
        DeleteVpnRequestInfo(requester);
        return;
    }
    AddConnectMessage(me, requester, "Sent InitiateOK");
    // The entry is put again only once the InitiateOK is out; the failure branch has deleted it
    // instead.
    PutVpnRequestInfo(requester, VpnRequestInfo(0, -1, requester, me, nullptr, false));
}
