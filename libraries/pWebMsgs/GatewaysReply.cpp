/*
 * Packs each domain's stored gateway text into a cJSON tree, which PrintJSON then writes out and
 * deletes.
 */
#include "GatewaysReply.h"

#include <cjson/cJSON.h>

GatewaysReply::GatewaysReply() : WebMessage(kType) {}

void GatewaysReply::PackJSON(std::string& out) const {
    cJSON* object = CreateBaseJSON("GATEWAYSREPLY");
    cJSON* list = cJSON_AddArrayToObject(object, "domains");
    for (const auto& [domain, text] : gateways) {
        cJSON* entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "domainName", static_cast<const std::string&>(domain).c_str());
        cJSON* parsed = cJSON_ParseWithLength(text.data(), text.size());
        // Text that does not parse gives null here and is kept as a string, so its domain still
        // gets an entry.
        cJSON_AddItemToObject(entry, "gateways", parsed != nullptr ? parsed : cJSON_CreateString(text.c_str()));
        cJSON_AddItemToArray(list, entry);
    }
    // PrintJSON has emptied out at this point, so the fixed text is the whole answer.
    if (!PrintJSON(object, out)) out = "GatewaysReply JSON print error.";
}
