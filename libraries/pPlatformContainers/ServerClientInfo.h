#pragma once
// What a device in the server product's role keeps about one client user it serves: the user's
// domain name, service-access set, time stamp, peers, servers, devices with the time each was
// last seen, and default server. Cached per serving identity, one file per user and a
// "time-stamp" file, in "<HOME>/SORVANE_ROOT/cache/server-clients/<server>".
//
// Server and user names come from outside: a name that would not make a plain file or folder
// name (RecordCache::IsStorableName, after lower-casing) is refused and logged, so nothing is read,
// written or deleted outside the cache. Single record files and the time-stamp file are handled
// under mCacheMutex; the bulk removals are not.

#include "DomainName.h"
#include "Mutex.h"
#include "SecureName.h"
#include "Services.h"
#include "TimeClass.h"

#include <map>
#include <ostream>
#include <set>
#include <string>

class Binary;
struct cJSON;

class ServerClientInfo {
public:
    static constexpr const char* kTimeStampFile = "time-stamp";

    ServerClientInfo();
    ServerClientInfo(const ServerClientInfo& other);
    ServerClientInfo& operator=(const ServerClientInfo& other);
    virtual ~ServerClientInfo();

    void Pack(Binary& out) const;
    // True on failure. Adds to the sets and the map (a device already known gets the time read).
    bool UnPack(Binary& in);

    // True when nothing was written (an empty or refused user name, a failed write).
    bool Write(const DomainName& server) const;
    // True on failure.
    bool Read(const DomainName& server, const DomainName& user);
    static int ReadAll(const DomainName& server, std::map<DomainName, ServerClientInfo>& map);
    static int WriteAll(const DomainName& server, const std::map<DomainName, ServerClientInfo>& map);
    // True on failure.
    static bool ReadTimeStamp(const DomainName& server, TimeClass& time);
    static bool WriteTimeStamp(const DomainName& server, const TimeClass& time);
    // True when the user's file was removed.
    static bool ClearCache(const DomainName& server, const DomainName& user);
    static bool ClearAllCache(const DomainName& server);
    // Removes the plain files of the old flat layout (sub-folders stay).
    static bool ClearOldCache();
    // The server's folder; empty for a server name that cannot be a folder name.
    static std::string ServerFolder(const DomainName& server);

    void GetKnownPeers(std::set<DomainName>& out) const;
    // The caller owns the object.
    cJSON* PackJSON() const;
    void DebugPrint(std::ostream& os, const std::string& prefix) const;

    DomainName mUserDomainName;
    std::set<DomainName> mPeers;
    std::set<SecureName> mServers;
    std::map<DomainName, TimeClass> mDevices;
    Services mServices;
    TimeClass mTimeStamp;
    DomainName mDefaultServer;

    static Mutex mCacheMutex;
};
