// Queries of the tunnel table, name pairs and the peer list.

#include "BasePacketIntercept.h"
#include "InterceptLink.h"
#include "Log.h"
#include "MutexLocker.h"
#include "ReleasableCondition.h"
#include "Tunnel.h"
#include "TunnelServices.h"
#include "VpnLinkParams.h"

namespace {

// Works in whole seconds, so an uptime of 3 gives 3000 and a link in its first second reports 0. A
// zero or negative uptime also gives 0, which keeps a negative value from turning into a huge
// unsigned one.
std::uint32_t UptimeMs(InterceptLink* link) {
    const long long seconds = link->GetUptime();
    return seconds <= 0 ? 0u : static_cast<std::uint32_t>(seconds * 1000);
}

// A null link, or one that has no parameters yet, gives 0.0.0.0. The lookups below pass that on
// and still return true, so a caller that needs a usable address must check for it.
tav::IPAddr Remote(InterceptLink* link) {
    const VpnLinkParams* p = link == nullptr ? nullptr : link->GetVpnLinkParams();
    if (p != nullptr) return p->remotePrivateAddress.mAddress;
    tav::IPAddr none;
    none.PutIPv4(0, 0, 0, 0);
    return none;
}

tav::IPAddr Local(InterceptLink* link) {
    const VpnLinkParams* p = link == nullptr ? nullptr : link->GetVpnLinkParams();
    if (p != nullptr) return p->myPrivateAddress.mAddress;
    tav::IPAddr none;
    none.PutIPv4(0, 0, 0, 0);
    return none;
}

}  // namespace

// Success means only that the peer has an entry with a link; whether the link is still valid is
// not tested. On false the three outputs keep what the caller put in them.
bool BasePacketIntercept::GetConnectedAddrByName(std::set<SecureName>& localNames, const std::string& peer,
                                                 tav::IPAddr& address, std::uint32_t& ms) {
    MutexLocker lock(&connectedVpnListMutex);
    auto it = connectedVpnList.find(SecureName(peer));
    if (it == connectedVpnList.end() || it->second.first == nullptr) return false;
    localNames = it->second.second;
    address = Remote(it->second.first);
    ms = UptimeMs(it->second.first);
    return true;
}

// Only the peer half of the pair is looked up. The local name goes into the log lines alone, so
// true does not mean that the link carries this pair; GetNamePairVpnSocket tests that.
bool BasePacketIntercept::GetNamePairIP(const SecureNamePair& pair, tav::IPAddr& address, std::uint32_t& ms) {
    MutexLocker lock(&connectedVpnListMutex);
    auto it = connectedVpnList.find(pair.second);
    if (it == connectedVpnList.end() || it->second.first == nullptr) {
        logger.Write(Log::WARNING, "BasePacketIntercept::GetNamePairIP: IP not found for %s->%s", pair.first.c_str(),
                     pair.second.c_str());
        return false;
    }
    address = Remote(it->second.first);
    ms = UptimeMs(it->second.first);
    logger.Write(Log::STATUS, "BasePacketIntercept::GetNamePairIP: Found IP %s for %s->%s", address.GetStr().c_str(),
                 pair.first.c_str(), pair.second.c_str());
    return true;
}

InterceptLink* BasePacketIntercept::GetNamePairVpnSocket(const SecureNamePair& pair) {
    MutexLocker lock(&connectedVpnListMutex);
    auto it = connectedVpnList.find(pair.second);
    if (it == connectedVpnList.end() || it->second.first == nullptr || it->second.second.count(pair.first) == 0)
        return nullptr;
    // The reference is taken while the mutex is held. After unlocking, a tear-down could release
    // the table's own reference before the caller had one.
    it->second.first->GetInstance();
    return it->second.first;
}

bool BasePacketIntercept::GetVpnSourceNames(const SecureName& peer, std::set<SecureName>& localNames) {
    MutexLocker lock(&connectedVpnListMutex);
    auto it = connectedVpnList.find(peer);
    // No test for a null link here, unlike the address lookups: an entry without a link still
    // yields its names.
    if (it == connectedVpnList.end()) return false;
    localNames = it->second.second;
    return true;
}

