// The tunnel table's state, set-up and tear-down.

#include "BasePacketIntercept.h"

#include <cstring>

#include "AppState.h"
#include "AuditMessage.h"
#include "BasePeerInfo.h"
#include "DataPacket.h"
#include "InterceptLink.h"
#include "IpDestination.h"
#include "Log.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "OsUtils.h"
#include "PrivateAddressManager.h"
#include "RunFunctionThread.h"
#include "Tunnel.h"
#include "TunnelServices.h"
#include "VpnLinkParams.h"
#include "methodName.h"

// The tables are never destroyed: link threads and tasks may still reach them while the
// process exits.
std::map<std::uint32_t, Tunnel*>& BasePacketIntercept::vpnMap = *new std::map<std::uint32_t, Tunnel*>();
// Guards vpnMap. The code here takes the quiescent, connected, disconnect and tunneled-address
// mutexes while holding this one, and takes this one while holding pendingVpnListMutex or
// deletePassMutex. Keep that order, since the reverse could deadlock.
RWMutex& BasePacketIntercept::vpnMapMutex = *new RWMutex();
// Keyed by the remote name: the link, on which the entry holds one reference, and the set of local
// names that use it.
std::map<SecureName, std::pair<InterceptLink*, std::set<SecureName>>>& BasePacketIntercept::connectedVpnList =
    *new std::map<SecureName, std::pair<InterceptLink*, std::set<SecureName>>>();
// Finds a link by the remote side's primary MAC. Every entry made here holds its own reference,
// and the map shares connectedVpnListMutex with the list above.
std::map<MacAddress, InterceptLink*>& BasePacketIntercept::macVpnList = *new std::map<MacAddress, InterceptLink*>();
Mutex& BasePacketIntercept::connectedVpnListMutex = *new Mutex();
// Links handed to AddVpn that wait for AddNewTunnels; a reference is taken for a link before it
// enters.
std::list<InterceptLink*>& BasePacketIntercept::pendingVpnList = *new std::list<InterceptLink*>();
Mutex& BasePacketIntercept::pendingVpnListMutex = *new Mutex();
// Names of peers whose tunnels are to go. As a set it folds repeated requests for a peer into one.
std::set<SecureName>& BasePacketIntercept::disconnectVpnList = *new std::set<SecureName>();
Mutex& BasePacketIntercept::disconnectVpnListMutex = *new Mutex();
// Uses the same address key as vpnMap, so that a tunnel which comes up again finds and removes its
// quiescent entry.
std::map<std::uint32_t, QuiescentTunnel>& BasePacketIntercept::quiescentMap =
    *new std::map<std::uint32_t, QuiescentTunnel>();
Mutex& BasePacketIntercept::quiescentMutex = *new Mutex();
std::map<SecureNamePair, tav::IPAddrPair>& BasePacketIntercept::reconnectVpnList =
    *new std::map<SecureNamePair, tav::IPAddrPair>();
Mutex& BasePacketIntercept::reconnectVpnListMutex = *new Mutex();
std::set<SecureName>& BasePacketIntercept::peerList = *new std::set<SecureName>();
Mutex& BasePacketIntercept::peerListMutex = *new Mutex();
// A copy of the vpnMap keys as addresses, rebuilt in full by UpdateVpnStatus, so that it can be
// read under its own mutex.
std::set<tav::IPAddr>& BasePacketIntercept::tunneledAddresses = *new std::set<tav::IPAddr>();
Mutex& BasePacketIntercept::tunneledAddressesMutex = *new Mutex();
std::map<SecureName, Services>& BasePacketIntercept::servicesUpdateMap = *new std::map<SecureName, Services>();
Mutex& BasePacketIntercept::servicesUpdateMutex = *new Mutex();
bool BasePacketIntercept::policyUpdateFlg = false;
Mutex& BasePacketIntercept::policyUpdateMutex = *new Mutex();
TimeClass BasePacketIntercept::mLastPolicyRebuild;
bool BasePacketIntercept::mPolicyRebuilt = false;
Condition& BasePacketIntercept::proxyConnectCondition = *new Condition();
std::uint32_t BasePacketIntercept::mChannelLimit = BasePacketIntercept::kDefaultChannelLimit;
// Keeps passes of DeleteTunnels apart. It is taken before the tunnel map's lock.
Mutex& BasePacketIntercept::deletePassMutex = *new Mutex();
std::deque<DataPacket*>& BasePacketIntercept::mDataPacketQueue = *new std::deque<DataPacket*>();
Mutex& BasePacketIntercept::mDataPacketQueueMutex = *new Mutex();
Condition& BasePacketIntercept::mDataPacketCondition = *new Condition();
// Starts as an empty function, so that callers can invoke it without a null check before a real
// one is installed.
void (*BasePacketIntercept::setVpnEvent)() = [] {};
BasePacketIntercept* BasePacketIntercept::gInstance = nullptr;

