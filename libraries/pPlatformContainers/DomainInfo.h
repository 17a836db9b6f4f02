#pragma once
// The domain of an account as the connect server hands it out.
//
// Packed (also the cache file): domain (string), domainRelayDecryptionRequired (bool),
// reservedAddresses (string), u16 n and n peer names, mTimeStamp (TimeClass), domainPolicy
// (string), u16 n and per CNAME entry its name, u16 m and m secure names, gateways (string).
// Cache file: <HOME>/.tavoria/cache/DomainInfos/<lower-case domain>.

#include <list>
#include <map>
#include <ostream>
#include <set>
#include <string>

#include "DomainName.h"
#include "Mutex.h"
#include "SecureName.h"
#include "TimeClass.h"

class Binary;

class DomainInfo {
public:
    DomainInfo();
    DomainInfo(const DomainInfo& other);
    DomainInfo& operator=(const DomainInfo& other);
    virtual ~DomainInfo();

    void Pack(Binary& out) const;
    bool UnPack(Binary& in);

    // The cache file of the domain; empty when its name cannot be a file name.
    static std::string CachePath(const DomainName& domain);
    bool WriteToCache();
    bool ReadFromCache(const DomainName& domain);
    static bool DeleteFromCache(const DomainName& domain);

    void DebugPrint(std::ostream& os, std::string indent) const;

    DomainName domain;
    bool domainRelayDecryptionRequired = false;
    std::string reservedAddresses;
    std::set<SecureName> domainPeers;
    TimeClass mTimeStamp;
    std::string domainPolicy;
    std::map<DomainName, std::list<SecureName>> cNames;
    std::string gateways;

    static Mutex cacheMutex;
};
