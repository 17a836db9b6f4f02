#pragma once
// What the connect-server link needs of the parts of the daemon that come after it: the packet
// interceptor (an identity's VPN links), DNS capture (the queries that wait for a peer), the VPN
// handshake handler (the set-up messages the connect server relays) and the client-services
// operations of revocation, peer checks, device metadata, account updates and relay lists.
//
// The owner of those parts registers one implementation at start-up. Until then (and in tests
// that register nothing) the base class answers: the set-up messages go to the VPN handshake
// handler, a relay list and a request for one to client services (which hand them to the
// identity), every other operation does nothing but log once that its seam is not connected
// ("Unconnected seam: ConnectLinkHost::..."), and a relayed set-up is never allowed.
//
// Called on connect-server socket threads and on pooled one-shot tasks, never with the
// connect-server manager's lock held. A message handed over stays the caller's unless the
// operation says otherwise.

#include <set>
#include <string>

#include "IPAddr.h"
#include "SecureName.h"

class BaseMessage;
class InitiateConnection;
class InitiateOK;
class PeerInfoMsg;
class RelayListMsg;
class WillRequestConnection;
class WillRequestConnectionAck;
class pCSSocket;

class ConnectLinkHost {
public:
    virtual ~ConnectLinkHost() = default;

    // --- Packet interceptor ---
    virtual void DisconnectIdentityVpns(const SecureName& name);
    // Sets up again the VPN links the identity had.
    virtual void ReconnectVpns(const SecureName& name, bool force);
    // The connect server says the peer's session is not the one our identity's link was made
    // with: the link of the pair (local, peer), when there is one, checks that the peer answers.
    virtual void CheckPeerLink(const SecureName& local, const SecureName& peer);

    // --- DNS capture: answers the queries that wait for the peer ---
    virtual void CheckCallBack(const std::string& peer, const tav::IPAddr& address, int errorCode);

    // --- VPN handshake handler; link is the connect-server socket the message came on ---
    virtual void HandleInitiateConnection(InitiateConnection& request, pCSSocket* link, const tav::IPAddr& source,
                                          bool tcpFirst);
    virtual void HandleInitiateOK(InitiateOK& reply, pCSSocket* link, bool tcpFirst);
    virtual void HandleWillRequestConnection(WillRequestConnection& reply, pCSSocket* link, bool tcpFirst);
    virtual void HandleWillRequestConnectionAck(WillRequestConnectionAck& reply, pCSSocket* link, bool tcpFirst);

    // --- Client services ---
    // Chooses our identity for a link with the peer's user; local may name one already. The base
    // keeps local when it is an identity of this device.
    virtual bool GetIdentityForPeer(const DomainName& peerUser, SecureName& local);
    // Whether peer may set up a link with our identity local (false: refused).
    virtual bool ConnectionAllowed(const std::string& peer, const std::string& local);
    // The guarded revocation of identities on the connect server's word.
    virtual void ProcessRevokeSecureNames(const std::set<SecureName>& names);
    // An account update (types 74 to 82, 87, 97) for the identity.
    virtual void ProcessUpdateMessage(const SecureName& name, BaseMessage* update);
    virtual void ProcessPeerInfoMsg(const SecureName& name, PeerInfoMsg* info);
    virtual void AsyncCollectAndSendMetadata();
    // A received relay list; the host takes ownership of list (the base hands it to client
    // services and deletes it).
    virtual void HandleRelayListMsg(const SecureName& name, RelayListMsg* list, bool viaUdp);
    // Whether the identity's registrar has a relay of a valid address; false asks for a list.
    virtual bool HasValidRelay(const SecureName& name);
    virtual void RequestRelayList(const SecureName& name);
    // Starts the enrolment of the account's names that are not yet identities of this device.
    virtual void CheckAvailableIdentities(const SecureName& name, const std::set<DomainName>& accounts);
    // Renews the identity's certificate (re-enrolment).
    virtual void ReactivateName(const SecureName& name);

    // The registered host; never null (the base class when none is registered).
    static ConnectLinkHost* Get();
    static void Set(ConnectLinkHost* host);
};
