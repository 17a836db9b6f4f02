/*
 * Keeps one identity's state: it loads certificate data, settings and caches at construction, then
 * answers questions about them and talks to the connect server through a socket borrowed from the
 * connect host. Each cached part has its own mutex, and data is copied out where work continues
 * after unlocking. Socket references are counted, so each path that gets one gives it back or
 * hands it to the caller. A static table counts the pins per record; DeleteInstance consults it
 * and retires only records without pins.
 */
#include "pIdentityInfo.h"

#include <cjson/cJSON.h>

#include <memory>
#include <set>
#include <vector>

#include "BaseOsUtils.h"
#include "CertificateInfo.h"
#include "ClientServicesHost.h"
#include "IdentityConnectHost.h"
#include "Log.h"
#include "MetricsData.h"
#include "MutexLocker.h"
#include "pClientServices.h"

namespace {

// The maker's own domain: identities in it report usage metrics for the whole process.
constexpr const char* kInHouseDomain = "tavoria.com";
constexpr const char* kIdentityStore = "Tavoria-My";

}  // namespace

// A record has an entry only while its count is at least 1, so finding the key is enough to know
// that it is pinned.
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
    // A smaller setting is raised and written back: a stored 128 becomes 256 both here and in the
    // registry.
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
    // The registrar's relays stay while another identity of the same account still uses them.
    if (ClientServicesHost* host = ClientServicesHost::Get())
        if (!pClientServices::GetSingleton()->HasIdentity(mEmail)) host->RemoveRelayServiceLocation(GetRegistrar());
}

// The bits combine: 0x05 loads the account and the peer cards. The account must come first,
// because the card step filters by the known peers that the account step has just loaded.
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
    // The known peers are copied out so that the account lock is released before the card cache is
    // read and the card lock is taken.
    std::set<DomainName> known;
    mAccountMutex.Lock();
    mAccountInfo.GetKnownPeers(known);
    mAccountMutex.Unlock();

    std::map<DomainName, PeerUserInfo> cached;
    PeerUserInfo::ReadAll(account, cached);

    mPeerUserInfosMutex.Lock();
    // The map is rebuilt, not merged. With cards cached for A, B and the own account, and only A
    // known, A and the own account are kept and B's cached card is deleted below.
    mPeerUserInfos.clear();
    for (const auto& [peer, card] : cached)
        if (known.count(peer) != 0 || peer == account) mPeerUserInfos.insert_or_assign(peer, card);
    // Cards of users that are no longer peers go, except those of the support accounts.
    for (const auto& [peer, card] : cached) {
        if (mPeerUserInfos.count(peer) != 0) continue;
        // Such a card stays in the cache only; it enters the map above just when the account is a
        // known peer.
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
    // The comparison is strict: with a time-to-live of 3600, an age of 3600 seconds is still
    // current and 3601 is not.
    return mLastUpdate.GetElapsedSeconds() > mTimeToLive;
}

void pIdentityInfo::ResetLastCacheUpdate() {
    mLastUpdate.SetCurrentTime();
    WriteParametersToCache();
}

void pIdentityInfo::HandlePolicyAudit(DomainPolicy& policy) { (void)policy; }

bool pIdentityInfo::CheckForCacheUpdate(bool force) {
    IdentityConnectHost* host = IdentityConnectHost::Get();
    if (host == nullptr) return force;
    pCSSocket* socket = host->GetSocket(mLocalName);
    if (!force) {
        if (socket == nullptr) return false;
        // Not before the login is through, and not while the cache is within its time-to-live.
        if (!host->IsLoggedIn(socket) || mLastUpdate.GetElapsedSeconds() <= mTimeToLive) {
            // GetSocket handed out a counted reference, so this early exit must give it back too.
            host->ReleaseSocket(socket);
            return false;
        }
    }
    // A forced call goes on without a socket: the cache update is then skipped and only the relay
    // list is requested.
    if (socket != nullptr) host->SendUpdateClientCache(socket, mLocalName, false);
    host->RequestRelayList(*this);
    if (socket != nullptr) host->ReleaseSocket(socket);
    return true;
}

std::string pIdentityInfo::GetRegistrar() {
    MutexLocker lock(&mRegistrarMutex);
    // The lock spans the certificate read, so callers arriving together read it once. An empty
    // registrar is not remembered as an answer; the next call reads the certificate again.
    if (mRegistrar.empty()) {
        CertificateInfo certificate(mLocalName, 0, kIdentityStore, false, true);
        mRegistrar = certificate.GetRegistrar();
    }
    return mRegistrar;
}

