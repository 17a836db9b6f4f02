#pragma once
// GATEWAYSREPLY (825): the gateway definitions the connect servers sent for each domain.
//
// JSON after the envelope: "domains", an array of {"domainName", "gateways": the definitions
// parsed as JSON, or the text as a JSON string when it does not parse}. A failed print gives
// "GatewaysReply JSON print error.".

#include <map>
#include <string>

#include "DomainName.h"
#include "WebMessage.h"

class GatewaysReply : public WebMessage {
public:
    // The web API's own number: the protocol's type table has no name for it.
    static constexpr mtype::MessageType kType = static_cast<mtype::MessageType>(825);

    GatewaysReply();
    void PackJSON(std::string& out) const override;

    // Domain -> its gateway definitions (a JSON text).
    std::map<DomainName, std::string> gateways;
};
