// Enrolment commands: USERLOOKUP (the user's organisation and next login step), REQUESTIDENTITIES
// (log in and enrol the device's identity), SIGNUP (register a new user, then enrol),
// AUTHENTICATE (log a local identity in at the registry) and CHANGEPASSWORD (accepted, changes
// nothing). All of them need the token.

#include <cjson/cJSON.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BaseOsUtils.h"
#include "CertificateInfo.h"
#include "DeviceInfo.h"
#include "EnrolmentReplies.h"
#include "Log.h"
#include "MutexLocker.h"
#include "RegistryRequest.h"
#include "RunFunctionThread.h"
#include "TimeClass.h"
#include "pClientServices.h"
#include "pWebService.h"

// Sign-ups in waiting, keyed by username. ProcessNewUser stores the one-time password and device
// type when a login shows that the user must register first, and ProcessSignup picks them up, so
// the client does not send them again. A later login attempt for the same username replaces the
// entry.
std::map<std::string, pWebService::NewUserRequest> pWebService::gNewUserRequests;

namespace {

constexpr const char* kIdentityStore = "Tavoria-My";
constexpr const char* kInvalidLocator = "Invalid locator. Expected <region>-<org_shortname>. Example: us-olvesta";
// Compared with a lower-cased domain extension in ProcessIdentities, so it has to stay in lower
// case.
constexpr const char* kPreferredExtension = "olvesta";

std::string Pack(const WebMessage& reply) {
    std::string out;
    reply.PackJSON(out);
    return out;
}

// Builds the error form of the REQUESTIDENTITIES and SIGNUP answers. The code is often the
// registry's status, but it is 200 where the login worked and a later step did not, so a client
// has to read the error text as well. missingInfo is set for the two cases that ask for a second
// factor.
std::string Failure(const std::string& error, int code, bool missingInfo = false) {
    RequestIdentitiesReply reply;
    reply.mError = error;
    reply.returnCode = code;
    reply.missingInfo = missingInfo;
    return Pack(reply);
}

}  // namespace

// The registry is read on the first call and the value is kept for the life of the process, so a
// later change of DefaultDomain is not seen until a restart. An empty result is not kept: the next
// call reads again.
std::string pWebService::GetDefaultSignUpDomain() {
    static std::string defaultDomain;
    if (defaultDomain.empty())
        BaseOsUtils::GetRegistryString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey,
                                       "DefaultDomain", defaultDomain, "users.olvesta");
    return defaultDomain;
}

// Parameters are gathered first, but nothing is sent to the registry until the token check and
// then Validate have passed. The lookup tells the organisation and the next step; the answer
// passes that step on, or one of the reply's special values for a failed lookup or a step not
// handled here.
std::string pWebService::ProcessUserLookup(mg_connection* connection, const Request* request, const tav::IPAddr&,
                                           void*) {
    WebValidation v(connection, request, true);
    std::string username, locator, skipOtp, inviteOrgId;
    v.GetStr("username", username, "", true);
    v.GetStr("locator", locator, "", true);
    v.GetStr("skipOtp", skipOtp, "", false);
    v.GetStr("inviteOrgId", inviteOrgId, "0", false);
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;
    // This message goes back as bare text, not as a packed reply, so a client must not expect JSON
    // here.
    if (locator.find('-') == std::string::npos) return kInvalidLocator;

    const OrganizationInfo organisation = RegistryRequest::ParseOrganization(locator);
    RegistryRequest registry(organisation.host);
    UserLookupReply reply;
    unsigned next = 0;
    // "0" stands for no organisation; the lookup overwrites it when it finds one, and the
    // invitation test below relies on the same value.
    std::string orgId = "0", text;
    const int status = registry.RequestUserLookup(organisation.orgShortName, username, next, orgId, text);
    reply.orgId = orgId;
    if (status != 200) {
        reply.nextStep = UserLookupReply::kLookupFailed;
        return Pack(reply);
    }
    // An organisation that already has a local identity keeps its device id, because existing
    // identities go with it. For one without, a fresh id is made at each successful lookup.
    if (IdentityOrganisationIds().count(orgId) == 0) pClientServices::CreateNewDeviceId(orgId);
    // skipOtp set to "1" forces step 0 whatever the registry asked for, so no passwordless token
    // is requested.
    if (next == 0 || skipOtp == "1") {
        reply.nextStep = 0;
    } else if (next == 1) {
        // The invitation fills in only where the lookup found no organisation. With a lookup
        // result of "0" and an invitation for "57", both the reply and the token request use "57";
        // with a lookup result of "12" the invitation is ignored.
        if (orgId == "0" && !inviteOrgId.empty() && inviteOrgId != "0") reply.orgId = orgId = inviteOrgId;
        reply.nextStep = registry.RequestPasswordlessToken(orgId, username) == 200 ? 1 : UserLookupReply::kLookupFailed;
    } else {
        reply.nextStep = UserLookupReply::kUnsupportedStep;
    }
    return Pack(reply);
}