namespace {

// An optional replacement for Services::GetMyDeviceType; null means that the normal lookup is
// used.
BasePacketIntercept::DeviceTypeSource gDeviceTypeSource = nullptr;

Services::DeviceType MyDeviceType() {
    return gDeviceTypeSource != nullptr ? gDeviceTypeSource() : Services::GetMyDeviceType();
}

const char* DeviceTypeName(Services::DeviceType type) {
    switch (type) {
        case Services::COMPUTER: return "Computer";
        case Services::MOBILE: return "Mobile";
        case Services::CLOUD: return "Cloud";
        case Services::SERVER: return "Server";
    }
    return "Unknown";
}

// Accepts a null link, which lets callers pass a tunnel's mSocket unchecked. The result belongs to
// the link, so it may be used only while the link is held.
VpnLinkParams* ParamsOf(InterceptLink* link) { return link == nullptr ? nullptr : link->GetVpnLinkParams(); }

bool IsForwarding(InterceptLink* link) {
    const VpnLinkParams* p = ParamsOf(link);
    return p != nullptr && p->defaultForwardingVpn;
}

tav::IPAddr RemoteAddressOf(InterceptLink* link) {
    const VpnLinkParams* p = ParamsOf(link);
    if (p != nullptr) return p->remotePrivateAddress.mAddress;
    tav::IPAddr none;
    none.PutIPv4(0, 0, 0, 0);
    return none;
}

tav::IPAddr LocalAddressOf(InterceptLink* link) {
    const VpnLinkParams* p = ParamsOf(link);
    if (p != nullptr) return p->myPrivateAddress.mAddress;
    tav::IPAddr none;
    none.PutIPv4(0, 0, 0, 0);
    return none;
}

// A held write or read lock of the tunnel map, released at scope end.
struct MapLock {
    explicit MapLock(bool write) : mWrite(write) {
        if (mWrite)
            BasePacketIntercept::vpnMapMutex.WriteLock();
        else
            BasePacketIntercept::vpnMapMutex.ReadLock();
    }
    ~MapLock() { Release(); }
    // May be called before the scope ends: mHeld is cleared first, so the destructor's second call
    // does nothing and the lock is not given back twice.
    void Release() {
        if (!mHeld) return;
        mHeld = false;
        if (mWrite)
            BasePacketIntercept::vpnMapMutex.WriteUnlock();
        else
            BasePacketIntercept::vpnMapMutex.ReadUnlock();
    }
    MapLock(const MapLock&) = delete;
    MapLock& operator=(const MapLock&) = delete;
    bool mWrite;
    bool mHeld = true;
};

}  // namespace

BasePacketIntercept::BasePacketIntercept() = default;

// The tables are static, so destroying an instance empties them for the whole process, not just
// for that object.
BasePacketIntercept::~BasePacketIntercept() { ClearAllVpns(); }

void BasePacketIntercept::SetDeviceTypeSource(DeviceTypeSource source) { gDeviceTypeSource = source; }

std::uint32_t BasePacketIntercept::KeyOf(const tav::IPAddr& address) {
    w_in_addr a;
    if ((address.mFamily != tav::NetAddr::kFamilyIPv4) || !address.GetIPv4(a)) return 0;
    return a.s_addr;
}

// The inverse of KeyOf for IPv4 keys; key 0 turns into 0.0.0.0.
tav::IPAddr BasePacketIntercept::AddressOf(std::uint32_t key) {
    tav::IPAddr address;
    w_in_addr a;
    a.s_addr = key;
    address.PutIPv4(a);
    return address;
}

// --- Set-up ---

void BasePacketIntercept::AddVpn(InterceptLink* link) {
    if (link == nullptr) return;
    {
        // The reference is taken before the link becomes visible in the list, so that the thread
        // that drains the list finds it alive. The event is raised after the mutex is released, so
        // a woken thread does not run straight into it.
        MutexLocker lock(&pendingVpnListMutex);
        link->GetInstance();
        pendingVpnList.push_back(link);
    }
    setVpnEvent();
}

