// The hooks through which the service host drives client services from its start sequence,
// run loop, status thread and stop.

#include <cjson/cJSON.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "AddressBlock.h"
#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "CertificateInfo.h"
#include "GenericTcp.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "OsUtils.h"
#include "RegistryCalls.h"
#include "RelayListMsg.h"

#include "ConnectLinkHost.h"
#include "Log.h"
#include "VpnHandshakeHandler.h"
#include "VpnListener.h"
#include "methodName.h"
#include "pClientServices.h"

namespace {

// Carries out the identities' network duties for the host: keeping server addresses off the
// tunnel, running the VPN listener, refreshing relay lists and rebuilding the CNAME and proxy
// tables. Account ids lead to registrar names, these to cached addresses, and the addresses to
// route exclusions. Methods that work on identities pin them, singly through a locker or together
// with GetLockedIdentities and UnlockIdentities, or walk mIdentities under its read lock. Lookups
// and time go through two replaceable function pointers, so caches and rate limits follow
// whichever resolver and clock are set.
constexpr const char* kIdentityStore = "Tavoria-My";

int SystemResolve(const std::string& name, std::vector<tav::IPAddr>& out) { return BaseOsUtils::GetHostByName(name, out); }
// Atomic because it may be replaced while another thread is looking up a name. It holds a callable
// function at all times, since SetHostResolver turns null into the system one.
std::atomic<pClientServices::HostResolver> gResolver{&SystemResolve};

TimeClass SystemNow() { return TimeClass(0); }
std::atomic<pClientServices::TimeSource> gClock{&SystemNow};

// Looks the name up (logged first, as the address caches do) and returns what came back.
std::vector<tav::IPAddr> Resolve(const std::string& method, const std::string& name) {
    logger.Write(Log::EVENT, "%s Calling GetHostByName(%s)", method.c_str(), name.c_str());
    std::vector<tav::IPAddr> addresses;
    // The return code is ignored: callers judge by the list, and an empty one means that the name
    // gave nothing.
    gResolver.load()(name, addresses);
    return addresses;
}

}  // namespace

void pClientServices::SetHostResolver(HostResolver resolver) {
    gResolver.store(resolver != nullptr ? resolver : &SystemResolve);
}

TimeClass pClientServices::Now() { return gClock.load()(); }

// Null brings back the system clock, so Now can call the pointer without a test.
void pClientServices::SetClock(TimeSource clock) { gClock.store(clock != nullptr ? clock : &SystemNow); }

long long pClientServices::ElapsedSeconds(const TimeClass& t) {
    const TimeClass now = Now();
    // Computed in microseconds, so a partial second is not counted: from 10 s 900000 us to 12 s
    // 100000 us is 1200000 us, which gives 1. A clock set back gives 0, so to callers the event
    // seems to have just happened.
    const long long us = (now.mSeconds - t.mSeconds) * 1000000LL + (now.mMicroseconds - t.mMicroseconds);
    return us <= 0 ? 0 : us / 1000000;
}

// --- Accounts and the addresses of their servers ---

void pClientServices::GetAccountIds(std::map<BasicCrypto::AccountId, DomainName>& out) const {
    std::vector<pIdentityInfo*> identities;
    // The identities stay pinned while their certificates are read. A return added before
    // UnlockIdentities would leave them pinned.
    GetLockedIdentities(identities);
    for (pIdentityInfo* identity : identities) {
        // The first identity met for an account supplies its registrar; others of the same account
        // are skipped without opening their certificates.
        if (out.count(identity->mAccountId) != 0) continue;
        CertificateInfo certificate(identity->mLocalName, 0, kIdentityStore, false, true);
        const std::string issuer = certificate.GetIssuerCommonName();
        // The registrar is the issuer name without its first label: "ca.reg.example" gives
        // "reg.example". A name without a dot is kept whole.
        const size_t dot = issuer.find('.');
        out.emplace(identity->mAccountId, DomainName(dot == std::string::npos ? issuer : issuer.substr(dot + 1)));
    }
    UnlockIdentities(identities);
}