// Remembers the login data for ProcessSignup and tells the client what to ask the user for. Code
// 409 gives missingInfo without newPassword, 419 gives both, 424 gives neither, and 425 gives
// newPassword without missingInfo.
std::string pWebService::ProcessNewUser(const std::string& username, const std::string& deviceType,
                                        const std::string& otp, int code) {
    gNewUserRequests[username] = NewUserRequest{otp, deviceType};
    RequestIdentitiesReply reply;
    reply.isNew = true;
    reply.missingInfo = code != 424 && code != 425;
    reply.newPassword = code != 409 && code != 424;
    return Pack(reply);
}

// Turns a successful login into one enrolled identity. Without an identity argument the registry
// is asked for the candidates; with one, that name is the single candidate. One candidate is then
// chosen, activated unless its account is already local, and reported. ProcessRequestIdentities
// and ProcessSignup both end here.
std::string pWebService::ProcessIdentities(const std::string& region, const std::string& orgId,
                                           const std::string& username, RegistryRequest& registry,
                                           const std::string& token, RegistryRequest::UserInfo& user,
                                           const std::string& deviceType, const std::string& identity) {
    pClientServices* services = pClientServices::GetSingleton();
    RequestIdentitiesReply reply;
    reply.firstName = user.firstName;
    reply.lastName = user.lastName;
    RegistryRequest::IdentitiesData data;
    if (identity.empty()) {
        DeviceInfo ids;
        ids.LoadDeviceIds(IdentityOrganisationIds());
        ids.StashDeviceIds();
        const int status = registry.RequestIdentities(deviceType, services->GetDeviceId(orgId), token, data);
        if (status != 200) return Failure(data.statusText, status);
    } else {
        const SecureName name(identity);
        // The pair holds the user name first and the device second, the same layout the code below
        // expects from the registry's list. The full name is joined the other way round: user
        // "ann.users.olvesta" and device "mac1" give "mac1.ann.users.olvesta".
        data.identities.emplace_back(name.GetFullUserName(), name.GetDevice());
        // Set by hand so that this path passes the status test below, which was written for the
        // registry's answer.
        data.statusText = "SUCCESS";
    }
    // A prefix test: "SUCCESS" followed by further text passes, while a text with the word later
    // on does not. The code is 200 because the request itself was answered; the reason is in the
    // error text.
    if (data.statusText.rfind("SUCCESS", 0) != 0) return Failure(data.statusText, 200);
    // Enrolment and renewal of client services run under the same lock; a busy lock is reported,
    // not waited for.
    if (!pClientServices::gActivateMutex.TryLock()) {
        logger.Write(Log::ERR, "pWebService::ProcessIdentities - another activation is running");
        return Failure("Another activation or renewal is in progress; try again", 200);
    }
    bool success = false;
    std::string failure;
    // The first candidate is the fallback, and the first one with the preferred extension replaces
    // it. The pointer refers into data.identities, so the list must not change while chosen is in
    // use.
    const auto* chosen = data.identities.empty() ? nullptr : &data.identities.front();
    for (const auto& entry : data.identities) {
        const SecureName name(static_cast<const std::string&>(entry.second) + "." +
                              static_cast<const std::string&>(entry.first));
        if (static_cast<const std::string&>(name.GetDomainExtension().GetLowerCase()) == kPreferredExtension) {
            chosen = &entry;
            break;
        }
    }
    if (chosen != nullptr) {
        const SecureName name(static_cast<const std::string&>(chosen->second) + "." +
                              static_cast<const std::string&>(chosen->first));
        SecureName existing;
        bool isClient = false;
        std::string response;
        // The search is by user name without the device, so an account enrolled locally under
        // another device name also counts as existing. That is treated as success: nothing is
        // activated, and the reply still reports one identity.
        if (services->GetIdentity(static_cast<const std::string&>(name.GetFullUserName()), existing, isClient)) {
            response = "Domain user already exists as " + static_cast<const std::string&>(existing);
            success = true;
        } else {
            const TimeClass started;
            const int result =
                RegistryRequest::ActivateName(region, user.organization_name, orgId, username, name,
                                              services->GetDeviceId(orgId), data.timestamp, token, response);
            success = result == 0;
            if (success) {
                // The job is allocated on the heap because the thread can still be running after
                // this method has returned. It travels as a char pointer, so
                // StartUpActivatedIdentity has to cast it back to exactly this type; nothing here
                // deletes it.
                auto* job = new pClientServices::ActivatedIdentityJob{name, user};
                (new RunFunctionThread(&pClientServices::StartUpActivatedIdentity, reinterpret_cast<char*>(job),
                                       "pClientServices::StartUpIdentity"))
                    ->Start(nullptr);
            } else if (response.empty()) {
                // The registry's own text has priority; the error code is translated only when no
                // text came back.
                response = "Activation failed: " + RegistryRequest::GetErrorStr(result);
            }
            logger.Write(Log::EVENT, "%s activation completed in %d msec", name.c_str(),
                         static_cast<int>(started.GetElapsedMSecs()));
        }
        reply.activationResults[name] = response;
        if (!success) failure = response;
    } else {
        failure = "No identity to activate";
    }
    pClientServices::gActivateMutex.Unlock();
    if (success) {
        // At most one identity is activated per request, so the count is 1 or keeps its default.
        reply.numActivated = 1;
    } else {
        logger.Write(Log::ERR, "Error activating 1st identity.  Not activating others");
        reply.mError = failure;
    }
    // Stays 200 even if the activation failed; mError and activationResults carry the outcome.
    reply.returnCode = 200;
    return Pack(reply);
}

