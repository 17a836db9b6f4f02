// The hooks through which the service host drives client services from its start sequence,
// run loop, status thread and stop.

#include <vector>

#include "ConnectLinkHost.h"
#include "Log.h"
#include "VpnListener.h"
#include "pClientServices.h"

void pClientServices::CheckForCacheUpdates(bool force) {
    pClientServices* services = GetSingleton();
    std::vector<pIdentityInfo*> identities;
    services->GetLockedIdentities(identities);
    for (pIdentityInfo* identity : identities) identity->CheckForCacheUpdate(force);
    UnlockIdentities(identities);
}

void pClientServices::_StartVpnListener() {
    pClientServices* services = GetSingleton();
    if (services->myVpnListener != nullptr) return;
    auto* listener = new VpnListener(services->mVpnTcpPort, services->mVpnUdpPort);
    if (!listener->Listen(false)) {
        logger.Write(Log::ERR, "pClientServices::_StartVpnListener - cannot listen on ports %u/%u",
                     static_cast<unsigned>(services->mVpnTcpPort), static_cast<unsigned>(services->mVpnUdpPort));
        delete listener;
        return;
    }
    listener->GetInstance();
    listener->Start();
    services->myVpnListener = listener;
}

void pClientServices::CheckForAutoCertRenewals() {}

void pClientServices::ValidateMyRelays(char*) {}

void pClientServices::DisableGatewayServices() {}

void pClientServices::AsyncCollectAndSendMetadata(char*) {
    if (ConnectLinkHost* host = ConnectLinkHost::Get()) host->AsyncCollectAndSendMetadata();
}
