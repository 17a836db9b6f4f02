#pragma once
// What an identity record needs of the connect-server manager: one socket per account, keyed by
// the identity's secure name. The manager (CSSocketManager) registers itself at start-up and
// implements every call; until then (and in tests that register nothing) an identity has no
// socket: nothing to remove, never connected, nothing sent.

class BaseMessage;
class SecureName;
class pCSSocket;
class pIdentityInfo;

class IdentityConnectHost {
public:
    virtual ~IdentityConnectHost() = default;
    virtual void RemoveSocket(const SecureName& name) = 0;
    virtual bool IsConnected(const SecureName& name) = 0;

    // The account's socket with a counted reference, which the caller gives back with
    // ReleaseSocket; null when the account has none.
    virtual pCSSocket* GetSocket(const SecureName& name) = 0;
    virtual void ReleaseSocket(pCSSocket* socket) = 0;
    // Sends the message over the socket's TLS channel; false when it could not be sent.
    virtual bool SendMessage(pCSSocket* socket, const BaseMessage& message) = 0;
    // Whether the socket is logged in: its TLS link is ready and its login acknowledged.
    virtual bool IsLoggedIn(pCSSocket* socket) = 0;
    // Asks the account's connect server for the identity's account caches (init: all of them).
    virtual void SendUpdateClientCache(pCSSocket* socket, const SecureName& name, bool init) = 0;
    // Asks the account's connect server for the relays of the identity's registrar (the
    // identity's own request, with its ten-second rule).
    virtual void RequestRelayList(pIdentityInfo& identity);

    // The registered host, or null. Registration happens once, before identities are used.
    static IdentityConnectHost* Get();
    static void Set(IdentityConnectHost* host);
};
