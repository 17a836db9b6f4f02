#pragma once
// LOCALSERVICESREPLY (810): the device's gateway services and whether the caller owns them.
//
// JSON after the envelope: "localServices" (array of service objects, in name order) and
// "isOwner". A service object holds "serviceName", "serviceDescription", "portDescription", the
// four port lists as text ("mappedUdpPorts", "targetUdpPorts", "mappedTcpPorts",
// "targetTcpPorts"), "targetIp", "isResource", "resourceId", "resourceGroup", "resourceDomain"
// (the last three only filled for a resource), "allowAll", "vpnOnly", "serviceType",
// "allowedDomains" and "owners".

#include <map>
#include <string>

#include "GatewayService.h"
#include "WebMessage.h"

struct cJSON;

class LocalServicesReply : public WebMessage {
public:
    // The web API's own number: the protocol's type table has no name for it.
    static constexpr mtype::MessageType kType = static_cast<mtype::MessageType>(810);

    LocalServicesReply();
    void PackJSON(std::string& out) const override;
    // One service object (owned by the caller).
    cJSON* PackService(const GatewayService& service) const;

    std::map<std::string, GatewayService> services;
    bool isOwner = false;
};
