#pragma once
// The connect-server links' neighbours in a running device: client services' peer checks and
// identity choice, the process's DNS server for the queries that wait for a refused peer, and
// the tunnel table for the links saved for reconnection.
// The set-up messages go to the process's handshake handler as in the base.
//
// Install registers one process-wide instance (never destroyed: link threads may still call it
// while the process exits); it looks client services up when called, so it may be installed
// before client services have started.

#include "ConnectLinkHost.h"

class ClientConnectLinkHost : public ConnectLinkHost {
public:
    static void Install();
    void CheckCallBack(const std::string& peer, const tav::IPAddr& address, int errorCode) override;
    // The identity is logged in again: the links it had when the network changed are asked for
    // again, with their private addresses.
    void ReconnectVpns(const SecureName& name, bool force) override;
    // The identity given when it is ours, else the identity that has the peer user.
    bool GetIdentityForPeer(const DomainName& peerUser, SecureName& local) override;
    // The link asks with the requested name (our identity) first and the requester second.
    bool ConnectionAllowed(const std::string& requested, const std::string& requester) override;
};