// Logs the user in and branches on the registry's status: 200 goes on to enrolment, four codes
// lead to registration, and the rest become an error reply. Required are a password or one-time
// password, a region or locator, and a device type or identity, besides orgId and username.
std::string pWebService::ProcessRequestIdentities(mg_connection* connection, const Request* request,
                                                  const tav::IPAddr&, void*) {
    WebValidation v(connection, request, true);
    std::string password, otp, region, locator, orgId, username, mfaCode, deviceType, identity;
    const bool hasPassword = v.GetStr("password", password, "", false);
    const bool hasOtp = v.GetStr("otp", otp, "", false);
    v.CheckOr(hasPassword, hasOtp, true);
    const bool hasRegion = v.GetStr("region", region, "", false);
    const bool hasLocator = v.GetStr("locator", locator, "", false);
    v.CheckOr(hasRegion, hasLocator, true);
    v.GetStr("orgId", orgId, "", true);
    v.GetStr("username", username, "", true);
    v.GetStr("mfaCode", mfaCode, "", false);
    const bool hasDeviceType = v.GetStr("deviceType", deviceType, "", false);
    const bool hasIdentity = v.GetStr("identity", identity, "", false);
    v.CheckOr(hasDeviceType, hasIdentity, true);
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;

    // The locator wins when both it and the region are given; the checks above make sure that one
    // of them was sent.
    const OrganizationInfo organisation = RegistryRequest::ParseOrganization(locator.empty() ? region : locator);
    RegistryRequest registry(organisation.host);
    std::string token;
    TimeClass expiry;
    RegistryRequest::UserInfo user;
    const int status = registry.RequestAuthenticate(orgId, username, password, otp, mfaCode, token, expiry, user);
    switch (status) {
        case 200:
            return ProcessIdentities(organisation.region, orgId, username, registry, token, user, deviceType, identity);
        // These four mean that the user has to register first. The status is passed on because
        // ProcessNewUser derives from it which details are still wanted.
        case 409:
        case 419:
        case 424:
        case 425:
            return ProcessNewUser(username, deviceType, otp, status);
        case 401:
            return Failure("Bad email address, password or activation code", 401);
        case 405:
            return Failure("Timestamp outside of allowed range. Check your system clock.", 405);
        case 428:
            // missingInfo is true here, which lets the client tell a missing second factor from a
            // wrong password; it can repeat the request with mfaCode filled in.
            return Failure(std::string("MFA Required - ") + "Authenticator-App", 428, true);
        case RegistryRequest::kAuthHardwareKey:
            return Failure(std::string("MFA Required - ") + "YubiKey", RegistryRequest::kAuthHardwareKey, true);
        default:
            return Failure("Failed RequestIdentities. Code " + std::to_string(status), status);
    }
}

