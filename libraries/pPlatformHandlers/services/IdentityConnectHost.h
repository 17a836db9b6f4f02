#pragma once
// What an identity record needs of the connect-server manager: one socket per account, keyed by
// the identity's secure name. The manager registers itself at start-up; until then (and in tests
// that register nothing) an identity has no socket: nothing to remove, never connected.

class SecureName;

class IdentityConnectHost {
public:
    virtual ~IdentityConnectHost() = default;
    virtual void RemoveSocket(const SecureName& name) = 0;
    virtual bool IsConnected(const SecureName& name) = 0;

    // The registered host, or null. Registration happens once, before identities are used.
    static IdentityConnectHost* Get();
    static void Set(IdentityConnectHost* host);
};
