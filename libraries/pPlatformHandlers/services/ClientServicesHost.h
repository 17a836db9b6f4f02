#pragma once
// What client services need of the parts of the daemon that come later: the account
// connections, the revocation of identities, the local web service, the relay locations, the
// peer-status refresh and DNS capture's local CNAMEs. The owner registers itself at start-up;
// until then (and in tests that register nothing) start-up opens no connection, revokes nothing
// and loads no relay or CNAME, and the hooks that reach these parts do nothing.

#include <set>
#include <string>

#include "SecureName.h"

class pIdentityInfo;

class ClientServicesHost {
public:
    // The relays of one registrar, as client services use them: held through a counted
    // reference that Release gives back.
    class RelayLocation {
    public:
        // Whether the location has ever asked for its relay list.
        virtual bool Initialized() const = 0;
        // The identity that first loaded or received the registrar's relay list.
        virtual SecureName Owner() const = 0;
        // Asks the account's connect server for a new list (forced: also when it is recent).
        virtual void UpdateList(bool force) = 0;
        virtual void Release() = 0;

    protected:
        virtual ~RelayLocation() = default;
    };

    virtual ~ClientServicesHost() = default;
    // Opens (or finds) the connect-server connection of the identity's account.
    virtual void OpenConnection(const SecureName& name) = 0;
    // Takes the identities out of service and removes their certificates.
    virtual void RevokeSecureNames(const std::set<SecureName>& names) = 0;

    // Closes every connect-server connection.
    virtual void CloseAllConnections() {}
    // Resolves and caches the addresses of the connect servers, registrars and registries of
    // all accounts.
    virtual void CacheServerAddresses() {}
    // Creates (first use) and starts the local web service; stops it.
    virtual void StartWebService() {}
    virtual void StopWebService() {}
    // The relay location of a registrar with a counted reference, or null.
    virtual RelayLocation* GetRelayServiceLocation(const std::string& registrar) {
        (void)registrar;
        return nullptr;
    }
    // Drops the relay location of a registrar.
    virtual void RemoveRelayServiceLocation(const std::string& registrar) { (void)registrar; }
    // Every identity loads its relay list from its cache.
    virtual void LoadAllRelaysFromCache() {}
    // Lets the relay locations ask client services for relay lists.
    virtual void InstallRelayListCallback() {}
    // DNS capture loads its local CNAME file and rebuilds its CNAME map.
    virtual void LoadLocalCNames() {}
    // Refreshes the identity's peer status (not forced: only when it is due).
    virtual void UpdatePeerStatus(pIdentityInfo& identity, bool force) {
        (void)identity;
        (void)force;
    }

    static ClientServicesHost* Get();
    static void Set(ClientServicesHost* host);
};
