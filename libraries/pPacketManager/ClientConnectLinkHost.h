#pragma once
// The connect-server links' neighbours in a running device: the tunnel table (an identity's
// links at login and when it is blocked), client services' peer checks, identity choice, account
// updates and peer cards, and
// the process's DNS server for the queries that wait for a refused peer.
// The set-up messages go to the process's handshake handler as in the base.
//
// Install registers one process-wide instance (never destroyed: link threads may still call it
// while the process exits); it looks client services up when called, so it may be installed
// before client services have started.

#include "ConnectLinkHost.h"

class ClientConnectLinkHost : public ConnectLinkHost {
public:
    static void Install();
    // An identity's login: its links saved for reconnection are asked for again.
    void ReconnectVpns(const SecureName& name, bool force) override;
    // The link of the pair in the tunnel table checks its peer (VpnSocket::CheckPeerAlive).
    void CheckPeerLink(const SecureName& local, const SecureName& peer) override;
    // A blocked identity: every link it uses is taken down.
    void DisconnectIdentityVpns(const SecureName& name) override;
    void CheckCallBack(const std::string& peer, const tav::IPAddr& address, int errorCode) override;
    // The identity given when it is ours, else the identity that has the peer user.
    bool GetIdentityForPeer(const DomainName& peerUser, SecureName& local) override;
    // The link asks with the requested name (our identity) first and the requester second.
    bool ConnectionAllowed(const std::string& requested, const std::string& requester) override;
    // Pushed account updates and peer cards go to client services, on the link's own thread
    // (so that they apply in the order they came); nothing on that road waits for the link's
    // receive call.
    void ProcessUpdateMessage(const SecureName& name, BaseMessage* update) override;
    void ProcessPeerInfoMsg(const SecureName& name, PeerInfoMsg* info) override;
    // Enrolment, renewal, revocation and the metadata upload are client services' own.
    void CheckAvailableIdentities(const SecureName& name, const std::set<DomainName>& accounts) override;
    void ReactivateName(const SecureName& name) override;
    void ProcessRevokeSecureNames(const std::set<SecureName>& names) override;
    // Starts the metadata task ("pCSSocket::HandleClientConnectAck_CONNECTED" runs it already on
    // a pooled worker, so it runs here).
    void AsyncCollectAndSendMetadata() override;
    // Whether the identity's registrar has a relay location with a relay to use
    // (DeviceServicesHostRelays.cpp).
    bool HasValidRelay(const SecureName& name) override;
};
