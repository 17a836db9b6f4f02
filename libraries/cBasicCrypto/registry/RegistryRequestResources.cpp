// The server-product operations of the registry client: the owner of a server, server records,
// their update mode, and the resources published for a secure name with their reader.

#include "RegistryRequest.h"

#include "CertificateInfo.h"
#include "Log.h"
#include "MutexLocker.h"
#include "ShortSignature.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <memory>

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The length comes from the string, so the text needs no terminator. Unparsable text gives a null
// pointer, which callers test before using the tree.
JsonPtr ParseJson(const std::string& text) { return JsonPtr(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete); }

// Values placed in a request header line: a line break would start a header of its own.
bool IsHeaderValue(const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; }

// cJSON_Print allocates the text, so it is copied and then released with cJSON_free. A failed
// print gives an empty string.
std::string Print(const cJSON* json) {
    char* text = cJSON_Print(json);
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    return out;
}

// Both values go in unescaped, so callers pass them through IsHeaderValue first.
std::string JsonHeader(const std::string& accessToken, const std::string& orgId) {
    return "Content-Type: application/json\r\nAuthorization: Bearer " + accessToken + "\r\nx-organization-id: " +
           orgId + "\r\n";
}

// A JSON number as a 64-bit integer, truncated toward zero; 0 for anything that is not a
// finite number within range. Narrower fields keep the low bits, as a C cast would.
long long Integer(const cJSON* item) {
    // cJSON_IsNumber is false for null, so a missing key also gives 0. The bound lies just below
    // 2^63 (about 9.223e18), which keeps the cast below defined; NaN and infinities are stopped
    // before it.
    if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble) || std::fabs(item->valuedouble) >= 9.2e18)
        return 0;
    return static_cast<long long>(item->valuedouble);
}

// Leaves out untouched when the key is missing or holds something other than a string, so a
// default or earlier value survives.
void ReadText(const cJSON* object, const char* key, std::string& out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (cJSON_IsString(item) && item->valuestring != nullptr)
        out = item->valuestring;
}

// Appends the strings of an array; other elements are skipped. False when it is not an array.
bool ReadStrings(const cJSON* object, const char* key, std::vector<std::string>& out) {
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!cJSON_IsArray(list))
        return false;
    // An empty array adds nothing and still counts as present.
    const cJSON* element = nullptr;
    cJSON_ArrayForEach(element, list) {
        if (cJSON_IsString(element) && element->valuestring != nullptr)
            out.emplace_back(element->valuestring);
    }
    return true;
}

// The lock guards source, which one thread may replace while another is parsing a reply.
struct ActiveIdentityHolder {
    Mutex lock;
    RegistryRequest::ActiveIdentitySource source;
};

// Never destroyed: a refresh still running at process exit may ask for it.
ActiveIdentityHolder& ActiveIdentity() {
    static ActiveIdentityHolder* holder = new ActiveIdentityHolder;
    return *holder;
}

}  // namespace

// Takes effect for later parses. A parse that copied the previous source before this call may
// still invoke it after this returns.
void RegistryRequest::SetActiveIdentitySource(ActiveIdentitySource source) {
    ActiveIdentityHolder& holder = ActiveIdentity();
    MutexLocker lock(&holder.lock);
    holder.source = std::move(source);
}

// Returns 200, 301 or 500 worked out from the reply text, unlike the calls below, which return the
// code read by GetReturnCode.
int RegistryRequest::RequestVendraServerOwner(const std::string& orgId, const std::string& accessToken,
                                              std::string& userName, std::string& availableName) {
    if (!IsHeaderValue(orgId) || !IsHeaderValue(accessToken))
        return 500;  // nothing sent, as an error reply
    std::string header = "accept: application/json\r\nAuthorization: Bearer " + accessToken +
                         "\r\nx-organization-id: " + orgId + "\r\n";
    const std::string reply = HttpGet(std::string(controller) + "resource/server/owner", header, true);
    // Tested on the raw text before parsing, so an error page that is not JSON gives 500 rather
    // than the 301 of a parse failure.
    if (reply.find("error") != std::string::npos || reply.find("exception") != std::string::npos ||
        reply.find("Error") != std::string::npos)
        return 500;
    JsonPtr json = ParseJson(reply);
    if (!json)
        return 301;
    // Valid JSON of another kind, such as null or an array, gives 200 with both outputs as the
    // caller passed them.
    if (!cJSON_IsObject(json.get()))
        return 200;
    ReadText(json.get(), "userName", userName);
    ReadText(json.get(), "availableSdn", availableName);
    // Both names are needed for success; on 301 one of them may already have been filled in.
    if (availableName.empty() || userName.empty())
        return 301;
    return 200;
}

