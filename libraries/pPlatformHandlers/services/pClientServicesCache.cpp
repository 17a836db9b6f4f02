// Client services as the door to one identity's account caches: what the connect-server link's
// cache-update exchange reads and writes, each operation with the identity pinned for its run.

#include <sys/stat.h>

#include "AccountInfo.h"
#include "Binary.h"
#include "DomainInfo.h"
#include "MutexLocker.h"
#include "UserTree.h"
#include "PeerUserInfo.h"
#include "pClientServices.h"

bool pClientServices::GetAccountCacheIsEmpty(const SecureName& name) {
    // The account's folder also holds the identity's "Parameters" file, written at login before
    // the first request; the cache is empty while it holds no account record.
    const std::string folder = AccountInfo::AccountFolder(name.GetFullUserName());
    if (folder.empty()) return true;
    struct stat st {};
    return !UserTree::Stat(folder + "/" + AccountInfo::GetComponentStr(AccountInfo::PeerSecurity), st) ||
           !S_ISREG(st.st_mode);
}

void pClientServices::GetAccountTimeStamps(const SecureName& name, AccountInfo::TimeStamps& out) const {
    pIdentityInfo::IdentityDeleteLocker locker;
    pIdentityInfo* identity = GetLockedIdentity(name, locker);
    if (identity == nullptr) return;
    MutexLocker lock(&identity->mAccountMutex);
    identity->mAccountInfo.GetTimeStamps(name.GetFullUserName(), out);
}

void pClientServices::UpdateAccountItems(
    const SecureName& name, const std::map<UpdateClientCache::Item, std::pair<TimeClass, Binary>>& items) {
    pIdentityInfo::IdentityDeleteLocker locker;
    pIdentityInfo* identity = GetLockedIdentity(name, locker);
    if (identity == nullptr) return;
    MutexLocker lock(&identity->mAccountMutex);
    for (const auto& [item, entry] : items) {
        Binary block(entry.second);
        block.SetReadPos(Binary::kHeaderSize);
        if (item == UpdateClientCache::PeerSecurity) {
            identity->mAccountInfo.PutComponent(AccountInfo::PeerSecurity, block);
            identity->mAccountInfo.Write(AccountInfo::PeerSecurity);
        } else if (item == UpdateClientCache::DomainInfo) {
            DomainInfo fresh;
            if (fresh.UnPack(block)) continue;
            MutexLocker domainLock(&identity->mDomainMutex);
            identity->mDomainInfo = fresh;
            identity->mDomainInfo.WriteToCache();
        }
    }
    identity->mAccountInfo.WriteAll();
}

void pClientServices::UpdateUserPeerInfos(const SecureName& name, const std::map<DomainName, PeerUserInfo>& cards,
                                          const std::set<DomainName>& removed) {
    pIdentityInfo::IdentityDeleteLocker locker;
    pIdentityInfo* identity = GetLockedIdentity(name, locker);
    if (identity == nullptr) return;
    const DomainName account = name.GetFullUserName();
    MutexLocker lock(&identity->mPeerUserInfosMutex);
    for (const auto& [peer, card] : cards) {
        identity->mPeerUserInfos[peer] = card;
        card.Write(account, peer);
    }
    for (const DomainName& peer : removed) {
        identity->mPeerUserInfos.erase(peer);
        PeerUserInfo::ClearCache(account, peer);
    }
}

void pClientServices::UpdateDomainGroups(const SecureName& name, const std::map<std::string, DomainGroup>& groups,
                                         const std::set<std::string>& removed) {
    pIdentityInfo::IdentityDeleteLocker locker;
    pIdentityInfo* identity = GetLockedIdentity(name, locker);
    if (identity == nullptr) return;
    MutexLocker lock(&identity->mAccountMutex);
    identity->mAccountInfo.UpdateDomainGroups(groups, removed);
}

void pClientServices::ResetLastCacheUpdate(const SecureName& name) {
    pIdentityInfo::IdentityDeleteLocker locker;
    if (pIdentityInfo* identity = GetLockedIdentity(name, locker)) identity->ResetLastCacheUpdate();
}
