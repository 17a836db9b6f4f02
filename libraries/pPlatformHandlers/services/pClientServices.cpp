/*
 * Loads this device's identities from the personal certificate store into mIdentities, keeps their
 * names and the active one in the registry settings, and hands records to callers. Startup runs
 * LoadConfig on the calling thread and then starts a thread that opens the server connections,
 * while mLoadingStatus records the progress. mIdentitiesLock guards the record map and
 * mIdentityNamesMutex the separate name set; where both are needed, the record lock is taken
 * first. Code that uses a record after leaving the lock pins it with LockDelete and must unpin it
 * afterwards.
 */
#include "pClientServices.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <memory>

#include "AppState.h"
#include "BaseMessage.h"
#include "BaseOsUtils.h"
#include "CertStore.h"
#include "CertType.h"
#include "CertificateInfo.h"
#include "ClientServicesHost.h"
#include "DeviceInfo.h"
#include "Log.h"
#include "MutexLocker.h"
#include "RegistryCalls.h"
#include "RunFunctionThread.h"
#include "ThreadPool.h"
#include "UpdateMessage.h"
#include "mtype.h"
#include "pPlatformService.h"

namespace {

using Clock = std::chrono::steady_clock;

// The program's load time and the time of the last timing line.
const Clock::time_point gProgramLoad = Clock::now();
// Guards gLastTiming, since timing lines may come from more than one thread.
Mutex gTimingMutex;
Clock::time_point gLastTiming = gProgramLoad;

const char* const kConnection = BaseOsUtils::ConnectionSettingsKey;
const char* const kService = BaseOsUtils::ServiceSettingsKey;
// SaveConfig writes this version, and LoadConfig assumes it when none is stored. A stored 3 still
// counts as current; only lower values make LoadConfig save the settings again.
constexpr unsigned int kConfigVersion = 4;
constexpr unsigned int kOldestCurrentConfigVersion = 3;

std::vector<std::string> ReadNames() {
    std::vector<std::string> names;
    BaseOsUtils::GetRegistryMultiString(BaseOsUtils::GetDefaultHKey(), kConnection, "SecureNames", names, {});
    return names;
}

void WriteNames(const std::vector<std::string>& names) {
    BaseOsUtils::SetRegistryMultiString(BaseOsUtils::GetDefaultHKey(), kConnection, "SecureNames", names);
}

long long Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Whether the certificate's private key can be read and matches it. A key that cannot be read
// (missing, no data key, damaged) is no proof that the certificate is worthless, so only a key
// that was read and does not match counts as a failed validation.
enum class KeyCheck { kMatches, kMismatch, kUnreadable };

KeyCheck CheckKey(const CertificateInfo& cert) {
    EVP_PKEY* privateKey = nullptr;
    if (!CertStore::GetPrivateKey(CertStore::kMyStore, cert.GetCompositeCertName(), &privateKey, nullptr)) {
        // The key is freed on the failure path too, in case the call had already set it.
        // EVP_PKEY_free accepts a null pointer.
        EVP_PKEY_free(privateKey);
        return KeyCheck::kUnreadable;
    }
    // Both keys belong to this function from here on and are freed once they have been compared.
    EVP_PKEY* publicKey = cert.GetPublicKey();
    const bool match = CertStore::ValidateKeysMatch(publicKey, privateKey);
    EVP_PKEY_free(publicKey);
    EVP_PKEY_free(privateKey);
    return match ? KeyCheck::kMatches : KeyCheck::kMismatch;
}

}  // namespace

std::atomic<pClientServices*> pClientServices::singleton{nullptr};
Mutex pClientServices::singletonLocker;
Mutex pClientServices::gActivateMutex;
DomainName pClientServices::gReactivatingName;

pClientServices::pClientServices() { mPortForwardIp.PutIPv4(0, 0, 0, 0); }

// The daemon's instance lives until the process ends; an instance that does end (a test's) takes
// the records it still owns with it.
pClientServices::~pClientServices() {
    for (auto& [name, identity] : mIdentities) delete identity;
}

