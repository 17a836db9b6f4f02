#pragma once
// Where an organisation's account operations go: its region, the registry host of that region and
// the organisation's short name (RegistryRequest::ParseOrganization makes it from a locator).

#include <string>

struct OrganizationInfo {
    std::string region;
    std::string host;
    std::string orgShortName;
};
