// The account operations of the registry client: organisation lookup, one-time codes, login,
// sign-up, the identities of an account and password changes.

#include "RegistryRequest.h"

#include "Log.h"
#include "SecureName.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The tree is null when the text is not valid JSON, and the callers test for that before reading
// it. Pointers to strings inside the tree stay valid only while the returned object lives.
JsonPtr ParseJson(const std::string& text) { return JsonPtr(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete); }

// Works byte by byte. The unsigned char parameter matters: tolower on a negative char is
// undefined, and bytes above 127 would be negative where char is signed.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// compare cuts the range at the end of the text, so a text shorter than the prefix is simply
// unequal and an empty text needs no check of its own.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// Values placed in a request header line: a line break would start a header of its own.
bool IsHeaderValue(const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; }

// Null stands for a missing member as well as for one that is not a string, so a number or a
// boolean reads as absent. The text belongs to the JSON tree and must be copied before the tree is
// freed.
const char* String(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

}  // namespace

// With a service domain D, "eu-acme" gives region "eu", host "eu." + D and short name "acme"; "eu"
// alone gives the same host and no short name. "e" is too short and "a-b-c" has three parts, so
// both return the empty info. Callers recognise a refusal by the empty host.
OrganizationInfo RegistryRequest::ParseOrganization(const std::string& locator) {
    const std::string domain = GetServiceDomain();
    OrganizationInfo info;
    if (locator.empty()) {
        info.region = "us";
        info.host = "us." + domain;
        info.orgShortName = "olvesta";
        return info;
    }
    std::string region;
    std::string shortName;
    if (locator.find('-') != std::string::npos) {
        const std::vector<std::string> parts = Split(locator, "-");
        if (parts.size() != 2)
            return info;
        region = parts[0];
        shortName = parts[1];
    } else if (locator.size() >= 2) {
        region = locator;
    } else {
        return info;
    }
    // The locator is outside text and the region becomes the host the client connects to and
    // names in its request: only a plain host name is taken.
    const std::string host = region + "." + domain;
    // The test covers the joined name, so an empty region fails too: the host would then begin
    // with an empty label. It comes before any field is filled, which keeps a refused locator from
    // returning a half-filled result. The short name is not tested here; RequestUserLookup encodes
    // it when it goes into a query.
    if (!IsValidHostName(host)) {
        logger.Write(Log::ERR, "RegistryRequest::ParseOrganization: no host name from the region \"%s\"", region.c_str());
        return info;
    }
    info.region = region;
    info.host = host;
    info.orgShortName = shortName;
    return info;
}

// Finds out how an account logs in: nextStep and orgId are read from the reply, and orgId is what
// the later calls send as x-organization-id. Organisation and user name are sent in lower case, so
// the case typed by the user makes no difference.
int RegistryRequest::RequestUserLookup(const std::string& orgShortName, const std::string& userName,
                                       unsigned& nextStep, std::string& orgId, std::string& statusText) {
    const std::string path = std::string(controller) + "lookup";
    const std::string q1 = "?orgShortName=" + EncodeToUrl(Lower(orgShortName));
    const std::string q2 = "&username=" + EncodeToUrl(Lower(userName));
    std::string header;
    const std::string reply = HttpGet(path + q1 + q2, header, true);
    const int status = GetReturnCode(header);
    logger.Write(Log::EVENT,
                 "RegistryRequest::RequestUserLookup:\n req0;\n%s\n req1;\n%s\n req2\n%s\n return code: \n%d\n result: \n%s\n",
                 path.c_str(), q1.c_str(), q2.c_str(), status, reply.c_str());
    // The HTTP status is returned even when the body of a 200 reply is unusable; statusText tells
    // the two apart. With any other status the three outputs stay as the caller passed them.
    if (status == 200)
        ParseUserLookupReply(reply, nextStep, orgId, statusText);
    return status;
}