pClientServices* pClientServices::GetSingleton() {
    // The fast path takes no lock once the instance exists. The second test under the lock is
    // needed because two threads can both find null here, and only the first may create the
    // instance.
    if (pClientServices* existing = singleton.load()) return existing;
    MutexLocker lock(&singletonLocker);
    if (singleton.load() == nullptr) {
        singleton.store(new pClientServices());
        // Runs once, after the instance has been stored. With that order, a GetSingleton call made
        // from inside it returns at the fast path instead of waiting for singletonLocker, which
        // this thread already holds.
        InstallEnrolmentCards();
    }
    return singleton.load();
}

std::string pClientServices::LoadingStatusText(int status) {
    switch (status) {
        case kRetrievingRegistryCertificate: return "Retrieving Registry Certificate";
        case kRetrievingRegistrarCertificate: return "Retrieving Registrar Certificate";
        case kRetrievingPersonalCertificates: return "Retrieving Personal Certificates";
        case kContactingConnectServer: return "Contacting Connect Server";
        case kStartupCompleted: return "Startup Completed";
        case kLoadingFailed: return "Loading Failed";
        default: return "Startup In-process";
    }
}

std::string pClientServices::GetLoadingStatusStr() const { return LoadingStatusText(mLoadingStatus); }

// Logs the time since the previous timing line and since the program was loaded. If lines fall at
// 100 ms and 350 ms, the second reports about 250 and 350.
void pClientServices::TimingLine(const char* step) {
    MutexLocker lock(&gTimingMutex);
    const Clock::time_point now = Clock::now();
    logger.Write(Log::EVENT, "[%s] Last took %lldms , Total Elapsed %lldms\n", step, Ms(now - gLastTiming),
                 Ms(now - gProgramLoad));
    // The clock is read again so that the time spent writing the log line is not charged to the
    // next step.
    gLastTiming = Clock::now();
}

pIdentityInfo* pClientServices::NewIdentityInfo(const SecureName& name) {
    const std::string& text = name;
    return new pIdentityInfo(text);
}

// LoadConfig has to come first because both the last-seen check and the initialization thread work
// on the identities it loads. The method returns while that thread may still be running, so a
// finished startup is known only from mLoadingStatus.
void pClientServices::Startup() {
    mLoadingStatus = kStartupInProcess;
    LoadConfig(0);

    if (AppState::IsPastLastSeenLimit()) {
        logger.Write(Log::EVENT,
                     "pClientServices::Startup - Activation Required! Device has not been seen in 30+ days. ");
        // The records are pinned only while their names are collected and the host revokes them.
        // Every loaded identity is affected, not just the active one.
        std::vector<pIdentityInfo*> pinned;
        GetLockedIdentities(pinned);
        std::set<SecureName> names;
        for (pIdentityInfo* identity : pinned) names.insert(identity->mLocalName);
        if (ClientServicesHost* host = ClientServicesHost::Get()) host->RevokeSecureNames(names);
        UnlockIdentities(pinned);
    }

    (new RunFunctionThread(&pClientServices::InitializeIdentities, reinterpret_cast<char*>(this),
                           "pClientServices::InitializeIdentities"))
        ->Start(nullptr);
    logger.Write(Log::STATUS, "pClientServices::Startup - LoadConfig Done\n");
}

