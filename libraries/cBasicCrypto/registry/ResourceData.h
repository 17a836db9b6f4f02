#pragma once
// One resource that the registry publishes for a server-product identity: an application on a
// target address, reached through access ports, with the names that may use it. Filled by
// RegistryRequest::ParseResourceReply from one object of the registry's resource list.

#include "SecureName.h"

#include <cstdint>
#include <string>
#include <vector>

struct ResourceData {
    // One access port of a resource.
    struct AccessPort {
        std::string description;
        std::string protocol = "tcp";  // a port read from a reply keeps what the reply says (may be empty)
        int32_t port = 0;
        int32_t mappedPort = 0;
        bool isDefault = false;
    };

    uint16_t id = 0;
    SecureName owner;  // the identity the resources were fetched for
    std::string name;
    std::string statusText;  // "SUCCESS" or "ERROR - " and the details (the text reader only)
    std::string scheme;
    std::string targetip;
    std::string description;
    std::string iconUrl;
    std::string domain;
    std::string modified;
    int32_t iconId = 0;
    std::vector<AccessPort> ports;
    std::vector<std::string> acl;
    std::vector<std::string> cnames;
};
