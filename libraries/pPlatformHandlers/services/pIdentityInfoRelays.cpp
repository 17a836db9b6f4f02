// The relay list of an identity's registrar: asking the account's connect server for it, and
// handing a received or cached list to the relay locations.

#include <string>

#include "ClientServicesHost.h"
#include "FindRelayMsg.h"
#include "IdentityConnectHost.h"
#include "Log.h"
#include "MutexLocker.h"
#include "RelayListMsg.h"
#include "RelayServiceLocation.h"
#include "pClientServices.h"
#include "pIdentityInfo.h"

// Requests the registrar's relay list at most once per kRelayRequestSeconds, and passes received
// or cached lists to the ClientServicesHost with that registrar's name. The request time is kept
// under the registrar, not the identity, so identities with the same registrar share one wait. A
// request goes out only over a socket that is logged in.
void pIdentityInfo::RequestRelayList() {
    const std::string registrar = GetRegistrar();
    if (RelayServiceLocation::GetLastRequestedSeconds(registrar) < kRelayRequestSeconds) return;
    // Stamped before the attempt, so a missing host, socket or login uses up the wait too.
    RelayServiceLocation::SetLastRequestedTimeCurrent(registrar);
    if (IdentityConnectHost* host = IdentityConnectHost::Get()) {
        if (pCSSocket* socket = host->GetSocket(mLocalName)) {
            if (host->IsLoggedIn(socket)) {
                logger.Write(Log::STATUS, "pIdentityInfo::RequestRelayList for %s", registrar.c_str());
                tav::IPAddr none;
                none.PutIPv4(0, 0, 0, 0);
                host->SendMessage(socket, FindRelayMsg(mLocalName, none));
            }
            host->ReleaseSocket(socket);
        }
    }
    RelayServiceLocation::SetLastRequestedTimeCurrent(registrar);
}

// A null message ends here without a GUI update; a missing host skips only the hand-over.
void pIdentityInfo::HandleRelayListMsg(RelayListMsg* message, bool) {
    if (message == nullptr) return;
    if (ClientServicesHost* host = ClientServicesHost::Get()) host->TakeRelayList(*this, GetRegistrar(), *message);
    pClientServices::GetSingleton()->UpdateGui();
}

void pIdentityInfo::LoadRelaysFromCache() {
    logger.Write(Log::DEBUG1, "pIdentityInfo::LoadRelaysFromCache:");
    if (ClientServicesHost* host = ClientServicesHost::Get()) host->LoadRelaysFromCache(*this, GetRegistrar());
}
