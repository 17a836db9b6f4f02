/*
 * Packs the publish settings and embeds the stored policy texts as JSON values, not as quoted
 * text, wherever they parse.
 */
#include "PoliciesReply.h"

#include <cjson/cJSON.h>

PoliciesReply::PoliciesReply() : WebMessage(mtype::PoliciesReply) {}

void PoliciesReply::PackJSON(std::string& out) const {
    cJSON* object = CreateBaseJSON("POLICIESREPLY");
    const char* publish = publishPolicy == 0 ? "All Users" : publishPolicy == 1 ? "Domain Only" : "Unlisted";
    cJSON_AddStringToObject(object, "publishPolicy", publish);
    cJSON_AddBoolToObject(object, "publishOverride", publishOverride);
    cJSON* list = cJSON_AddArrayToObject(object, "policies");
    // The map's key is not written; it just sets the order of the array.
    for (const auto& [name, text] : policies) {
        cJSON* policy = cJSON_Parse(text.c_str());
        // A policy that does not parse stays in the list as a string, unlike the domain policy
        // below, which is dropped.
        cJSON_AddItemToArray(list, policy != nullptr ? policy : cJSON_CreateString(text.c_str()));
    }
    if (cJSON* domain = cJSON_Parse(domainPolicy.c_str())) cJSON_AddItemToObject(object, "domainPolicy", domain);
    PrintJSON(object, out);
}