unsigned short pIdentityInfo::GetDomainKeyLength() const {
    std::string policy;
    // The policy text is copied so that parsing runs outside the domain lock.
    mDomainMutex.Lock();
    policy = mDomainInfo.domainPolicy;
    mDomainMutex.Unlock();
    if (!policy.empty()) {
        // A policy that names a key length at all asks for the strong one.
        std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_ParseWithLength(policy.data(), policy.size()),
                                                            cJSON_Delete);
        // Only the presence of the key counts, not its value: {"keylength":128} also gives 256.
        // Text that does not parse, or a key in another letter case, leads to the default length.
        if (json && cJSON_GetObjectItemCaseSensitive(json.get(), "keylength") != nullptr) return kMinimumKeyLength;
    }
    return static_cast<unsigned short>(mDefaultKeyLength & 0xFFFF);
}

bool pIdentityInfo::HasClient(const DomainName& user) const {
    MutexLocker lock(&mServerClientsMutex);
    return mServerClientInfos.count(user) != 0;
}

pCSSocket* pIdentityInfo::GetMyConnectServer() const {
    IdentityConnectHost* host = IdentityConnectHost::Get();
    return host == nullptr ? nullptr : host->GetSocket(mLocalName);
}

void pIdentityInfo::ReleaseConnectServer(pCSSocket* socket) {
    IdentityConnectHost* host = IdentityConnectHost::Get();
    // Null is accepted, so the result of GetMyConnectServer can be passed back without a check.
    if (socket != nullptr && host != nullptr) host->ReleaseSocket(socket);
}

bool pIdentityInfo::SendMessage(const BaseMessage& message) const {
    IdentityConnectHost* host = IdentityConnectHost::Get();
    pCSSocket* socket = host == nullptr ? nullptr : host->GetSocket(mLocalName);
    if (socket == nullptr) return false;
    // The result is kept in a local because the socket reference has to be released before
    // returning, whether or not the send worked.
    const bool sent = host->SendMessage(socket, message);
    host->ReleaseSocket(socket);
    return sent;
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
    // A first pin creates the entry at 0 and raises it to 1; each further pin needs its own
    // UnlockDelete.
    ++mDeleteLocks[record];
    mDeleteMutex.Unlock();
}

void pIdentityInfo::UnlockDelete(const pIdentityInfo* record) {
    mDeleteMutex.Lock();
    auto it = mDeleteLocks.find(record);
    if (it != mDeleteLocks.end()) {
        // A count of 2 drops to 1, but a count of 1 removes the entry instead of leaving 0, since
        // DeleteInstance takes any entry as a pin. Unpinning a record without an entry does
        // nothing.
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
    // Built once and never destroyed: a thread may still call in while the process exits, and
    // retired records stay reachable for the life of the process, since a thread that read the
    // pointer before it was retired may still look at it.
    static Mutex& _deleteMutex = *new Mutex;
    static std::set<pIdentityInfo*>& _deleteList = *new std::set<pIdentityInfo*>;
    static std::vector<pIdentityInfo*>& _retiredRecords = *new std::vector<pIdentityInfo*>;

    _deleteMutex.Lock();
    // The waiting list is a set, so a record handed over twice waits once.
    if (record != nullptr) _deleteList.insert(record);

    // The walk never waits for a pinning thread: it gives up at the first pinned record or a
    // busy pin table, and the next call starts over. Only a walk that reached the end takes the
    // records it retired out of the waiting set.
    std::vector<pIdentityInfo*> retired;
    bool reachedEnd = true;
    IdentityConnectHost* host = IdentityConnectHost::Get();
    for (pIdentityInfo* waiting : _deleteList) {
        // From here until the socket is removed the pin table stays locked, so no thread can pin
        // the record between the check and its retirement.
        if (!mDeleteMutex.TryLock()) {
            reachedEnd = false;
            break;
        }
        if (mDeleteLocks.count(waiting) != 0) {
            mDeleteMutex.Unlock();
            reachedEnd = false;
            break;
        }
        // Unlike a pin, a running teardown does not end the walk: this record is passed over and
        // stays in the waiting set, while later ones can still be retired.
        if (waiting->mTeardownCount.load() != 0) {
            mDeleteMutex.Unlock();
            continue;
        }
        if (host != nullptr) host->RemoveSocket(waiting->mLocalName);
        retired.push_back(waiting);
        mDeleteMutex.Unlock();
    }
    // Erasing waits until the loop is over, because removing the current element would invalidate
    // its iterator. If A is handled and B then proves pinned, both stay waiting and the next call
    // removes A's socket again, so RemoveSocket has to bear repeated calls for a name.
    if (reachedEnd)
        for (pIdentityInfo* done : retired) {
            _deleteList.erase(done);
            _retiredRecords.push_back(done);
        }
    _deleteMutex.Unlock();
}
