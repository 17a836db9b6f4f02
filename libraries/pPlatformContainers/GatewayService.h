#pragma once
// A gateway service: ports on the device's VPN address that peers reach, mapped to a target
// address and target ports on the device's LAN ("proxy" services carry no ports). The value
// record, the process-wide registry of every service by name, and the service files that keep
// the registry over restarts (one file per service below "~/.tavoria/config/GatewayServices").
//
// Registry operations are static and hold gGatewayServicesMutex (recursive) throughout, file
// input and output included; record operations take no lock. Callers read snapshots from
// GetAllServices without the lock.
//
// A service's name is its file name, and names come from outside (web API, registry resources,
// files): a name that is empty, "." or "..", or holds "/" or NUL is never stored
// (IsStorableName), and every file operation goes through UserTree.

#include "DomainName.h"
#include "IPAddr.h"
#include "Mutex.h"
#include "PortPairList.h"
#include "SecureName.h"

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

class Binary;
class GatewayServiceHost;
class ResourceGroupHost;
class VendraRefreshHost;
struct ResourceData;
struct cJSON;

class GatewayService {
public:
    // The service files' folder and the older one that is still read, below the home directory.
    static constexpr const char* kConfigFolder = "/.tavoria/config/GatewayServices";
    static constexpr const char* kLegacyFolder = "/.tavoria/cache/GatewayServices";
    // Appended to a name that clashes with a different service.
    static constexpr const char* kCopySuffix = "-copy";

    GatewayService();
    GatewayService(const GatewayService& other);
    GatewayService& operator=(const GatewayService& other);
    ~GatewayService();

    // Equal ids when both are non-zero; otherwise equal name and resource group.
    bool operator==(const GatewayService& other) const;
    // Byte-wise order of the names.
    bool operator<(const GatewayService& other) const;
    // Same ports, target, flags, resource domain and modification text (name, type, group,
    // descriptions, id, owners and access list are not compared).
    bool SameService(const GatewayService& other) const;

    void AddOwner(const SecureName& owner);
    // True when no owner remains.
    bool RemoveOwner(const SecureName& owner);
    void AddOwners(const std::set<SecureName>& owners);
    void AddDomains(const std::set<DomainName>& patterns);
    // Whether the peer (device.user.domain.ext) may use the service.
    bool IsAllowed(const SecureName& peerName) const;
    // The target address, parsed from mTargetIp on first use (the registry's entry of the same
    // name learns it too).
    const tav::IPAddr& GetTargetIPAddr() const;

    void Pack(Binary& out) const;
    // True on failure. Adds to the record's lists and sets: unpack into a new record.
    bool UnPack(Binary& in);
    void DebugPrint(std::ostream& os, const std::string& prefix) const;

    // --- Service files ---
    void WriteConfig() const;
    void ClearConfig() const;
    // True when the named file was read and unpacked.
    bool ReadConfig(const std::string& name);
    static void WriteAllConfig();
    static void ReadAllConfig();
    static void VerifyAllConfig();
    // A name that can be a file of the config folder: not empty, not "." or "..", no "/" or NUL.
    static bool IsStorableName(const std::string& name);
    static std::string ConfigFolder();

    // --- Registry ---
    // Registers the service (or joins it with an equal one of the same name, or registers it
    // under name + "-copy" ...). False only for a name that cannot be stored.
    static bool AddService(const GatewayService& service, const SecureName& owner);
    // True when owner was the only owner: the service is gone (file included) and copied to out.
    static bool RemoveService(const std::string& name, const SecureName& owner, GatewayService& out);
    static bool AddServiceOwner(const std::string& name, const SecureName& owner);
    static bool RemoveServiceOwner(const std::string& name, const SecureName& owner);
    static bool AddServiceAccess(const std::string& name, const DomainName& pattern);
    static bool RemoveServiceAccess(const std::string& name, const DomainName& pattern);
    // The first service by name whose mapped UDP (udp) or TCP ports include port; empty if none.
    static std::string GetService(unsigned short port, bool udp);
    static void GetAllServices(std::map<std::string, GatewayService>& out);
    static bool IsResource(const std::string& name);
    // The client services' side of the registry; null (the default) means no identities and
    // owner withdrawals handled here alone.
    static void SetHost(GatewayServiceHost* host);

