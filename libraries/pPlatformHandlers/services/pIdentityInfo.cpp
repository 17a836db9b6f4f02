#include "pIdentityInfo.h"

#include <set>
#include <vector>

#include "BaseOsUtils.h"
#include "CertificateInfo.h"
#include "IdentityConnectHost.h"
#include "Log.h"
#include "MetricsData.h"

namespace {

// The maker's own domain: identities in it report usage metrics for the whole process.
constexpr const char* kInHouseDomain = "tavoria.com";
constexpr const char* kIdentityStore = "Tavoria-My";

}  // namespace

std::map<const pIdentityInfo*, unsigned int> pIdentityInfo::mDeleteLocks;
Mutex pIdentityInfo::mDeleteMutex;

pIdentityInfo::IdentityDeleteLocker::~IdentityDeleteLocker() {
    if (mIdentity == nullptr) return;
    pIdentityInfo* held = mIdentity;
    mIdentity = nullptr;
    UnlockDelete(held);
}

pIdentityInfo::pIdentityInfo(const std::string& name) : mLocalName(name) {
    if (mLocalName.GetDomain() == DomainName(kInHouseDomain)) MetricsData::gMetricsReportingEnabled = true;

    CertificateInfo certificate(name, 0, kIdentityStore, true, true);
    mEmail = certificate.GetEmail();
    BaseOsUtils::ToLower(mEmail);
    mAccountId = certificate.GetAccountId();

    unsigned int keyLength = kMinimumKeyLength;
    BaseOsUtils::GetRegistryULong(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ServiceSettingsKey,
                                  "DefaultKeyLength", keyLength, kMinimumKeyLength);
    if (keyLength < kMinimumKeyLength) {
        keyLength = kMinimumKeyLength;
        BaseOsUtils::SetRegistryULong(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ServiceSettingsKey,
                                      "DefaultKeyLength", keyLength);
    }
    mDefaultKeyLength = keyLength;

    ReadCache(kCacheAll);
}

pIdentityInfo::~pIdentityInfo() {
    if (IdentityConnectHost* host = IdentityConnectHost::Get()) host->RemoveSocket(mLocalName);
}

void pIdentityInfo::ReadCache(unsigned int cacheType) {
    if (cacheType & kCacheAccount) {
        mAccountMutex.Lock();
        mAccountInfo.ReadAll(mLocalName.GetFullUserName());
        mAccountMutex.Unlock();
    }
    if (cacheType & kCacheParameters) ReadParametersFromCache();
    if (cacheType & kCachePeerUsers) ReadPeerUserCards();
    if (cacheType & kCacheDomain) {
        mDomainMutex.Lock();
        mDomainInfo.ReadFromCache(mLocalName.GetDomain());
        mDomainMutex.Unlock();
    }
}

void pIdentityInfo::ReadPeerUserCards() {
    const DomainName account = mLocalName.GetFullUserName();
    std::set<DomainName> known;
    mAccountMutex.Lock();
    mAccountInfo.GetKnownPeers(known);
    mAccountMutex.Unlock();

    std::map<DomainName, PeerUserInfo> cached;
    PeerUserInfo::ReadAll(account, cached);

    mPeerUserInfosMutex.Lock();
    mPeerUserInfos.clear();
    for (const auto& [peer, card] : cached)
        if (known.count(peer) != 0 || peer == account) mPeerUserInfos.insert_or_assign(peer, card);
    // Cards of users that are no longer peers go, except those of the support accounts.
    for (const auto& [peer, card] : cached) {
        if (mPeerUserInfos.count(peer) != 0) continue;
        if (peer == DomainName(kSupportUsers[0]) || peer == DomainName(kSupportUsers[1])) continue;
        PeerUserInfo::ClearCache(account, peer);
        logger.Write(Log::INFO, "pIdentityInfo::ReadCache Deleting PeerUserInfo %s -> %s",
                     static_cast<const std::string&>(mLocalName).c_str(), static_cast<const std::string&>(peer).c_str());
    }
    mPeerUserInfosMutex.Unlock();
}

bool pIdentityInfo::NeedsClientCacheUpdate(long long timeToLive) {
    if (timeToLive != mTimeToLive) {
        mTimeToLive = timeToLive;
        WriteParametersToCache();
    }
    return mLastUpdate.GetElapsedSeconds() > mTimeToLive;
}

void pIdentityInfo::ResetLastCacheUpdate() {
    mLastUpdate.SetCurrentTime();
    WriteParametersToCache();
}

bool pIdentityInfo::IsConnected() const {
    IdentityConnectHost* host = IdentityConnectHost::Get();
    return host != nullptr && host->IsConnected(mLocalName);
}

void pIdentityInfo::CloseConnection() {
    if (IdentityConnectHost* host = IdentityConnectHost::Get()) host->RemoveSocket(mLocalName);
}

void pIdentityInfo::LockDelete(const pIdentityInfo* record) {
    mDeleteMutex.Lock();
    ++mDeleteLocks[record];
    mDeleteMutex.Unlock();
}

void pIdentityInfo::UnlockDelete(const pIdentityInfo* record) {
    mDeleteMutex.Lock();
    auto it = mDeleteLocks.find(record);
    if (it != mDeleteLocks.end()) {
        if (it->second > 1)
            --it->second;
        else
            mDeleteLocks.erase(it);
    }
    mDeleteMutex.Unlock();
}

unsigned int pIdentityInfo::DeleteLockCount(const pIdentityInfo* record) {
    mDeleteMutex.Lock();
    auto it = mDeleteLocks.find(record);
    unsigned int count = it == mDeleteLocks.end() ? 0 : it->second;
    mDeleteMutex.Unlock();
    return count;
}

void pIdentityInfo::DeleteInstance(pIdentityInfo* record) {
    static Mutex _deleteMutex;
    static std::set<pIdentityInfo*> _deleteList;

    _deleteMutex.Lock();
    if (record != nullptr) _deleteList.insert(record);

    // The walk never waits for a pinning thread: it gives up at the first pinned record or a
    // busy pin table, and the next call starts over. Only a walk that reached the end takes the
    // records it retired out of the waiting set.
    std::vector<pIdentityInfo*> retired;
    bool reachedEnd = true;
    IdentityConnectHost* host = IdentityConnectHost::Get();
    for (pIdentityInfo* waiting : _deleteList) {
        if (!mDeleteMutex.TryLock()) {
            reachedEnd = false;
            break;
        }
        if (mDeleteLocks.count(waiting) != 0) {
            mDeleteMutex.Unlock();
            reachedEnd = false;
            break;
        }
        if (waiting->mTeardownCount.load() != 0) {
            mDeleteMutex.Unlock();
            continue;
        }
        if (host != nullptr) host->RemoveSocket(waiting->mLocalName);
        retired.push_back(waiting);
        mDeleteMutex.Unlock();
    }
    if (reachedEnd)
        for (pIdentityInfo* done : retired) _deleteList.erase(done);
    _deleteMutex.Unlock();
}