// Both members are checked before returning, so statusText names everything that is missing.
// {"next":2} sets nextStep to 2 but returns false with "ERROR - Missing Data: orgId "; outputs can
// therefore be partly set on failure.
bool RegistryRequest::ParseUserLookupReply(const std::string& reply, unsigned& nextStep, std::string& orgId,
                                           std::string& statusText) {
    JsonPtr json = ParseJson(reply);
    if (!json) {
        statusText = "ERROR - cJSON_Parse Error";
        return false;
    }
    std::string text = "Missing Data: ";
    bool ok = true;
    const cJSON* next = cJSON_GetObjectItemCaseSensitive(json.get(), "next");
    // The range is tested on the double because converting a value outside the range of unsigned
    // is undefined. The upper bound is the largest 32-bit value; a fraction is cut off.
    if (cJSON_IsNumber(next) && next->valuedouble >= 0 && next->valuedouble <= 4294967295.0) {
        nextStep = static_cast<unsigned>(next->valuedouble);
    } else {
        text += "next ";
        ok = false;
    }
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(json.get(), "orgId");
    // Below 9.0e15 a double still holds every whole number exactly (the limit is 2^53, about
    // 9.007e15), so no digit of the id is lost. Going through long long gives "12", where
    // to_string on the double would give "12.000000". An id sent as a string counts as missing.
    if (cJSON_IsNumber(id) && std::fabs(id->valuedouble) < 9.0e15) {
        orgId = std::to_string(static_cast<long long>(id->valuedouble));
    } else {
        text += "orgId ";
        ok = false;
    }
    statusText = ok ? "SUCCESS" : "ERROR - " + text;
    return ok;
}

int RegistryRequest::RequestPasswordlessToken(const std::string& orgId, const std::string& email) {
    // A result of 0 means that no request was sent; it is also the status RequestAuthenticate
    // treats as no answer.
    if (!IsHeaderValue(orgId))
        return 0;
    const std::string header = "x-organization-id: " + orgId + "\r\n";
    const std::string path = std::string(controller) + "passwordless/start";
    const std::string body = "email=" + EncodeToUrl(Lower(email));
    // The string goes in as the extra request header lines and comes back as the reply header,
    // from which the status is read.
    std::string replyHeader = header;
    const std::string reply = HttpPost(path, body, replyHeader);
    const int status = GetReturnCode(replyHeader);
    logger.Write(Log::ERR,
                 "RegistryRequest::RequestPasswordlessToken: \nx-organization-id: %s \nReturnCode: \n%d\nreq1: \n%s\nreq2: "
                 "\n%s\nresult: \n%s",
                 orgId.c_str(), status, path.c_str(), body.c_str(), reply.c_str());
    return status;
}

// Maps the outcome to one code: 200 only when the reply was also parsed, a substitute code when a
// 200 reply is unusable or its issue time is off, and otherwise the HTTP status. A 428 is passed
// on so that the caller can ask for the code and call again with mfaCode filled in.
int RegistryRequest::RequestAuthenticate(const std::string& orgId, const std::string& userName,
                                         const std::string& password, const std::string& otp,
                                         const std::string& mfaCode, std::string& accessToken, TimeClass& expiry,
                                         UserInfo& user) {
    if (!IsHeaderValue(orgId))
        return 401;  // as a login without an answer
    const std::string header = "x-organization-id: " + orgId + "\r\n";
    const std::string userPart = "username=" + EncodeToUrl(userName);
    // All four fields are sent each time, with an empty value for those not in use. The user name
    // keeps its case here, unlike in RequestUserLookup.
    const std::string body = userPart + "&password=" + EncodeToUrl(password) + "&otp=" + EncodeToUrl(otp) +
                             "&mfaCode=" + EncodeToUrl(mfaCode);
    const std::string path = std::string(controller) + "authenticate";
    logger.Write(Log::EVENT, "RegistryRequest::RequestAuthenticate: url: %s\nheader:\n %s\nrequest:\n%s?%s%s%s%s \n",
                 mHost.c_str(), header.c_str(), path.c_str(), userPart.c_str(), password.empty() ? "" : "&password=****",
                 otp.empty() ? "" : "&otp=****", mfaCode.empty() ? "" : "&mfaCode=****");
    logger.Write(Log::ERR, "Header:\n%s", header.c_str());
    std::string replyHeader = header;
    const std::string reply = HttpPost(path, body, replyHeader);
    const int status = GetReturnCode(replyHeader);
    if (status == 0) {
        logger.Write(Log::ERR, "RegistryRequest::RequestAuthenticate: FAILED: returnCode: **401 text: **Unauthorized");
        return 401;
    }
    if (status == 200) {
        std::string error;
        if (ParseAuthenticate(reply, accessToken, expiry, user, error))
            return 200;
        // The comparison depends on the exact text set in ParseAuthenticate; changing it in one
        // place only would turn 405 into 301.
        return error == "Timestamp error" ? kAuthTimestampError : kAuthUnusableReply;
    }
    // The status alone does not tell which kind of second factor is wanted, so the reply text
    // decides; a 428 without that word is returned as it is.
    if (status == 428 && reply.find("YubiKey") != std::string::npos)
        return kAuthHardwareKey;  // the server asks for a hardware-key code
    logger.Write(Log::ERR, "RegistryRequest::RequestAuthenticate: FAILED: returnCode: %d text: %s", status, reply.c_str());
    return status;
}

