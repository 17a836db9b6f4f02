// What client services put into the local web API's replies from all identities, from the
// private-address manager and from DNS capture's local CNAMEs, and the registered CNAMEs that
// DNS capture asks for. The identity map's lock is held for reading only while the identities
// are walked; per-identity fills pin their identity.

#include "AccountsReply.h"
#include "BaseOsUtils.h"
#include "CNameReply.h"
#include "ClientServicesHost.h"
#include "GatewaysReply.h"
#include "IPAddressesReply.h"
#include "MutexLocker.h"
#include "PeersReply.h"
#include "PrivateAddressManager.h"
#include "SystemStatusReply.h"
#include "WebMessage.h"
#include "pClientServices.h"

// Fills web API replies from the state client services holds. A general overload looks at the
// reply's type number, casts to the matching class and passes it to a typed overload; a type
// without a case goes to the active identity's own record. Another general overload takes the
// identity by name. Replies that span identities walk the identity map, while replies about one
// identity first obtain its pinned record. The last two functions gather CNAMEs by target and
// supply the upgrade notice.
bool pClientServices::FillInMessage(AccountsReply& reply) const {
    mIdentitiesLock.ReadLock();
    for (const auto& [name, identity] : mIdentities) reply.accounts.push_back(static_cast<const std::string&>(name));
    mIdentitiesLock.ReadUnlock();
    const std::string& hive = BaseOsUtils::GetDefaultHKey();
    // The settings are read after the map's lock is released. Of this list only whether it has
    // entries goes into the reply, not the names.
    std::vector<std::string> blocked;
    BaseOsUtils::GetRegistryMultiString(hive, BaseOsUtils::ConnectionSettingsKey, "SecureNamesBlocked", blocked, {});
    reply.hasBlockedAccount = !blocked.empty();
    reply.vendraAccounts.clear();
    BaseOsUtils::GetRegistryMultiString(hive, BaseOsUtils::ConnectionSettingsKey, "VendraSecureNames",
                                        reply.vendraAccounts, {});
    reply.versionAccepted = mVersionAccepted.load();
    reply.activeAccount = static_cast<const std::string&>(mActiveIdentity);
    return true;
}

bool pClientServices::FillInMessage(PeersReply& reply, const std::string& identity) const {
    // Declared before the lookup so that its destructor drops the pin on every return path, after
    // the last use of the record.
    pIdentityInfo::IdentityDeleteLocker locker;
    pIdentityInfo* record = GetLockedIdentity(SecureName(identity), locker);
    if (record == nullptr) return false;
    record->FillInMessage(reply);
    reply.caller = identity;
    return true;
}

bool pClientServices::FillInMessage(WebMessage& reply) const {
    // The type number alone is not trusted to name the class: when the cast fails, the answer is
    // false and the reply is not passed on to the active identity.
    switch (static_cast<int>(reply.GetType())) {
        case mtype::AccountsReply:
            if (auto* accounts = dynamic_cast<AccountsReply*>(&reply)) return FillInMessage(*accounts);
            return false;
        case mtype::PeersReply:
            if (auto* peers = dynamic_cast<PeersReply*>(&reply))
                return FillInMessage(*peers, static_cast<const std::string&>(mActiveIdentity));
            return false;
        case mtype::IPAddressesReply:
            if (auto* addresses = dynamic_cast<IPAddressesReply*>(&reply)) return FillInMessage(*addresses);
            return false;
        case CNameReply::kType:
            if (auto* cnames = dynamic_cast<CNameReply*>(&reply)) return FillInMessage(*cnames);
            return false;
        case GatewaysReply::kType:
            if (auto* gateways = dynamic_cast<GatewaysReply*>(&reply)) return FillInMessage(*gateways);
            return false;
        default:
            break;
    }
    pIdentityInfo::IdentityDeleteLocker locker;
    if (pIdentityInfo* identity = GetLockedIdentity(mActiveIdentity, locker)) return identity->FillInMessage(reply);
    // With no active record the result is still false, yet both server states are set to GRAY, so
    // a caller can show them despite the false.
    if (auto* status = dynamic_cast<SystemStatusReply*>(&reply); status != nullptr && reply.GetType() == mtype::SystemStatusReply) {
        status->connectServer = SystemStatusReply::GRAY;
        status->relayServer = SystemStatusReply::GRAY;
    }
    return false;
}

