// Keeping the identities valid and removing them again: the daily renewal pass, the renewal of
// one certificate, revocation (guarded and plain), the deletion of one of the account's devices,
// and the certificate query of the web API.

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "AccountInfo.h"
#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "CSSocketManager.h"
#include "CertificateInfo.h"
#include "ClientServicesHost.h"
#include "Condition.h"
#include "ConnectLinkHost.h"
#include "DomainInfo.h"
#include "GatewayService.h"
#include "IdentityConnectHost.h"
#include "Log.h"
#include "MutexLocker.h"
#include "RegistryCalls.h"
#include "RegistryRequest.h"
#include "RunFunctionThread.h"
#include "UpdateDeviceInfo.h"
#include "pCSSocket.h"
#include "pClientServices.h"
#include "pPlatformService.h"

namespace {

// Own certificates are read from the first store; GetCertificateInfo turns to the second for a
// name that is not an identity.
constexpr const char* kIdentityStore = "Tavoria-My";
constexpr const char* kPeerStore = "Tavoria-Peers";
constexpr const char* kForceRenewal = "ForceRenewal";
constexpr long long kSecondsPerDay = 86400;
constexpr unsigned int kServerThreadBit = 1;

// gReactivatingName is read whole under this lock.
Mutex gReactivatingMutex;

// ReactivateName sets the name before it calls the registry and sets an empty one afterwards.
// Empty therefore means that no renewal is running.
void SetReactivatingName(const DomainName& name) {
    MutexLocker lock(&gReactivatingMutex);
    pClientServices::gReactivatingName = name;
}

bool IsTestRegion(const std::string& region) { return region == "test" || region == "dev" || region == "stage"; }

}  // namespace

DomainName pClientServices::GetReactivatingName() {
    MutexLocker lock(&gReactivatingMutex);
    return gReactivatingName;
}

// A CA certificate or a forced pass is due at once, whatever the end time. Otherwise the whole
// days left are compared with a limit, and a certificate with exactly that many days left is not
// yet due.
bool pClientServices::IsRenewalDue(const CertificateInfo& cert, bool forceRenewal, long long now) {
    const X509* x509 = cert.GetX509();
    // The const is cast away because OpenSSL's function takes a non-const pointer: it may parse
    // the extensions and cache the result in the object.
    if (x509 != nullptr && (X509_get_extension_flags(const_cast<X509*>(x509)) & EXFLAG_CA) != 0) return true;
    if (forceRenewal) return true;
    // A certificate without an end time (none in the store) is renewed as an expired one.
    long long days = -1;
    if (x509 != nullptr) {
        const ASN1_TIME* notAfter = X509_get0_notAfter(x509);
        struct tm end {};
        // The end time is in UTC, hence timegm and not mktime. The division drops part days: 36
        // hours left are 129600 / 86400 = 1 day, and 12 hours left count as 0.
        if (notAfter != nullptr && ASN1_TIME_to_tm(notAfter, &end) == 1)
            days = (static_cast<long long>(timegm(&end)) - now) / kSecondsPerDay;
    }
    // Both conditions are needed for the separate limit: organisation "1" in "stage" gets it,
    // organisation "2" in "stage" has the ordinary one.
    if (cert.mOrgId == "1" && IsTestRegion(cert.mRegion)) return days < kTestRegionRenewalDays;
    return days < kRenewalDays;
}

