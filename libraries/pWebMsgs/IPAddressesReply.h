#pragma once
// IPADDRESSESREPLY (815): the device's private VPN address blocks and the address pairs in use.
//
// JSON after the envelope: "autoIP", "domainIP", "userIP", "privateIP" (arrays of {"addr",
// "mask"}) and "inUseIP" (array of {"srcAddr": an own address, "destIP": array of {"_ip"}}).

#include <map>
#include <set>
#include <string>

#include "AddressBlock.h"
#include "IPAddr.h"
#include "WebMessage.h"

class IPAddressesReply : public WebMessage {
public:
    IPAddressesReply();
    void PackJSON(std::string& out) const override;

    std::set<AddressBlock> autoIP;
    std::set<AddressBlock> domainIP;
    std::set<AddressBlock> userIP;
    std::set<AddressBlock> privateIP;
    // Own address -> the remote addresses paired with it.
    std::map<tav::IPAddr, std::set<tav::IPAddr>> inUseIP;
};