void pClientServices::GetConnectServerAddresses(std::set<tav::IPAddr>& out) {
    static const std::string method = methodName(__PRETTY_FUNCTION__);
    // Held during the lookups as well, so callers arriving together wait for one answer instead of
    // each asking for the same name.
    MutexLocker lock(&mConnectAddressesMutex);
    std::map<BasicCrypto::AccountId, DomainName> accounts;
    GetAccountIds(accounts);
    for (const auto& [account, registrar] : accounts) {
        // Keyed by account, so identities of one account share a lookup. An address found once is
        // reused here without being looked up again.
        auto cached = mConnectAddresses.find(account);
        if (cached != mConnectAddresses.end()) {
            out.insert(cached->second.begin(), cached->second.end());
            continue;
        }
        const std::vector<tav::IPAddr> addresses =
            Resolve(method, "connect." + static_cast<const std::string&>(registrar));
        if (addresses.empty()) continue;  // tried again at the next call
        mConnectAddresses[account] = addresses;
        out.insert(addresses.begin(), addresses.end());
    }
}

void pClientServices::GetRegistrarAndRegistryAddresses(std::set<tav::IPAddr>& out) {
    static const std::string method = methodName(__PRETTY_FUNCTION__);
    MutexLocker lock(&mRegistrarAddressesMutex);
    std::map<BasicCrypto::AccountId, DomainName> accounts;
    GetAccountIds(accounts);
    for (const auto& [account, registrar] : accounts) {
        auto cached = mRegistrarAddresses.find(account);
        if (cached != mRegistrarAddresses.end()) {
            out.insert(cached->second.begin(), cached->second.end());
            continue;
        }
        const std::string name = registrar;
        std::vector<tav::IPAddr> found = Resolve(method, name);
        // The registrar may have a separate registry host; its addresses go into the same cache
        // entry. An empty name means that there is no second lookup.
        const std::string registry = RegistryCalls::Current().GetRegistrarRegistry(name);
        if (!registry.empty()) {
            const std::vector<tav::IPAddr> more = Resolve(method, registry);
            found.insert(found.end(), more.begin(), more.end());
        }
        // Complete once either name resolved: a name that gave nothing then is not asked again.
        if (found.empty()) continue;
        mRegistrarAddresses[account] = found;
        out.insert(found.begin(), found.end());
    }
}

void pClientServices::_ExcludeConnectServers(bool applyNow) {
    static const std::string method = methodName(__PRETTY_FUNCTION__);
    // A set, so an address shared by several accounts or by two kinds of server gives a single
    // exclusion.
    std::set<tav::IPAddr> addresses;
    GetConnectServerAddresses(addresses);
    GetRegistrarAndRegistryAddresses(addresses);
    std::vector<AddressBlock> blocks;
    std::string list;
    tav::IPAddr host;
    // A full mask makes each block cover exactly one address.
    host.PutIPv4(255, 255, 255, 255);
    for (const tav::IPAddr& address : addresses) {
        blocks.emplace_back(address, host);
        list += address.GetStr() + " ";
    }
    logger.Write(Log::EVENT, "%s Calling AddRouteExclusions: %s", method.c_str(), list.c_str());
    // Without a VPN adapter there are no routes to change. The lookups above have still filled the
    // two caches for a later call.
    if (NetworkAdapter* adapter = NetworkAdapter::ourVpnAdapter) adapter->_AddRouteExclusions(blocks, applyNow);
}

void pClientServices::_GetRegistrarNames(std::set<std::string>& out) const {
    mIdentitiesLock.ReadLock();
    for (const auto& [name, identity] : mIdentities) {
        CertificateInfo certificate(name, 0, kIdentityStore, false, true);
        // Identities whose certificate names no registrar are left out, and equal names collapse
        // in the set.
        const std::string registrar = certificate.GetRegistrar();
        if (!registrar.empty()) out.insert(registrar);
    }
    mIdentitiesLock.ReadUnlock();
}

