// The hooks through which the service host drives client services from its start sequence,
// run loop, status thread and stop.

#include <unistd.h>

#include <vector>

#include "BaseThread.h"
#include "GenericTcp.h"

#include "ConnectLinkHost.h"
#include "Log.h"
#include "VpnListener.h"
#include "pClientServices.h"

bool pClientServices::CheckForCacheUpdates(bool force) {
    pClientServices* services = GetSingleton();
    std::vector<pIdentityInfo*> identities;
    services->GetLockedIdentities(identities);
    // An identity whose cache is fresh answers false: the ones after it wait for the next call,
    // so one periodic call asks for at most one account's update.
    bool all = true;
    for (pIdentityInfo* identity : identities)
        if (!identity->CheckForCacheUpdate(force)) {
            all = false;
            break;
        }
    UnlockIdentities(identities);
    return all;
}

void pClientServices::_StartVpnListener() {
    pClientServices* services = GetSingleton();
    if (services->myVpnListener != nullptr) return;
    if (services->mVpnTcpPort == 0) {
        services->mVpnTcpPort = kVpnListenerPort;
        services->mVpnUdpPort = kVpnListenerPort;
    }
    logger.Write(Log::EVENT, "pClientServices::_StartVpnListener - Starting VpnListener on TCP port [%d] and UDP port [%d]",
                 services->mVpnTcpPort, services->mVpnUdpPort);
    tav::IPAddr noForward;
    noForward.PutIPv4(0, 0, 0, 0);
    for (;;) {
        auto* listener = new VpnListener(services->mVpnTcpPort, services->mVpnUdpPort);
        if (listener->Listen(false)) {
            listener->GetInstance();
            listener->Start();
            services->myVpnListener = listener;
            logger.Write(Log::EVENT,
                         "pClientServices::_StartVpnListener - OK! myVpnListener is listening on TCP port [%d] and UDP "
                         "port [%d].",
                         services->mVpnTcpPort, services->mVpnUdpPort);
            return;
        }
        delete listener;
        if (services->mPortForwardIp != noForward) {
            logger.Write(Log::FATAL,
                         "pClientServices::_StartVpnListener - Failed to listen with myVpnListener. Not trying again "
                         "because a mPortForwardIp is set as [%s].",
                         services->mPortForwardIp.GetStr().c_str());
            return;
        }
        const int port = services->mVpnTcpPort;
        if (port > kLastVpnListenerPort) {
            logger.Write(Log::FATAL, "pClientServices::_StartVpnListener - Failed to listen with myVpnListener. Giving up.");
            return;
        }
        const int waitSeconds = port - (kVpnListenerPort - 1);
        logger.Write(Log::ERR,
                     "pClientServices::_StartVpnListener - Failed to start myVpnListener. Try again in [%d]s with TCP/UDP "
                     "port [%d]/[%d]",
                     waitSeconds, port + 1, services->mVpnUdpPort + 1);
        ++services->mVpnTcpPort;
        ++services->mVpnUdpPort;
        BaseThread::ThreadSleep(static_cast<unsigned int>(waitSeconds) * 1000);
    }
}

bool pClientServices::CheckVpnSocket() {
    pClientServices* services = GetSingleton();
    const int fd = GenericTcp::CreateSocketFd();
    if (fd < 0) return false;
    const bool connected = GenericTcp::Connect(fd, std::string("127.0.0.1"), services->mVpnTcpPort, 0);
    ::close(fd);
    return connected;
}

void pClientServices::CheckForAutoCertRenewals() {}

void pClientServices::ValidateMyRelays(char*) {}

void pClientServices::DisableGatewayServices() {}

void pClientServices::AsyncCollectAndSendMetadata(char*) {
    if (ConnectLinkHost* host = ConnectLinkHost::Get()) host->AsyncCollectAndSendMetadata();
}