// Turns the pending links into tunnels in one go. The list stays locked while AddTunnel runs, so a
// link added meanwhile waits for the next call and is not lost in the swap.
void BasePacketIntercept::AddNewTunnels() {
    std::list<InterceptLink*> links;
    {
        MutexLocker lock(&pendingVpnListMutex);
        if (pendingVpnList.empty()) return;
        for (InterceptLink* link : pendingVpnList) AddTunnel(link);
        links.swap(pendingVpnList);
    }
    // Brings the MAC list and the tunneled addresses up to date with the new tunnels before the
    // reconnect and request handling below is told about them.
    UpdateVpnStatus();
    TunnelServices* services = TunnelServices::Get();
    for (InterceptLink* link : links) {
        const SecureName remote(link->GetRemoteName());
        // This extra reference keeps the link alive through the two calls below and is given back
        // right after them.
        link->GetInstance();
        ReconnectVpnSuccess(remote, link);
        if (services != nullptr) services->ProcessVpnRequestInfo(remote, link);
        BaseThread::ReleaseInstance(link, "");
    }
    // The task frees the delay it is given.
    auto* task = new RunFunctionThread(&OsUtils::DoFlushDnsCache, reinterpret_cast<char*>(new int(kDnsFlushDelayMs)),
                                       "OsUtils:DoFlushDnsCache");
    task->Start(nullptr);
}

// Adds the map's entries to the connect server sockets and compares the sum with mChannelLimit,
// where 0 means no limit. With a limit of 10, 7 entries and 3 sockets already refuse the next
// tunnel. A forwarding VPN counts twice, as it has an entry under its address and another under
// key 0.
bool BasePacketIntercept::TunnelLimitReached() {
    if (mChannelLimit == 0) return false;
    // Under the read lock: the map may change on another thread (the writer may read too).
    vpnMapMutex.ReadLock();
    const auto tunnels = static_cast<std::uint32_t>(vpnMap.size());
    vpnMapMutex.ReadUnlock();
    TunnelServices* services = TunnelServices::Get();
    const std::uint32_t sockets = services == nullptr ? 0 : services->NumberOfConnectServerSockets();
    if (tunnels + sockets < mChannelLimit) return false;
    logger.Write(Log::ERR,
                 "xxx BasePacketIntercept::TunnelLimitReached: Export limit reached.\nxxx vpnMap size: %d + "
                 "pCSSockets: %d exceeds limit: %d",
                 static_cast<int>(tunnels), static_cast<int>(sockets), static_cast<int>(mChannelLimit));
    return true;
}

// Enters the link in vpnMap under its remote private address, then in connectedVpnList under its
// remote name, and tells the services. Returns 0 on success, or -1 for a null link, a reached
// limit or an address that already has a tunnel; a refusal leaves vpnMap and connectedVpnList as
// they were.
int BasePacketIntercept::AddTunnel(InterceptLink* link) {
    if (link == nullptr || TunnelLimitReached()) return -1;
    const tav::IPAddr address = RemoteAddressOf(link);
    const std::uint32_t key = KeyOf(address);
    const SecureName remote(link->GetRemoteName());
    const SecureName local(link->GetLocalName());
    {
        MapLock map(true);
        // Read first but acted on only after the quiescent entry is gone: even when the address is
        // already held, an active tunnel and a quiescent one must not stand side by side for it.
        const bool held = vpnMap.count(key) != 0;
        {
            MutexLocker lock(&quiescentMutex);
            auto q = quiescentMap.find(key);
            if (q != quiescentMap.end()) {
                quiescentMap.erase(q);
                logger.Write(Log::EVENT, "%s Replacing quisecent tunnel with active tunnel for %s",
                             methodName(__PRETTY_FUNCTION__).c_str(), remote.c_str());
            }
        }
        if (held) return -1;
        vpnMap[key] = new Tunnel(link);
        if (IsForwarding(link)) {
            logger.Write(Log::EVENT, "%s This is default IP forwarding VPN", methodName(__PRETTY_FUNCTION__).c_str());
            // A forwarding link gets a second Tunnel object under key 0. The flag, that entry, the
            // MTU and the route exclusions belong together and are undone together when the VPN
            // goes.
            NetworkAdapter::gDefaultVpnIsActive = true;
            auto zero = vpnMap.find(0);
            // A pointer held under 0 is replaced; its tunnel is deleted, as nothing else holds it.
            if (zero != vpnMap.end()) delete zero->second;
            vpnMap[0] = new Tunnel(link);
            NetworkAdapter::_SetMTUs(kDefaultVpnMtu);
            TunnelServices* services = TunnelServices::Get();
            if (services != nullptr) services->ExcludeKnownRelays(false);
            logger.Write(Log::EVENT, "Exclusions place holder");
            if (services != nullptr) services->ExcludeConnectServers(false);
            // Runs after the new entries are in the map, so this link's own peer is among the
            // excluded addresses. It takes the read lock while this thread holds the write lock,
            // which the map's lock must allow.
            ExcludeActiveVpns(false);
            proxyConnectCondition.Signal(kProxyConnectBit);
        }
    }
    {
        MutexLocker lock(&connectedVpnListMutex);
        auto it = connectedVpnList.find(remote);
        if (it == connectedVpnList.end()) {
            logger.Write(Log::STATUS, "BasePacketIntercept::AddTunnel: Adding VPN %p (%s) for %s->%s",
                         static_cast<void*>(link), address.GetStr().c_str(), local.c_str(), remote.c_str());
            link->GetInstance();
            connectedVpnList[remote] = {link, {local}};
        } else {
            logger.Write(Log::STATUS, "BasePacketIntercept::AddTunnel: Replacing VPN %p with %p (%s) for %s->%s",
                         static_cast<void*>(it->second.first), static_cast<void*>(link), address.GetStr().c_str(),
                         local.c_str(), remote.c_str());
            // The list owns one reference per entry, so replacing the link gives up the old one
            // and takes one for the new link. Local names already noted for the peer are kept and
            // this one is added.
            BaseThread::ReleaseInstance(it->second.first, "");
            link->GetInstance();
            it->second.first = link;
            it->second.second.insert(local);
        }
    }
    TunnelServices* services = TunnelServices::Get();
    // Error code 0 reports success for this peer; VpnRefused makes the same call with the code of
    // a failure.
    if (services != nullptr) services->CheckCallBack(remote, address, 0);
    AddPeer(remote);

    std::vector<AuditMessage> messages;
    link->GetConnectMessages(messages);
    std::string text = "VPN Ready, connect time unknonw";
    // The time is measured from the first connect message to now, hence it covers the whole
    // set-up. Without messages the text above stands.
    if (!messages.empty()) text = "VPN Ready, connect time " + std::to_string(messages.front().GetTime().GetElapsedMSecs()) + " ms";
    link->AddConnectMessage(AuditMessage("VpnConnect", Now(), local, remote, text));
    if (services != nullptr) services->AddConnectedPeer(local, remote, IsForwarding(link));
    return 0;
}

