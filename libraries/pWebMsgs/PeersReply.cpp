/*
 * Packs an identity's peers and groups, giving each group a hash of its membership. Account groups
 * come from stored sets, while domain groups are split out of comma-separated text and filtered.
 * Both kinds pass through GetGroupMembersHash, which puts the caller back in, so the caller field
 * must be set before packing.
 */
#include "PeersReply.h"

#include <cjson/cJSON.h>

#include <vector>

#include "JenkinsHash.h"
#include "SecureName.h"

namespace {

std::string Text(const DomainName& name) { return static_cast<const std::string&>(name); }

std::string Lower(const DomainName& name) { return Text(name.GetLowerCase()); }

cJSON* NameArray(const std::set<DomainName>& names) {
    cJSON* list = cJSON_CreateArray();
    for (const DomainName& name : names) cJSON_AddItemToArray(list, cJSON_CreateString(Text(name).c_str()));
    return list;
}

// The length goes in as an int, so the joined text must stay below 2 GB.
uint32_t Hash(const std::string& bytes) {
    JenkinsHash hash;
    hash.Compute(bytes.data(), static_cast<int>(bytes.size()));
    return hash.Value;
}

}  // namespace

PeersReply::PeersReply() : WebMessage(mtype::PeersReply) {}

// Both parameters are copies: adding the caller here does not change the group stored in the
// reply.
uint32_t PeersReply::GetGroupMembersHash(std::string callerName, std::set<DomainName> members) const {
    // The set drops a duplicate, so the hash is the same whether or not the caller was already
    // listed as a member.
    members.insert(SecureName(callerName).GetFullUserName());
    std::string joined;
    for (const DomainName& member : members) {
        // Members "A.x" and "b.x" are joined as "a.x,b.x". Changing the separator, the order or
        // the lower-casing would change the hashes.
        if (!joined.empty()) joined += ",";
        joined += Lower(member);
    }
    return Hash(joined);
}

void PeersReply::PackJSON(std::string& out) const {
    cJSON* object = CreateBaseJSON("PEERSREPLY");
    cJSON_AddItemToObject(object, "accountPeers", NameArray(accountPeers));
    cJSON_AddItemToObject(object, "domainPeers", NameArray(domainPeers));

    cJSON* groups = cJSON_AddArrayToObject(object, "accountGroups");
    for (const auto& [groupName, members] : accountGroups) {
        cJSON* group = cJSON_CreateObject();
        cJSON_AddStringToObject(group, "name", groupName.c_str());
        cJSON_AddItemToObject(group, "members", NameArray(members));
        cJSON_AddFalseToObject(group, "locked");
        cJSON_AddNumberToObject(group, "membersHash", GetGroupMembersHash(caller, members));
        cJSON_AddItemToArray(groups, group);
    }

    // Lower-cased once here because the entries below are lower-cased before they are compared
    // with it.
    const std::string callerUser = Lower(SecureName(caller).GetFullUserName());
    cJSON* domain = cJSON_AddArrayToObject(object, "domainGroups");
    for (const auto& [key, record] : domainGroups) {
        (void)key;
        cJSON* group = cJSON_CreateObject();
        // The hash is taken of the name as stored, without lower-casing, and is written as a
        // decimal number.
        const std::string shown = "_" + std::to_string(Hash(record.name)) + "|" + record.name;
        cJSON_AddStringToObject(group, "name", shown.c_str());
        // The array keeps the order of the record's text, while this set gives the hash its sorted
        // input.
        std::set<DomainName> added;
        cJSON* list = cJSON_CreateArray();
        std::size_t start = 0;
        while (true) {
            const std::size_t comma = record.members.find(',', start);
            // For "a,b" the first pass takes one character from 0 and the second starts at 2.
            // There comma is npos, and substr cuts the huge count down to the end of the text.
            const std::string entry = Lower(DomainName(record.members.substr(start, comma - start)));
            if (entry != callerUser) {
                cJSON_AddItemToArray(list, cJSON_CreateString(entry.c_str()));
                added.insert(DomainName(entry));
            }
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        cJSON_AddItemToObject(group, "members", list);
        cJSON_AddTrueToObject(group, "locked");
        // The caller was filtered out of this set but is added again inside the hash, so locked
        // and unlocked groups are hashed by the same rule.
        cJSON_AddNumberToObject(group, "membersHash", GetGroupMembersHash(caller, added));
        cJSON_AddItemToArray(domain, group);
    }
    PrintJSON(object, out);
}