void pClientServices::CheckForAutoCertRenewals() {
    pClientServices* services = GetSingleton();
    std::vector<SecureName> names;
    services->mIdentitiesLock.ReadLock();
    // Only the names are copied and the lock is dropped before the loop, since the loop can end in
    // RevokeSecureNames, which takes the same lock for writing. A name may thus be revoked by the
    // time its turn comes.
    for (const auto& [name, identity] : services->mIdentities) names.push_back(name);
    services->mIdentitiesLock.ReadUnlock();

    const std::string hive = BaseOsUtils::GetDefaultHKey();
    unsigned int force = 0;
    BaseOsUtils::GetRegistryULong(hive, BaseOsUtils::ServiceSettingsKey, kForceRenewal, force, 0);
    logger.Write(Log::EVENT, "CheckForAutoCertRenewals Checking %d names (force ReactivateName=%s)",
                 static_cast<int>(names.size()), force != 0 ? "true" : "false");

    for (const SecureName& name : names) {
        // Without the cache, so that the registry is asked about the certificate.
        CertificateInfo cert(name, 0, kIdentityStore, false, false);
        // An invalid fingerprint counts only if the check was really made; without a verdict the
        // certificate goes on to the ordinary renewal test.
        if (cert.GetX509() != nullptr && cert.mFingerprintChecked && !cert.mFingerprintValid) {
            // The registry calls it revoked: the connect server's answer drives the revocation.
            pIdentityInfo::IdentityDeleteLocker locker;
            if (pIdentityInfo* identity = services->GetLockedIdentity(name, locker)) {
                if (pCSSocket* socket = identity->GetMyConnectServer()) {
                    socket->RevokeAndRequestCacheUpdate(name);
                    pIdentityInfo::ReleaseConnectServer(socket);
                }
            }
            // A revoked certificate is not renewed. If the identity is gone or has no connect
            // server, nothing happens to it in this pass.
            continue;
        }
        if (cert.mRegion.empty() || cert.mOrgId.empty()) cert.ExtractDescriptionInfo();
        if (!IsRenewalDue(cert, force != 0, TimeClass(0).mSeconds)) continue;
        if (services->ReactivateName(name)) continue;
        const CertificateInfo again(name, 0, kIdentityStore, false, true);
        // A failed renewal alone does not cost the identity. It is revoked only if the certificate
        // is still in the store and the registry, asked directly, answers 0; otherwise it stays
        // for a later pass.
        if (again.GetX509() != nullptr &&
            RegistryCalls::Current().CheckFingerPrint(again, RegistryCalls::kAskRegistry) == 0) {
            logger.Write(Log::EVENT,
                         "pClientServices::CheckForAutoCertRenewals - reactivate name %s failed and CheckFingerPrint "
                         "failed, so revoking name",
                         name.c_str());
            // ReactivateName has cleared the reactivating name by now, on failure too, so the
            // guard in ProcessRevokeSecureNames does not skip this name.
            ProcessRevokeSecureNames({name});
        }
    }
    // Cleared whatever the outcome, so a forced renewal lasts for one pass and a name that failed
    // is not forced again in the next.
    BaseOsUtils::SetRegistryULong(hive, BaseOsUtils::ServiceSettingsKey, kForceRenewal, 0);
}

// The result is the registry's verdict alone: whether the account's link logs in again afterwards
// does not change it.
bool pClientServices::ReactivateName(const SecureName& name) {
    CertificateInfo cert(name, 0, kIdentityStore, false, true);
    if (cert.mRegion.empty()) cert.ExtractDescriptionInfo();
    const std::string region = cert.mRegion;
    logger.Write(Log::EVENT, "pClientServices::ReactivateName: %s", name.c_str());
    if (region.empty()) {
        logger.Write(Log::ERR, "pClientServices::ReactivateName region.length() == 0");
        return false;
    }
    // From here until the name is cleared, ProcessRevokeSecureNames ignores revocations of it, so
    // a notice about the certificate being replaced cannot remove the identity. A return added in
    // between must clear the name, or later revocations would be ignored as well.
    SetReactivatingName(name);
    // The registry client of the region's host, with the identity's own key.
    const int result = RegistryCalls::Current().ReactivateName(region, name, std::string());
    if (result != RegistryCalls::NoError) {
        logger.Write(Log::ERR, "ReactivateName %s FAILED", name.c_str());
    } else {
        logger.Write(Log::EVENT, "ReactivateName %s SUCCEEDED", name.c_str());
        pIdentityInfo::IdentityDeleteLocker locker;
        pIdentityInfo* identity = GetLockedIdentity(name, locker);
        SecureName commonName;
        // The account's link presents the old certificate: it logs in again with the new one.
        if (identity != nullptr && CSSocketManager::GetSingleton()->GetSocketCommonName(name, commonName) &&
            commonName == name)
            CSSocketManager::ReconnectSocket(identity->mLocalName);
    }
    SetReactivatingName(DomainName());
    return result == RegistryCalls::NoError;
}