// Reads the reply shared by login and sign-up. The token is stored before the issue time is
// checked, so callers must go by the return value and not by a filled accessToken. Missing
// issuedAt, expiresAt or user members are not errors: the time check is skipped, or the outputs
// keep their values.
bool RegistryRequest::ParseAuthenticate(const std::string& reply, std::string& accessToken, TimeClass& expiry,
                                        UserInfo& user, std::string& error) {
    error.clear();
    JsonPtr json = ParseJson(reply);
    if (!json) {
        error = "cJSON_Parse Error";
        return false;
    }
    const cJSON* token = cJSON_GetObjectItemCaseSensitive(json.get(), "accessToken");
    if (token == nullptr) {
        error = reply;
        return false;
    }
    if (cJSON_IsString(token) && token->valuestring != nullptr)
        accessToken = token->valuestring;
    if (const char* issued = String(json.get(), "issuedAt"); issued != nullptr && issued[0] != '\0') {
        std::string text = issued;
        TimeClass at;
        at.PutJwtDateTime(text);
        const long long age = at.GetElapsedSeconds();
        // Accepts an issue time from 299 seconds ahead of the local clock to 300 seconds behind
        // it. A token issued 200 seconds ago passes; one 301 seconds old is refused.
        if (age < -299 || age > 300) {
            error = "Timestamp error";
            return false;
        }
    }
    if (const char* expires = String(json.get(), "expiresAt"); expires != nullptr && expires[0] != '\0') {
        std::string text = expires;
        expiry.PutJwtDateTime(text);
    }
    if (const cJSON* u = cJSON_GetObjectItemCaseSensitive(json.get(), "user"); cJSON_IsObject(u)) {
        // Pairs each JSON key with the member it fills, so a new field needs a member in UserInfo
        // and a row here. Keys are matched with their case. A value that is not a string, such as
        // a bare true for "active", leaves its member unchanged.
        const std::pair<const char*, std::string UserInfo::*> fields[] = {
            {"id", &UserInfo::id},
            {"userName", &UserInfo::userName},
            {"firstName", &UserInfo::firstName},
            {"lastName", &UserInfo::lastName},
            {"middleName", &UserInfo::middleName},
            {"prefixName", &UserInfo::prefixName},
            {"suffixName", &UserInfo::suffixName},
            {"displayName", &UserInfo::displayName},
            {"nickName", &UserInfo::nickName},
            {"title", &UserInfo::title},
            {"email", &UserInfo::email},
            {"phoneNumber", &UserInfo::phoneNumber},
            {"userType", &UserInfo::userType},
            {"preferredLaguage", &UserInfo::preferredLaguage},
            {"profileUrl", &UserInfo::profileUrl},
            {"locale", &UserInfo::locale},
            {"timeZone", &UserInfo::timeZone},
            {"active", &UserInfo::active},
            {"organization_name", &UserInfo::organization_name},
        };
        for (const auto& [key, member] : fields)
            if (const char* value = String(u, key))
                user.*member = value;
    }
    return true;
}

int RegistryRequest::RequestSignUp(const std::string& orgId, const std::string& email, const std::string& givenName,
                                   const std::string& familyName, const std::string& domain,
                                   const std::string& password, const std::string& otp, std::string& accessToken,
                                   TimeClass& expiry, UserInfo& user) {
    if (!IsHeaderValue(orgId))
        return 0;
    const std::string header = "x-organization-id: " + orgId + "\r\n";
    const std::string path = std::string(controller) + "signup";
    std::string body = "email=" + EncodeToUrl(email) + "&given_name=" + EncodeToUrl(givenName) +
                       "&family_name=" + EncodeToUrl(familyName) + "&domain=" + EncodeToUrl(domain);
    // The log text is taken before the code and the password are appended to the body, so it holds
    // only their masks. Moving it below those lines would write both to the log.
    const std::string shown = body + "&otp=****" + (password.empty() ? "" : "&password=****");
    logger.Write(Log::ERR, "RequestSignUp:\nHeader:\n%s\nreq1:\n%s\nreq2:\n%s\n", header.c_str(), path.c_str(),
                 shown.c_str());
    body += "&otp=" + EncodeToUrl(otp);
    // Without a password the field is left out altogether, unlike in RequestAuthenticate, which
    // sends it empty.
    if (!password.empty())
        body += "&password=" + EncodeToUrl(password);
    std::string replyHeader = header;
    const std::string reply = HttpPost(path, body, replyHeader);
    const int status = GetReturnCode(replyHeader);
    logger.Write(Log::ERR, "RequestSignUp:\nReturn Code:\n%d\n\n", status);
    if (status == 200) {
        std::string error;
        ParseAuthenticate(reply, accessToken, expiry, user, error);
    }
    return status;
}