bool pClientServices::FillInMessage(WebMessage& reply, const std::string& identity) const {
    // Peers replies take the typed overload because that one also sets the caller field; the
    // record's own fill is not given the name as it was asked for.
    if (reply.GetType() == mtype::PeersReply) {
        auto* peers = dynamic_cast<PeersReply*>(&reply);
        return peers != nullptr && FillInMessage(*peers, identity);
    }
    pIdentityInfo::IdentityDeleteLocker locker;
    pIdentityInfo* record = GetLockedIdentity(SecureName(identity), locker);
    return record != nullptr && record->FillInMessage(reply);
}

bool pClientServices::FillInMessage(IPAddressesReply& reply) const {
    PrivateAddressManager* manager = PrivateAddressManager::GetExisting();
    if (manager == nullptr) return false;
    reply.autoIP = manager->GetAutoReservedAddresses();
    reply.domainIP = manager->GetDomainReservedAddresses();
    reply.userIP = manager->GetUserReservedAddresses();
    reply.privateIP = manager->GetMyPrivateAddresses();
    // The lock must cover the whole walk of the in-use map and is held until return. The walk
    // turns the map round: remotes R1 and R2 that both use local address L end up as inUseIP[L] =
    // {R1, R2}.
    MutexLocker lock(&PrivateAddressManager::inUseAddressesCriticalSection);
    for (const auto& [remote, entry] : manager->GetMyInUseAddresses()) reply.inUseIP[entry.localAddress].insert(remote);
    return true;
}

// The results of the single identities are ignored, and without a DNS capture host the reply just
// lacks local CNAMEs; the answer is true either way.
bool pClientServices::FillInMessage(CNameReply& reply) const {
    mIdentitiesLock.ReadLock();
    for (const auto& [name, identity] : mIdentities) identity->FillInMessage(reply);
    mIdentitiesLock.ReadUnlock();
    if (ClientServicesHost* host = ClientServicesHost::Get()) host->GetLocalCNames(reply.localCNames);
    return true;
}

bool pClientServices::FillInMessage(GatewaysReply& reply) const {
    mIdentitiesLock.ReadLock();
    for (const auto& [name, identity] : mIdentities) identity->FillInMessage(reply);
    mIdentitiesLock.ReadUnlock();
    return true;
}

void pClientServices::GetRegisteredCNames(std::map<SecureName, std::set<DomainName>>& out) const {
    out.clear();
    mIdentitiesLock.ReadLock();
    for (const auto& [name, identity] : mIdentities) identity->AddRegisteredCNames(out);
    mIdentitiesLock.ReadUnlock();
    // Local CNAMEs come keyed by alias and are turned round to match out: alias a with targets X
    // and Y adds a to out[X] and to out[Y]. The sets drop an alias that is also registered for the
    // same target.
    std::map<DomainName, std::vector<SecureName>> local;
    if (ClientServicesHost* host = ClientServicesHost::Get()) host->GetLocalCNames(local);
    for (const auto& [cname, targets] : local)
        for (const SecureName& target : targets) out[target].insert(cname);
}

std::string pClientServices::UpgradeRequiredText() {
    const pClientServices* services = singleton.load();
    // An empty text means there is nothing to show: either client services does not exist or the
    // version is accepted.
    if (services == nullptr || services->mVersionAccepted.load()) return std::string();
    return std::string("Software Upgrade Required. Install the latest version from ") + kInstallerPage;
}