// The guarded way to revoke: it drops the name being renewed and names that are not identities,
// then leaves the removal to RevokeSecureNames. The activation mutex is held to the end, so two
// such calls cannot overlap.
void pClientServices::ProcessRevokeSecureNames(const std::set<SecureName>& names) {
    pClientServices* services = GetSingleton();
    MutexLocker activation(&gActivateMutex);
    const DomainName renewing = GetReactivatingName();
    std::set<SecureName> identities;
    for (const SecureName& name : names) {
        if (!renewing.empty() && DomainName(name) == renewing) {
            logger.Write(Log::EVENT,
                         "pClientServices::ProcessRevokeSecureNames - ignoring name %s because it is being reactivated",
                         name.c_str());
            continue;
        }
        if (services->IsAnIdentity(name)) identities.insert(name);
    }
    // Names that are not ours are left alone: the list comes from a server and may name anyone.
    if (identities.empty()) return;
    services->RevokeSecureNames(identities);
    IdentityConnectHost* connections = IdentityConnectHost::Get();
    for (const SecureName& name : identities) {
        logger.Write(Log::EVENT, "pClientServices::ProcessRevokeSecureNames - Revoking [%s]", name.c_str());
        ConnectLinkHost::Get()->DisconnectIdentityVpns(name);
        if (connections != nullptr) connections->RemoveSocket(name);
        DomainInfo::DeleteFromCache(name.GetDomain());
        AccountInfo::Delete(name.GetFullUserName());
    }
    GatewayService::VerifyAllConfig();
    // Signalled last, so that the server thread finds the identities removed and the configuration
    // verified.
    pPlatformService::mServerThreadCond.Signal(kServerThreadBit);
}

// The plain removal, without the guard for a name under renewal. Records, names and certificates
// go under the write lock; the steps after it work on what remains and run without the lock.
void pClientServices::RevokeSecureNames(const std::set<SecureName>& names) {
    IdentityConnectHost* connections = IdentityConnectHost::Get();
    mIdentitiesLock.WriteLock();
    for (const SecureName& name : names) {
        std::map<std::string, GatewayService> services;
        // Fetched afresh for each name, because the removals for the previous one may have changed
        // the services. The loop runs over this local copy, so removing a service does not disturb
        // the iteration.
        GatewayService::GetAllServices(services);
        for (const auto& [serviceName, service] : services) {
            if (service.mOwners.count(name) == 0) continue;
            if (service.mIsResouce) {
                GatewayService::RemoveResourceGroup(service.mResourceGroup, name, true);
            } else {
                RemoveGatewayService(serviceName, name);
            }
        }
        auto it = mIdentities.find(name);
        // Tested only after the services, so a name without a record still loses the services it
        // owns.
        if (it == mIdentities.end()) continue;
        logger.Write(Log::EVENT, "Revoking %s and removing identity.", it->first.c_str());
        {
            // Taken while the identities' lock is held. Code that needs both has to keep this
            // order, or two threads can block each other.
            MutexLocker lock(&mIdentityNamesMutex);
            mIdentityNames.erase(name);
        }
        RemoveFromSecureNameList(it->first);
        // The map holds no pin of its own: the record is retired once its users let it go.
        pIdentityInfo::DeleteInstance(it->second);
        // The key dies with the map entry, and the name is needed for the certificate and user
        // data after the erase.
        const SecureName held = it->first;
        mIdentities.erase(it);
        CertificateInfo cert(held, 0, kIdentityStore, false, true);
        if (cert.GetX509() != nullptr) cert.DeleteFromStore();
        CleanUserDataForIdentity(held);
        if (connections != nullptr) connections->RemoveSocket(held);
    }
    bool activeRevoked = false;
    for (const SecureName& name : names)
        if (name == mActiveIdentity) activeRevoked = true;
    SecureName nextActive;
    // With no identity left the active name is emptied at once. Otherwise the first one in map
    // order follows, but only after the unlock; until then the active name is still the revoked
    // one, and a lookup by it finds nothing.
    if (activeRevoked) {
        if (mIdentities.empty())
            mActiveIdentity = SecureName();
        else
            nextActive = mIdentities.begin()->first;
    }
    mIdentitiesLock.WriteUnlock();
    // SetActiveIdentity takes the identities' lock itself.
    if (!nextActive.empty()) SetActiveIdentity(nextActive);

    // Runs over all the names asked for, including those that had no record, and also strikes them
    // from the connected lists of the remaining identities.
    for (const SecureName& name : names) RequestDisconnect(name);
    std::set<SecureName> remaining;
    // Collected after the removal, so an account whose last identity has just gone is not among
    // those kept.
    GetMyNames(remaining);
    AccountInfo::ClearExtraneousAccounts(remaining);
    if (ClientServicesHost* host = ClientServicesHost::Get()) host->LoadLocalCNames();
    (new RunFunctionThread(&pClientServices::LoadGatewayServicesThreadFunction, nullptr,
                           "ClientServices::LoadGatewayServicesThreadFunction"))
        ->Start(nullptr);
    ReloadProxyServers();
    UpdateGui();
}

