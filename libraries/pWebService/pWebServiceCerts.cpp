// Certificate commands: GETCERTDETAILS (the details of a local identity's or a peer's
// certificate) and FORCECERTRENEWAL (renews every identity certificate now).

#include <cjson/cJSON.h>

#include <map>
#include <vector>

#include "BaseOsUtils.h"
#include "CertificateInfo.h"
#include "Log.h"
#include "SecureName.h"
#include "ThumbPrint.h"
#include "WebMessage.h"
#include "pClientServices.h"
#include "pIdentityInfo.h"
#include "pWebService.h"

namespace {

// Value name under ServiceSettingsKey that ProcessForceCertRenewal sets to 1 just before it runs
// the renewal check.
constexpr const char* kForceRenewalValue = "ForceRenewal";

// The SHA-256 thumbprint of every identity certificate, by identity name.
std::map<std::string, std::string> IdentityThumbprints(pClientServices* services) {
    // The names are copied while the identities are locked, and the locks are released before the
    // first certificate lookup. After UnlockIdentities the pointers must not be used again, so the
    // second loop works from the copies alone.
    std::vector<pIdentityInfo*> identities;
    services->GetLockedIdentities(identities);
    std::vector<SecureName> names;
    for (pIdentityInfo* identity : identities) names.push_back(identity->mLocalName);
    pClientServices::UnlockIdentities(identities);
    std::map<std::string, std::string> out;
    for (const SecureName& name : names) {
        CertificateInfo info;
        services->GetCertificateInfo(name, info);
        // An identity without a certificate keeps its entry, with an empty thumbprint. That lets
        // the caller tell "has no certificate" from "identity is gone", which shows as a missing
        // key.
        out[static_cast<const std::string&>(name)] =
            info.GetX509() != nullptr ? info.GetThumbPrint("sha256").GetStr() : std::string();
    }
    return out;
}

}  // namespace

// Builds the reply in one pass and reports no error: a name that cannot be resolved still gets a
// CERTDETAILSREPLY that echoes the name, with fewer members.
std::string pWebService::CertDetails(const std::string& name) {
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "m", "CERTDETAILSREPLY");
    cJSON_AddStringToObject(object, "name", name.c_str());
    CertificateInfo info;
    // The tests run left to right, so an empty name never reaches the lookup. The null check on
    // the X509 is needed because the date readers below are handed that pointer directly.
    const bool valid = !name.empty() && pClientServices::GetSingleton()->GetCertificateInfo(SecureName(name), info) &&
                       info.GetX509() != nullptr;
    if (valid) {
        // One empty field of the two is enough to run the extraction. It has to come before the
        // members are added, since cJSON_AddStringToObject copies the text as it is at that
        // moment.
        if (info.mRegion.empty() || info.mOrgId.empty()) info.ExtractDescriptionInfo();
        cJSON_AddStringToObject(object, "region", info.mRegion.c_str());
        cJSON_AddStringToObject(object, "orgId", info.mOrgId.c_str());
        cJSON_AddStringToObject(object, "email", info.GetEmail().c_str());
        cJSON_AddStringToObject(object, "expires", CertificateInfo::GetEndDate(info.GetX509()).c_str());
        cJSON_AddStringToObject(object, "issued", CertificateInfo::GetStartDate(info.GetX509()).c_str());
        cJSON_AddStringToObject(object, "issuer", info.GetIssuerCommonName().c_str());
        cJSON_AddStringToObject(object, "algorithm", info.GetSignatureAlgorithm().c_str());
        // A second "issuer": the whole issuer name after its common name (the clients read both).
        cJSON_AddStringToObject(object, "issuer", info.GetIssuer().c_str());
        // Same hash as in IdentityThumbprints, so a client can compare this value before and after
        // a forced renewal.
        cJSON_AddStringToObject(object, "fingerprint", info.GetThumbPrint("sha256").GetStr().c_str());
        cJSON_AddStringToObject(object, "orgShortName", info.mOrgShortName.c_str());
    } else {
        // Only these three members are sent empty; dates, issuer, algorithm and fingerprint are
        // left out altogether, so a client must cope with their absence.
        cJSON_AddStringToObject(object, "region", "");
        cJSON_AddStringToObject(object, "orgId", "");
        cJSON_AddStringToObject(object, "email", "");
    }
    std::string out;
    WebMessage::PrintJSON(object, out);
    return out;
}

std::string pWebService::ProcessGetCertDetails(mg_connection* connection, const Request* request,
                                               const tav::IPAddr&, void*) {
    WebValidation v(connection, request, true);
    std::string name;
    // A missing name is only noted in v at this point. The access refusal is returned first, so a
    // caller without access gets no parameter errors.
    v.GetStr("name", name, "", true);
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;
    return CertDetails(name);
}

std::string pWebService::ProcessForceCertRenewal(mg_connection* connection, const Request* request,
                                                 const tav::IPAddr&, void*) {
    WebValidation v(connection, request, true);
    if (!v.IsAuth(request)) return AccessRefusal();
    logger.Write(Log::EVENT, "ProcessForceCertRenewal called by WebService (ReactivateName)");
    pClientServices* services = pClientServices::GetSingleton();
    const std::map<std::string, std::string> before = IdentityThumbprints(services);
    // Stored before the check starts, so that the check runs with the value already in place.
    BaseOsUtils::SetRegistryULong(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ServiceSettingsKey, kForceRenewalValue,
                                  1);
    // The second snapshot is taken as soon as this returns, so only certificates replaced by then
    // count as renewed.
    pClientServices::CheckForAutoCertRenewals();
    // A forced renewal replaces every certificate: an identity still holding its old one, holding
    // none, or gone (revoked after its renewal failed) was not renewed.
    const std::map<std::string, std::string> after = IdentityThumbprints(services);
    std::string failed;
    // Walks the identities known before the renewal; one that appears only afterwards is not
    // judged. Example: before {a: T1, b: T2, c: T3} and after {a: T9, b: T2} gives failed = "b,
    // c", as b kept its thumbprint and c is gone. With no identities at all, failed stays empty
    // and the success text is returned.
    for (const auto& [name, thumbprint] : before) {
        const auto now = after.find(name);
        if (now == after.end() || now->second.empty() || now->second == thumbprint)
            failed += (failed.empty() ? "" : ", ") + name;
    }
    if (!failed.empty()) {
        logger.Write(Log::ERR, "ProcessForceCertRenewal: renewal failed for %s", failed.c_str());
        return "{\"m\": \"FORCECERTRENEWALREPLY\",\r\n\"ver\": \"2.0\",\r\n\"error\": \"Certificate renewal failed\"}\r\n";
    }
    // The outcome text travels in "error" on success as well, so a client has to read the text and
    // not just test whether the member is filled.
    return "{\"m\": \"FORCECERTRENEWALREPLY\",\r\n\"ver\": \"2.0\",\r\n\"error\": \"Renewed Certificates\"}\r\n";
}