// Collects the outer addresses of the tunnels' peers and excludes them from the VPN's routes.
// Otherwise the packets that carry a tunnel could be routed into the tunnel itself.
void BasePacketIntercept::ExcludeActiveVpns(bool) {
    std::vector<AddressBlock> blocks;
    {
        MapLock map(false);
        for (const auto& [key, tunnel] : vpnMap) {
            if (tunnel == nullptr || tunnel->mSocket == nullptr) continue;
            IpDestination tcp;
            tav::IPAddr tcpAddress;
            if (tunnel->mSocket->GetPeer(tcp)) {
                tcpAddress = tcp.GetIp();
                if (tcpAddress.IsValid()) blocks.emplace_back(tcpAddress, 32u);
            }
            // The UDP peer may differ from the TCP peer. It gets a block of its own only when it
            // does, so a peer that uses one address for both is listed once for its tunnel.
            const tav::IPAddr udpAddress = tunnel->mSocket->GetPeerAddress();
            if (udpAddress.IsValid() && udpAddress != tcpAddress) blocks.emplace_back(udpAddress, 32u);
        }
    }
    if (NetworkAdapter* vpn = NetworkAdapter::FindVpnAdapter()) {
        vpn->_AddRouteExclusions(blocks, true);
        delete vpn;
    }
}

// Only raises the flag; UpdatePolicies does the work. Many requests between two rebuilds thus cost
// a single rebuild.
void BasePacketIntercept::SetPolicyUpdate() {
    MutexLocker lock(&policyUpdateMutex);
    policyUpdateFlg = true;
}

void BasePacketIntercept::UpdatePolicies() {
    {
        MutexLocker lock(&policyUpdateMutex);
        if (!policyUpdateFlg) return;
        // On the table's clock (a test's own, or the real one), so the 2 s can be shown.
        const TimeClass now = Now();
        // The first rebuild is not delayed. Later ones are spaced: after a rebuild at second 10, a
        // call at second 11 returns early with the flag still set, and a call at second 12 does
        // the work, so the request is put off but not dropped.
        if (mPolicyRebuilt) {
            const TimeClass since = now - mLastPolicyRebuild;
            if (since.mSeconds < kPolicyRebuildSeconds) return;
        }
        // Cleared before the rebuild starts, so that a request arriving while the links are being
        // updated sets it again and leads to another rebuild.
        policyUpdateFlg = false;
        mPolicyRebuilt = true;
        mLastPolicyRebuild = now;
    }
    std::vector<InterceptLink*> links;
    // The links come back with a reference each, which the loop must release, also for a link
    // without parameters.
    GetActiveVpns(links);
    for (InterceptLink* link : links) {
        if (VpnLinkParams* p = ParamsOf(link)) p->UpdateAllowedPorts();
        BaseThread::ReleaseInstance(link, "");
    }
}