// Returns true if the stored settings were out of date or had no device name and were therefore
// saved again, and false if they were left as they are.
bool pClientServices::LoadConfig(StartDnsCapType cap) {
    const std::string hive = BaseOsUtils::GetDefaultHKey();
    TimingLine("LoadConfig 1");

    unsigned int configVersion = kConfigVersion;
    BaseOsUtils::GetRegistryULong(hive, kConnection, "ConfigVersion", configVersion, kConfigVersion);
    std::string testDomain;
    BaseOsUtils::GetRegistryString(hive, kConnection, "TestDomain", testDomain, "");
    mLoadingStatus = kRetrievingPersonalCertificates;
    TimingLine("LoadConfig 2");

    unsigned int usePersonalNames = 0;
    BaseOsUtils::GetRegistryULong(hive, kConnection, "UsePersonalNames", usePersonalNames, 0);
    std::set<SecureName> allowed;
    // With UsePersonalNames set, the stored SecureNames list acts as a filter: a certificate whose
    // name is not on it is not loaded.
    if (usePersonalNames != 0) {
        std::vector<std::string> listed;
        BaseOsUtils::GetRegistryMultiString(hive, kConnection, "SecureNames", listed, {});
        for (const std::string& text : listed) allowed.insert(SecureName(text));
    }

    auto listing = CertificateInfo::ListCertificates(CertStore::kMyStore, false);
    auto personal = listing.find(BasicCrypto::PersonalTavoriaCert);
    SecureName fallback;
    bool haveFallback = false;
    // Without personal certificates the stored name list is not rewritten in this step, and no
    // active identity can be proposed from a certificate.
    if (personal == listing.end() || personal->second.empty()) {
        logger.Write(Log::ERR, "Personal certs: 0, Known certs: %d\n", static_cast<int>(listing.size()));
        mLoadingStatus = kRetrievingRegistrarCertificate;
    } else {
        logger.Write(Log::INFO, "Personal certs: %d\n", static_cast<int>(personal->second.size()));
        mLoadingStatus = kRetrievingRegistrarCertificate;
        RWMutexLocker held;
        held.mLock = &mIdentitiesLock;
        held.mMode = 1;
        // Held for the rest of this branch, so no reader sees the map half filled. Anything slow
        // in the loop below therefore delays every reader of the identities.
        mIdentitiesLock.WriteLock();
        TimingLine("LoadConfig 2a");

        for (CertificateInfo& cert : personal->second) {
            const std::string commonName = cert.GetCommonName();
            if (!commonName.empty() && commonName[0] == '~') continue;
            if ((cert.mUsage & CertificateInfo::kUserAuthentication) == 0) continue;
            // The key is checked before the test domain and the name filter are applied, so a
            // certificate with a mismatching key is removed even if its identity would have been
            // skipped anyway. The break leaves only the switch, while continue goes on to the next
            // certificate.
            switch (CheckKey(cert)) {
                case KeyCheck::kMatches:
                    break;
                case KeyCheck::kMismatch:
                    logger.Write(Log::ERR, "Cert %s failed key validation, removing certificate.", commonName.c_str());
                    // The loop walks the listing taken earlier and not the store itself, so
                    // removing the certificate here doesn't disturb it.
                    CertStore::RemoveCertFromStore(CertStore::kMyStore, DomainName(commonName), 0);
                    continue;
                case KeyCheck::kUnreadable:
                    logger.Write(Log::ERR, "Cert %s: its private key cannot be read; certificate kept, identity not loaded.",
                                 commonName.c_str());
                    continue;
            }
            const SecureName name(commonName);
            const std::string& domain = name.GetDomain();
            if (domain == testDomain) continue;
            if (usePersonalNames != 0 && allowed.find(name) == allowed.end()) continue;
            {
                MutexLocker names(&mIdentityNamesMutex);
                mIdentityNames.insert(name);
            }
            // An existing record is kept when the configuration is loaded again, because other
            // threads may have it pinned and it carries the identity's state.
            if (mIdentities.find(name) == mIdentities.end()) mIdentities[name] = NewIdentityInfo(name);
            CheckRegistrarCertificate(cert);
            // The first identity that passes all the checks becomes the fallback for the active
            // one.
            if (!haveFallback) {
                fallback = name;
                haveFallback = true;
            }
        }

        mLoadingStatus = kStartupInProcess;
        // Under the write lock, which also lets this thread read the map.
        LoadAllRelaysFromCache();
        TimingLine("LoadConfig 3");
        std::vector<std::string> texts;
        {
            // Writes the whole name set, which also holds names added before this call. The record
            // lock is already held here, so this is the nesting order that other code must follow.
            MutexLocker names(&mIdentityNamesMutex);
            for (const SecureName& name : mIdentityNames) texts.push_back(name);
            WriteNames(texts);
        }
    }

    size_t count = 0;
    {
        // The count is read in its own short lock because the write lock belonged to the branch
        // above, which may not have run at all.
        mIdentitiesLock.ReadLock();
        count = mIdentities.size();
        mIdentitiesLock.ReadUnlock();
    }
    ThreadPool* pool = ThreadPool::GetSingleton();
    // Adds one and a half threads per identity, rounded down: 1 identity adds 1, 3 add 4 and 4 add
    // 6. The sum builds on the present maximum, so every further call of LoadConfig raises it
    // again.
    pool->SetMaximumThreads(pool->GetMaximumThreads() + static_cast<unsigned int>(count * 3 / 2));
    if (count == 0) DeviceInfo().StashDeviceIds();

    // The stored ActiveIdentity wins if it is still one of the known names; otherwise the first
    // identity loaded is used.
    SecureName active = fallback;
    if (BaseOsUtils::CheckRegistryValExists(hive, kConnection, "ActiveIdentity")) {
        std::string stored;
        BaseOsUtils::GetRegistryString(hive, kConnection, "ActiveIdentity", stored, "");
        if (!stored.empty() && IsAnIdentity(SecureName(stored))) active = SecureName(stored);
    }
    SetActiveIdentity(active);
    TimingLine("LoadConfig 4");

    unsigned int tcpPort = 0;
    unsigned int udpPort = 0;
    BaseOsUtils::GetRegistryULong(hive, kService, "PortForwardTcpPort", tcpPort, 0);
    BaseOsUtils::GetRegistryULong(hive, kService, "PortForwardUdpPort", udpPort, 0);
    // Only the low 16 bits are kept, so a stored 65616 becomes port 80.
    mPortForwardTcpPort = static_cast<uint16_t>(tcpPort & 0xFFFF);
    mPortForwardUdpPort = static_cast<uint16_t>(udpPort & 0xFFFF);
    std::string forwardIp;
    BaseOsUtils::GetRegistryString(hive, kService, "PortForwardIp", forwardIp, "");
    if (forwardIp.empty() || !mPortForwardIp.Put(forwardIp)) mPortForwardIp.PutIPv4(0, 0, 0, 0);

    unsigned int upnp = 0;
    BaseOsUtils::GetRegistryULong(hive, kConnection, "UPnPEnabled", upnp, 0);

    // The buffer is one byte longer than the size passed on, so its last byte stays zero and the
    // name is terminated even if gethostname cuts it off.
    char host[257] = {};
    gethostname(host, 256);
    mMyDevice = host;
    std::string device;
    // A stored device name takes precedence, and the host name is only the default.
    BaseOsUtils::GetRegistryString(hive, kConnection, "MyDevice", device, host);
    mMyDevice = device;
    TimingLine("LoadConfig 5");

    if (ClientServicesHost* host = ClientServicesHost::Get()) {
        host->InstallRelayListCallback();
        // An activation-only run has no DNS capture to serve the names.
        if (cap == 0) host->LoadLocalCNames();
    }

    mLoadingStatus = kStartupInProcess;
    UpdateGui();
    TimingLine("LoadConfig 6");

    // The comparison uses the low 16 bits as a signed number: 2 is out of date, 3 and 4 are
    // current, and 65535 reads as -1 and so is out of date. An empty device name forces a save
    // whatever the version.
    if (static_cast<int16_t>(configVersion & 0xFFFF) < static_cast<int16_t>(kOldestCurrentConfigVersion) ||
        mMyDevice.empty()) {
        SaveConfig();
        return true;
    }
    TimingLine("LoadConfig 7");
    return false;
}

