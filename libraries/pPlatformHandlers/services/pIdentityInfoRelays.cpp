// The relay list of an identity's registrar: asking the account's connect server for it, and
// handing a received or cached list to the relay locations.

#include <cctype>
#include <map>
#include <string>

#include "ClientServicesHost.h"
#include "FindRelayMsg.h"
#include "IdentityConnectHost.h"
#include "Log.h"
#include "MutexLocker.h"
#include "RelayListMsg.h"
#include "pClientServices.h"
#include "pIdentityInfo.h"

namespace {

// When a relay list was last asked for, per registrar (lower case): the identities of one
// registrar share one list, so they share the pause between requests too.
Mutex gRequestTimesMutex;
std::map<std::string, TimeClass> gRequestTimes;

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Seconds since the registrar's last request; the first call (and one that finds the pause
// over) records the time now. A registrar never asked for counts as asked long ago.
long long LastRequestedSeconds(const std::string& registrar) {
    MutexLocker lock(&gRequestTimesMutex);
    auto it = gRequestTimes.find(Lower(registrar));
    if (it == gRequestTimes.end()) {
        gRequestTimes[Lower(registrar)] = pClientServices::Now();
        return 60;
    }
    const long long seconds = pClientServices::ElapsedSeconds(it->second);
    if (seconds >= pIdentityInfo::kRelayRequestSeconds) it->second = pClientServices::Now();
    return seconds;
}

void SetLastRequestedNow(const std::string& registrar) {
    MutexLocker lock(&gRequestTimesMutex);
    gRequestTimes[Lower(registrar)] = pClientServices::Now();
}

}  // namespace

void pIdentityInfo::RequestRelayList() {
    const std::string registrar = GetRegistrar();
    if (LastRequestedSeconds(registrar) < kRelayRequestSeconds) return;
    SetLastRequestedNow(registrar);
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
    SetLastRequestedNow(registrar);
}

void pIdentityInfo::HandleRelayListMsg(RelayListMsg* message, bool) {
    if (message == nullptr) return;
    if (ClientServicesHost* host = ClientServicesHost::Get()) host->TakeRelayList(*this, GetRegistrar(), *message);
    pClientServices::GetSingleton()->UpdateGui();
}

void pIdentityInfo::LoadRelaysFromCache() {
    logger.Write(Log::DEBUG1, "pIdentityInfo::LoadRelaysFromCache:");
    if (ClientServicesHost* host = ClientServicesHost::Get()) host->LoadRelaysFromCache(*this, GetRegistrar());
}