void BasePacketIntercept::UpdateServices(const BasePeerInfo& peer) {
    {
        MutexLocker lock(&servicesUpdateMutex);
        // A later update from the same peer overwrites one not yet processed, so the newest
        // services count.
        servicesUpdateMap[peer.peerName] = peer.peerServices;
    }
    setVpnEvent();
}

void BasePacketIntercept::ProcessServiceUpdates() {
    std::map<SecureName, Services> noted;
    {
        MutexLocker lock(&servicesUpdateMutex);
        // Taking the whole map in one swap keeps the mutex short and lets new updates gather for
        // the next call while these are worked through.
        noted.swap(servicesUpdateMap);
    }
    if (noted.empty() || TunnelServices::Get() == nullptr) return;
    MapLock map(false);
    for (const auto& [peer, unused] : noted) {
        for (const auto& [key, tunnel] : vpnMap) {
            InterceptLink* link = tunnel == nullptr ? nullptr : tunnel->mSocket;
            VpnLinkParams* p = ParamsOf(link);
            // Every entry of the peer is handled, not just the first, so a forwarding VPN is
            // visited under key 0 and under its address.
            if (p == nullptr || !(SecureName(link->GetRemoteName()) == peer)) continue;
            p->PutAllowedServices(SecureName(link->GetLocalName()), peer, p->remotePrivateAddress.mAddress);
        }
    }
}

// --- Tear-down ---

void BasePacketIntercept::UpdateVpnStatus() {
    {
        // Makes the lists that are derived from vpnMap agree with it: drops connected links whose
        // address has no tunnel, then rebuilds the tunneled addresses and the MAC list. The read
        // lock is held over all three steps, so they see the same set of tunnels. Call it after
        // tunnels were added or removed.
        MapLock map(false);
        {
            MutexLocker lock(&connectedVpnListMutex);
            for (auto it = connectedVpnList.begin(); it != connectedVpnList.end();) {
                InterceptLink* link = it->second.first;
                if (vpnMap.count(KeyOf(RemoteAddressOf(link))) != 0) {
                    ++it;
                    continue;
                }
                logger.Write(Log::EVENT, "BasePacketIntercept::UpdateVpnStatus() removing %s from connectedVpnList ",
                             it->first.c_str());
                // The MAC entries of the link go first, each with its own reference. The list's
                // reference is released last, because the pointer is still compared in this loop.
                for (auto m = macVpnList.begin(); m != macVpnList.end();) {
                    if (m->second == link) {
                        BaseThread::ReleaseInstance(m->second, "");
                        m = macVpnList.erase(m);
                    } else {
                        ++m;
                    }
                }
                BaseThread::ReleaseInstance(link, "");
                it = connectedVpnList.erase(it);
            }
        }
        {
            MutexLocker lock(&tunneledAddressesMutex);
            tunneledAddresses.clear();
            for (const auto& [key, tunnel] : vpnMap) tunneledAddresses.insert(AddressOf(key));
        }
        MutexLocker lock(&connectedVpnListMutex);
        // The old references are returned before the map is emptied; clearing it alone would leak
        // them, as it holds plain pointers.
        for (auto& [mac, link] : macVpnList) BaseThread::ReleaseInstance(link, "");
        macVpnList.clear();
        for (const auto& [key, tunnel] : vpnMap) {
            InterceptLink* link = tunnel == nullptr ? nullptr : tunnel->mSocket;
            VpnLinkParams* p = ParamsOf(link);
            if (p == nullptr) continue;
            // A reference is taken only if the entry was really inserted. For a forwarding VPN the
            // key 0 entry comes first in the map and inserts the link; its second entry has the
            // same MAC, is refused and must not add a reference.
            if (macVpnList.emplace(p->remotePrimaryMac, link).second) link->GetInstance();
        }
    }
    // Called after the map's lock is released, so that the services and the GUI do not run under
    // it.
    if (TunnelServices* services = TunnelServices::Get()) {
        services->UpdatePeerStatus();
        services->UpdateGui();
    }
}

// Only notes the request and raises the event. DisconnectTunnels later marks the tunnel and
// DeleteTunnels removes it, so this can be called from a thread that must not wait for the
// tear-down.
void BasePacketIntercept::DisconnectVpn(const SecureName& peer) {
    {
        MutexLocker lock(&disconnectVpnListMutex);
        logger.Write(Log::EVENT, "%s called for [%s]", methodName(__PRETTY_FUNCTION__).c_str(), peer.c_str());
        disconnectVpnList.insert(peer);
    }
    RemoveVpnFromMacList(peer);
    setVpnEvent();
}