// LoadConfig calls this while holding mIdentitiesLock for writing, so time spent here keeps
// readers waiting. A registrar certificate that is already valid ends the check at once.
void pClientServices::CheckRegistrarCertificate(const CertificateInfo& cert) {
    const std::string registrar = cert.GetRegistrar();
    const CertificateInfo registrarCert(registrar, CertificateInfo::kRandomCertId, CertStore::kRegistrarStore, false,
                                        true);
    int err = 0;
    if (registrarCert.IsValidTavoriaCert(err, true)) return;
    // The identity still loads; its registrar's certificates are fetched and their revocation
    // state is checked in the background.
    logger.Write(Log::EVENT, "Loading %s", registrar.c_str());
    // This comes before the thread is started, because PreloadFingerPrint reads the registrar
    // store and can check only what is there by then. The thread gets its own copy of the name and
    // frees it.
    RegistryCalls::Current().LoadRegistrarCerts(registrar);
    (new RunFunctionThread(&pClientServices::PreloadFingerPrint, reinterpret_cast<char*>(new std::string(registrar)),
                           "PreloadFingerPrint"))
        ->Start(nullptr);
}

void pClientServices::PreloadFingerPrint(char* registrarName) {
    // Takes over the string allocated by CheckRegistrarCertificate, so it is freed however the
    // function ends.
    const std::unique_ptr<std::string> registrar(reinterpret_cast<std::string*>(registrarName));
    // The certificates in the list belong to this function, and each one is freed after its check.
    CertStore::CertList certs = CertStore::GetCertsFromStore(CertStore::kRegistrarStore, DomainName(*registrar), true);
    int checked = 0;
    for (X509* x : certs) {
        // The check fills the fingerprint cache; its verdict is not needed here.
        const CertificateInfo record(x, CertStore::kRegistrarStore);
        int err = 0;
        record.IsValidTavoriaCert(err, true);
        X509_free(x);
        ++checked;
    }
    logger.Write(Log::EVENT, "pClientServices::PreloadFingerPrint() %s: %d certificates checked", registrar->c_str(),
                 checked);
}

