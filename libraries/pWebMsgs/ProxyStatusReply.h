#pragma once
// PROXYSTATUSREPLY (829): the proxy VPN's state, its local and remote servers and the default
// server. JSON: "m", "ver", "error", "state", "defaultServer", "servers_local" and
// "servers_remote" (arrays of strings).

#include <string>
#include <vector>

#include "WebMessage.h"

class ProxyStatusReply : public WebMessage {
public:
    static constexpr mtype::MessageType kType = static_cast<mtype::MessageType>(829);

    ProxyStatusReply(const std::string& state, const std::vector<std::string>& localServers,
                     const std::vector<std::string>& remoteServers, const std::string& defaultServer);
    void PackJSON(std::string& out) const override;

    std::string state;
    std::vector<std::string> localServers;
    std::vector<std::string> remoteServers;
    std::string defaultServer;
};
