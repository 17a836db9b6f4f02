// Client services' hooks of the connect-server link: whether every account has its live
// connection, and the time-to-live test of the login reply.

#include <set>
#include <vector>

#include "AppState.h"
#include "BaseThread.h"
#include "CSSocketManager.h"
#include "Disconnect.h"
#include "Log.h"
#include "pCSSocket.h"
#include "pClientServices.h"
#include "pPlatformService.h"

// Decides from the pinned identities whether a connect-server link is still to be opened, closes
// those links together, and asks a single identity whether its client cache is due for an update.
// Both walks over the identities pin them first and unpin them once at the end, so the loops must
// not return early. Sockets come from the socket manager, while the connected state is asked of
// the identity as well as of the manager.
bool pClientServices::NeedsCSConnection() {
    if (AppState::IsStopping()) {
        logger.Write(Log::EVENT, "pClientServices::NeedsCSConnection() - Skipping. Platform shutting down.");
        return false;
    }
    if (!pPlatformService::bRunning || !pPlatformService::gPlatformReady) {
        logger.Write(Log::EVENT, "pClientServices::NeedsCSConnection() - Skipping. Platform not ready.");
        return false;
    }
    CSSocketManager* manager = CSSocketManager::GetSingleton();
    std::vector<pIdentityInfo*> pinned;
    GetLockedIdentities(pinned);
    std::set<BasicCrypto::AccountId> seen;
    bool needed = false;
    for (pIdentityInfo* identity : pinned) {
        const SecureName& name = identity->mLocalName;
        // An identity whose account was already found connected earlier in this walk needs only to
        // be registered; otherwise it must be connected itself. The outcome therefore depends on
        // the order of the pinned list.
        const bool connected = (seen.count(identity->mAccountId) != 0 && manager->IsRegistered(name)) ||
                               identity->IsConnected() || manager->IsConnected(name);
        if (connected) {
            seen.insert(identity->mAccountId);
            continue;
        }
        logger.Write(Log::EVENT, "pClientServices::NeedsCSConnection() [%s] not connected yet", name.c_str());
        needed = true;
        if (!manager->IsRegistered(name)) {
            if (pCSSocket* socket = manager->GetSocket(name)) BaseThread::ReleaseInstance(socket, "");
        }
        // One missing connection settles the answer, so a call requests at most one socket. It
        // must be a break, since the pins are released below the loop.
        break;
    }
    UnlockIdentities(pinned);
    return needed;
}

void pClientServices::CloseAllCSSockets() {
    std::vector<pIdentityInfo*> pinned;
    GetLockedIdentities(pinned);
    for (pIdentityInfo* identity : pinned) {
        // The connect server hears the goodbye before the link goes; an identity whose account
        // socket is already gone sends nothing.
        identity->SendMessage(::Disconnect());
        identity->CloseConnection();
    }
    UnlockIdentities(pinned);
    UpdateGui();
}

// An identity that is not held yields false, so no update is asked for it.
bool pClientServices::NeedsClientCacheUpdate(const SecureName& local, long timeToLive) {
    pIdentityInfo::IdentityDeleteLocker locker;
    pIdentityInfo* identity = GetLockedIdentity(local, locker);
    return identity != nullptr && identity->NeedsClientCacheUpdate(timeToLive);
}