int RegistryRequest::RequestIdentities(const std::string& deviceName, const std::string& deviceId,
                                       const std::string& accessToken, IdentitiesData& data) {
    if (!IsHeaderValue(accessToken))
        return 401;
    // The device name is outside text too: it is encoded like every other query value.
    const std::string path = std::string(controller) + "identities?device=" + EncodeToUrl(Lower(deviceName)) +
                             "&deviceId=" + EncodeToUrl(deviceId);
    std::string header = "Authorization: Bearer " + accessToken + "\r\n";
    const std::string reply = HttpGet(path, header, true);
    const int status = GetReturnCode(header);
    // The two refusals are recognised by the start of the body, whatever the status, and must
    // match character for character, spacing included. They only set statusText; the status is
    // returned unchanged.
    if (StartsWith(reply, R"({"message":"Unauthorized"})")) {
        data.statusText = "ERROR - Username or password error.";
        return status;
    }
    if (StartsWith(reply, R"({"message":"User is blocked from activating new devices"})")) {
        data.statusText = "User is blocked from activating new devices";
        return status;
    }
    if (status == 200 && !ParseIdentitiesReply(reply, data)) {
        logger.Write(Log::ERR, "RegistryReqpuest::Identities Error: \n%s\nJSON String:\n%s", data.statusText.c_str(),
                     reply.c_str());
        return kIdentitiesUnusableReply;
    }
    return status;
}

// Identities are appended to the list already in data, so a caller reusing the object must clear
// it first. An empty array is a success with nothing added, while a missing one is an error.
bool RegistryRequest::ParseIdentitiesReply(const std::string& reply, IdentitiesData& data) {
    JsonPtr json = ParseJson(reply);
    if (!json) {
        data.statusText = "ERROR - cJSON_Parse Error";
        return false;
    }
    std::string text = "Missing Data: ";
    bool ok = true;
    // The time is expected as decimal text: "1700000000" sets mSeconds to 1700000000. Text without
    // leading digits, or a JSON number, leaves the timestamp as it was and does not make the parse
    // fail.
    if (const char* stamp = String(json.get(), "timestamp"); stamp != nullptr) {
        char* end = nullptr;
        const long long seconds = std::strtoll(stamp, &end, 10);
        if (end != stamp)
            data.timestamp.mSeconds = seconds;
    }
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(json.get(), "identities");
    if (list == nullptr) {
        text += "identities ";
        ok = false;
    } else {
        const cJSON* element = nullptr;
        cJSON_ArrayForEach(element, list) {
            const char* sdn = String(element, "sdn");
            // One element without a string "sdn" ends the loop and fails the parse, but the
            // identities read before it stay in data.
            if (sdn == nullptr) {
                text += "identities(syntax error)";
                ok = false;
                break;
            }
            const SecureName name{std::string(sdn)};
            data.identities.emplace_back(name.GetFullUserName(), name.GetDevice());
        }
    }
    data.statusText = ok ? "SUCCESS" : "ERROR - " + text;
    return ok;
}

int RegistryRequest::ChangePassword(const std::string& orgId, const std::string& accessToken,
                                    const std::string& userId, const std::string& newPassword) {
    if (!IsHeaderValue(orgId) || !IsHeaderValue(accessToken))
        return 0;
    std::string header = "Content-Type: application/json\r\nAuthorization: Bearer " + accessToken +
                         "\r\nx-organization-id: " + orgId + "\r\n";
    // Building the body with cJSON escapes quotes and backslashes in the password, which joining
    // strings would not.
    JsonPtr body(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(body.get(), "password", newPassword.c_str());
    cJSON_AddStringToObject(body.get(), "confirmPassword", newPassword.c_str());
    char* text = cJSON_PrintUnformatted(body.get());
    const std::string json = text != nullptr ? text : "";
    // The printed text is allocated by cJSON and has to go back through its own free function,
    // after the copy is made.
    cJSON_free(text);
    // The user id is encoded as a single path segment, so a "/" inside it cannot change which
    // resource is addressed. The reply body is not used; the result is the status from the header
    // that the call leaves in the same string.
    HttpPatchOrPut("PUT", std::string(controller) + "users/" + EncodePathSegment(userId) + "/password", json, header);
    return GetReturnCode(header);
}
