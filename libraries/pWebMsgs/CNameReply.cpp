/*
 * Packs per-domain CNAME maps and the device's local ones into one reply. Both go through
 * CNameList, which takes the key names as parameters because the two parts spell the same data
 * differently. PutDomainCNames fills the first, the second is set directly, and PackJSON changes
 * neither.
 */
#include "CNameReply.h"

#include <cjson/cJSON.h>

namespace {

// Returned by value, so the text does not depend on the lifetime of what GetLowerCase gives back.
std::string Lower(const DomainName& name) { return static_cast<const std::string&>(name.GetLowerCase()); }

// The CNAMEs as an array of {cnameKey: the CNAME, targetsKey: its targets}.
cJSON* CNameList(const CNameReply::CNames& cnames, const char* cnameKey, const char* targetsKey) {
    cJSON* list = cJSON_CreateArray();
    for (const auto& [cname, targets] : cnames) {
        cJSON* entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, cnameKey, Lower(cname).c_str());
        cJSON* names = cJSON_AddArrayToObject(entry, targetsKey);
        for (const SecureName& target : targets) cJSON_AddItemToArray(names, cJSON_CreateString(Lower(target).c_str()));
        cJSON_AddItemToArray(list, entry);
    }
    // The array has no parent yet, so the caller must attach or delete it.
    return list;
}

}  // namespace

CNameReply::CNameReply() : WebMessage(kType) {}

void CNameReply::PutDomainCNames(const DomainName& domain, const CNames& cnames) { domains[domain] = cnames; }

void CNameReply::PackJSON(std::string& out) const {
    cJSON* object = CreateBaseJSON("CNAMESREPLY");
    cJSON* list = cJSON_AddArrayToObject(object, "domains");
    for (const auto& [domain, cnames] : domains) {
        cJSON* entry = cJSON_CreateObject();
        // Unlike the CNAMEs and targets, the domain name keeps its stored case.
        cJSON_AddStringToObject(entry, "domainName", static_cast<const std::string&>(domain).c_str());
        cJSON_AddItemToObject(entry, "cNames", CNameList(cnames, "cName", "targetName"));
        cJSON_AddItemToArray(list, entry);
    }
    cJSON_AddItemToObject(object, "localCNames", CNameList(localCNames, "cname", "targets"));
    if (!PrintJSON(object, out)) out = "CNameReply JSON print error.";
}