// The local identity is revoked only after the removal message was sent; if that fails, the result
// is false and the identity stays. The device must be a single label: "laptop" passes, while ""
// and "laptop.bob" are refused.
bool pClientServices::DeleteDevice(const SecureName& identity, std::string device) {
    // One label of the account's devices, nothing that could name another record.
    if (device.empty() || device.find('.') != std::string::npos) return false;
    logger.Write(Log::EVENT, "Delete identity: %s, dev: %s", identity.c_str(), device.c_str());
    {
        pIdentityInfo::IdentityDeleteLocker locker;
        pIdentityInfo* record = GetLockedIdentity(identity, locker);
        if (record == nullptr) return false;
        DeviceInfo info;
        {
            MutexLocker lock(&record->mAccountMutex);
            const auto& devices = record->mAccountInfo.mPeerSecurity.MyDevices;
            auto found = devices.find(DomainName(device));
            // Copied so that the account's mutex is not held while sending. A device that is not
            // in the list does not stop the removal: the message then carries a default
            // DeviceInfo.
            if (found != devices.end()) info = found->second;
        }
        const UpdateDeviceInfo removal(DomainName(identity), device, UpdateMessage::REMOVE, info);
        // Sent at most twice, with a pause in between. The record stays pinned during the pause,
        // so the pointer remains good for the second try.
        if (!record->SendMessage(removal)) {
            BaseThread::ThreadSleep(kDeleteDeviceRetryMs);
            if (!record->SendMessage(removal)) return false;
        }
        ConnectLinkHost::Get()->DisconnectIdentityVpns(identity);
    }
    logger.Write(Log::EVENT, "%s",
                 ("pClientServices::DeleteDevice myName: " + static_cast<const std::string&>(identity) +
                  " deviceName: " + device + "\n" + static_cast<const std::string&>(identity) + "\n")
                     .c_str());
    // Placed after the block, so that this call no longer pins the record which RevokeSecureNames
    // is about to retire.
    RevokeSecureNames({identity});
    return true;
}

// The certificate is written to out even when the result is false, so the caller has to go by the
// result. The error code of the validity check is not passed on.
bool pClientServices::GetCertificateInfo(const SecureName& name, CertificateInfo& out) {
    const char* store = IsAnIdentity(name) ? kIdentityStore : kPeerStore;
    out = CertificateInfo(name, 0, store, false, true);
    int err = 0;
    return out.IsValidTavoriaCert(err, false);
}
