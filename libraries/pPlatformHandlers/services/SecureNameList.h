#pragma once
// A directory of peer devices filed by domain, then user, then device label, with the full name
// of every device added. Readers take listMutex themselves and then use the finders and the walk;
// the finders refuse to touch the maps (CRITICAL line, failure result) on a thread that holds
// no side of the lock. Writers go through AddDevice and RemoveDevice, which take the write side;
// it is recursive, so a thread that already writes may call them.

#include <pthread.h>

#include <map>
#include <set>
#include <string>

#include "DomainName.h"
#include "Log.h"
#include "RWMutex.h"
#include "SecureName.h"

template <class Record>
class SecureNameList {
public:
    using DeviceMap = std::map<DomainName, Record>;
    using UserMap = std::map<DomainName, DeviceMap>;
    using DomainMap = std::map<DomainName, UserMap>;

    // A position in the walk: the device, its user and its domain.
    struct ConstNameIter {
        typename DeviceMap::const_iterator device;
        typename UserMap::const_iterator user;
        typename DomainMap::const_iterator domain;
    };

    SecureNameList() = default;
    SecureNameList(const SecureNameList&) = delete;
    SecureNameList& operator=(const SecureNameList&) = delete;

    bool FindDomain(const DomainName& domain, typename DomainMap::iterator& it) {
        if (!Held("SecureNameList::FindDomain: Thread does not have listMutex RWLock")) return false;
        it = mDomains.find(domain);
        return it != mDomains.end();
    }
    bool FindDomain(const DomainName& domain, typename DomainMap::const_iterator& it) const {
        if (!Held("SecureNameList::FindDomain: Thread does not have listMutex RWLock")) return false;
        it = mDomains.find(domain);
        return it != mDomains.end();
    }

    bool FindUser(const DomainName& user, typename UserMap::iterator& it) {
        if (!Held("SecureNameList::FindUser: Thread does not have listMutex RWLock")) return false;
        DomainName domainKey, userKey;
        SplitUser(user, domainKey, userKey);
        auto d = mDomains.find(domainKey);
        if (d == mDomains.end()) return false;
        it = d->second.find(userKey);
        return it != d->second.end();
    }
    bool FindUser(const DomainName& user, typename UserMap::const_iterator& it) const {
        if (!Held("SecureNameList::FindUser: Thread does not have listMutex RWLock")) return false;
        DomainName domainKey, userKey;
        SplitUser(user, domainKey, userKey);
        auto d = mDomains.find(domainKey);
        if (d == mDomains.end()) return false;
        it = d->second.find(userKey);
        return it != d->second.end();
    }

    bool FindDevice(const SecureName& device, typename DeviceMap::iterator& it) {
        if (!Held("SecureNameList::FindDevice: Thread does not have listMutex RWLock")) return false;
        typename UserMap::iterator u;
        if (!FindUser(device.GetFullUserName(), u)) return false;
        it = u->second.find(device.GetDevice());
        return it != u->second.end();
    }
    bool FindDevice(const SecureName& device, typename DeviceMap::const_iterator& it) const {
        if (!Held("SecureNameList::FindDevice: Thread does not have listMutex RWLock")) return false;
        typename UserMap::const_iterator u;
        if (!FindUser(device.GetFullUserName(), u)) return false;
        it = u->second.find(device.GetDevice());
        return it != u->second.end();
    }

    bool FirstDevice(ConstNameIter& pos) const {
        if (!Held("SecureNameList::FindPeer: Thread does not have listMutex RWLock")) return false;
        for (pos.domain = mDomains.begin(); pos.domain != mDomains.end(); ++pos.domain)
            for (pos.user = pos.domain->second.begin(); pos.user != pos.domain->second.end(); ++pos.user) {
                pos.device = pos.user->second.begin();
                if (pos.device != pos.user->second.end()) return true;
            }
        return false;
    }

    // Moves to the next device; false at the end. Does not test the lock (FirstDevice did).
    bool GetNextDevice(ConstNameIter& pos) const {
        if (pos.domain == mDomains.end()) return false;
        if (++pos.device != pos.user->second.end()) return true;
        for (++pos.user;; ++pos.user) {
            while (pos.user == pos.domain->second.end()) {
                if (++pos.domain == mDomains.end()) return false;
                pos.user = pos.domain->second.begin();
            }
            pos.device = pos.user->second.begin();
            if (pos.device != pos.user->second.end()) return true;
        }
    }

    const std::set<SecureName>& GetAllDevices() {
        static const std::set<SecureName> empty;
        if (!Held("SecureNameList::FindDomain: Thread does not have listMutex RWLock")) return empty;
        return mAllDevices;
    }

    bool AddDomain(const DomainName& domain) {
        Writer w(listMutex);
        mDomains.try_emplace(domain);
        return true;
    }

    bool AddUser(const DomainName& user) {
        Writer w(listMutex);
        typename UserMap::iterator u;
        if (FindUser(user, u)) return true;
        DomainName domainKey, userKey;
        SplitUser(user, domainKey, userKey);
        typename DomainMap::iterator d;
        if (!FindDomain(domainKey, d)) {
            AddDomain(domainKey);
            if (!FindDomain(domainKey, d)) return false;
        }
        d->second.try_emplace(userKey);
        return true;
    }

    bool AddDevice(const SecureName& device, const Record& record) {
        Writer w(listMutex);
        const DomainName user = device.GetFullUserName();
        typename UserMap::iterator u;
        if (!FindUser(user, u)) {
            if (!AddUser(user) || !FindUser(user, u)) return false;
        }
        u->second.insert_or_assign(device.GetDevice(), record);
        mAllDevices.insert(device);
        return true;
    }

    void RemoveDevice(const SecureName& device) {
        Writer w(listMutex);
        typename UserMap::iterator u;
        if (FindUser(device.GetFullUserName(), u)) u->second.erase(device.GetDevice());
        mAllDevices.erase(device);
    }

    // Every device as device.user.domain with a copy of its record; entries already in out for
    // other names stay.
    void GetNameMap(std::map<SecureName, Record>& out) const {
        listMutex.ReadLock();
        ConstNameIter pos;
        for (bool more = FirstDevice(pos); more; more = GetNextDevice(pos)) {
            const std::string name = pos.device->first + "." + pos.user->first + "." + pos.domain->first;
            out.insert_or_assign(SecureName(name), pos.device->second);
        }
        listMutex.ReadUnlock();
    }

    mutable RWMutex listMutex;

private:
    class Writer {
    public:
        explicit Writer(RWMutex& m) : mLock(m) { mLock.WriteLock(); }
        ~Writer() { mLock.WriteUnlock(); }
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

    private:
        RWMutex& mLock;
    };

    bool Held(const char* message) const {
        if (listMutex.HasRWLock(pthread_self())) return true;
        logger.Write(Log::CRITICAL, "%s", message);
        return false;
    }

    // A full user name (user.domain...) split into its domain and user keys.
    static void SplitUser(const DomainName& user, DomainName& domainKey, DomainName& userKey) {
        const SecureName probe("*." + static_cast<const std::string&>(user));
        domainKey = probe.GetDomain();
        userKey = probe.GetUser();
    }

    DomainMap mDomains;
    std::set<SecureName> mAllDevices;
};
