/*
 * Packs the gateway services into a cJSON tree, one object for each entry of the services map.
 * PackJSON starts the envelope, has PackService build each object, adds the owner flag and lets
 * PrintJSON write and delete the tree. PackService reads nothing of the reply itself, so it can
 * also be used alone for a single service.
 */
#include "LocalServicesReply.h"

#include <cjson/cJSON.h>

#include <sstream>

namespace {

// Uses the list's own stream output, so the port syntax is defined in one place; the pair 80 to 90
// comes out as "80:90".
std::string PortText(const PortPairList& list) {
    std::ostringstream out;
    out << list;
    return out.str();
}

}  // namespace

LocalServicesReply::LocalServicesReply() : WebMessage(kType) {}

// The object returned belongs to no tree; the caller must attach it, as PackJSON does, or delete
// it.
cJSON* LocalServicesReply::PackService(const GatewayService& service) const {
    cJSON* object = cJSON_CreateObject();
    const bool resource = service.mIsResouce;
    cJSON_AddStringToObject(object, "serviceName", service.mServiceName.c_str());
    cJSON_AddStringToObject(object, "serviceDescription", service.mResourceDescription.c_str());
    cJSON_AddStringToObject(object, "portDescription", service.mPortDescription.c_str());
    cJSON_AddStringToObject(object, "mappedUdpPorts", PortText(service.mMappedUdpPorts).c_str());
    cJSON_AddStringToObject(object, "targetUdpPorts", PortText(service.mTargetUdpPorts).c_str());
    cJSON_AddStringToObject(object, "mappedTcpPorts", PortText(service.mMappedTcpPorts).c_str());
    cJSON_AddStringToObject(object, "targetTcpPorts", PortText(service.mTargetTcpPorts).c_str());
    cJSON_AddStringToObject(object, "targetIp", service.mTargetIp.c_str());
    cJSON_AddBoolToObject(object, "isResource", resource);
    // A service that is not a resource may still carry values in these fields. They are masked,
    // not omitted, so a stored id of 7 is reported as 0 and the object keeps the same members
    // either way.
    cJSON_AddNumberToObject(object, "resourceId", resource ? service.mResourceId : 0);
    cJSON_AddStringToObject(object, "resourceGroup", resource ? service.mResourceGroup.c_str() : "");
    cJSON_AddStringToObject(object, "resourceDomain",
                            resource ? static_cast<const std::string&>(service.mResourceDomain).c_str() : "");
    cJSON_AddBoolToObject(object, "allowAll", service.mAllowAll);
    cJSON_AddBoolToObject(object, "vpnOnly", service.mVpnOnly);
    cJSON_AddStringToObject(object, "serviceType", service.mServiceType.c_str());
    cJSON* domains = cJSON_AddArrayToObject(object, "allowedDomains");
    for (const DomainName& domain : service.mDomains)
        cJSON_AddItemToArray(domains, cJSON_CreateString(static_cast<const std::string&>(domain).c_str()));
    cJSON* owners = cJSON_AddArrayToObject(object, "owners");
    for (const SecureName& owner : service.mOwners)
        cJSON_AddItemToArray(owners, cJSON_CreateString(static_cast<const std::string&>(owner).c_str()));
    return object;
}

void LocalServicesReply::PackJSON(std::string& out) const {
    cJSON* object = CreateBaseJSON("LOCALSERVICESREPLY");
    cJSON* list = cJSON_AddArrayToObject(object, "localServices");
    // Adding the object to the array hands over its ownership, so the one delete in PrintJSON
    // frees it too.
    for (const auto& [name, service] : services) cJSON_AddItemToArray(list, PackService(service));
    cJSON_AddBoolToObject(object, "isOwner", isOwner);
    PrintJSON(object, out);
}
