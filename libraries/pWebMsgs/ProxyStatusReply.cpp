/*
 * Holds a snapshot of the proxy's state and packs it as JSON. The constructor copies its
 * arguments, so the reply does not depend on the caller's lists afterwards, and the error text is
 * set separately through the base.
 */
#include "ProxyStatusReply.h"

#include <cjson/cJSON.h>

namespace {

// Keeps the vector's order, duplicates and empty names; the caller takes over the array.
cJSON* Strings(const std::vector<std::string>& names) {
    cJSON* list = cJSON_CreateArray();
    for (const std::string& name : names) cJSON_AddItemToArray(list, cJSON_CreateString(name.c_str()));
    return list;
}

}  // namespace

ProxyStatusReply::ProxyStatusReply(const std::string& state, const std::vector<std::string>& localServers,
                                   const std::vector<std::string>& remoteServers, const std::string& defaultServer)
    : WebMessage(kType),
      state(state),
      localServers(localServers),
      remoteServers(remoteServers),
      defaultServer(defaultServer) {}

void ProxyStatusReply::PackJSON(std::string& out) const {
    cJSON* object = CreateBaseJSON("PROXYSTATUSREPLY");
    cJSON_AddStringToObject(object, "state", state.c_str());
    cJSON_AddStringToObject(object, "defaultServer", defaultServer.c_str());
    cJSON_AddItemToObject(object, "servers_local", Strings(localServers));
    cJSON_AddItemToObject(object, "servers_remote", Strings(remoteServers));
    // After a failed print the caller gets this plain text, which is not JSON, in place of an
    // empty answer.
    if (!PrintJSON(object, out)) out = "ProxyStatusReply JSON print error.";
}