bool pClientServices::CheckForCacheUpdates(bool force) {
    pClientServices* services = GetSingleton();
    std::vector<pIdentityInfo*> identities;
    // The loop below leaves by break, not return, so that the pins taken here are released on both
    // ways out. With no identities the result is true.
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
    // A listener already running is kept, which makes repeated calls harmless.
    if (services->myVpnListener != nullptr) return;
    // Zero means that no port has been chosen. Both ports are then set, even if a UDP port was
    // given.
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
        // The members are updated only after a successful Listen, so myVpnListener does not point
        // at one that failed; a failed listener is deleted before the next try.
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
        // With a port forward address set the port must stay as it is, so there is no move to the
        // next one.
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
        // The wait grows with the port: one second after a failure on kVpnListenerPort, two after
        // the port above it. The sleep is on the calling thread.
        const int waitSeconds = port - (kVpnListenerPort - 1);
        logger.Write(Log::ERR,
                     "pClientServices::_StartVpnListener - Failed to start myVpnListener. Try again in [%d]s with TCP/UDP "
                     "port [%d]/[%d]",
                     waitSeconds, port + 1, services->mVpnUdpPort + 1);
        // Both ports move together, so the distance between them is kept. The members end up
        // holding the ports in use, which CheckVpnSocket relies on.
        ++services->mVpnTcpPort;
        ++services->mVpnUdpPort;
        BaseThread::ThreadSleep(static_cast<unsigned int>(waitSeconds) * 1000);
    }
}

bool pClientServices::CheckVpnSocket() {
    pClientServices* services = GetSingleton();
    const int fd = GenericTcp::CreateSocketFd();
    if (fd < 0) return false;
    // Connects over loopback to the port the listener settled on. The descriptor is closed whether
    // or not this succeeds, so repeated checks do not use descriptors up.
    const bool connected = GenericTcp::Connect(fd, std::string("127.0.0.1"), services->mVpnTcpPort, 0);
    ::close(fd);
    return connected;
}

// Has the signature of a thread function; the argument is not used.
void pClientServices::ValidateMyRelays(char*) { GetSingleton()->_ValidateMyRelays(); }


// --- Relay lists ---

namespace {
Mutex gLastCheckedMutex;
// Time of the last request per certificate name, guarded by gLastCheckedMutex.
std::map<SecureName, TimeClass> gLastChecked;
}  // namespace

void pClientServices::RequestRelayList(const SecureName& name, const std::string&, unsigned char,
                                       ClientServicesHost::RelayLocation*) {
    // Before the singleton exists the request is dropped and leaves no time behind, so a later one
    // is not held back by it.
    if (singleton.load() == nullptr) return;
    logger.Write(Log::ERR, "pClientServices::RequestRelayLists: Certname: %s",
                 static_cast<const std::string&>(name).c_str());
    MutexLocker lock(&gLastCheckedMutex);
    auto it = gLastChecked.find(name);
    // A repeat for the same name within kRelayListRequestSeconds is dropped; other names have
    // their own time.
    if (it != gLastChecked.end() && ElapsedSeconds(it->second) < kRelayListRequestSeconds) return;
    // Noted before the request is made, so an attempt for a name without an identity counts
    // against the limit too.
    gLastChecked[name] = Now();
    singleton.load()->RequestRelayList(name);
}

void pClientServices::RequestRelayList(const SecureName& local) {
    pIdentityInfo::IdentityDeleteLocker locker;
    // An unknown name is ignored. The locker keeps the identity until the call is done.
    if (pIdentityInfo* identity = GetLockedIdentity(local, locker)) identity->RequestRelayList();
}

void pClientServices::LoadAllRelaysFromCache() {
    mIdentitiesLock.ReadLock();
    for (const auto& [name, identity] : mIdentities) identity->LoadRelaysFromCache();
    mIdentitiesLock.ReadUnlock();
}

void pClientServices::HandleRelayListMsg(char* arg) {
    // The job arrives as a plain pointer through the thread argument and is owned from here on. A
    // null argument ends the call.
    std::unique_ptr<RelayListJob> job(reinterpret_cast<RelayListJob*>(arg));
    if (!job) return;
    // The message is owned as well and is deleted when this function returns, so the handlers get
    // a pointer that is good only for the duration of the call.
    std::unique_ptr<RelayListMsg> message(job->message);
    GetSingleton()->HandleRelayListMsg(SecureName(job->localName), message.get(), job->viaUdp);
}

