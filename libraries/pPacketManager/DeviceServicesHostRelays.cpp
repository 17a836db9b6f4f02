// The device's relay roads: client services, the connect-server links and the tunnel table reach
// the relay locations of this process through these overrides.

#include "ClientConnectLinkHost.h"
#include "ClientTunnelServices.h"
#include "DeviceServicesHost.h"
#include "RelayServiceLocation.h"
#include "pClientServices.h"
#include "pIdentityInfo.h"

namespace {
// The relay locations' request hook: client services asks the owner's connect server.
void RequestRelayListHook(const SecureName& owner, const std::string& service, uint8_t protocol,
                          RelayServiceLocation*) {
    // The location that asks is not passed on: the request is identified by owner, service and
    // protocol alone.
    pClientServices::RequestRelayList(owner, service, protocol, nullptr);
}
}  // namespace

ClientServicesHost::RelayLocation* DeviceServicesHost::GetRelayServiceLocation(const std::string& registrar) {
    return RelayServiceLocation::Handle(RelayServiceLocation::GetRelayServiceLocation(registrar));
}

void DeviceServicesHost::RemoveRelayServiceLocation(const std::string& registrar) {
    RelayServiceLocation::RemoveRelayServiceLocation(registrar);
}

void DeviceServicesHost::InstallRelayListCallback() { RelayServiceLocation::SetRelayListCallback(&RequestRelayListHook); }

void DeviceServicesHost::ValidateRelays() { RelayServiceLocation::ValidateRelays(nullptr); }

// Of the identity only mLocalName is used, here and in LoadRelaysFromCache; together with the
// registrar it tells whose list this is.
void DeviceServicesHost::TakeRelayList(pIdentityInfo& identity, const std::string& registrar, RelayListMsg& list) {
    RelayServiceLocation::TakeRelayList(identity.mLocalName, registrar, list);
}

bool DeviceServicesHost::LoadRelaysFromCache(pIdentityInfo& identity, const std::string& registrar) {
    return RelayServiceLocation::LoadRelaysFromCache(identity.mLocalName, registrar);
}

// False when the name has no identity or its registrar has no relay location. The locker is
// declared first, so it holds the identity until the method returns.
bool ClientConnectLinkHost::HasValidRelay(const SecureName& name) {
    pIdentityInfo::IdentityDeleteLocker locker;
    pIdentityInfo* identity = pClientServices::GetSingleton()->GetLockedIdentity(name, locker);
    if (identity == nullptr) return false;
    RelayServiceLocation* location = RelayServiceLocation::GetRelayServiceLocation(identity->GetRegistrar());
    if (location == nullptr) return false;
    // A preferred relay with a valid address is enough; otherwise the current index must still lie
    // inside the list. With three addresses index 2 passes and index 3 does not, and an empty list
    // fails for any index.
    const bool valid = location->mPreferredRelay.GetIp().IsValid() ||
                       location->GetCurrentIndex() < location->GetAddresses().size();
    // The result is computed before this, since the location must not be touched once released.
    RelayServiceLocation::Release(location);
    return valid;
}

void ClientTunnelServices::ExcludeKnownRelays(bool restart) { RelayServiceLocation::ExcludeKnownRelays(restart); }