// Stores the current version number, so the next LoadConfig finds the settings up to date and does
// not save them again for that reason.
void pClientServices::SaveConfig() {
    const std::string hive = BaseOsUtils::GetDefaultHKey();
    BaseOsUtils::SetRegistryULong(hive, kConnection, "ConfigVersion", kConfigVersion);
    SaveIdentityNamesToRegistry();
    BaseOsUtils::SetRegistryString(hive, kConnection, "MyDevice", mMyDevice);
}

bool pClientServices::SaveIdentityNamesToRegistry() const {
    std::vector<std::string> texts;
    // The names are copied under the read lock and written after its release, so the registry
    // access doesn't hold up threads that want to change the map. They come from the loaded
    // records, whereas LoadConfig writes the name set.
    mIdentitiesLock.ReadLock();
    for (const auto& [name, identity] : mIdentities) texts.push_back(name);
    mIdentitiesLock.ReadUnlock();
    WriteNames(texts);
    return true;
}

void pClientServices::InitializeIdentities(char* services) {
    // The thread started by Startup passes its instance; a null argument means the singleton.
    pClientServices* self = services != nullptr ? reinterpret_cast<pClientServices*>(services) : GetSingleton();
    self->_InitializeIdentities();
}

void pClientServices::_InitializeIdentities() {
    mLoadingStatus = kStartupInProcess;
    // Connections are opened only after this wait returns, and the status changes to contacting
    // the connect server at that point.
    pPlatformService::WaitForReady();
    logger.Write(Log::EVENT, "Initializing Identities - Started");
    mLoadingStatus = kContactingConnectServer;
    std::vector<pIdentityInfo*> pinned;
    // The identities are pinned instead of keeping the lock, so opening connections and resolving
    // addresses doesn't block other users of the map while the records stay alive.
    GetLockedIdentities(pinned);
    if (ClientServicesHost* host = ClientServicesHost::Get()) {
        for (pIdentityInfo* identity : pinned) host->OpenConnection(identity->mLocalName);
    }
    // Resolved and cached now, so that the route exclusions of later links find them.
    std::set<tav::IPAddr> addresses;
    GetConnectServerAddresses(addresses);
    GetRegistrarAndRegistryAddresses(addresses);
    UnlockIdentities(pinned);
    logger.Write(Log::EVENT, "Initializing Identities - Finished");
    // Set once the steps have been run, whatever their outcome, so this status is no proof that a
    // connection was made.
    mLoadingStatus = kStartupCompleted;
}

// Only a loaded identity can become active. An unknown or empty name changes neither the member
// nor the registry, and the log line then shows the identity that was active before.
void pClientServices::SetActiveIdentity(const SecureName& name) {
    mIdentitiesLock.ReadLock();
    for (const auto& [key, identity] : mIdentities) {
        if (key == name) {
            // The key from the map is used and not the argument, so the stored spelling is that of
            // the loaded identity.
            mActiveIdentity = key;
            BaseOsUtils::SetRegistryString(BaseOsUtils::GetDefaultHKey(), kConnection, "ActiveIdentity", key);
            break;
        }
    }
    const std::string active = mActiveIdentity;
    mIdentitiesLock.ReadUnlock();
    logger.Write(Log::EVENT, "%s activeIdentity: %s", "pClientServices::SetActiveIdentity()", active.c_str());
}