void pClientServices::HandleRelayListMsg(const SecureName& local, RelayListMsg* message, bool viaUdp) {
    pIdentityInfo::IdentityDeleteLocker locker;
    if (pIdentityInfo* identity = GetLockedIdentity(local, locker)) identity->HandleRelayListMsg(message, viaUdp);
}

void pClientServices::_UpdateRelayLists() {
    ClientServicesHost* host = ClientServicesHost::Get();
    std::vector<pIdentityInfo*> identities;
    GetLockedIdentities(identities);
    std::set<std::string> registrars;
    // One location per domain: a later identity of the same domain takes the earlier one's place.
    std::map<DomainName, std::pair<pIdentityInfo*, ClientServicesHost::RelayLocation*>> kept;
    for (pIdentityInfo* identity : identities) {
        const std::string registrar = identity->GetRegistrar();
        // Only the first identity met for a registrar goes on, so a registrar is asked once
        // however many identities it has.
        if (!registrars.insert(registrar).second) continue;
        ClientServicesHost::RelayLocation* location =
            host == nullptr ? nullptr : host->GetRelayServiceLocation(registrar);
        // No known location, or no host at all: the identity asks for a list itself and takes no
        // part in the second loop.
        if (location == nullptr) {
            identity->RequestRelayList();
            continue;
        }
        // A pin of its own, because UnlockIdentities below gives up the shared ones while the
        // second loop still needs this identity.
        pIdentityInfo::LockDelete(identity);
        auto [it, added] = kept.try_emplace(identity->mLocalName.GetDomain(), identity, location);
        // When the domain is taken, try_emplace stores nothing. The earlier location and identity
        // are let go before being overwritten, otherwise a reference and a pin would be lost; the
        // replaced location gets no update in this round.
        if (!added) {
            it->second.second->Release();
            pIdentityInfo::UnlockDelete(it->second.first);
            it->second = {identity, location};
        }
    }
    UnlockIdentities(identities);
    // Runs after the general unlock, so a slow update holds only the identities kept here. Each
    // kept pair gives back one reference and one pin.
    for (auto& [domain, pair] : kept) {
        pair.second->UpdateList(false);
        pair.second->Release();
        pIdentityInfo::UnlockDelete(pair.first);
    }
    UpdateGui();
}

void pClientServices::_ValidateMyRelays() {
    if (ClientServicesHost* host = ClientServicesHost::Get()) host->ValidateRelays();
}

IpDestination pClientServices::GetMyRelay(const SecureName& local, bool advance) {
    pIdentityInfo::IdentityDeleteLocker locker;
    pIdentityInfo* identity = GetLockedIdentity(local, locker);
    // An empty IpDestination is the answer for an unknown identity, a missing host and a registrar
    // without a location alike.
    if (identity == nullptr) return IpDestination();
    ClientServicesHost* host = ClientServicesHost::Get();
    ClientServicesHost::RelayLocation* location =
        host == nullptr ? nullptr : host->GetRelayServiceLocation(identity->GetRegistrar());
    if (location == nullptr) {
        logger.Write(Log::INFO, "pClientServices::GetMyRelay: Failed to find a RelayServiceLocation");
        return IpDestination();
    }
    // Copied out before Release, since the location may not be used after that.
    IpDestination relay = location->GetLocation(advance);
    location->Release();
    return relay;
}

// --- DNS capture's CNAMEs and the handshake handler's proxy servers ---

