// Identity sign-in (an enrolled identity proves itself with a signature instead of a password)
// and enrolment (a new key pair, a certificate request signed by the registry, the certificate
// installed into "Tavoria-My").

#include "RegistryRequest.h"

#include "BaseThread.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "CertificateRequest.h"
#include "CompositeCertName.h"
#include "EncodedCert.h"
#include "EnrolmentServices.h"
#include "Log.h"
#include "OsUtils.h"
#include "SecureName.h"
#include "ShortSignature.h"
#include "ThumbPrint.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The tree is freed when the JsonPtr goes out of scope. Text that is not valid JSON gives a null
// pointer, so a caller tests the result before reading from it. The length is passed along, so
// parsing does not depend on a terminating zero.
JsonPtr ParseJson(const std::string& text) { return JsonPtr(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete); }

std::string Lower(std::string text) {
    // tolower is undefined for negative values, which a plain char above 127 can be; taking each
    // character as unsigned char avoids that.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Values placed in a request header line: a line break would start a header of its own.
bool IsHeaderValue(const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; }

// The returned pointer belongs to the parsed tree and dies with it, so callers copy the text while
// their JsonPtr is alive. A missing key, a number or a JSON null all give nullptr, while an empty
// string comes back as a valid pointer to "".
const char* String(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

// cJSON allocates the text, so it is copied and then given back with cJSON_free. A failed print
// becomes an empty string, which AuthenticateSdn takes as a failure to build the message.
std::string Print(const cJSON* json, bool formatted) {
    char* text = formatted ? cJSON_Print(json) : cJSON_PrintUnformatted(json);
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    return out;
}

// A signature or a signed body stands for its bearer: logs show only its length.
std::string Masked(const std::string& secret) { return "****(" + std::to_string(secret.size()) + " bytes)"; }

const char* const kMissingInformation = "Missing information needed to activate";

// The sign-in request, sent again while the registry answers 404. The status, or 0 when nothing
// could be sent.
int PostSignIn(RegistryRequest& request, const std::string& orgId, const std::string& body, std::string& reply,
               std::string& replyHeader) {
    // Refused before anything is posted. The 0 matches neither 200 nor 400, so both callers end in
    // their last branch and return AuthenticationError.
    if (!IsHeaderValue(orgId))
        return 0;
    const std::string path = std::string(RegistryRequest::controller) + "authenticate/sdn";
    int status = 0;
    // Only a 404 is repeated; any other status goes straight back to the caller. If
    // kSignInAttempts were 3, a registry that keeps answering 404 would get three posts with two
    // pauses between them, and the third 404 would be returned.
    for (int attempt = 1;; ++attempt) {
        // HttpPost takes the request headers in this string and leaves the reply's headers in it,
        // from which the status is then read. It has to be built anew for each attempt, or a retry
        // would send the previous reply's headers.
        replyHeader = "x-organization-id: " + orgId + "\r\n";
        reply = request.HttpPost(path, body, replyHeader);
        status = RegistryRequest::GetReturnCode(replyHeader);
        if (status != 404 || attempt >= RegistryRequest::kSignInAttempts)
            return status;
        logger.Write(Log::ERR, "Authenticate Retry %d", attempt);
        BaseThread::ThreadSleep(RegistryRequest::kSignInRetryMs);
    }
}

// The fields are encoded because the message is JSON and may hold characters such as & or +, which
// have a meaning of their own in a form body. The signature covers the message as it was before
// this encoding.
std::string SignInBody(RegistryRequest& request, const std::string& message, const std::string& signature) {
    return "signature=" + request.EncodeToUrl(signature) + "&message=" + request.EncodeToUrl(message);
}

// Logged in place of the real body when the registry answers 400, so the fields that were sent can
// be seen without their values.
const std::string kMaskedSignInBody = "signature=****&message=****";

}  // namespace

// The caller signs the exact text returned here, line breaks and tabs of the formatted print
// included. The same string must therefore be signed and sent; printing the JSON a second time in
// another layout would give a text that the signature does not match.
std::string RegistryRequest::BuildSignInMessage(const std::string& secureName, long long now,
                                                const std::string& random) {
    JsonPtr json(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddNumberToObject(json.get(), "timestamp", static_cast<double>(now));
    cJSON_AddStringToObject(json.get(), "sdn", Lower(secureName).c_str());
    cJSON_AddStringToObject(json.get(), "random", random.c_str());
    return Print(json.get(), true);
}

// Signs in with the identity's own key from the local store. It builds and signs the message,
// finds the registry host from the certificate's region, and hands over to the overload below on a
// new request for that host, so the host of this object plays no part. The failures found here
// leave reason as the caller passed it.
int RegistryRequest::AuthenticateSdn(const std::string& secureName, std::string& accessToken, TimeClass& expiry,
                                     std::string& userJson, std::string& reason) {
    const std::string lower = Lower(secureName);
    std::string random;
    OsUtils::GenerateRandomPassword(random);
    // The current time and a fresh random value make each message different, so each sign-in needs
    // a signature of its own.
    const std::string message = BuildSignInMessage(lower, TimeClass(0).mSeconds, random);
    CertificateInfo cert(secureName, 0, CertStore::kMyStore);
    ShortSignature signature("sha256");
    // The order matters: Sign is reached only with a message to sign and a certificate that was
    // loaded. A missing certificate and a failed signature give the same result and log line.
    if (message.empty() || cert.GetX509() == nullptr ||
        !signature.Sign(reinterpret_cast<const unsigned char*>(message.data()), static_cast<uint32_t>(message.size()),
                        cert)) {
        logger.Write(Log::ERR, "SIGNATURE FAILED using identity: %s, authentication failed.", lower.c_str());
        return AuthenticationError;
    }
    const std::string userName = cert.GetEmail();
    // The region chooses the host and the organization id goes into the request header, so both
    // are needed before the next step. The description is read only when one of them is still
    // empty.
    if (cert.mRegion.empty() || cert.mOrgId.empty())
        cert.ExtractDescriptionInfo();
    const OrganizationInfo org = ParseOrganization(cert.mRegion);
    if (org.host.empty()) {
        logger.Write(Log::ERR, "RegistryRequest::AuthenticateSdn: no registry for the region of %s", lower.c_str());
        return AuthenticationError;
    }
    RegistryRequest request(org.host);
    return request.AuthenticateSdn(cert.mRegion, cert.mOrgId, userName, message, signature.GetSignature(), accessToken,
                                   expiry, userJson, reason);
}

// Posts a message that is already signed and sorts the outcome by status: 200 is parsed, 400
// yields a reason, and the rest is a plain failure. Token, expiry and user are collected in locals
// and copied out only at the end, so a failed sign-in leaves the caller's three values untouched.
int RegistryRequest::AuthenticateSdn(const std::string& region, const std::string& orgId, const std::string& userName,
                                     const std::string& message, const std::string& signature,
                                     std::string& accessToken, TimeClass& expiry, std::string& userJson,
                                     std::string& reason) {
    std::string reply;
    std::string replyHeader;
    const int status = PostSignIn(*this, orgId, SignInBody(*this, message, signature), reply, replyHeader);
    if (status == 200) {
        TimeClass serverTime;
        // A 200 reply counts only if its headers also yield a time stamp. The value goes no
        // further here, whereas AuthenticateAndActivate passes it on to the clock check of the
        // activation.
        if (ExtractTimeStamp(replyHeader, serverTime) != NoError) {
            logger.Write(Log::ERR, "RegistryRequest::AuthenticateSdn: username[%s] region[%s] orgId[%s] - ExtractTimeStamp Error",
                         userName.c_str(), region.c_str(), orgId.c_str());
            return ParseError;
        }
        std::string token;
        std::string user;
        TimeClass until;
        // Whatever the parser reports, ClockSyncError included, reaches the caller as ParseError.
        if (ParseAuthenticateSdn(reply, token, until, user) != NoError) {
            // The reply carries the token: only its length is logged.
            logger.Write(Log::ERR,
                         "RegistryRequest::AuthenticateSdn: username[%s] region[%s] orgId[%s] - ParseAuthenticateSdn Error. "
                         "Failed to parse: %s",
                         userName.c_str(), region.c_str(), orgId.c_str(), Masked(reply).c_str());
            return ParseError;
        }
        accessToken = token;
        expiry = until;
        userJson = user;
        return NoError;
    }
    // This is the only status for which the body is searched for a reason. A caller that shows
    // reason has to expect it unchanged after the other failures.
    if (status == 400) {
        ParseResponseError(reply, reason);
        logger.Write(Log::ERR, "RegistryRequest::AuthenticateSdn: username[%s] region[%s] orgId[%s] - Error Returned [%s]",
                     userName.c_str(), region.c_str(), orgId.c_str(), reason.c_str());
        const std::string path = std::string(controller) + "authenticate/sdn";
        logger.Write(Log::ERR, "RegistryRequest::AuthenticateSdn: _req1[%s] _req2[%s] _text[%s]", path.c_str(),
                     kMaskedSignInBody.c_str(), reply.c_str());
        return AuthenticationError;
    }
    // Also reached with 404 after the last attempt, and with 0 when the organization id could not
    // be put into a header.
    logger.Write(Log::ERR, "RegistryRequest::AuthenticateSdn: username[%s] region[%s] orgId[%s] - Failed code: %d",
                 userName.c_str(), region.c_str(), orgId.c_str(), status);
    return AuthenticationError;
}

// Requires the strings accessToken and expiresAt and an object named user; issuedAt may be absent.
// The outputs are written after the last check, so an error never leaves them half filled.
int RegistryRequest::ParseAuthenticateSdn(const std::string& reply, std::string& accessToken, TimeClass& expiry,
                                          std::string& userJson) {
    JsonPtr json = ParseJson(reply);
    if (!json)
        return ParseError;
    const char* token = String(json.get(), "accessToken");
    const char* expires = String(json.get(), "expiresAt");
    if (token == nullptr || expires == nullptr)
        return ParseError;
    // A missing or empty issuedAt skips the age check instead of failing the reply.
    if (const char* issued = String(json.get(), "issuedAt"); issued != nullptr && issued[0] != '\0') {
        std::string text = issued;
        TimeClass at;  // a date that cannot be read stays at zero, far outside the window
        at.PutJwtDateTime(text);
        const long long age = at.GetElapsedSeconds();
        // Bounds the gap between the registry's clock and this one. An age of 300 seconds passes
        // and 301 is refused; on the other side, where the token appears to come from the future,
        // -299 passes and -300 is refused.
        if (age < -299 || age > 300)
            return ClockSyncError;
    }
    std::string expiresText = expires;
    TimeClass until;
    // Unlike issuedAt, an expiry that is empty or cannot be read is an error at once, since the
    // caller relies on it.
    if (expiresText.empty() || !until.PutJwtDateTime(expiresText))
        return ParseError;
    const cJSON* user = cJSON_GetObjectItemCaseSensitive(json.get(), "user");
    if (!cJSON_IsObject(user))
        return ParseError;
    // The token still points into the JSON tree, so it is copied here, before json is destroyed on
    // return.
    accessToken = token;
    expiry = until;
    userJson = Print(user, true);
    return NoError;
}

// Enrols several names with one sign-in. The caller brings the signed message, the token from the
// reply serves every name in turn, and the names are activated one after another until the first
// failure.
int RegistryRequest::AuthenticateAndActivate(const std::string& region, const std::string& orgShortName,
                                             const std::string& orgId, const std::string& userName,
                                             const std::string& message, const std::string& signature,
                                             const EnrolmentCard& card, const std::vector<SecureName>& names) {
    std::string record = "AuthenticateAndActivate:\nregion:         " + region + "\norgId:          " + orgId +
                         "\norganization:   " + orgShortName + "\nusername:       " + userName +
                         "\nmessage:        " + Masked(message) + "\nsignature:      " + Masked(signature) +
                         "\nfirstName:      " + card.firstName + "\nlastName:       " + card.lastName +
                         "\nidentity:       ";
    // The first name follows the label and each further one starts a new line, indented to stand
    // beneath it.
    for (size_t i = 0; i < names.size(); ++i)
        record += (i == 0 ? "" : "\n                ") + Lower(names[i].c_str());
    logger.Write(Log::ERR, "%s", record.c_str());

    std::string reply;
    std::string replyHeader;
    const int status = PostSignIn(*this, orgId, SignInBody(*this, message, signature), reply, replyHeader);
    TimeClass serverTime(0);
    if (status == 200) {
        // This time is the registry's side of the clock comparison in _ActivateName, so activation
        // cannot go on without it.
        if (ExtractTimeStamp(replyHeader, serverTime) != NoError) {
            logger.Write(Log::ERR, "RegistryRequest::AuthenticateAndActivate: ExtractTimeStamp Error");
            return ParseError;
        }
        std::string token;
        std::string userJson;
        TimeClass expiry;
        if (ParseAuthenticateSdn(reply, token, expiry, userJson) != NoError) {
            logger.Write(Log::ERR, "RegistryRequest::AuthenticateAndActivate: ParseAuthenticateSdn Error:");
            return ParseError;
        }
        EnrolmentServices& services = EnrolmentServices::Current();
        const std::string deviceId = services.GetDeviceId(orgId);
        // Declared outside the loop because it gathers the device names. With two names on devices
        // A and B, the first update carries A and the second carries both.
        EnrolmentCard enrolled;
        // With an empty list the loop does nothing and the result is NoError, so success then
        // means only that the sign-in worked.
        for (const SecureName& name : names) {
            std::string errorText;
            const int code =
                ActivateName(region, orgShortName, orgId, userName, name, deviceId, serverTime, token, errorText);
            // The first failure ends the whole run. Names activated before it stay installed and
            // registered, later ones are not tried, and errorText is dropped, so the caller learns
            // only the code.
            if (code != NoError) {
                logger.Write(Log::ERR, "RegistryRequest::AuthenticateAndActivate: %s FAILED, code %s.", name.c_str(),
                             GetErrorStr(code).c_str());
                return code;
            }
            logger.Write(Log::ERR, "RegistryRequest::AuthenticateAndActivate: %s SUCCESS.", name.c_str());
            // These updates come after ActivateName has succeeded, when the certificate is in the
            // store, so a name that failed is never announced as a new identity.
            services.ClearParametersFromCache(name.GetFullUserName());
            services.AddNewIdentity(name, false);
            enrolled.firstName = card.firstName;
            enrolled.lastName = card.lastName;
            enrolled.email = userName;
            enrolled.cardTimeStamp = TimeClass(-600);
            enrolled.deviceNames.insert(name.GetDevice());
            services.UpdatePeerUserInfo(name, name.GetFullUserName(), enrolled);
        }
        return NoError;
    }
    // The reason serves only the log here; the caller gets AuthenticationError as for other
    // refused statuses.
    if (status == 400) {
        std::string reason;
        ParseResponseError(reply, reason);
        logger.Write(Log::ERR, "AuthenticateAndActivate username[%s] region[%s] orgId[%s] - Error Returned [%s]",
                     userName.c_str(), region.c_str(), orgId.c_str(), reason.c_str());
        const std::string path = std::string(controller) + "authenticate/sdn";
        logger.Write(Log::ERR, "AuthenticateAndActivate: _req1[%s] _req2[%s] _text[%s]", path.c_str(),
                     kMaskedSignInBody.c_str(), reply.c_str());
        return AuthenticationError;
    }
    logger.Write(Log::ERR, "AuthenticateAndActivate: username[%s] region[%s] orgId[%s] - Failed code: %d",
                 userName.c_str(), region.c_str(), orgId.c_str(), status);
    return AuthenticationError;
}

// Finds the host for the region and runs the activation on a new request to it, since that host
// need not be the one this object talks to. A region without a known host ends here with
// MissingInformation.
int RegistryRequest::ActivateName(const std::string& region, const std::string& orgShortName, const std::string& orgId,
                                  const std::string& userName, const SecureName& name, const std::string& deviceId,
                                  const TimeClass& serverTime, const std::string& accessToken,
                                  std::string& errorText) {
    const OrganizationInfo org = ParseOrganization(region);
    if (org.host.empty()) {
        errorText = kMissingInformation;
        return MissingInformation;
    }
    RegistryRequest request(org.host);
    return request._ActivateName(region, orgShortName, orgId, userName, name, deviceId, serverTime, accessToken,
                                 errorText);
}

// The checks that need neither a key nor the network come first: missing values, the clocks, then
// the token. After them the key pair and certificate request are made, the registry signs the
// request, and the certificate is imported.
int RegistryRequest::_ActivateName(const std::string& region, const std::string& orgShortName,
                                   const std::string& orgId, const std::string& userName, const SecureName& name,
                                   const std::string& deviceId, const TimeClass& serverTime,
                                   const std::string& accessToken, std::string& errorText) {
    if (region.empty() || orgId.empty() || userName.empty()) {
        errorText = kMissingInformation;
        return MissingInformation;
    }
    const TimeClass now(0);
    // The absolute value catches a clock that is ahead as well as one that is behind. A difference
    // of exactly kClockSlackSeconds still passes.
    if (std::llabs(static_cast<long long>(serverTime.mSeconds - now.mSeconds)) > kClockSlackSeconds) {
        logger.Write(Log::ERR, "Inconsistent(2) clocks. Server: %s Client: %s", serverTime.GetDateTime(false).c_str(),
                     now.GetDateTime(false).c_str());
        errorText = "Inconsistent clocks with server.  Please verify your computer's time and time zone.";
        return ClockSyncError;
    }
    // The token goes into a header line: one with a line break is not sent (and no key is made).
    if (!IsHeaderValue(accessToken)) {
        errorText = "Error sending activation request to server.";
        return LoginError;
    }
    const TimeClass start(0);
    CertificateRequest certRequest(kIdentityUsage, region, orgShortName, orgId, ECDSA_P256);
    certRequest.commonName = name.c_str();
    certRequest.email = userName;
    // Making the request also makes the key, which stays pending until the matching certificate is
    // installed. An empty result means there is nothing to send.
    const std::string csr = certRequest.GetBase64Request(true, nullptr, nullptr);
    if (csr.empty()) {
        logger.Write(Log::ERR, "RegistryRequest::ActivateName: no certificate request for %s", name.c_str());
        errorText = "Could not make the certificate request.";
        return PrivateKeyError;
    }
    RemoveFingerPrintCache(CompositeCertName(name, 0), "");
    logger.Write(Log::ERR, "RegistryRequest::ActivateName: Request cert signature for %s", name.c_str());
    const std::string path = std::string(controller) + "sign";
    // As in the sign-in, this string goes out with the request headers and comes back with the
    // reply's, so the status can be read from it only after HttpPost.
    std::string header = "Authorization: Bearer " + accessToken + "\r\n";
    std::string reply = HttpPost(
        path, "sdn=" + EncodeToUrl(name.c_str()) + "&request=" + EncodeToUrl(csr) + "&deviceId=" + EncodeToUrl(deviceId),
        header);
    const int status = GetReturnCode(header);
    logger.Write(Log::EVENT, "RegistryRequest::ActivateName - identity %s HttpPost to %s completed in %d msec",
                 name.c_str(), path.c_str(), static_cast<int>(start.GetElapsedMSecs()));
    // Anything in front of the certificate is cut off, because ImportCertificate decodes the text
    // from its start. A reply without the marker is logged as it came, which keeps the registry's
    // error text even when the status check below ends the call.
    if (const size_t at = reply.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos)
        reply.erase(0, at);
    else
        logger.Write(Log::ERR, "\n%s\n", reply.c_str());
    // This return leaves the pending key in place; only a failed import further down deletes it.
    if (status != 200) {
        errorText = "Error sending activation request to server.";
        return LoginError;
    }
    logger.Write(Log::ERR, "Got Signed Certificate now importing\n");
    const TimeClass importStart(0);
    // An empty string means success here; any other text is the error and is passed to the caller
    // unchanged.
    const std::string importError = ImportCertificate(reply, name.c_str());
    logger.Write(Log::EVENT, "RegistryRequest::ActivateName - identity %s ImportCertificate completed in %d msec",
                 name.c_str(), static_cast<int>(importStart.GetElapsedMSecs()));
    if (importError.empty())
        return NoError;
    errorText = importError;
    // The certificate for this key was refused or could not be saved, so the key is removed rather
    // than left waiting for a certificate.
    CertStore::DeletePendingKey(CompositeCertName(name, 0));
    return CertificateError;
}

// Returns an empty string on success and an error text otherwise. Some failures return the reply
// itself, so that a message sent in place of a certificate reaches the user. The certificate is
// decoded, matched to the expected name, validated, saved and then read back, in that order, so
// nothing is stored before the checks have passed.
std::string RegistryRequest::ImportCertificate(const std::string& reply, const std::string& expectedName) {
    if (reply.empty() || reply == "0")
        return "No Certificate Returned";
    // The opening line of a PEM certificate alone has 27 characters, so a text this short cannot
    // hold a certificate and is handed back as the message.
    if (reply.size() <= 28)
        return reply;
    EncodedCert encoded;
    if (!encoded.PutBase64(reply)) {
        logger.Write(Log::ERR, "RegistryRequest::ImportCertificate Failed to load signed certificate\n");
        return reply;
    }
    CertificateInfo cert(encoded, CertStore::kMyStore, false, true);
    // The name is compared without regard to case. An empty expectedName skips the comparison, and
    // an empty common name passes it, to be refused further down.
    const std::string cn = cert.GetCommonName();
    // A certificate of another name would replace that name's certificates and make its
    // pending key permanent.
    if (!expectedName.empty() && !cn.empty() && Lower(cn) != Lower(expectedName)) {
        logger.Write(Log::ERR, "RegistryRequest::ImportCertificate Failed to install signed certificate, it names %s, not %s",
                     cn.c_str(), expectedName.c_str());
        return "Invalid Cert";
    }
    int err = 0;
    // Must stay ahead of SaveToStore, so that a certificate that does not validate never gets into
    // the store.
    if (!cert.IsValidTavoriaCert(err, true)) {
        logger.Write(Log::ERR, "RegistryRequest::ImportCertificate Failed to install signed certificate, FAILED TO VALIDATE");
        return "Invalid Cert";
    }
    if (cn.empty()) {
        logger.Write(Log::ERR, "RegistryRequest::ImportCertificate Failed to install signed certificate, common name is empty.");
        return reply;
    }
    if (!cert.SaveToStore(false)) {
        logger.Write(Log::ERR, "RegistryRequest::ImportCertificate Failed to save the certificate of %s to the store",
                     cn.c_str());
        return "Save-to-store failed";
    }
    // Looks the certificate up again by name, so success is reported only if the store now returns
    // it. If the lookup finds nothing, the names differ and the import counts as failed.
    const CertificateInfo saved(cn, 0, CertStore::kMyStore, false, false);
    if (saved.GetCommonName() != cn) {
        logger.Write(Log::ERR, "RegistryRequest::ImportCertificate Failed to install signed certificate, common name is empty.");
        return reply;
    }
    logger.Write(Log::EVENT, "RegistryRequest::ImportCertificate Certificate %s (%s) installed successfully", cn.c_str(),
                 saved.GetThumbPrint("sha256").GetStr().c_str());
    return "";
}
