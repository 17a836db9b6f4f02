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

class Binary;
class GatewayServiceHost;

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