void pClientServices::ReloadCNames() {
    static Mutex reloadMutex;
    ClientServicesHost* host = ClientServicesHost::Get();
    if (host == nullptr) return;
    {
        // Keeps two reloads apart, so one cannot clear the map while the other is filling it.
        MutexLocker lock(&reloadMutex);
        host->ClearCNameMap();
        mIdentitiesLock.ReadLock();
        for (const auto& [name, identity] : mIdentities) {
            // A copy, so the identity's domain lock is free again before the host is called.
            std::map<DomainName, std::vector<SecureName>> names;
            identity->mDomainMutex.Lock();
            for (const auto& [cname, targets] : identity->mDomainInfo.cNames)
                names[cname].assign(targets.begin(), targets.end());
            identity->mDomainMutex.Unlock();
            host->AddCNamesToMap(names);
        }
        mIdentitiesLock.ReadUnlock();
        host->AddLocalCNamesToMap();
    }
    // Comes after the map is filled: flushed earlier, the system could cache answers from the old
    // or half-built map again.
    OsUtils::FlushDnsCache();
    host->GetRegisteredCNameMap();
}

namespace {
// The items of a JSON array; nothing for any other value.
std::vector<const cJSON*> ArrayItems(const cJSON* value) {
    std::vector<const cJSON*> items;
    // A missing key gives a null value, which fails this test too, so callers can pass lookups
    // straight in. The returned pointers belong to the parsed tree and end with it.
    if (!cJSON_IsArray(value)) return items;
    for (const cJSON* item = value->child; item != nullptr; item = item->next) items.push_back(item);
    return items;
}
}  // namespace

std::vector<std::string> pClientServices::ParseProxyServers(const std::string& gateways) {
    std::vector<std::string> servers;
    // Text that does not parse gives a null root, and the loop then has nothing to do. The tree is
    // freed on return, which is why names are copied into strings.
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_ParseWithLength(gateways.data(), gateways.size()),
                                                  &cJSON_Delete);
    for (const cJSON* gateway : ArrayItems(root.get())) {
        if (!cJSON_IsObject(gateway)) continue;
        for (const cJSON* resource : ArrayItems(cJSON_GetObjectItemCaseSensitive(gateway, "resources"))) {
            if (!cJSON_IsObject(resource)) continue;
            const cJSON* access = cJSON_GetObjectItemCaseSensitive(resource, "access");
            if (!cJSON_IsObject(access)) continue;
            const cJSON* scheme = cJSON_GetObjectItemCaseSensitive(access, "scheme");
            if (!cJSON_IsString(scheme) || std::string(scheme->valuestring) != "proxy") continue;
            const std::vector<const cJSON*> cnames = ArrayItems(cJSON_GetObjectItemCaseSensitive(access, "cnames"));
            // Only the first CNAME counts: a resource with scheme "proxy" and cnames ["a.example",
            // "b.example"] yields "a.example". If the first item is not a string the resource
            // yields nothing. Duplicates across resources are kept.
            if (!cnames.empty() && cJSON_IsString(cnames.front())) servers.emplace_back(cnames.front()->valuestring);
        }
    }
    return servers;
}

void pClientServices::ReloadProxyServers() {
    static Mutex reloadMutex;
    VpnHandshakeHandler* handler = VpnHandshakeHandler::GetSingleton();
    // Declared outside the locked block because the complete list is handed over once more after
    // the reload lock is released.
    std::vector<std::string> all;
    {
        MutexLocker lock(&reloadMutex);
        handler->ClearRemoteProxyServers();
        mIdentitiesLock.ReadLock();
        for (const auto& [name, identity] : mIdentities) {
            identity->mDomainMutex.Lock();
            // Only the copy needs the domain lock; parsing is done after it is released.
            const std::string gateways = identity->mDomainInfo.gateways;
            identity->mDomainMutex.Unlock();
            for (const std::string& server : ParseProxyServers(gateways)) all.push_back(server);
        }
        mIdentitiesLock.ReadUnlock();
        // Handed over once the identities are free again: the handler's proxy lock is held
        // while the proxy mode looks up identities, so taking it under the identities' lock
        // could deadlock behind a waiting writer.
        for (const std::string& server : all) {
            handler->AddRemoteProxyServer(server);
            logger.Write(Log::DEBUG1, "ReloadProxyServers added [%s]", server.c_str());
        }
    }
    handler->AddProxyServers(all);
}
