#pragma once
// What client services' start-up needs of the parts of the daemon that come later: the
// account connections and the revocation of identities. The owner registers itself at
// start-up; until then (and in tests that register nothing) start-up opens no connection and
// revokes nothing.

#include <set>

class SecureName;

class ClientServicesHost {
public:
    virtual ~ClientServicesHost() = default;
    // Opens (or finds) the connect-server connection of the identity's account.
    virtual void OpenConnection(const SecureName& name) = 0;
    // Takes the identities out of service and removes their certificates.
    virtual void RevokeSecureNames(const std::set<SecureName>& names) = 0;

    static ClientServicesHost* Get();
    static void Set(ClientServicesHost* host);
};