void BasePacketIntercept::GetActiveVpnPeers(std::map<SecureNamePair, tav::IPAddrPair>& out) {
    out.clear();
    MutexLocker lock(&connectedVpnListMutex);
    for (const auto& [peer, entry] : connectedVpnList) {
        InterceptLink* link = entry.first;
        if (link == nullptr) continue;
        const VpnLinkParams* p = link->GetVpnLinkParams();
        const tav::IPAddrPair addresses(Local(link), Remote(link), p == nullptr ? MacAddress() : p->remotePrimaryMac);
        for (const SecureName& local : entry.second) out.emplace(SecureNamePair(local, peer), addresses);
    }
}

InterceptLink* BasePacketIntercept::GetVpnByMacAddress(const MacAddress& mac) {
    MutexLocker lock(&connectedVpnListMutex);
    auto it = macVpnList.find(mac);
    if (it == macVpnList.end() || it->second == nullptr) {
        logger.Write(Log::STATUS, "BasePacketIntercept::GetVpnByMacAddress: %s not found.", mac.GetStr().c_str());
        return nullptr;
    }
    logger.Write(Log::STATUS, "BasePacketIntercept::GetVpnByMacAddress: found: %s", mac.GetStr().c_str());
    it->second->GetInstance();
    return it->second;
}

void BasePacketIntercept::RemoveVpnFromMacList(const SecureName& peer) {
    MutexLocker lock(&connectedVpnListMutex);
    auto it = connectedVpnList.find(peer);
    if (it == connectedVpnList.end()) return;
    // The map is keyed by MAC address, so the peer's link has to be found by walking the values.
    // Returning straight after the erase matters, because the erase invalidates the iterator that
    // the loop would advance.
    for (auto m = macVpnList.begin(); m != macVpnList.end(); ++m) {
        if (m->second != it->second.first) continue;
        // Gives back the reference of the MAC entry only; the one held by connectedVpnList stays.
        // It must come before the erase, which destroys the stored pointer.
        BaseThread::ReleaseInstance(m->second, "");
        macVpnList.erase(m);
        return;
    }
}

bool BasePacketIntercept::AddNamePair(const SecureNamePair& pair, InterceptLink* link) {
    if (link == nullptr) return false;
    MutexLocker lock(&connectedVpnListMutex);
    bool held = false;
    // A link is accepted only while some peer's entry holds it, so a late answer from a link
    // already taken out of the table cannot put it back.
    for (const auto& [peer, entry] : connectedVpnList)
        if (entry.first == link) held = true;
    if (!held) return false;
    auto it = connectedVpnList.find(pair.second);
    if (it == connectedVpnList.end()) {
        // Each peer entry owns a reference of its own, so a link that serves two peer names is
        // held twice here.
        link->GetInstance();
        connectedVpnList[pair.second] = {link, {pair.first}};
    } else {
        it->second.second.insert(pair.first);
    }
    return true;
}

bool BasePacketIntercept::AddNamePairToVpnLists(const SecureNamePair& pair, InterceptLink* link) {
    if (!AddNamePair(pair, link)) return false;
    // Runs after AddNamePair has returned and dropped connectedVpnListMutex. Without a
    // TunnelServices instance the update is skipped and the pair still counts as added.
    if (TunnelServices* services = TunnelServices::Get()) services->UpdatePeerStatus();
    return true;
}

bool BasePacketIntercept::RequestNewSourceName(const SecureNamePair& pair, ReleasableCondition* condition) {
    InterceptLink* link = nullptr;
    bool carried = false;
    {
        // The link and the carried flag are read under one lock, so they agree with each other.
        // The reference taken here keeps the link alive for the work done after unlocking.
        MutexLocker lock(&connectedVpnListMutex);
        auto it = connectedVpnList.find(pair.second);
        if (it == connectedVpnList.end() || it->second.first == nullptr || !it->second.first->IsValid())
            return false;
        link = it->second.first;
        link->GetInstance();
        carried = it->second.second.count(pair.first) != 0;
    }
    // The link is asked with no table lock held: its answer comes back into the table.
    if (carried) {
        // Nothing to ask: the lookups waiting for the peer get its address.
        if (TunnelServices* services = TunnelServices::Get()) services->CheckCallBack(pair.second, Remote(link), 0);
        if (condition != nullptr) condition->Signal(1);
    } else {
        logger.Write(Log::EVENT, "BasePacketIntercept::RequestNewSourceName: %s -> %s on the live link",
                     pair.first.c_str(), pair.second.c_str());
        link->RequestNamePairChange(pair.first, pair.second, condition);
    }
    // Both branches end here, which balances the GetInstance made under the lock.
    BaseThread::ReleaseInstance(link, "");
    return true;
}