    // --- Resources of a server product and their groups ---
    // A group is every service made from one resource; its name is the resource's name.
    using ResourceGroupMap = std::map<std::string, std::set<GatewayService>>;
    using NamedServiceMap = std::map<std::string, GatewayService>;
    // The resource's services into map (an existing entry of the same name is overwritten and
    // gains the owner); always true.
    static bool ConvertSingleResource(const SecureName& identity, const ResourceData& resource, NamedServiceMap& map);
    // The registry's array of resource objects, by group or by service name. False when it is
    // not an array, or is not empty and no element was a readable resource.
    static bool ConvertAllResourcesAsResourceGroupMap(const SecureName& identity, const cJSON* array,
                                                      ResourceGroupMap& map);
    static bool ConvertAllResourcesAsNamedMap(const SecureName& identity, const cJSON* array, NamedServiceMap& map);
    // The access pattern of one access-list entry (empty: matches no peer).
    static DomainName AccessPattern(const std::string& entry);
    // Registers a group's services all or nothing, grants their patterns and reports the group.
    static bool AddResourceGroup(const std::set<GatewayService>& services, const std::string& group,
                                 const SecureName& identity);
    // True when the group's removal was reported to the connect server.
    static bool RemoveResourceGroup(const std::string& group, const SecureName& identity, bool retry);
    // The first of the device's identities whose domain is domain.
    static bool GetIdentityForService(const DomainName& domain, SecureName& identity);
    static void SetResourceGroupHost(ResourceGroupHost* host);

    // --- The app refresh of a server product ---
    // Signs the server identity in when the token is empty, fetches its published resources,
    // describes every change in changeList (a JSON array the caller owns) and installs them
    // (install) or only reports them. True when the install-or-report step ran; error (empty on
    // success) and code (200 on success) tell the outcome.
    static bool ProcessVendraRefresh(const SecureName& identity, const std::string& token, cJSON* changeList,
                                     bool install, bool verify, std::string& error, int& code);
    // Removes the groups to remove, then adds every fetched group not unchanged. True when every
    // group that was tried was installed.
    static bool InstallAllResources(const SecureName& identity, const std::string& token, const cJSON* resources,
                                    const std::set<std::string>& quietRemovals,
                                    const std::set<std::string>& retryRemovals,
                                    const std::set<std::string>& unchanged);
    // True when a fetched resource service was dropped, changed or is new.
    static bool _ParseResouceChanges(const SecureName& identity, const cJSON* resources, cJSON* changeList,
                                     bool verify, std::set<std::string>& quietRemovals,
                                     std::set<std::string>& retryRemovals, std::set<std::string>& added,
                                     std::set<std::string>& unchanged);
    // The first fetched service equal to the installed one (the same resource id after a rename).
    static bool _GetRenamedService(NamedServiceMap::const_iterator& out, const NamedServiceMap& fetched,
                                   const GatewayService& installed);
    // Enrols device.user.domain (the identity's labels) with the identity's account.
    static bool _ActivateIdentityForService(const SecureName& identity, const DomainName& domain,
                                            const std::string& token);
    // "get", "find", "add", "del" or "clear" on the device's list of server names ("find": whether
    // the identity is listed; all others true).
    static bool VendraServerNames(const SecureName& identity, const std::string& operation,
                                  std::vector<std::string>& names);
    // The cached registry record of one server: ids and flags (-1 until read) and the time of day
    // at which updates install by themselves.
    struct VendraServer {
        int serverId = -1;
        int appsPending = -1;
        int appsInstall = -1;
        int autoUpdate = -1;
        int updatePending = -1;
        std::string autoUpdateTime = "00:00:00";
    };
    // Reads the server's registry record; true when it changed and the auto-update settings were
    // written.
    static bool RefreshVendraServerDetails(const SecureName& identity, const std::string& token, VendraServer& server);
    static void SetVendraRefreshHost(VendraRefreshHost* host);
    // Forgets that a refresh ran and the cached server records (tests: a fresh process).
    static void ResetVendraRefresh();
    // By the identity's name in lower case.
    static std::map<std::string, VendraServer> gVendraServers;
    static Mutex gVendraServersMutex;

    unsigned short mResourceId = 0;
    std::string mServiceName;
    PortPairList mMappedUdpPorts;
    PortPairList mTargetUdpPorts;
    PortPairList mMappedTcpPorts;
    PortPairList mTargetTcpPorts;
    std::string mTargetIp;
    mutable tav::IPAddr mTargetIPAddr;
    bool mAllowAll = false;
    bool mVpnOnly = false;
    bool mIsResouce = false;
    std::string mResourceGroup;
    std::string mResourceDescription;
    std::string mResourceModified;
    std::string mPortDescription;
    DomainName mResourceDomain;
    std::string mServiceType;
    std::set<DomainName> mDomains;
    std::set<SecureName> mOwners;

    static std::map<std::string, GatewayService> gGatewayServices;
    static Mutex gGatewayServicesMutex;

private:
    bool UnPackCurrent(Binary& in);
    bool UnPackVersion9(Binary& in);
    void UnPackTail(Binary& in);
    std::string FilePath() const;
    static GatewayServiceHost* sHost;
};
