// Enrolment and activation of identities: the account names the connect server lists that this
// device does not hold yet are enrolled under the device label of an identity it holds, and
// every enrolled name (from there, from the web API or from a server product's refresh) is taken
// into service by AddNewIdentity.

#include <memory>
#include <string>
#include <vector>

#include "BaseOsUtils.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "ClientServicesHost.h"
#include "Condition.h"
#include "EnrolmentServices.h"
#include "GatewayService.h"
#include "IdentityConnectHost.h"
#include "Log.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "PeerUserInfo.h"
#include "RegistryRequest.h"
#include "RunFunctionThread.h"
#include "ShortSignature.h"
#include "TimeClass.h"
#include "VendraRefreshHost.h"
#include "pClientServices.h"
#include "pPlatformService.h"

namespace {

// Turns account names into enrolled identities and brings those into service. Names from the
// connect server are filtered against the identities held, passed as a heap-allocated job to a
// worker task, and sent to the registry in one request signed with an existing identity's
// certificate. Enrolled names converge on AddNewIdentity, which registers the identity, opens its
// connection, loads its caches and then reloads what depends on the set of identities. Cached
// parameters are dropped before that call, because it reads the caches. Server products enter
// through the refresh host at the end instead.
constexpr const char* kIdentityStore = "Tavoria-My";
// The card of a freshly enrolled user is dated this far back, so that the connect server's
// card (when it has one) replaces it.
constexpr long long kCardBackdateSeconds = 600;
// The bit of the service host's server-thread condition that wakes the server thread.
constexpr unsigned int kServerThreadBit = 1;

std::string Lower(std::string text) {
    BaseOsUtils::ToLower(text);
    return text;
}

// A one-shot task on the worker pool.
void StartTask(void (*body)(char*), char* argument, const char* name) {
    (new RunFunctionThread(body, argument, name))->Start(nullptr);
}

}  // namespace

int pClientServices::CheckAvailableIdentities(const SecureName& identity, const std::set<DomainName>& users) {
    logger.Write(Log::INFO, "pClientServices::CheckAvailableIdentities called");
    // In the server role the user list is not looked at; the server thread is only woken.
    if (BaseOsUtils::GetDeviceRole()) {
        // A server product activates its identities through its own refresh.
        pPlatformService::mServerThreadCond.Signal(kServerThreadBit);
        return 0;
    }
    auto job = std::make_unique<AccountActivationJob>();
    job->identity = identity;
    for (const DomainName& user : users) {
        if (IsAnIdentityUser(user)) continue;
        logger.Write(Log::INFO, "pClientServices::CheckAvailableIdentities name [%s] - Needs to be activated",
                     Lower(user).c_str());
        job->users.push_back(user);
    }
    if (job->users.empty()) return 0;
    // Ownership passes to the task here: ActivateAccounts puts the raw pointer back into a
    // unique_ptr.
    StartTask(&pClientServices::ActivateAccounts, reinterpret_cast<char*>(job.release()), "ActivateAccounts");
    return 0;
}

