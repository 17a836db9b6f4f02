/*
 * Turns the address sets into one cJSON tree, which PrintJSON writes out and deletes. The four
 * block lists go through one shared helper, while the pairs in use are grouped by own address. The
 * sources are ordered containers, so equal content is listed in the same order each time.
 */
#include "IPAddressesReply.h"

#include <cjson/cJSON.h>

namespace {

// The array returned has no parent yet: the caller must add it to a tree or delete it. An empty
// set gives an empty array.
cJSON* Blocks(const std::set<AddressBlock>& blocks) {
    cJSON* list = cJSON_CreateArray();
    for (const AddressBlock& block : blocks) {
        cJSON* entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "addr", block.mAddress.GetStr().c_str());
        cJSON_AddStringToObject(entry, "mask", block.mNetmask.GetStr().c_str());
        cJSON_AddItemToArray(list, entry);
    }
    return list;
}

}  // namespace

IPAddressesReply::IPAddressesReply() : WebMessage(mtype::IPAddressesReply) {}

void IPAddressesReply::PackJSON(std::string& out) const {
    cJSON* object = CreateBaseJSON("IPADDRESSESREPLY");
    cJSON_AddItemToObject(object, "autoIP", Blocks(autoIP));
    cJSON_AddItemToObject(object, "domainIP", Blocks(domainIP));
    cJSON_AddItemToObject(object, "userIP", Blocks(userIP));
    cJSON_AddItemToObject(object, "privateIP", Blocks(privateIP));
    cJSON* inUse = cJSON_AddArrayToObject(object, "inUseIP");
    // An own address with two remotes gives one entry whose "destIP" holds two objects.
    for (const auto& [local, remotes] : inUseIP) {
        cJSON* entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "srcAddr", local.GetStr().c_str());
        cJSON* list = cJSON_AddArrayToObject(entry, "destIP");
        for (const tav::IPAddr& remote : remotes) {
            cJSON* ip = cJSON_CreateObject();
            cJSON_AddStringToObject(ip, "_ip", remote.GetStr().c_str());
            cJSON_AddItemToArray(list, ip);
        }
        cJSON_AddItemToArray(inUse, entry);
    }
    PrintJSON(object, out);
}
