#pragma once
// The cached state of one account (the user part user.domain.ext of a local identity): its
// domain groups and its peer-security state, the account updates applied to them, and the time
// stamps the client reports when it asks its connect server for cache updates. The static
// operations manage the record caches as a whole.
//
// Files: <HOME>/.tavoria/cache/<account>/PeerSecurity (the packed pPeerSecurity),
// <HOME>/SORVANE_ROOT/cache/<group user>/DomainGroups/<group> (one DomainGroup each) and
// <HOME>/.tavoria/cache/avatar-time-stamps.
//
// Names from outside that become file or folder names are checked (RecordCache); a removed
// group's file is deleted with it, so it does not come back at the next start.

#include <map>
#include <ostream>
#include <set>
#include <string>

#include "DomainGroup.h"
#include "DomainName.h"
#include "Mutex.h"
#include "SecureName.h"
#include "TimeClass.h"
#include "pPeerSecurity.h"

class Binary;
class UpdateMessage;

class AccountInfo {
public:
    enum Component : int { PeerSecurity = 0, Groups = 1 };

    struct TimeStamps {
        TimeClass peerSecurityTime;
        TimeClass domainInfoTime;
        std::map<std::string, TimeClass> groupDates;
        std::map<DomainName, TimeClass> peerUserTimes;
    };

    // Stored as "CacheVersion" once the cache has the current layout.
    static constexpr unsigned int kCacheVersion = 3;

    AccountInfo();
    AccountInfo(const AccountInfo& other);
    AccountInfo& operator=(const AccountInfo& other);
    virtual ~AccountInfo();

    bool operator<(const AccountInfo& other) const;

    static std::string GetComponentStr(Component component);
    static void CheckCacheVersion();
    static bool Delete(const DomainName& account);
    static void ClearExtraneousAccounts(const std::set<SecureName>& identities);
    static void GetAvatarTimeStamps(std::map<DomainName, TimeClass>& stamps);
    static void PutAvatarTimeStamps(std::map<DomainName, TimeClass>& stamps);
    static void PutAvatarTimeStamp(const DomainName& user, const TimeClass& time);
    static void PackTimeStamps(const TimeStamps& stamps, Binary& out, bool withPeerCards);
    static bool UnPackTimeStamps(Binary& in, TimeStamps& stamps);
    // <HOME>/.tavoria/cache/<lower-case account>; empty when the name cannot be a folder name.
    static std::string AccountFolder(const DomainName& account);

    void Pack(Binary& out) const;
    bool UnPack(Binary& in);
    bool GetComponent(const Component& component, Binary& out) const;
    bool PutComponent(const Component& component, Binary& in);
    std::string GetHash(const Component& component) const;
    bool GetDomainGroups(Binary& out) const;
    bool PutDomainGroups(Binary& in);
    void UpdateDomainGroups(const std::map<std::string, DomainGroup>& changed, const std::set<std::string>& removed);
    bool GetDomainGroupDates(std::map<std::string, TimeClass>& out) const;
    void RemoveDeletedGroups(const std::set<std::string>& keep);

    bool Write(const Component& component) const;
    bool WriteAll();
    bool Read(const Component& component, const std::string& account);
    bool ReadAll(const std::string& account);
    bool WriteDomainGroups() const;
    bool ReadDomainGroups(const std::string& account);

    bool ProcessUpdateMessage(const UpdateMessage& update);
    void GetKnownPeers(std::set<DomainName>& out) const;
    bool GetTimeStamps(const DomainName& account, TimeStamps& stamps) const;
    void PackTimeStamps(const DomainName& account, Binary& out, bool withPeerCards) const;

    void DebugPrint(std::ostream& os, std::string indent);

    std::map<std::string, DomainGroup> mDomainGroups;
    pPeerSecurity mPeerSecurity;

    static Mutex cacheMutex;
};