// Returns 0 when a header value is refused and nothing is sent, otherwise the code that
// GetReturnCode finds after the post.
int RegistryRequest::CreateVendraServer(const std::string& orgId, const std::string& accessToken,
                                        const std::string& secureName, const std::string& friendlyName,
                                        const std::string& description, uint16_t appsInstall, std::string& errorText) {
    if (!IsHeaderValue(orgId) || !IsHeaderValue(accessToken))
        return 0;
    JsonPtr body(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(body.get(), "sdn", secureName.c_str());
    cJSON_AddStringToObject(body.get(), "friendlyName", friendlyName.c_str());
    cJSON_AddStringToObject(body.get(), "description", description.c_str());
    cJSON_AddNumberToObject(body.get(), "appsInstall", appsInstall);
    cJSON_AddNumberToObject(body.get(), "TV1Update", 1);
    cJSON_AddStringToObject(body.get(), "TV1UpdateTime", "02:00:00");
    // Not const: the same string is handed to the HTTP call and then read by GetReturnCode, so the
    // code must be taken after the call.
    std::string header = JsonHeader(accessToken, orgId);
    const std::string reply = HttpPost(std::string(controller) + "resource/server", Print(body.get()), header);
    ParseResponseError(reply, errorText);
    return GetReturnCode(header);
}

// Hands the reply back as raw text for the caller to parse, with errorText filled from the same
// reply. A result of 0 from the header check leaves both untouched.
int RegistryRequest::FetchVendraServerApps(const std::string& secureName, const std::string& accessToken,
                                           const std::string& orgId, std::string& reply, std::string& errorText) {
    if (!IsHeaderValue(orgId) || !IsHeaderValue(accessToken))
        return 0;
    std::string header = JsonHeader(accessToken, orgId);
    // The name is one path segment: encoding leaves a valid secure name as it is.
    reply = HttpGet(std::string(controller) + "resources/sdn/" + EncodePathSegment(secureName), header, true);
    ParseResponseError(reply, errorText);
    return GetReturnCode(header);
}

int RegistryRequest::GetVendraServerDetails(const std::string& serverName, const std::string& accessToken,
                                            const std::string& orgId, std::string& reply, std::string& errorText) {
    if (!IsHeaderValue(orgId) || !IsHeaderValue(accessToken))
        return 0;
    std::string header = JsonHeader(accessToken, orgId);
    // The server name is encoded so that a slash or question mark in it cannot change the path.
    reply = HttpGet(std::string(controller) + "resource/server/" + EncodePathSegment(serverName), header, true);
    ParseResponseError(reply, errorText);
    return GetReturnCode(header);
}

// A flag outside 0 and 1 is left out of the body, which is how a caller says not to send it. For
// example 1, -1, 0 gives appsInstall 1 and TV1Pending 0 with no appsPending, and the signature is
// added in every case.
std::string RegistryRequest::UpdateModeBody(int appsInstall, int appsPending, int tv1Pending,
                                            const std::string& signature) {
    JsonPtr body(cJSON_CreateObject(), cJSON_Delete);
    const std::pair<const char*, int> flags[] = {
        {"appsInstall", appsInstall}, {"appsPending", appsPending}, {"TV1Pending", tv1Pending}};
    for (const auto& [key, value] : flags)
        if (value == 0 || value == 1)
            cJSON_AddNumberToObject(body.get(), key, value);
    cJSON_AddStringToObject(body.get(), "appsInstallSignature", signature.c_str());
    return Print(body.get());
}

// Works in order: reject an empty change, find the organization in the certificate, sign the
// server name, then send the patch. The two kUpdateMode results and 0 mean that no request went
// out.
int RegistryRequest::ChangeVendraServerUpdateMode(const std::string& serverName, const std::string& accessToken,
                                                  int appsInstall, int appsPending, int tv1Pending,
                                                  CertificateInfo& cert, std::string& errorText) {
    if (appsInstall < 0 && appsPending < 0 && tv1Pending < 0) {
        errorText = "Nothing to do";
        return kUpdateModeNothingToDo;
    }
    // Must come before the header check and JsonHeader, since both use the organization id. The
    // certificate object may be changed by this.
    if (cert.mOrgId.empty())
        cert.ExtractDescriptionInfo();
    if (!IsHeaderValue(cert.mOrgId) || !IsHeaderValue(accessToken))
        return 0;
    ShortSignature signature("sha256");
    // Signs the bytes of the plain server name, while the URL carries the encoded form.
    if (!signature.Sign(reinterpret_cast<const unsigned char*>(serverName.data()),
                        static_cast<uint32_t>(serverName.size()), cert)) {
        errorText = "Error signing the request (appsInstallSignature)";
        return kUpdateModeSigningFailed;
    }
    std::string header = JsonHeader(accessToken, cert.mOrgId);
    const std::string reply =
        HttpPatchOrPut("PATCH", std::string(controller) + "resource/server/" + EncodePathSegment(serverName),
                       UpdateModeBody(appsInstall, appsPending, tv1Pending, signature.GetSignature()), header);
    ParseResponseError(reply, errorText);
    return GetReturnCode(header);
}

// Fills out from one JSON object and appends the name of each missing list to text. The lists in
// out are appended to, so pass a fresh ResourceData; after false it may be partly filled.
bool RegistryRequest::ParseResourceReply(const SecureName& owner, const cJSON* value, std::string& text,
                                         ResourceData& out) {
    if (value == nullptr || !cJSON_IsObject(value)) {
        // Replaces the caller's prefix instead of adding to it, as no single list is missing here.
        text = "cJSON_Parse Error";
        return false;
    }
    out.owner = owner;
    // Narrowing keeps the low 16 bits: 65537 becomes 1. A missing id becomes 0.
    out.id = static_cast<uint16_t>(Integer(cJSON_GetObjectItemCaseSensitive(value, "id")));
    ReadText(value, "name", out.name);
    ReadText(value, "scheme", out.scheme);
    ReadText(value, "targetip", out.targetip);
    ReadText(value, "description", out.description);
    ReadText(value, "iconUrl", out.iconUrl);
    ReadText(value, "domain", out.domain);
    ReadText(value, "modified", out.modified);
    out.iconId = static_cast<int32_t>(Integer(cJSON_GetObjectItemCaseSensitive(value, "iconId")));
    // A missing list does not stop the parse, so text can name several: without ports and cnames
    // it ends as "Missing Data: ports cname ".
    bool ok = true;
    const cJSON* ports = cJSON_GetObjectItemCaseSensitive(value, "ports");
    if (cJSON_IsArray(ports)) {
        const cJSON* element = nullptr;
        cJSON_ArrayForEach(element, ports) {
            if (!cJSON_IsObject(element))
                continue;
            ResourceData::AccessPort port;
            // Drops the default "tcp", because ReadText would leave it in place when the reply has
            // no protocol.
            port.protocol.clear();
            ReadText(element, "description", port.description);
            ReadText(element, "protocol", port.protocol);
            port.port = static_cast<int32_t>(Integer(cJSON_GetObjectItemCaseSensitive(element, "port")));
            port.mappedPort = static_cast<int32_t>(Integer(cJSON_GetObjectItemCaseSensitive(element, "mappedPort")));
            // A missing "default", or a value other than JSON true, reads as false.
            port.isDefault = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(element, "default"));
            out.ports.push_back(std::move(port));
        }
    } else {
        text += "ports ";
        ok = false;
    }
    if (!ReadStrings(value, "acl", out.acl)) {
        text += "acl ";
        ok = false;
    }
    if (!ReadStrings(value, "cnames", out.cnames)) {
        text += "cname ";
        return false;
    }
    return ok;
}

// Parses the text, asks the active identity source for the owner, and lets the other overload fill
// out. The outcome goes both into the result and into statusText.
bool RegistryRequest::ParseResourceReply(const std::string& reply, ResourceData& out) {
    std::string text = "Missing Data: ";
    JsonPtr json = ParseJson(reply);
    if (!json) {
        out.statusText = "ERROR - cJSON_Parse Error";
        return false;
    }
    // Copied under the lock and called after it is released, so a slow source does not block
    // others and one that calls SetActiveIdentitySource does not deadlock.
    ActiveIdentitySource source;
    {
        ActiveIdentityHolder& holder = ActiveIdentity();
        MutexLocker lock(&holder.lock);
        source = holder.source;
    }
    // Without an installed source the owner is a default SecureName.
    const SecureName owner = source ? source() : SecureName();
    const bool ok = ParseResourceReply(owner, json.get(), text, out);
    out.statusText = ok ? "SUCCESS" : "ERROR - " + text;
    return ok;
}