// Returns null and leaves the locker untouched if the name is unknown. Otherwise the record is
// pinned through the locker, which must live as long as the caller uses the pointer.
pIdentityInfo* pClientServices::GetLockedIdentity(const SecureName& name,
                                                  pIdentityInfo::IdentityDeleteLocker& locker) const {
    mIdentitiesLock.ReadLock();
    pIdentityInfo* found = nullptr;
    auto it = mIdentities.find(name);
    if (it != mIdentities.end()) {
        found = it->second;
        // The pin has to be set before the read lock is released; in between, another thread could
        // delete the record.
        pIdentityInfo::LockDelete(found);
        locker.mIdentity = found;
    }
    mIdentitiesLock.ReadUnlock();
    return found;
}

// Pins each record and appends it to the vector without clearing it first. The caller must pass
// the same vector to UnlockIdentities exactly once, or the records stay pinned.
void pClientServices::GetLockedIdentities(std::vector<pIdentityInfo*>& out) const {
    mIdentitiesLock.ReadLock();
    for (const auto& [name, identity] : mIdentities) {
        pIdentityInfo::LockDelete(identity);
        out.push_back(identity);
    }
    mIdentitiesLock.ReadUnlock();
}

void pClientServices::UnlockIdentities(std::vector<pIdentityInfo*>& identities) {
    // The pointers stay in the vector but must not be used after this, since their records may now
    // be deleted.
    for (pIdentityInfo* identity : identities) pIdentityInfo::UnlockDelete(identity);
}

// Asks the name set and not the record map, so it needs only the names mutex and can also be
// called by a thread that holds mIdentitiesLock.
bool pClientServices::IsAnIdentity(const SecureName& name) {
    MutexLocker lock(&mIdentityNamesMutex);
    return mIdentityNames.find(name) != mIdentityNames.end();
}

bool pClientServices::HasOneOrMoreIdentity() {
    MutexLocker lock(&mIdentityNamesMutex);
    return !mIdentityNames.empty();
}

// Replaces the content of the set, unlike GetIdentitiesAsStrings, which appends to what the caller
// passes in.
void pClientServices::GetMyNames(std::set<SecureName>& out) const {
    out.clear();
    mIdentitiesLock.ReadLock();
    for (const auto& [name, identity] : mIdentities) out.insert(name);
    mIdentitiesLock.ReadUnlock();
}

void pClientServices::GetIdentitiesAsStrings(std::vector<std::string>& out) const {
    mIdentitiesLock.ReadLock();
    for (const auto& [name, identity] : mIdentities) out.push_back(name);
    mIdentitiesLock.ReadUnlock();
}

bool pClientServices::GetIdentity(const std::string& user, SecureName& out, bool& isClient) const {
    (void)isClient;  // identities serve no users as clients here
    std::vector<pIdentityInfo*> pinned;
    GetLockedIdentities(pinned);
    bool found = false;
    for (pIdentityInfo* identity : pinned) {
        // The device part of the name is ignored here. If a user has several devices among the
        // identities, the first in map order is returned, and without a match the output name
        // stays unchanged.
        if (identity->mLocalName.GetFullUserName() == DomainName(user)) {
            out = identity->mLocalName;
            found = true;
            break;
        }
    }
    UnlockIdentities(pinned);
    return found;
}

bool pClientServices::HasIdentity(std::string email) const {
    // Only the argument is lowered, and it is the caller's copy. The comparison is exact, so
    // mEmail has to be stored in lower case to be found.
    BaseOsUtils::ToLower(email);
    mIdentitiesLock.ReadLock();
    bool found = false;
    for (const auto& [name, identity] : mIdentities) {
        if (identity->mEmail == email) {
            found = true;
            break;
        }
    }
    mIdentitiesLock.ReadUnlock();
    return found;
}

void pClientServices::BadSoftwareVersion() {
    // Only the call that changes the flag from true to false writes the log line, so many
    // connections reporting the same problem at once produce a single message.
    bool accepted = true;
    if (mVersionAccepted.compare_exchange_strong(accepted, false))
        logger.Write(Log::ERR, "Software Upgrade Required!  Install new version from %s", kInstallerPage);
}

