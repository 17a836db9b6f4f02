// The handshake handler's list of proxy servers: the ones the user named and the ones our
// domains' gateway resources name (remote).

#include "MutexLocker.h"
#include "VpnHandshakeHandler.h"

void VpnHandshakeHandler::ClearRemoteProxyServers() {
    MutexLocker lock(&mProxyMutex);
    for (const DomainName& server : mRemoteProxyServers) mProxyServers.erase(server);
    mRemoteProxyServers.clear();
}

void VpnHandshakeHandler::AddRemoteProxyServer(const std::string& server) {
    if (server.empty()) return;
    MutexLocker lock(&mProxyMutex);
    mProxyServers.insert(DomainName(server));
    mRemoteProxyServers.insert(DomainName(server));
}

void VpnHandshakeHandler::AddProxyServers(const std::vector<std::string>& servers) {
    MutexLocker lock(&mProxyMutex);
    for (const std::string& server : servers)
        if (!server.empty()) mProxyServers.insert(DomainName(server));
}

void VpnHandshakeHandler::GetProxyServers(std::set<DomainName>& all, std::set<DomainName>& remote) const {
    MutexLocker lock(&mProxyMutex);
    all = mProxyServers;
    remote = mRemoteProxyServers;
}