void BasePacketIntercept::AddPeer(const SecureName& name) {
    MutexLocker lock(&peerListMutex);
    peerList.insert(name);
}

void BasePacketIntercept::DeletePeer(const SecureName& name) {
    MutexLocker lock(&peerListMutex);
    peerList.erase(name);
}

bool BasePacketIntercept::PeerExists(const SecureName& name, std::string& storedName) {
    MutexLocker lock(&peerListMutex);
    auto it = peerList.find(name);
    if (it == peerList.end()) return false;
    storedName = *it;
    return true;
}

// Appends to the vector without clearing it. A link stored under two keys appears twice with two
// references, so the caller must release every element, not every distinct link.
void BasePacketIntercept::GetActiveVpns(std::vector<InterceptLink*>& out) {
    vpnMapMutex.ReadLock();
    for (const auto& [key, tunnel] : vpnMap) {
        if (tunnel == nullptr || tunnel->mSocket == nullptr) continue;
        tunnel->mSocket->GetInstance();
        out.push_back(tunnel->mSocket);
    }
    vpnMapMutex.ReadUnlock();
}

bool BasePacketIntercept::GetDestinationsForIp(const tav::IPAddr& address, std::set<SecureName>& peers) {
    // KeyOf gives 0 for anything but IPv4, and 0 is the key of the default route. Without this
    // test an IPv6 address would match the forwarding VPN. The peers set is left untouched in this
    // case.
    if ((address.mFamily != tav::NetAddr::kFamilyIPv4)) return false;
    peers.clear();
    InterceptLink* link = nullptr;
    vpnMapMutex.ReadLock();
    auto it = vpnMap.find(KeyOf(address));
    if (it != vpnMap.end() && it->second != nullptr && it->second->mSocket != nullptr) {
        link = it->second->mSocket;
        // The two locks are taken one after the other, not nested. The reference bridges the gap:
        // the link cannot be freed and its address reused before the pointer comparison below.
        link->GetInstance();
    }
    vpnMapMutex.ReadUnlock();
    if (link == nullptr) return false;
    {
        MutexLocker lock(&connectedVpnListMutex);
        for (const auto& [peer, entry] : connectedVpnList)
            if (entry.first == link) peers.insert(peer);
    }
    BaseThread::ReleaseInstance(link, "");
    // False also when the tunnel exists but its link has no entry in the connected list.
    return !peers.empty();
}

tav::IPAddr BasePacketIntercept::GetProxyVpnAddress() {
    tav::IPAddr address;
    address.PutIPv4(0, 0, 0, 0);
    vpnMapMutex.ReadLock();
    auto it = vpnMap.find(0);
    if (it != vpnMap.end() && it->second != nullptr && it->second->mSocket != nullptr)
        address = Remote(it->second->mSocket);
    vpnMapMutex.ReadUnlock();
    return address;
}

// Both addresses come from the same link under one read lock. When it returns false, neither
// output has been written.
bool BasePacketIntercept::GetProxyVpnAddresses(w_in_addr& local, w_in_addr& remote) {
    bool found = false;
    vpnMapMutex.ReadLock();
    auto it = vpnMap.find(0);
    if (it != vpnMap.end() && it->second != nullptr && it->second->mSocket != nullptr) {
        Local(it->second->mSocket).GetIPv4(local);
        Remote(it->second->mSocket).GetIPv4(remote);
        found = true;
    }
    vpnMapMutex.ReadUnlock();
    return found;
}

// Tests only that key 0 is present. With a null tunnel or link under that key this is true while
// GetProxyVpnAddresses returns false.
bool BasePacketIntercept::ProxyVpnIsActive() {
    vpnMapMutex.ReadLock();
    const bool active = vpnMap.count(0) != 0;
    vpnMapMutex.ReadUnlock();
    return active;
}

// Matches the exact address against tunneledAddresses, under that set's own mutex; vpnMap is not
// consulted.
bool BasePacketIntercept::IsVpnAddress(const tav::IPAddr& address) {
    MutexLocker lock(&tunneledAddressesMutex);
    return tunneledAddresses.count(address) != 0;
}