// Picks the peers whose entry lists this local identity. The whole VPN to such a peer goes, even
// if other local names share it. Names are collected first, so that DisconnectVpn runs without
// connectedVpnListMutex held.
void BasePacketIntercept::DisconnectIdentityVpns(const SecureName& identity) {
    std::vector<SecureName> peers;
    {
        MutexLocker lock(&connectedVpnListMutex);
        for (const auto& [peer, entry] : connectedVpnList)
            if (entry.second.count(identity) != 0) peers.push_back(peer);
    }
    for (const SecureName& peer : peers) DisconnectVpn(peer);
}

void BasePacketIntercept::DisconnectTunnels() {
    bool any = false;
    {
        MapLock map(false);
        MutexLocker lock(&disconnectVpnListMutex);
        any = !disconnectVpnList.empty();
        for (const SecureName& name : disconnectVpnList) {
            for (auto& [key, tunnel] : vpnMap) {
                InterceptLink* link = tunnel == nullptr ? nullptr : tunnel->mSocket;
                if (link == nullptr || !(SecureName(link->GetRemoteName()) == name)) continue;
                tunnel->MarkForDeletion();
                // Tells DeleteTunnels that there is work, so that its next pass ignores the
                // minimum interval.
                mTunnelsChanged = true;
                logger.Write(Log::EVENT, "DisconnectTunnels[%s] - Marking VPN with [%s] for deletion",
                             link->GetLocalName().c_str(), link->GetRemoteName().c_str());
                break;
            }
        }
        // Names that matched no tunnel are dropped as well; they do not wait for a tunnel that may
        // come up later.
        disconnectVpnList.clear();
    }
    if (any)
        if (TunnelServices* services = TunnelServices::Get()) services->UpdateGui();
}

// The caller must hold the map's write lock. Undoes the default route: the flag, the key 0 tunnel,
// the route exclusions and the MTU. The link's entry under its own address stays and is removed by
// the normal delete pass.
void BasePacketIntercept::RemoveDefaultRouteLocked() {
    NetworkAdapter::gDefaultVpnIsActive = false;
    auto zero = vpnMap.find(0);
    if (zero != vpnMap.end()) {
        delete zero->second;
        vpnMap.erase(zero);
    }
    if (NetworkAdapter* vpn = NetworkAdapter::FindVpnAdapter()) {
        vpn->_ClearRouteExclusions(true);
        delete vpn;
    }
    NetworkAdapter::_SetMTUs(kRestoreMtu);
}

// The caller must hold the map's lock. The pointer is borrowed without a reference, so it may not
// be used once that lock is released.
InterceptLink* BasePacketIntercept::LinkUnderKey0Locked() {
    auto zero = vpnMap.find(0);
    return (zero == vpnMap.end() || zero->second == nullptr) ? nullptr : zero->second->mSocket;
}

