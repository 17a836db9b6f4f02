// Client services as the door to one identity's account caches: what the connect-server link's
// cache-update exchange reads and writes, the peer-user cards enrolment stores, and the key length
// the VPN handshake asks for; each operation with the identity pinned for its run.

#include <sys/stat.h>

#include "AccountInfo.h"
#include "Binary.h"
#include "DomainInfo.h"
#include "EnrolmentServices.h"
#include "MutexLocker.h"
#include "UserTree.h"
#include "PeerUserInfo.h"
#include "pClientServices.h"

namespace {

// What the registry client's enrolment hands to client services: device ids come from the
// settings' store of them, an enrolled name is taken into service after its cached parameters
// are dropped, and the enrolled account's own card goes to the identity's card store.
class EnrolmentCards : public EnrolmentServices {
public:
    std::string GetDeviceId(const std::string& orgId) override {
        return pClientServices::GetSingleton()->GetDeviceId(orgId);
    }
    void ClearParametersFromCache(const DomainName& fullUserName) override {
        pIdentityInfo::ClearParametersFromCache(fullUserName);
    }
    void AddNewIdentity(const SecureName& name, bool) override {
        pClientServices::GetSingleton()->AddNewIdentity(name, false);
    }
    void UpdatePeerUserInfo(const SecureName& identity, const DomainName& fullUserName,
                            const EnrolmentCard& card) override {
        PeerUserInfo stored;
        stored.mFirstName = card.firstName;
        stored.mLastName = card.lastName;
        stored.mEmail = card.email;
        stored.mCardTimeStamp = card.cardTimeStamp;
        stored.mImageTimeStamp = card.imageTimeStamp;
        stored.mDeviceNames = card.deviceNames;
        pClientServices::GetSingleton()->UpdatePeerUserInfo(identity, fullUserName, stored);
    }
};

}  // namespace

void pClientServices::InstallEnrolmentCards() {
    // Never destroyed: enrolment tasks may still run at process exit.
    static EnrolmentCards* cards = new EnrolmentCards();
    EnrolmentServices::Install(cards);
    InstallVendraRefreshHost();
}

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
    bool domainChanged = false;
    {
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
                domainChanged = true;
            }
        }
        identity->mAccountInfo.WriteAll();
    }
    // The domain's CNAMEs and gateways feed DNS capture and the proxy servers. The reloads take
    // the identity map's lock, which comes before any identity's own locks: they run once the
    // account record is released (the pin still holds the identity).
    if (domainChanged) {
        ReloadCNames();
        ReloadProxyServers();
    }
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

void pClientServices::UpdatePeerUserInfo(const SecureName& name, const DomainName& user, const PeerUserInfo& card) {
    pIdentityInfo::IdentityDeleteLocker locker;
    if (pIdentityInfo* identity = GetLockedIdentity(name, locker)) identity->UpdatePeerInfo(user, card);
}

bool pClientServices::GetPeerUserInfo(const SecureName& name, const DomainName& user, PeerUserInfo& out) const {
    pIdentityInfo::IdentityDeleteLocker locker;
    const pIdentityInfo* identity = GetLockedIdentity(name, locker);
    return identity != nullptr && identity->GetPeerUserInfo(user, out);
}

unsigned short pClientServices::GetSymmetricKeyLength(const SecureName& name) const {
    pIdentityInfo::IdentityDeleteLocker locker;
    const pIdentityInfo* identity = GetLockedIdentity(name, locker);
    return identity != nullptr ? identity->GetDomainKeyLength() : kDefaultSymmetricKeyLength;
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
