#pragma once
// The card of one peer user, kept per account in a file of its own.
//
// Packed: mFirstName, mLastName (strings), mCardTimeStamp, mImageTimeStamp (TimeClass each),
// mEmail (string), u16 n and n device names.
// Cache file: <HOME>/.tavoria/cache/<account>/PeerUserInfos/<peer>, both names in lower case.

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>

#include "DomainName.h"
#include "Mutex.h"
#include "TimeClass.h"

class Binary;

class PeerUserInfo {
public:
    PeerUserInfo();
    PeerUserInfo(const PeerUserInfo& other);
    PeerUserInfo& operator=(const PeerUserInfo& other);
    virtual ~PeerUserInfo();

    bool operator==(const PeerUserInfo& other) const;

    void Pack(Binary& out) const;
    bool UnPack(Binary& in);
    uint32_t GetHash() const;

    // The account's card folder and a card's file; empty when a name cannot be a file name.
    static std::string CacheFolder(const DomainName& account);
    static std::string CachePath(const DomainName& account, const DomainName& peer);

    bool Write(const DomainName& account, const DomainName& peer) const;
    bool WriteIfChanged(const DomainName& account, const DomainName& peer, const PeerUserInfo& card);
    bool Read(const DomainName& account, const DomainName& peer);
    static int ReadAll(const DomainName& account, std::map<DomainName, PeerUserInfo>& cards);
    static void WriteAll(const DomainName& account, const std::map<DomainName, PeerUserInfo>& cards);
    static bool ClearCache(const DomainName& account, const DomainName& peer);
    static bool ClearAllCache(const DomainName& account);
    static bool ClearOldCache();

    void DebugPrint(std::ostream& os, const std::string& prefix) const;
    static std::string PrintAll(const std::map<DomainName, PeerUserInfo>& cards);

    std::string mFirstName;
    std::string mLastName;
    std::string mEmail;
    TimeClass mCardTimeStamp;
    TimeClass mImageTimeStamp;
    std::set<DomainName> mDeviceNames;

    static Mutex mCacheMutex;
};
