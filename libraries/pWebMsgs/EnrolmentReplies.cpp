/*
 * Packs three enrolment replies as JSON and reads one of them, RequestIdentitiesReply, back from
 * text. Packing starts from CreateBaseJSON and ends in PrintJSON; reading copies what it
 * recognises into the object's fields and leaves the rest alone.
 */
#include "EnrolmentReplies.h"

#include <cjson/cJSON.h>

UserLookupReply::UserLookupReply() : WebMessage(kType) {}

void UserLookupReply::PackJSON(std::string& out) const {
    cJSON* object = CreateBaseJSON("USERLOOKUPREPLY");
    // The two failure constants go out as -1 and -2. Any other step leaves "next" out altogether.
    if (nextStep == 0 || nextStep == 1)
        cJSON_AddNumberToObject(object, "next", nextStep);
    else if (nextStep == kLookupFailed)
        cJSON_AddNumberToObject(object, "next", -1);
    else if (nextStep == kUnsupportedStep)
        cJSON_AddNumberToObject(object, "next", -2);
    cJSON_AddStringToObject(object, "orgId", orgId.c_str());
    PrintJSON(object, out);
}

RequestIdentitiesReply::RequestIdentitiesReply() : WebMessage(kType) {}

void RequestIdentitiesReply::PackJSON(std::string& out) const {
    cJSON* object = CreateBaseJSON("REQUESTIDENTITIESREPLY");
    cJSON_AddNumberToObject(object, "returnCode", returnCode);
    // A count of zero or less is left out, so a reader must treat the missing key as none
    // activated.
    if (numActivated > 0) cJSON_AddNumberToObject(object, "numActivated", numActivated);
    cJSON_AddBoolToObject(object, "isNew", isNew);
    cJSON_AddBoolToObject(object, "missingInfo", missingInfo);
    cJSON_AddBoolToObject(object, "newPassword", newPassword);
    cJSON_AddStringToObject(object, "firstName", firstName.c_str());
    cJSON_AddStringToObject(object, "lastName", lastName.c_str());
    cJSON* results = cJSON_AddArrayToObject(object, "activationResults");
    for (const auto& [name, response] : activationResults) {
        cJSON* entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "identity", static_cast<const std::string&>(name).c_str());
        cJSON_AddStringToObject(entry, "response", response.c_str());
        cJSON_AddItemToArray(results, entry);
    }
    PrintJSON(object, out);
}

// Keys that are missing or of the wrong type leave their fields as they were, and results are
// added to those already held, so unpack into a fresh object. The flags and the first and last
// name are not read back.
void RequestIdentitiesReply::UnPackJSON(const std::string& json) {
    cJSON* object = cJSON_ParseWithLength(json.data(), json.size());
    if (object == nullptr) return;
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(object, "m");
    // Text of another message type changes nothing, but still reaches the delete below.
    if (cJSON_IsString(m) && std::string(m->valuestring) == "REQUESTIDENTITIESREPLY") {
        const cJSON* error = cJSON_GetObjectItemCaseSensitive(object, "error");
        if (cJSON_IsString(error)) mError = error->valuestring;
        const cJSON* code = cJSON_GetObjectItemCaseSensitive(object, "returnCode");
        if (cJSON_IsNumber(code)) returnCode = code->valueint;
        const cJSON* count = cJSON_GetObjectItemCaseSensitive(object, "numActivated");
        if (cJSON_IsNumber(count)) numActivated = count->valueint;
        const cJSON* results = cJSON_GetObjectItemCaseSensitive(object, "activationResults");
        const cJSON* entry = nullptr;
        // A missing results array gives no iterations.
        cJSON_ArrayForEach(entry, results) {
            const cJSON* identity = cJSON_GetObjectItemCaseSensitive(entry, "identity");
            const cJSON* response = cJSON_GetObjectItemCaseSensitive(entry, "response");
            if (!cJSON_IsString(identity) || !cJSON_IsString(response)) continue;
            // If an identity appears twice, the later response replaces the earlier one.
            activationResults[SecureName(identity->valuestring)] = response->valuestring;
            // The first non-empty response becomes the error unless one is already set: responses
            // "", "denied", "full" give "denied". An explicit "error" was read before the loop and
            // therefore wins.
            if (mError.empty() && response->valuestring[0] != '\0') mError = response->valuestring;
        }
    }
    cJSON_Delete(object);
}

AuthenticateReply::AuthenticateReply() : WebMessage(kType) {}

void AuthenticateReply::PackJSON(std::string& out) const {
    cJSON* object = CreateBaseJSON("AUTHENTICATEREPLY");
    cJSON_AddStringToObject(object, "accessToken", accessToken.c_str());
    cJSON_AddStringToObject(object, "expiresAt", expiresAt.GetDateTime(false).c_str());
    // The user field holds JSON text. If it is empty or does not parse, the reply has no "user"
    // object, and the organisation's short name, which is written inside it, is missing too.
    if (cJSON* parsed = cJSON_ParseWithLength(user.data(), user.size())) {
        cJSON_AddStringToObject(parsed, "orgShortName", orgShortName.c_str());
        // Ownership of the parsed tree passes to the reply object, so it must not be deleted here.
        cJSON_AddItemToObject(object, "user", parsed);
    }
    PrintJSON(object, out);
}