bool pClientServices::IsAnIdentityUser(const DomainName& user) const {
    // Pins protect the records during the loop, so the host is called without mIdentitiesLock
    // being held.
    std::vector<pIdentityInfo*> pinned;
    GetLockedIdentities(pinned);
    bool found = false;
    ClientServicesHost* host = ClientServicesHost::Get();
    for (pIdentityInfo* identity : pinned) {
        if (identity->mLocalName.GetFullUserName() == user) {
            found = true;
            break;
        }
        if (host != nullptr) host->UpdatePeerStatus(*identity, false);
    }
    UnlockIdentities(pinned);
    return found;
}

void pClientServices::StartPreTavSvcs() {
    if (ClientServicesHost* host = ClientServicesHost::Get()) host->StartWebService();
}

int pClientServices::GetPushMsgType(const BaseMessage* message) { return message->GetType(); }

void pClientServices::ProcessUpdateMessage(const SecureName& name, const UpdateMessage& message) {
    {
        // The inner block ends this pin before the relay part begins. The identity may be deleted
        // in between, which is why it is looked up again below and may then be missing.
        pIdentityInfo::IdentityDeleteLocker locker;
        pIdentityInfo* identity = GetLockedIdentity(name, locker);
        if (identity == nullptr) return;
        identity->ProcessUpdateMessage(message);
        UpdateGui();
    }
    if (message.GetType() == mtype::UpdateAccountInfo) {
        pIdentityInfo::IdentityDeleteLocker locker;
        pIdentityInfo* identity = GetLockedIdentity(name, locker);
        if (identity == nullptr) return;
        ClientServicesHost* host = ClientServicesHost::Get();
        // A location returned here is held by this method and must be given back with Release,
        // which happens below whether or not the list is updated.
        ClientServicesHost::RelayLocation* location =
            host == nullptr ? nullptr : host->GetRelayServiceLocation(identity->GetRegistrar());
        logger.Write(Log::INFO, "RelayServiceLocation: %s %p", static_cast<const std::string&>(name).c_str(),
                     static_cast<const void*>(location));
        // The first account data of an identity whose registrar's relays were never asked for.
        if (location != nullptr) {
            // When several identities share a registrar, only the one that owns the location asks
            // for the list, and only while the location is not initialized.
            if (!location->Initialized() && location->Owner() == name) location->UpdateList(false);
            location->Release();
        }
    }
    UpdateGui();
}

void pClientServices::HaltCSConnections() { CloseAllCSSockets(); }

void pClientServices::StopServices() {
    logger.Write(Log::EVENT, "pClientServices::StopServices()");
    if (ClientServicesHost* host = ClientServicesHost::Get()) host->StopWebService();
}

bool pClientServices::HandlePushWithTagalong(BaseMessage* message, BaseMessage* tagalong, const SecureName& name,
                                             int kind) {
    (void)message;
    (void)tagalong;
    (void)name;
    (void)kind;
    return false;
}

void pClientServices::GetIdentityNames(std::set<SecureName>& out) {
    MutexLocker lock(&mIdentityNamesMutex);
    out = mIdentityNames;
}
// Keeps one registry entry per name. An entry with the same spelling ends the call without a
// write; one that is equal as a DomainName but spelled differently is replaced by the new spelling
// at the end of the list.
void pClientServices::AddToSecureNameList(const SecureName& name) {
    std::vector<std::string> names = ReadNames();
    const std::string& text = name;
    auto same = std::find_if(names.begin(), names.end(),
                             [&](const std::string& entry) { return DomainName(entry) == name; });
    if (same != names.end()) {
        if (*same == text) return;
        names.erase(same);
    }
    names.push_back(text);
    WriteNames(names);
}

void pClientServices::RemoveFromSecureNameList(const SecureName& name) {
    std::vector<std::string> names = ReadNames();
    const std::string& text = name;
    // Compares the exact text, unlike AddToSecureNameList, so an entry with another spelling of
    // the name stays. If nothing matches, the registry is not written.
    auto exact = std::find(names.begin(), names.end(), text);
    if (exact == names.end()) return;
    names.erase(exact);
    WriteNames(names);
}
