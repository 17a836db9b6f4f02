#pragma once
// An account's security state as the connect server describes it: the account's full user
// name, its groups with their members, the peers it may reach, its devices with their settings
// and the time of the last update applied.
//
// Packed (also the account's "PeerSecurity" cache file): UserName (string); u16 n and per group
// its name, u16 m and m member names; u16 n and n peer names; u16 n and per device its name and
// its DeviceInfo; TimeStamp (TimeClass).

#include <map>
#include <ostream>
#include <set>
#include <string>

#include "DeviceInfo.h"
#include "DomainName.h"
#include "SecureName.h"
#include "TimeClass.h"

class Binary;
class BaseMessage;
class UpdatePeerPolicy;

class pPeerSecurity {
public:
    pPeerSecurity();
    pPeerSecurity(const pPeerSecurity& other);
    pPeerSecurity& operator=(const pPeerSecurity& other);
    virtual ~pPeerSecurity();

    void Pack(Binary& out) const;
    bool UnPack(Binary& in);

    // Applies one account update (peer policy, device or group); true when the state changed.
    bool ProcessUpdateMessage(const BaseMessage& message);
    bool ProcessUpdatePeerPolicy(const UpdatePeerPolicy& update);

    void RemoveUserFromGroups(const DomainName& user);
    // The text of UserName before its first dot; empty without a dot.
    std::string GetUser() const;

    void GetMyDevices(std::set<DomainName>& out) const;
    bool GetMyDevice(const DomainName& name, DeviceInfo& out, bool create);
    bool GetMyDevice(const DomainName& name, DeviceInfo& out) const;
    bool SetMyDevice(const DomainName& name, const DeviceInfo& info);
    bool DeleteMyDevice(const DomainName& name);
    void GetNonHiddenDevices(std::set<DomainName>& out) const;

    void DebugPrint(std::ostream& os, std::string indent) const;

    DomainName UserName;
    std::map<std::string, std::set<DomainName>> MyGroups;
    std::set<SecureName> MyPeers;
    std::map<DomainName, DeviceInfo> MyDevices;
    TimeClass TimeStamp;
};
