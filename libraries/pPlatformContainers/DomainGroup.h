#pragma once
// One named group of users of a domain as the connect server describes it to an account.
//
// Packed (also the cache file): user (string), name (string), members (string, names separated
// by commas), imageTimeStamp, cacheDate (TimeClass each).
// Cache file: <HOME>/SORVANE_ROOT/cache/<lower-case user>/DomainGroups/<name>.

#include <ostream>
#include <set>
#include <string>

#include "DomainName.h"
#include "Mutex.h"
#include "TimeClass.h"

class Binary;

class DomainGroup {
public:
    DomainGroup();
    DomainGroup(const DomainGroup& other);
    DomainGroup& operator=(const DomainGroup& other);
    virtual ~DomainGroup();

    void Pack(Binary& out) const;
    bool UnPack(Binary& in);

    // The cache file of user and group name; empty when either cannot be a file or folder name.
    static std::string CachePath(const DomainName& user, const std::string& groupName);
    // True when the block could not be written; false without writing when user or name is
    // empty or cannot be a file name.
    bool WriteToCache() const;
    // True only when a file was loaded and failed to unpack.
    bool ReadFromCache(const DomainName& user, const std::string& groupName);
    // Deletes the cache file of user and group name; true when one was removed.
    static bool DeleteFromCache(const DomainName& user, const std::string& groupName);

    // Adds every comma-separated piece of members.
    void GetMembers(std::set<DomainName>& out) const;
    // The part of user after its first dot.
    DomainName GetDomain() const;

    void DebugPrint(std::ostream& os, std::string indent) const;

    DomainName user;
    std::string name;
    std::string members;
    TimeClass imageTimeStamp;
    TimeClass cacheDate;

    static Mutex cacheMutex;
};
