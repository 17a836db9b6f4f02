// The device's ids per organisation and its metadata for the registries of its identities.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BaseThread.h"
#include "CertificateInfo.h"
#include "DeviceInfo.h"
#include "DeviceMetadata.h"
#include "Log.h"
#include "MutexLocker.h"
#include "RegistryRequest.h"
#include "pClientServices.h"

namespace {

// Keeps one device id per organisation, creating it on first demand, and sends the device's
// metadata to the registries of the identities in service. The background task waits, then runs a
// single collection that serves the identities it finds at that moment. Region, email and
// organisation come from each identity's certificate; they decide whether it reports and whether
// an equal report has already gone out in the same run.
constexpr const char* kIdentityStore = "Tavoria-My";
// The organisation whose identities outside the server products report only in test regions.
constexpr const char* kServerProductOrgId = "2";
constexpr const char* kServerProductNames = "servers.olvesta";

// One metadata task at a time.
Mutex collectAndSendMutex;

}  // namespace

std::string pClientServices::GetDeviceId(const std::string& orgId) {
    DeviceInfo ids;
    ids.LoadDeviceIds();
    std::string id = ids.GetDeviceId(orgId);
    logger.Write(Log::INFO, "pClientServices::GetDeviceId orgId=[%s] _devId=[%s]", orgId.c_str(), id.c_str());
    if (id.empty()) {
        logger.Write(Log::INFO, "pClientServices::GetDeviceId Calling CreateNewDeviceId(%s) since [%s].length()==0",
                     orgId.c_str(), id.c_str());
        ids.CreateNewDeviceId(orgId);
        // Each call starts from a fresh object loaded from the store, so without this stash the
        // next call would not find the new id and would create another.
        ids.StashDeviceIds();
        id = ids.GetDeviceId(orgId);
    }
    return id;
}

// Creates an id without looking for an existing one, unlike GetDeviceId. The stored ids are loaded
// first so that the new one is added to them before they are stashed.
void pClientServices::CreateNewDeviceId(const std::string& orgId) {
    DeviceInfo ids;
    ids.LoadDeviceIds();
    ids.CreateNewDeviceId(orgId);
    ids.StashDeviceIds();
}

void pClientServices::AsyncCollectAndSendMetadata(char*) {
    logger.Write(Log::METRICS, "AsyncCollectAndSendMetadata called");
    // A task that finds the mutex taken leaves at once instead of queueing. The holder keeps it
    // through both the delay and the send.
    if (!collectAndSendMutex.TryLock()) {
        logger.Write(Log::METRICS,
                     "pClientServices::AsyncCollectAndSendMetadata - Another thread is about to call "
                     "CollectAndSendDeviceMetadata()");
        return;
    }
    // Identities enrolled or logged in meanwhile are covered by this one send.
    BaseThread::ThreadSleep(kMetadataDelayMs);
    logger.Write(Log::METRICS, "pClientServices::AsyncCollectAndSendMetadata - Calling CollectAndSendDeviceMetadata()");
    GetSingleton()->CollectAndSendDeviceMetadata();
    collectAndSendMutex.Unlock();
}

// Organisations other than "2" always report. Within "2", a name containing the server product
// text reports from any region, and other names only from the three listed: region "dev" gives
// true, an empty region gives false.
bool pClientServices::IsMetadataEligible(const std::string& orgId, const std::string& region, const SecureName& name) {
    if (orgId != kServerProductOrgId) return true;
    if (static_cast<const std::string&>(name).find(kServerProductNames) != std::string::npos) return true;
    return region == "test" || region == "dev" || region == "stage";
}

void pClientServices::CollectAndSendDeviceMetadata() const {
    std::vector<pIdentityInfo*> identities;
    GetLockedIdentities(identities);
    std::string metadata;
    std::set<std::string> sent;
    for (pIdentityInfo* identity : identities) {
        CertificateInfo cert(identity->mLocalName, 0, kIdentityStore, false, true);
        // Must come before the copies below, which would otherwise keep the empty fields.
        if (cert.mRegion.empty() || cert.mOrgId.empty()) cert.ExtractDescriptionInfo();
        const std::string region = cert.mRegion;
        const std::string email = cert.GetEmail();
        const std::string orgId = cert.mOrgId;
        if (!IsMetadataEligible(orgId, region, identity->mLocalName)) continue;
        // Collected at the first eligible identity and reused for the rest, so a run without
        // eligible identities collects nothing.
        if (metadata.empty()) {
            std::unique_ptr<DeviceMetadata> collector(DeviceMetadata::GetDeviceForOS());
            if (collector) {
                collector->CollectMetadata();
                collector->PackJSON(metadata);
            }
        }
        // The metadata test comes first, so an identity skipped for lack of metadata does not mark
        // its key as sent. Two identities with the same region, email and organisation id lead to
        // one send.
        if (metadata.empty() || !sent.insert(region + email + orgId).second) continue;
        logger.Write(Log::METRICS, "pClientServices::CollectAndSendDeviceMetadata - Sending meta data to [%s] registrar for [%s]...",
                     region.c_str(), identity->mLocalName.c_str());
        RegistryRequest::SendDeviceMetadata(identity->mLocalName, metadata);
    }
    UnlockIdentities(identities);
}

// The set receives the certificates' regions, so identities that share a region add one entry.
void pClientServices::GetOrganizations(std::set<std::string>& out) {
    std::set<SecureName> names;
    GetIdentityNames(names);
    for (const SecureName& name : names) {
        CertificateInfo cert(name, 0, kIdentityStore, false, true);
        if (cert.mRegion.empty()) cert.ExtractDescriptionInfo();
        out.insert(cert.mRegion);
    }
}