// Removes dead tunnels in two stages: they are unhooked from vpnMap under the write lock, then
// recorded as quiescent and deleted after it is released, so that packet threads do not wait for
// the slower part.
void BasePacketIntercept::DeleteTunnels() {
    MutexLocker pass(&deletePassMutex);
    // Without a known change, passes are spaced by kDeletePassSeconds. A pass is still needed
    // then, because a link can become invalid without anyone asking for its removal.
    if (!mTunnelsChanged && mDeleteRanOnce && (Now() - mLastDeletePass).mSeconds < kDeletePassSeconds) return;
    PurgeQuiescentTunnels();
    std::vector<Tunnel*> removed;
    {
        MapLock map(true);
        for (auto it = vpnMap.begin(); it != vpnMap.end();) {
            Tunnel* tunnel = it->second;
            // A tunnel is dead when it was marked, has no link, or its link is no longer valid; an
            // empty map entry is cleared out too.
            const bool dead = tunnel == nullptr || tunnel->mMarkedForDeletion || tunnel->mSocket == nullptr ||
                              !tunnel->mSocket->IsValid();
            if (!dead) {
                ++it;
                continue;
            }
            // Read before the erase, which invalidates the iterator.
            const bool wasKey0 = it->first == 0;
            vpnMap.erase(it);
            if (tunnel != nullptr && IsForwarding(tunnel->mSocket) && (wasKey0 || vpnMap.count(0) != 0)) {
                // The forwarding VPN's default route goes with either of its entries.
                NetworkAdapter::gDefaultVpnIsActive = false;
                auto zero = vpnMap.find(0);
                if (zero != vpnMap.end()) {
                    delete zero->second;
                    vpnMap.erase(zero);
                }
                if (NetworkAdapter* vpn = NetworkAdapter::FindVpnAdapter()) {
                    vpn->_ClearRouteExclusions(true);
                    delete vpn;
                }
                NetworkAdapter::_SetMTUs(kRestoreMtu);
            }
            // The key-0 entry is a second tunnel of the same link: it leaves no quiescent entry.
            if (wasKey0) {
                delete tunnel;
            } else {
                removed.push_back(tunnel);
            }
            // Starts over, since the step above may also have erased the key 0 entry and any saved
            // iterator could point to it. Every restart follows an erase, so the loop ends.
            it = vpnMap.begin();
        }
    }
    const Services::DeviceType type = MyDeviceType();
    for (Tunnel* tunnel : removed) {
        InterceptLink* link = tunnel == nullptr ? nullptr : tunnel->mSocket;
        if (link != nullptr) {
            // The names are copied while the tunnel still exists, as they are needed for the
            // records below.
            const std::string remote = link->GetRemoteName();
            const std::string local = link->GetLocalName();
            // Quiescent entries are kept on computers and mobiles. Clouds and servers keep none,
            // nor does a link that was told to suppress them, as DeleteAllVpns does before a
            // reconnect.
            const bool suppress = link->suppressQuiescentMode.load();
            if (suppress || type == Services::CLOUD || type == Services::SERVER) {
                logger.Write(Log::EVENT, "Device is [%s], not saving [%s] VPN params to quiescentMap. suppressQuiescentMode=[%s]",
                             DeviceTypeName(type), remote.c_str(), suppress ? "true" : "false");
            } else {
                w_in_addr localAddress, remoteAddress;
                LocalAddressOf(link).GetIPv4(localAddress);
                RemoteAddressOf(link).GetIPv4(remoteAddress);
                MutexLocker lock(&quiescentMutex);
                // An older entry for the same remote address is overwritten, so the names and
                // addresses of the latest tunnel count.
                quiescentMap.insert_or_assign(remoteAddress.s_addr,
                                              QuiescentTunnel(local, localAddress, remote, remoteAddress));
                logger.Write(Log::EVENT, "%s Adding VPN %s->%s to quiescentMap", methodName(__PRETTY_FUNCTION__).c_str(),
                             local.c_str(), remote.c_str());
            }
            DeletePeer(SecureName(remote));
        }
        delete tunnel;
    }
    // Also runs when a change was flagged but nothing was removed here, so that the derived lists
    // do not stay behind.
    if (!removed.empty() || mTunnelsChanged) UpdateVpnStatus();
    mTunnelsChanged = false;
    mDeleteRanOnce = true;
    // Taken at the end, so the interval counts from the finish of a pass and a long one is not
    // followed at once by another.
    mLastDeletePass = Now();
}

// Starts the removal of one peer's VPN: drops its default route, tells the peer if asked,
// optionally saves it for reconnecting, and queues the disconnect. The tunnel itself goes in a
// later delete pass.
void BasePacketIntercept::DeleteVpn(const std::string& peer, bool sendDisconnect, bool noReconnect) {
    InterceptLink* link = nullptr;
    {
        MutexLocker lock(&connectedVpnListMutex);
        auto it = connectedVpnList.find(SecureName(peer));
        logger.Write(Log::DEBUG1, "BasePacketIntercept::DeleteVpn: %s sendDisconnect=[%s]", peer.c_str(),
                     sendDisconnect ? "true" : "false");
        if (it != connectedVpnList.end() && it->second.first != nullptr) {
            link = it->second.first;
            // The reference keeps the link usable after the mutex is released, even if another
            // thread drops it from the list meanwhile.
            link->GetInstance();
        }
    }
    if (link != nullptr) {
        // The default route goes at once instead of waiting for the delete pass, so that general
        // traffic stops heading for a VPN that is about to end.
        if (IsForwarding(link)) {
            MapLock map(true);
            if (vpnMap.count(0) != 0) RemoveDefaultRouteLocked();
        }
        logger.Write(Log::EVENT, "BasePacketIntercept::DeleteVpn: %s VPN Found", peer.c_str());
        const tav::IPAddr remote = RemoteAddressOf(link);
        if (sendDisconnect) {
            // A peer address that already has a quiescent tunnel gets no disconnect message.
            if (!HasQuiescentTunnel(remote)) {
                link->SendDisconnect();
                link->disconnectSent = true;
            }
            // Saved for reconnecting only if the caller allows it and the link's last data
            // transfer has not timed out; an idle VPN is not brought back.
            if (!noReconnect && !link->IsLastDataXferTimeOut()) {
                const SecureName name(peer);
                SaveReconnectVpns(&name);
            }
        }
        // The tunnel is asked to go before the host route is removed (a route tool run, slow on a
        // busy machine): the next lookup of the peer's name builds a new link at once. The route
        // still goes first of the two routes for the address: a new link's waits on the in-use
        // lock held around both steps.
        const SecureName name(peer);
        if (PrivateAddressManager* manager = PrivateAddressManager::GetSingleton())
            manager->DeleteInUseAddress(remote, [&name] { DisconnectVpn(name); });
        else
            DisconnectVpn(name);
        BaseThread::ReleaseInstance(link, "");
    }
    // Checked again by the name held under key 0, whether or not the peer was found in
    // connectedVpnList, so that a default route to this peer does not outlive its list entry.
    // Names are compared as SecureName, like the map keys.
    MapLock map(true);
    InterceptLink* zero = LinkUnderKey0Locked();
    std::string name;
    if (zero != nullptr && zero->GetPeerName(name)) {
        logger.Write(Log::EVENT, "%s Checking for peer default vpn name: %s vs %s", methodName(__PRETTY_FUNCTION__).c_str(),
                     name.c_str(), peer.c_str());
        if (SecureName(name) == SecureName(peer)) RemoveDefaultRouteLocked();
    }
}

