#pragma once
// POLICIESREPLY (811): the publish policies. JSON: "m", "ver", "error", "publishPolicy" (0 "All
// Users", 1 "Domain Only", else "Unlisted"), "publishOverride", "policies" (an array) and
// "domainPolicy" (the domain-policy text as a JSON value, left out when it does not parse).

#include <map>
#include <string>

#include "WebMessage.h"

class PoliciesReply : public WebMessage {
public:
    PoliciesReply();
    void PackJSON(std::string& out) const override;

    int publishPolicy = 0;
    bool publishOverride = false;
    // Policy name -> its JSON text.
    std::map<std::string, std::string> policies;
    std::string domainPolicy;
};
