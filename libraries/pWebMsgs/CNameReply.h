#pragma once
// CNAMESREPLY (824): the CNAMEs registered for the device's domains and its own local CNAMEs.
//
// JSON after the envelope: "domains" (array of {"domainName", "cNames": array of {"cName",
// "targetName": array}}) and "localCNames" (array of {"cname", "targets": array}); every CNAME
// and target in lower case. A failed print gives "CNameReply JSON print error.".

#include <map>
#include <string>
#include <vector>

#include "DomainName.h"
#include "SecureName.h"
#include "WebMessage.h"

class CNameReply : public WebMessage {
public:
    using CNames = std::map<DomainName, std::vector<SecureName>>;
    // The web API's own number: the protocol's type table has no name for it.
    static constexpr mtype::MessageType kType = static_cast<mtype::MessageType>(824);

    CNameReply();
    void PackJSON(std::string& out) const override;
    // Stores a domain's CNAME map, replacing any earlier one of that domain.
    void PutDomainCNames(const DomainName& domain, const CNames& cnames);

    std::map<DomainName, CNames> domains;
    CNames localCNames;
};