void pClientServices::ActivateAccounts(char* argument) {
    // Adopted before any test, so each early return below frees the job.
    std::unique_ptr<AccountActivationJob> job(reinterpret_cast<AccountActivationJob*>(argument));
    if (!job) return;
    pClientServices* services = singleton.load();
    if (services == nullptr) return;
    // Only one activation runs at a time. A second one gives up rather than waits, and its job is
    // dropped with it.
    if (!gActivateMutex.TryLock()) {
        logger.Write(Log::ERR, "pClientServices::ActivateAcconts: Failed to get gActivateMutex lock");
        return;
    }
    // Declared only after the lock was obtained, so its destructor unlocks on every later return
    // and never releases a mutex this run does not hold.
    struct Unlock {
        ~Unlock() { gActivateMutex.Unlock(); }
    } unlock;

    // Copied, because the job is freed before the request is built.
    const SecureName identity = job->identity;
    const std::string device = identity.GetDevice();
    std::vector<SecureName> names;
    for (const DomainName& user : job->users) {
        // Tested again, since an account may have come into service between the scheduling of the
        // task and its run.
        if (services->IsAnIdentityUser(user)) continue;
        // The new name joins the signing identity's device label to the user: device "dev1" and
        // user "ann.example" give "dev1.ann.example".
        names.emplace_back(device + "." + static_cast<const std::string&>(user));
    }
    job.reset();
    if (names.empty()) {
        logger.Write(Log::ERR, "pClientServices::ActivateAccounts: No missing identities to activate.");
        return;
    }

    std::string random;
    OsUtils::GenerateRandomPassword(random);
    // The same string is signed and then sent with its signature, so it must stay unchanged
    // between the two steps.
    const std::string message = RegistryRequest::BuildSignInMessage(identity, TimeClass(0).mSeconds, random);

    CertificateInfo cert(identity, 0, kIdentityStore, false, true);
    ShortSignature signature("sha256");
    // The certificate is tested first, so Sign is not reached without one. Either failure ends the
    // run before anything is sent to the registry.
    if (cert.GetX509() == nullptr ||
        !signature.Sign(reinterpret_cast<const unsigned char*>(message.data()), static_cast<uint32_t>(message.size()),
                        cert)) {
        logger.Write(Log::ERR, "SIGNATURE %s using identity: %s, activation failed.", "FAILED",
                     Lower(identity).c_str());
        return;
    }

    PeerUserInfo card;
    // The result is not checked: if no card is found, activation goes on with whatever the default
    // card holds.
    services->GetPeerUserInfo(identity, identity.GetFullUserName(), card);
    EnrolmentCard login;
    login.firstName = card.mFirstName;
    login.lastName = card.mLastName;
    login.email = card.mEmail;
    const std::string userName = cert.GetEmail();
    if (cert.mRegion.empty() || cert.mOrgId.empty() || cert.mOrgShortName.empty()) cert.ExtractDescriptionInfo();

    const OrganizationInfo org = RegistryRequest::ParseOrganization(cert.mRegion);
    RegistryRequest request(org.host);
    request.AuthenticateAndActivate(cert.mRegion, cert.mOrgShortName, cert.mOrgId, userName, message,
                                    signature.GetSignature(), login, names);
}

void pClientServices::StartUpActivatedIdentity(char* argument) {
    std::unique_ptr<ActivatedIdentityJob> job(reinterpret_cast<ActivatedIdentityJob*>(argument));
    if (!job) return;
    pClientServices* services = GetSingleton();
    const SecureName name = job->name;
    const DomainName user = name.GetFullUserName();
    // Must precede AddNewIdentity, which reads the caches of a newly added identity and could
    // otherwise pick up the old parameters.
    pIdentityInfo::ClearParametersFromCache(user);
    services->AddNewIdentity(name, false);

    PeerUserInfo card;
    card.mFirstName = job->user.firstName;
    card.mLastName = job->user.lastName;
    card.mEmail = job->user.userName;
    // With 600 seconds, a user enrolled at 12:00:00 gets a card dated 11:50:00.
    card.mCardTimeStamp = TimeClass(-kCardBackdateSeconds);
    card.mDeviceNames.insert(name.GetDevice());
    // Has to follow AddNewIdentity: UpdatePeerUserInfo silently drops the card when the identity
    // is not in service.
    services->UpdatePeerUserInfo(name, user, card);

    if (IdentityConnectHost* host = IdentityConnectHost::Get())
        if (pCSSocket* socket = host->GetSocket(name)) host->ReleaseSocket(socket);
    job.reset();
    StartTask(&pClientServices::AsyncCollectAndSendMetadata, nullptr, "pClientServices::StartUpActivatedIdentity");
}