// Second half of a registration that began in ProcessRequestIdentities. No parameter is marked as
// required; the gate is the pending entry, and a username without one is answered with code 301
// before the registry is contacted.
std::string pWebService::ProcessSignup(mg_connection* connection, const Request* request, const tav::IPAddr&,
                                       void*) {
    WebValidation v(connection, request, true);
    std::string region, locator, orgId, username, fname, lname, newPassword, domain;
    v.GetStr("region", region, "", false);
    v.GetStr("locator", locator, "", false);
    v.GetStr("orgId", orgId, "", false);
    v.GetStr("username", username, "", false);
    v.GetStr("fname", fname, "", false);
    v.GetStr("lname", lname, "", false);
    v.GetStr("newPassword", newPassword, "", false);
    v.GetStr("domain", domain, GetDefaultSignUpDomain(), false);
    // Signing up enrols the device into an account: only the token holder may ask for it.
    if (!v.IsAuth(request)) return AccessRefusal();
    const auto pending = gNewUserRequests.find(username);
    if (pending == gNewUserRequests.end()) return Failure("SignUp failed", 301);
    // Copied, so that the values used below do not depend on the map, where another login for the
    // same username may replace the entry.
    const NewUserRequest entry = pending->second;

    const OrganizationInfo organisation = RegistryRequest::ParseOrganization(locator.empty() ? region : locator);
    RegistryRequest registry(organisation.host);
    // The default domain gets the region as prefix on the three named regions: region "stage"
    // turns "users.olvesta" into "stage-users.olvesta". A domain that differs from the default is
    // used as sent.
    if (domain == GetDefaultSignUpDomain()) {
        for (const char* prefix : {"test", "stage", "dev"})
            if (organisation.region == prefix) domain = std::string(prefix) + "-" + domain;
    }
    std::string token;
    TimeClass expiry;
    RegistryRequest::UserInfo user;
    const int status =
        registry.RequestSignUp(orgId, username, fname, lname, domain, newPassword, entry.otp, token, expiry, user);
    if (status != 200) return Failure("SignUp failed", status);
    // The device type comes from the pending entry, and the empty identity makes ProcessIdentities
    // ask the registry for the new user's names.
    return ProcessIdentities(organisation.region, orgId, username, registry, token, user, entry.deviceType, "");
}

// Finds the local identity of the account, logs it in with AuthenticateSdn and returns the access
// token with its expiry. Both failures come back as a normal reply with mError set and no token.
std::string pWebService::ProcessAuthenticate(mg_connection* connection, const Request* request, const tav::IPAddr&,
                                             void*) {
    WebValidation v(connection, request, true);
    std::string account;
    v.GetStr("account", account, "", true);
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;
    AuthenticateReply reply;
    SecureName identity;
    bool isClient = false;
    if (!pClientServices::GetSingleton()->GetIdentity(account, identity, isClient)) {
        logger.Write(Log::ERR, "Error calling GetIdentity with account %s", account.c_str());
        reply.mError = "GetIdentity error";
        return Pack(reply);
    }
    CertificateInfo cert(static_cast<const std::string&>(identity), 0, kIdentityStore, false, true);
    if (cert.mRegion.empty() || cert.mOrgId.empty() || cert.mOrgShortName.empty()) cert.ExtractDescriptionInfo();
    std::string token, user, reason;
    TimeClass expiry;
    const int result = RegistryRequest::AuthenticateSdn(static_cast<const std::string&>(identity), token, expiry, user,
                                                        reason);
    if (result != 0) {
        logger.Write(Log::ERR, "Error calling RegistryRequest::AuthenticateSdn.  %d %s", result, reason.c_str());
        // The registry's reason is preferred; without one, the numeric result is translated.
        reply.mError = !reason.empty() ? reason
                                       : "Error calling AuthenticateSdn. Reason: " + RegistryRequest::GetErrorStr(result);
        return Pack(reply);
    }
    reply.accessToken = token;
    reply.expiresAt = expiry;
    reply.user = user;
    reply.orgShortName = cert.mOrgShortName;
    return Pack(reply);
}

// Passes the password to client services and reports their result and response text. An unknown
// identity is not an error reply: success is false and the response stays empty.
std::string pWebService::ProcessChangePassword(mg_connection* connection, const Request* request,
                                               const tav::IPAddr&, void*) {
    WebValidation v(connection, request, true);
    std::string name, password;
    v.GetStr("name", name, "", false);
    v.GetStr("password", password, "", false);
    if (!v.IsAuth(request)) return AccessRefusal();
    pClientServices* services = pClientServices::GetSingleton();
    SecureName identity;
    bool isClient = false;
    std::string response;
    bool result = false;
    // The given name is reduced to its user name before the search, so a name that includes the
    // device finds the same account.
    if (services->GetIdentity(static_cast<const std::string&>(SecureName(name).GetFullUserName()), identity,
                              isClient)) {
        result = services->ChangePassword(identity, password, response);
        logger.Write(Log::INFO, "WebService::ProcessChangePassword - Done calling Change Password - Response [%s]",
                     response.c_str());
    } else {
        logger.Write(Log::ERR, "WebService::ProcessChangePassword - Identity not found");
    }
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "m", "CHANGEPASSWORDREPLY");
    cJSON_AddStringToObject(object, "response", response.c_str());
    cJSON_AddBoolToObject(object, "success", result);
    std::string out;
    WebMessage::PrintJSON(object, out);
    return out;
}
