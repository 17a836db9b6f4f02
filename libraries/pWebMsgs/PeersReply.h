#pragma once
// PEERSREPLY (805): an identity's peers and peer groups.
//
// JSON after the envelope: "accountPeers", "domainPeers" (full user names in set order),
// "accountGroups" and "domainGroups" (arrays of group objects {"name", "members", "locked",
// "membersHash"}). An account group is listed as stored and unlocked; a domain group is locked,
// named "_" + the Jenkins hash of its name + "|" + its name, and lists its members in lower case
// without the caller's own user. Every group's hash covers its members and the caller's user.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "DomainGroup.h"
#include "DomainName.h"
#include "WebMessage.h"

class PeersReply : public WebMessage {
public:
    PeersReply();
    void PackJSON(std::string& out) const override;

    // The Jenkins hash of the lower-cased names of members and the caller's full user name,
    // joined by "," in set order.
    uint32_t GetGroupMembersHash(std::string caller, std::set<DomainName> members) const;

    // The identity the reply is built for (not packed).
    std::string caller;
    std::set<DomainName> accountPeers;
    std::set<DomainName> domainPeers;
    std::map<std::string, std::set<DomainName>> accountGroups;
    std::map<std::string, DomainGroup> domainGroups;
};