// Returns false only when a valid certificate is required and the check fails, before any state is
// changed. A name already in service skips the creation but still passes through the later steps
// and returns true.
bool pClientServices::AddNewIdentity(const SecureName& name, bool requireValidCert) {
    const CertificateInfo cert(name, 0, kIdentityStore, false, true);
    if (requireValidCert) {
        int err = 0;
        if (!cert.IsValidTavoriaCert(err, true)) return false;
    }
    mIdentitiesLock.ReadLock();
    const bool noActive = mActiveIdentity.empty();
    mIdentitiesLock.ReadUnlock();
    if (noActive) {
        mIdentitiesLock.WriteLock();
        // Tested again under the write lock, because another thread may have set the active
        // identity after the read lock was released.
        if (mActiveIdentity.empty()) mActiveIdentity = name;
        mIdentitiesLock.WriteUnlock();
    }
    AddToSecureNameList(name);

    {
        pIdentityInfo::IdentityDeleteLocker locker;
        if (GetLockedIdentity(name, locker) == nullptr) {
            {
                MutexLocker names(&mIdentityNamesMutex);
                mIdentityNames.insert(name);
            }
            pIdentityInfo* added = nullptr;
            mIdentitiesLock.WriteLock();
            // Two threads may both have found the identity absent above. The one that inserts it
            // gets a non-null pointer, so only that thread opens the connection and loads the
            // caches.
            if (mIdentities.find(name) == mIdentities.end()) {
                added = NewIdentityInfo(name);
                mIdentities[name] = added;
            }
            // Released before the connection and cache work, so other users of the map do not wait
            // for it.
            mIdentitiesLock.WriteUnlock();
            if (added != nullptr) {
                // Pinned while its connection opens and its caches load: a revocation meanwhile
                // defers its retirement.
                pIdentityInfo::IdentityDeleteLocker pin;
                pIdentityInfo::LockDelete(added);
                // Hands the pin taken by LockDelete to the guard, which gives it up at the end of
                // this block.
                pin.mIdentity = added;
                if (IdentityConnectHost* host = IdentityConnectHost::Get())
                    if (pCSSocket* socket = host->GetSocket(name)) host->ReleaseSocket(socket);
                added->ReadCache(pIdentityInfo::kCacheAll);
            }
        }
        mIdentitiesLock.ReadLock();
        const bool single = mIdentities.size() == 1;
        // The name is copied under the lock, so that SetActiveIdentity can run after its release
        // without relying on a map entry. A sole identity becomes the active one even if another
        // name was set before.
        const SecureName only = single ? mIdentities.begin()->first : SecureName();
        mIdentitiesLock.ReadUnlock();
        if (single) SetActiveIdentity(only);
    }
    InitForNewIdentity(name);

    mIdentitiesLock.ReadLock();
    // True whenever the map holds exactly one identity, which includes adding that same one again.
    const bool first = mIdentities.size() == 1;
    mIdentitiesLock.ReadUnlock();
    if (first) BaseOsUtils::CheckVpnAddresses(true);

    // The reloads take the identity map's lock themselves, so they run with it released.
    ReloadCNames();
    ReloadProxyServers();
    if (ClientServicesHost* host = ClientServicesHost::Get()) host->ClearRefused();
    return true;
}

bool pClientServices::ChangePassword(const SecureName&, const std::string&, std::string&) { return false; }

namespace {

// A server product's app refresh enrols an identity per served domain through client services.
class ClientVendraRefreshHost : public VendraRefreshHost {
public:
    bool LoadIdentityCertificate(const SecureName& identity, CertificateInfo& out) override {
        out = CertificateInfo(identity, 0, kIdentityStore, false, true);
        // False means there is no certificate, but the caller's object has been overwritten by
        // then.
        if (out.GetX509() == nullptr) return false;
        if (out.mRegion.empty() || out.mOrgId.empty() || out.mOrgShortName.empty()) out.ExtractDescriptionInfo();
        return true;
    }
    int AuthenticateSdn(const SecureName& identity, const std::string&, std::string& token,
                        std::string& reason) override {
        // The identity's own region decides the registry host.
        TimeClass expiry;
        std::string userJson;
        const int code = RegistryRequest::AuthenticateSdn(identity, token, expiry, userJson, reason);
        // The registry's NoError becomes 200, the success value reported to the refresh; other
        // codes pass through unchanged. The expiry and the user JSON are discarded.
        return code == RegistryCalls::NoError ? kHttpOk : code;
    }
    int ActivateName(const CertificateInfo& cert, const SecureName& name, const std::string& token) override {
        std::string errorText;
        // GetDeviceId creates and stores an id if the organisation has none, so a first activation
        // can change the device's store.
        const std::string deviceId = pClientServices::GetSingleton()->GetDeviceId(cert.mOrgId);
        return RegistryRequest::ActivateName(cert.mRegion, cert.mOrgShortName, cert.mOrgId, cert.GetEmail(), name,
                                             deviceId, TimeClass(0), token, errorText);
    }
    // Follows the order of StartUpActivatedIdentity, parameters dropped before the identity is
    // added, but stores no user card.
    void StartActivatedIdentity(const SecureName& name) override {
        pIdentityInfo::ClearParametersFromCache(name.GetFullUserName());
        pClientServices::GetSingleton()->AddNewIdentity(name, false);
        StartTask(&pClientServices::AsyncCollectAndSendMetadata, nullptr, "pClientServices::StartUpActivatedIdentity");
    }
    void SignalServerThread() override { pPlatformService::mServerThreadCond.Signal(kServerThreadBit); }

private:
    static constexpr int kHttpOk = 200;
};

}  // namespace

// The static is initialised once, so repeated calls install the same host again.
void pClientServices::InstallVendraRefreshHost() {
    // Never destroyed: a refresh may still run at process exit.
    static ClientVendraRefreshHost* const host = new ClientVendraRefreshHost();
    GatewayService::SetVendraRefreshHost(host);
}