// Takes down every connected VPN in the calling thread: sends the disconnects, queues the names
// and then runs the marking and deleting passes itself. With reconnect set, the VPNs are saved
// first so that they can be set up again.
void BasePacketIntercept::DeleteAllVpns(bool reconnect) {
    logger.Write(Log::EVENT, "%s started, reconnect: %s", methodName(__PRETTY_FUNCTION__).c_str(),
                 reconnect ? "true" : "false");
    std::vector<std::pair<SecureName, InterceptLink*>> links;
    {
        MutexLocker lock(&connectedVpnListMutex);
        if (reconnect) {
            SaveReconnectVpns(nullptr);
            // Set before any tunnel is deleted: these VPNs are to be reconnected, so DeleteTunnels
            // must not leave quiescent entries for them.
            for (auto& [peer, entry] : connectedVpnList)
                if (entry.first != nullptr) entry.first->suppressQuiescentMode = true;
        }
        for (auto& [peer, entry] : connectedVpnList) {
            if (entry.first == nullptr) continue;
            // References are gathered under the mutex so that the disconnects can be sent after it
            // is released; sending does not hold up other users of the list.
            entry.first->GetInstance();
            links.emplace_back(peer, entry.first);
        }
    }
    for (auto& [peer, link] : links) {
        logger.Write(Log::EVENT, "BasePacketIntercept::DeleteAllVpns Disconnecting [%s]", peer.c_str());
        link->SendDisconnect();
        {
            MutexLocker lock(&disconnectVpnListMutex);
            disconnectVpnList.insert(peer);
        }
        BaseThread::ReleaseInstance(link, "");
    }
    OsUtils::FlushDnsCache();
    TunnelServices* services = TunnelServices::Get();
    if (services != nullptr) services->ClearOfflineAndRefused();
    // Without an instance the names stay queued in disconnectVpnList until a later
    // DisconnectTunnels handles them.
    if (gInstance != nullptr) {
        // The whole pass under one lock, so that the update task's pass never runs beside it.
        MutexLocker pass(&deletePassMutex);
        // Marking comes first, as DeleteTunnels acts on the marks. It locks deletePassMutex again
        // in this same thread, so the mutex has to allow its holder to re-enter.
        gInstance->DisconnectTunnels();
        gInstance->DeleteTunnels();
    }
    setVpnEvent();
    if (services != nullptr) services->SignalServicesClearVpns();
    logger.Write(Log::EVENT, "DeleteAllVpns finished");
}

// Empties the tables at once, without disconnect messages or quiescent entries. The tunnels are
// deleted under the write lock, then the references held by the peer and MAC lists are released
// under their own mutex.
void BasePacketIntercept::ClearAllVpns() {
    {
        MapLock map(true);
        for (auto& [key, tunnel] : vpnMap) delete tunnel;
        vpnMap.clear();
    }
    MutexLocker lock(&connectedVpnListMutex);
    if (!connectedVpnList.empty())
        logger.Write(Log::EVENT, " BasePacketIntercept::ClearAllVpns() clearing connectedVpnList ");
    for (auto& [peer, entry] : connectedVpnList) BaseThread::ReleaseInstance(entry.first, "");
    connectedVpnList.clear();
    for (auto& [mac, link] : macVpnList) BaseThread::ReleaseInstance(link, "");
    macVpnList.clear();
}

void BasePacketIntercept::AuditVpns() {
    std::vector<InterceptLink*> links;
    // Works on referenced copies of the link pointers, so that no table lock is held while a link
    // writes its audit.
    GetActiveVpns(links);
    for (InterceptLink* link : links) {
        link->Audit();
        BaseThread::ReleaseInstance(link, "");
    }
}

void BasePacketIntercept::VpnRefused(const std::string& peer, int errorCode) {
    if (TunnelServices* services = TunnelServices::Get()) {
        tav::IPAddr none;
        none.PutIPv4(0, 0, 0, 0);
        services->CheckCallBack(peer, none, errorCode);
    }
}
