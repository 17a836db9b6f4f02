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
    if (cacheType & kCacheDomain) {
        mDomainMutex.Lock();
        mDomainInfo.ReadFromCache(mLocalName.GetDomain());
        mDomainMutex.Unlock();
    }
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
