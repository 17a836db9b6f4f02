#pragma once
// What client services need of the parts of the daemon that come later: the account
// connections, the revocation of identities, the local web service, the relay locations, the
// peer-status refresh, DNS capture's local CNAMEs and waiting queries, the packet interceptor's
// links and the VPN set-up handshake's request table. The owner registers itself at start-up;
// until then (and in tests that register nothing) start-up opens no connection, revokes nothing
// and loads no relay or CNAME, no link is known or torn down, no set-up request is pending and
// none is sent. A call the registered host does not take over logs once
// "Unconnected seam: ClientServicesHost::<call>".

#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "AddressBlock.h"
#include "IPAddr.h"
#include "IpDestination.h"
#include "SecureName.h"
#include "SecureNamePair.h"
#include "UnconnectedSeam.h"

class BasePeerInfo;
class RelayListMsg;
class pCSSocket;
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
        // The relay to use next (advance: move on to the next relay of the list first); empty
        // when the location knows none.
        virtual IpDestination GetLocation(bool advance) {
            (void)advance;
            return IpDestination();
        }
        // Whether the location's current relay is one of its list (the web API's relay state).
        virtual bool HasCurrentRelay() { return GetLocation(false) != IpDestination(); }

    protected:
        virtual ~RelayLocation() = default;
    };

    virtual ~ClientServicesHost() = default;
    // Opens (or finds) the connect-server connection of the identity's account.
    virtual void OpenConnection(const SecureName& name) = 0;
    // Takes the identities out of service and removes their certificates.
    virtual void RevokeSecureNames(const std::set<SecureName>& names) = 0;

    // Creates (first use) and starts the local web service; stops it.
    virtual void StartWebService() { tav::UnconnectedSeam("ClientServicesHost::StartWebService"); }
    virtual void StopWebService() { tav::UnconnectedSeam("ClientServicesHost::StopWebService"); }
    // The relay location of a registrar with a counted reference, or null.
    virtual RelayLocation* GetRelayServiceLocation(const std::string& registrar) {
        tav::UnconnectedSeam("ClientServicesHost::GetRelayServiceLocation");
        (void)registrar;
        return nullptr;
    }
    // Drops the relay location of a registrar.
    virtual void RemoveRelayServiceLocation(const std::string& registrar) {
        tav::UnconnectedSeam("ClientServicesHost::RemoveRelayServiceLocation");
        (void)registrar;
    }
    // Lets the relay locations ask client services for relay lists.
    virtual void InstallRelayListCallback() { tav::UnconnectedSeam("ClientServicesHost::InstallRelayListCallback"); }
    // DNS capture loads its local CNAME file and rebuilds its CNAME map.
    virtual void LoadLocalCNames() { tav::UnconnectedSeam("ClientServicesHost::LoadLocalCNames"); }
    // Refreshes the identity's peer status (not forced: only when it is due); the identity's own
    // refresh unless the owner does more.
    virtual void UpdatePeerStatus(pIdentityInfo& identity, bool force);
    // The packet interceptor's active VPNs: name pair (ours, the peer's) -> private address pair.
    virtual void GetActiveVpnPeers(std::map<SecureNamePair, std::pair<tav::IPAddr, tav::IPAddr>>& out) {
        tav::UnconnectedSeam("ClientServicesHost::GetActiveVpnPeers");
        (void)out;
    }
    // RefreshPeerRecord's answers.
    enum PeerLink : int { kNoLink = 0, kRecordCurrent = 1, kRecordFilled = 2 };
    // Fills the device's record from the link of the pair (local, device): kNoLink when there is
    // no link, kRecordCurrent when the record already holds the link's state.
    virtual int RefreshPeerRecord(const SecureName& local, const SecureName& device, BasePeerInfo& record) {
        tav::UnconnectedSeam("ClientServicesHost::RefreshPeerRecord");
        (void)local;
        (void)device;
        (void)record;
        return kNoLink;
    }
    // A peer's private address whose link is gone: released when it is no longer routed into the
    // VPN adapter.
    virtual void ReleaseUnroutedAddress(const tav::IPAddr& address) {
        tav::UnconnectedSeam("ClientServicesHost::ReleaseUnroutedAddress");
        (void)address;
    }

    // --- VPN set-up handshake ---
    // The request table's word on a new request for the pair: 0 when none is under way and the
    // caller may go on; otherwise one is already submitted or active, or the table is full.
    virtual int CheckVpnRequests(const SecureName& local, const SecureName& peer, bool peerInitiating) {
        tav::UnconnectedSeam("ClientServicesHost::CheckVpnRequests");
        (void)local;
        (void)peer;
        (void)peerInitiating;
        return 0;
    }
    // Sends the signed set-up request for a new link over the account's connect-server socket
    // (an empty block list offers all of ours; an empty old address asks for none).
    virtual void SendInitiateConnection(pCSSocket* socket, const std::string& local, const std::string& peer,
                                        const std::list<AddressBlock>& blocks, const tav::IPAddr& oldRemoteVpnAddress,
                                        bool tcpFirst) {
        tav::UnconnectedSeam("ClientServicesHost::SendInitiateConnection");
        (void)socket;
        (void)local;
        (void)peer;
        (void)blocks;
        (void)oldRemoteVpnAddress;
        (void)tcpFirst;
    }
    // As SendInitiateConnection for a link being set up again with its old private addresses.
    virtual void SendInitiateReconnect(pCSSocket* socket, const std::string& local, const std::string& peer,
                                       const tav::IPAddr& localVpnAddress, const tav::IPAddr& remoteVpnAddress,
                                       bool tcpFirst) {
        tav::UnconnectedSeam("ClientServicesHost::SendInitiateReconnect");
        (void)socket;
        (void)local;
        (void)peer;
        (void)localVpnAddress;
        (void)remoteVpnAddress;
        (void)tcpFirst;
    }

    // --- Packet interceptor ---
    // Closes the VPN link to the peer device.
    virtual void DisconnectVpn(const SecureName& peer) {
        tav::UnconnectedSeam("ClientServicesHost::DisconnectVpn");
        (void)peer;
    }
    // Whether a link to the peer is connected; fills the peer's address and our names linked to it.
    virtual bool GetConnectedAddrByName(std::set<SecureName>& localNames, const std::string& peer,
                                        tav::IPAddr& address) {
        tav::UnconnectedSeam("ClientServicesHost::GetConnectedAddrByName");
        (void)localNames;
        (void)peer;
        (void)address;
        return false;
    }
    // The peer policies changed: the interceptor checks its links against them.
    virtual void SetPolicyUpdate() { tav::UnconnectedSeam("ClientServicesHost::SetPolicyUpdate"); }

    // --- DNS capture ---
    // Answers the queries that wait for the peer (an error code with an empty address refuses).
    virtual void CheckCallBack(const std::string& peer, const tav::IPAddr& address, int code) {
        tav::UnconnectedSeam("ClientServicesHost::CheckCallBack");
        (void)peer;
        (void)address;
        (void)code;
    }

    // --- Relay locations ---
    // Every relay location checks its current relay (none: client services asks for the lists).
    virtual void ValidateRelays() { tav::UnconnectedSeam("ClientServicesHost::ValidateRelays"); }
    // Takes a relay list that the identity's connect server sent for the registrar: the owner of
    // the relay locations measures the relays and keeps the registrar's location up to date. The
    // list stays the caller's.
    virtual void TakeRelayList(pIdentityInfo& identity, const std::string& registrar, RelayListMsg& list) {
        tav::UnconnectedSeam("ClientServicesHost::TakeRelayList");
        (void)identity;
        (void)registrar;
        (void)list;
    }
    // Loads the registrar's relay list from its cache file for the identity; false when there
    // was none to load.
    virtual bool LoadRelaysFromCache(pIdentityInfo& identity, const std::string& registrar) {
        tav::UnconnectedSeam("ClientServicesHost::LoadRelaysFromCache");
        (void)identity;
        (void)registrar;
        return false;
    }

    // --- DNS capture's CNAME map (CNAME -> the secure names it stands for) ---
    virtual void ClearCNameMap() { tav::UnconnectedSeam("ClientServicesHost::ClearCNameMap"); }
    virtual void AddCNamesToMap(const std::map<DomainName, std::vector<SecureName>>& names) {
        tav::UnconnectedSeam("ClientServicesHost::AddCNamesToMap");
        (void)names;
    }
    virtual void AddLocalCNamesToMap() { tav::UnconnectedSeam("ClientServicesHost::AddLocalCNamesToMap"); }
    // DNS capture asks client services for the registered CNAMEs again.
    virtual void GetRegisteredCNameMap() { tav::UnconnectedSeam("ClientServicesHost::GetRegisteredCNameMap"); }
    // DNS capture forgets the peers it refused lately (a new identity may reach them).
    virtual void ClearRefused() { tav::UnconnectedSeam("ClientServicesHost::ClearRefused"); }

    // --- The local web API's fill-ins ---
    // Our names that the link to the peer device runs under; false when no link to it is known.
    virtual bool GetVpnSourceNames(const SecureName& peer, std::set<SecureName>& localNames) {
        tav::UnconnectedSeam("ClientServicesHost::GetVpnSourceNames");
        (void)peer;
        (void)localNames;
        return false;
    }
    // DNS capture's local CNAMEs (CNAME -> its targets).
    virtual void GetLocalCNames(std::map<DomainName, std::vector<SecureName>>& out) {
        tav::UnconnectedSeam("ClientServicesHost::GetLocalCNames");
        (void)out;
    }

    static ClientServicesHost* Get();
    static void Set(ClientServicesHost* host);
};
