// The upload of the device's facts (operating system, disk encryption, firewall, software
// version ...) to the device's record on the registry, signed by an identity.

#include "RegistryRequest.h"

#include "BaseOsUtils.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "EnrolmentServices.h"
#include "Log.h"
#include "OsUtils.h"
#include "SecureName.h"
#include "ShortSignature.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Used for the token and the organization id, which are joined into header lines below. Only
// carriage return and line feed are refused; an empty value passes.
bool IsHeaderValue(const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; }

}  // namespace

// Supplies the random part; the overload below does the rest, and its result depends on nothing
// but its arguments.
std::string RegistryRequest::BuildDeviceMetadataPayload(const std::string& secureName, const std::string& metadata) {
    std::string random;
    OsUtils::GenerateRandomPassword(random);
    return BuildDeviceMetadataPayload(secureName, metadata, random);
}

// The metadata is added as a string, not as nested JSON, so its quotes are escaped: {"a":1} ends
// up as "metadata":"{\"a\":1}". The receiver has to parse that string a second time.
std::string RegistryRequest::BuildDeviceMetadataPayload(const std::string& secureName, const std::string& metadata,
                                                        const std::string& random) {
    JsonPtr json(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(json.get(), "sdn", Lower(secureName).c_str());
    cJSON* data = cJSON_AddObjectToObject(json.get(), "device_data");
    // The empty text tells SendDeviceMetadata that there is no payload, and it stops with
    // ParseError before signing.
    if (data == nullptr)
        return "";
    cJSON_AddStringToObject(data, "metadata", metadata.c_str());
    cJSON_AddStringToObject(json.get(), "random", random.c_str());
    char* text = cJSON_PrintUnformatted(json.get());
    std::string payload = text != nullptr ? text : "";
    cJSON_free(text);
    // Both removals work on the finished JSON text, so they reach every field: a random value of
    // a+b is sent as ab. They have to happen before signing, because the signature must cover the
    // very text that is sent. cJSON prints UTF-8 bytes as they are, which is why the three-byte
    // sequence can be found here.
    payload = BaseOsUtils::ReplaceAll(payload, "\xE2\x80\x99", "");  // U+2019, the right single quotation mark
    return BaseOsUtils::ReplaceAll(payload, "+", "");
}

// Two signatures are involved: one over the payload, made here, and one over a separate message,
// made by AuthenticateSdn to obtain the token. The payload is signed first, so a missing key ends
// the call before any network traffic.
int RegistryRequest::SendDeviceMetadata(const std::string& secureName, const std::string& metadata) {
    const std::string payload = BuildDeviceMetadataPayload(secureName, metadata);
    if (payload.empty())
        return ParseError;
    CertificateInfo cert(secureName, 0, CertStore::kMyStore);
    ShortSignature signature("sha256");
    if (cert.GetX509() == nullptr ||
        !signature.Sign(reinterpret_cast<const unsigned char*>(payload.data()), static_cast<uint32_t>(payload.size()),
                        cert)) {
        logger.Write(Log::ERR, "RegistryRequest::SendDeviceMetadata SIGNATURE FAILED using identity: %s, authentication failed.",
                     Lower(secureName).c_str());
        return AuthenticationError;
    }
    if (cert.mRegion.empty() || cert.mOrgId.empty())
        cert.ExtractDescriptionInfo();
    const OrganizationInfo org = ParseOrganization(cert.mRegion);
    std::string token;
    std::string userJson;
    std::string reason;
    TimeClass expiry;
    // The host is tested first, so no sign-in is tried for a region without a registry. The reason
    // in the log is filled only when the registry answered the sign-in with 400.
    if (org.host.empty() || AuthenticateSdn(secureName, token, expiry, userJson, reason) != NoError) {
        logger.Write(Log::ERR, "SendDeviceMetadata: error authenticating sdn %s Reason:[%s]", secureName.c_str(),
                     reason.c_str());
        return AuthenticationError;
    }
    RegistryRequest request(org.host);
    return request._SendDeviceMetadata(token, cert.mOrgId, payload, signature.GetSignature(), secureName);
}

// Sends the payload with the token of the sign-in and the signature of the identity. The result is
// the length of the reply in bytes, or 0 when a header value was refused and nothing was sent.
int RegistryRequest::_SendDeviceMetadata(const std::string& accessToken, const std::string& orgId,
                                         const std::string& payload, const std::string& signature,
                                         const std::string& secureName) {
    // Both go into header lines: one with a line break is not sent.
    if (!IsHeaderValue(accessToken) || !IsHeaderValue(orgId))
        return 0;
    const std::string deviceId = EnrolmentServices::Current().GetDeviceId(orgId);
    // The id is one path segment whatever it holds.
    const std::string path = std::string(controller) + "devices/" + EncodePathSegment(deviceId) + "/metadata";
    std::string header = "accept: application/json\r\nAuthorization: Bearer " + accessToken +
                         "\r\nx-organization-id: " + orgId + "\r\n";
    // The payload is encoded only here, after signing, so the decoded form field is again the text
    // that the signature covers.
    const std::string body = "signature=" + EncodeToUrl(signature) + "&message=" + EncodeToUrl(payload);
    const std::string reply = HttpPatchOrPut("PATCH", path, body, header);
    const std::string user = SecureName(secureName).GetFullUserName().c_str();
    // The words in the reply decide which log entry is written, not the HTTP status. The branch
    // affects only the log; the return value is the same on both sides.
    if (reply.find("error") != std::string::npos || reply.find("exception") != std::string::npos ||
        reply.find("Error") != std::string::npos) {
        // The body is the signature and the signed payload: only its length is logged.
        logger.Write(Log::ERR, "DeviceMetadata request [%s][%s][****(%zu bytes)]", path.c_str(), orgId.c_str(),
                     body.size());
        logger.Write(Log::ERR, "DeviceMetadata response from server for [%s][%s]: %s", user.c_str(), deviceId.c_str(),
                     reply.c_str());
    } else {
        logger.Write(Log::EVENT, "DeviceMetadata [%s][%s][%s] Success!", user.c_str(), orgId.c_str(), deviceId.c_str());
    }
    return static_cast<int>(reply.size());
}
