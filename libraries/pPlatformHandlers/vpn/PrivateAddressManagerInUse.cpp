// PrivateAddressManager: extra own addresses for single links and the table of address pairs in
// use, each with its host route.

#include <memory>
#include <sstream>

#include "Log.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "HostRouteQueue.h"
#include "OsUtils.h"
#include "PendingRoutes.h"
#include "PrivateAddressManager.h"
#include "VpnTunnelTable.h"

namespace {

// Used as the netmask both when a pair's host route is made and when it is deleted, so the two
// commands name the same route. The value is built once, on first use.
const tav::IPAddr& HostMask() {
    static const tav::IPAddr mask = [] {
        tav::IPAddr m;
        m.PutIPv4(255, 255, 255, 255);
        return m;
    }();
    return mask;
}

const tav::IPAddr& FirstOctetMask() {
    static const tav::IPAddr mask = [] {
        tav::IPAddr m;
        m.PutIPv4(255, 0, 0, 0);
        return m;
    }();
    return mask;
}

std::string BlockText(const AddressBlock& block) {
    std::ostringstream os;
    block.DebugPrint(os, "");
    return os.str();
}

// The lookups return an adapter by value, so a miss shows as an empty interface name rather than
// as null.
bool Found(const NetworkAdapter& adapter) { return !adapter.GetIFName().empty(); }

// Seconds and microseconds are subtracted apart, and a negative microsecond part corrects the
// seconds: from 10 s 900000 us to 12 s 100000 us gives 2000 - 800 = 1200 ms. A clock set back
// gives a negative age, which the grace tests take as fresh.
long long AgeMs(const TimeClass& now, const TimeClass& then) {
    return (now.mSeconds - then.mSeconds) * 1000 + (now.mMicroseconds - then.mMicroseconds) / 1000;
}

}  // namespace

// --- Extra own addresses ---

bool PrivateAddressManager::CreateAddress(const std::list<AddressBlock>& peerBlocks,
                                          const std::set<tav::IPAddr>& peerInUse) {
    // The set drops duplicate blocks, so the size test in the overload below counts distinct ones.
    const std::set<AddressBlock> blocks(peerBlocks.begin(), peerBlocks.end());
    return CreateAddress(blocks, peerInUse);
}

bool PrivateAddressManager::CreateAddress(const std::set<AddressBlock>& peerBlocks,
                                          const std::set<tav::IPAddr>& peerInUse) {
    MutexLocker inUse(&inUseAddressesCriticalSection);
    MutexLocker mine(&mPrivateAddressesMutex);

    std::string text = "PrivateAddressManager::CreateAddress\n  remoteAddresses: ";
    for (const AddressBlock& b : peerBlocks)
        text += "\n" + b.mAddress.GetStr() + " " + b.mNetmask.GetStr();
    text += "\n  remoteInUseAddresses: ";
    for (const tav::IPAddr& a : peerInUse) text += "\n" + a.GetStr();
    text += "\n  myPrivateAddresses: ";
    for (const AddressBlock& b : myPrivateAddresses)
        text += "\n" + b.mAddress.GetStr() + " " + b.mNetmask.GetStr();
    text += "\n  myInUseAddresses: ";
    for (const auto& [remote, entry] : myInUseAddresses) text += "\n" + remote.GetStr();
    logger.WriteStr(Log::ERR, text);

    if (myPrivateAddresses.empty()) return false;
    // A copy: a success changes the own blocks.
    const std::set<AddressBlock> own = myPrivateAddresses;
    // The first pair of blocks that yields an address ends the search, so a call adds at most one
    // own address.
    for (const AddressBlock& m : own) {
        for (const AddressBlock& p : peerBlocks) {
            if (!((p.mAddress & FirstOctetMask()) == (m.mAddress & FirstOctetMask()))) continue;
            // A peer address that is already paired is passed over only while the peer offers
            // other blocks; a sole block is still tried.
            if (peerBlocks.size() > 1 && myInUseAddresses.count(p.mAddress) != 0) continue;
            if (HasPrivateAddress(p.mAddress)) continue;
            AddressBlock created;
            if (!CreateAddress(m, p, peerInUse, created)) continue;
            logger.WriteStr(Log::ERR, "New Block: " + BlockText(created));
            // These three records belong together and DropLinkAddress undoes them together. The
            // time starts the grace in which CleanUpInUseAddresses spares the address although no
            // pair names it yet.
            myPrivateAddresses.insert(created);
            myLinkAddresses.insert(created.mAddress);
            myLinkAddressesMade[created.mAddress] = Now();
            // The pointer is owned here. Without a VPN adapter the address is still recorded and
            // saved, and the call still returns true.
            std::unique_ptr<NetworkAdapter> vpn(NetworkAdapter::FindVpnAdapter());
            if (vpn != nullptr) vpn->AddIP(AddressInfo(created));
            SaveMyPrivateAddresses();
            if (vpn != nullptr) NetworkAdapter::UpdateVpnAdapter(*vpn);
            return true;
        }
    }
    return false;
}

bool PrivateAddressManager::CreateAddress(const AddressBlock& mine, const AddressBlock& peer,
                                          const std::set<tav::IPAddr>& peerInUse,
                                          AddressBlock& out) {
    // The peer block must lie inside ours.
    if (!((mine.mNetmask | peer.mNetmask) == peer.mNetmask) ||
        !((peer.mAddress & mine.mNetmask) == (mine.mAddress & mine.mNetmask)))
        return false;
    // The tries are bounded because a small block may have nothing free: for a /32 peer block the
    // random part is masked away entirely, and each try gives the same address.
    for (int i = 0; i < kCreateAddressTries; ++i) {
        unsigned char bytes[4];
        OsUtils::Random(bytes, sizeof bytes);
        tav::IPAddr random;
        random.PutIPv4(bytes);
        const tav::IPAddr candidate =
            (peer.mAddress & peer.mNetmask) | (random & ~peer.mNetmask);
        const AddressBlock block(candidate, mine.mNetmask);
        if (peerInUse.count(candidate) != 0) continue;
        // The check covers the block with our netmask, not just the single candidate address.
        if (AddressIsReserved(AddressInfo(block))) continue;
        out = block;
        return true;
    }
    return false;
}

// --- Pairs in use ---

bool PrivateAddressManager::FindPairAdapter(const tav::IPAddr& local, NetworkAdapter& out) {
    out = NetworkAdapter::FindAdapter(local);
    if (!Found(out)) {
        // An address put on the adapter moments ago may not be in the cached list yet.
        NetworkAdapter::CheckAdaptersCurrent(true);
        out = NetworkAdapter::FindAdapter(local);
    }
    return Found(out);
}

void PrivateAddressManager::AddInUseAddress(const tav::IPAddr& remote, const tav::IPAddr& local,
                                            const MacAddress& peer) {
    NetworkAdapter adapter;
    // When no adapter holds local even after the list was renewed, no pair is recorded and no
    // route is queued.
    if (FindPairAdapter(local, adapter)) AddInUseAddress(remote, local, peer, adapter);
}

void PrivateAddressManager::AddInUseAddress(const tav::IPAddr& remote, const tav::IPAddr& local,
                                            const MacAddress& peer,
                                            const NetworkAdapter& adapter) {
    MutexLocker lock(&inUseAddressesCriticalSection);
    const HostRouteQueue::Ticket route = RecordInUseAddress(remote, local, peer, adapter);
    // A ticket of 0 means remote was already in the table, so there is no route to wait for. The
    // wait happens with the in-use lock held, so a queued route job must not take that lock.
    if (route != 0) HostRouteQueue::Shared().WaitFor(route);
}

void PrivateAddressManager::AddInUseAddressRouteQueued(const tav::IPAddr& remote, const tav::IPAddr& local,
                                                       const MacAddress& peer) {
    NetworkAdapter adapter;
    if (!FindPairAdapter(local, adapter)) return;
    MutexLocker lock(&inUseAddressesCriticalSection);
    RecordInUseAddress(remote, local, peer, adapter);
}

// The first pair for a remote address wins: a second call for it leaves the recorded local
// address, hardware address and adapter as they are and returns 0.
std::uint64_t PrivateAddressManager::RecordInUseAddress(const tav::IPAddr& remote, const tav::IPAddr& local,
                                                        const MacAddress& peer, const NetworkAdapter& adapter) {
    const std::string localText = local.GetStr();
    const std::string remoteText = remote.GetStr();
    const std::string macText = peer.GetStr();
    if (myInUseAddresses.count(remote) != 0) {
        logger.Write(Log::EVENT,
                     "PrivateAddressManager::AddInUseAddress - Address already in use: [%s] -> "
                     "[%s] mac: [%s]",
                     localText.c_str(), remoteText.c_str(), macText.c_str());
        return 0;
    }
    myInUseAddresses.emplace(remote,
                             InUseAddress(static_cast<unsigned>(adapter.mIndex), local, peer));
    logger.Write(Log::EVENT,
                 "PrivateAddressManager::AddInUseAddress - Adding address: [%s] -> [%s] mac: [%s]",
                 localText.c_str(), remoteText.c_str(), macText.c_str());
    // Pending from now until the tool has run, so that a link that waits for it sees it.
    PendingRoutes::Shared().Mark(remote);
    // The job captures copies because it can run after this call has returned. Remote is marked
    // pending before the post; otherwise the job could report it done first, and it would then
    // stay pending.
    return HostRouteQueue::Shared().Post([adapter, remote, local] {
        // The destructor reports the route as done even when CreateRouteEntry throws, so a link
        // waiting on remote is not held up for good.
        struct Made {
            const tav::IPAddr& remote;
            ~Made() { PendingRoutes::Shared().Done(remote); }
        } made{remote};
        adapter.CreateRouteEntry(remote, HostMask(), local);
    });
}

// Leaves the table entry to the caller, which must erase it only afterwards, since the adapter
// index and local address are read from it.
void PrivateAddressManager::DeleteHostRoute(const tav::IPAddr& remote, const InUseAddress& entry) {
    const NetworkAdapter adapter = NetworkAdapter::GetAdapter(entry.adapterIndex);
    if (!Found(adapter)) return;
    const tav::IPAddr local = entry.localAddress;
    // After any add of the route still queued, and done before the table goes on.
    HostRouteQueue::Shared().Run([&adapter, &remote, &local] { adapter.DeleteRouteEntry(remote, HostMask(), local); });
}

void PrivateAddressManager::DropLinkAddress(const tav::IPAddr& address) {
    DeletePrivateAddress(address);
    NetworkAdapter::DeleteVpnIP(address);
    myLinkAddresses.erase(address);
    myLinkAddressesMade.erase(address);
}

void PrivateAddressManager::DeleteInUseAddress(const tav::IPAddr& remote) { DeleteInUseAddress(remote, {}); }

void PrivateAddressManager::DeleteInUseAddress(const tav::IPAddr& remote, const std::function<void()>& first) {
    MutexLocker lock(&inUseAddressesCriticalSection);
    // Runs even when remote has no pair. The lookup comes after it, so a change it makes to the
    // table cannot leave the iterator stale.
    if (first) first();
    auto found = myInUseAddresses.find(remote);
    if (found == myInUseAddresses.end()) return;
    const NetworkAdapter adapter = NetworkAdapter::GetAdapter(found->second.adapterIndex);
    // With the adapter gone there is no route to remove, so only the entry goes. An extra own
    // address it used is left to CleanUpInUseAddresses.
    if (!Found(adapter)) {
        myInUseAddresses.erase(found);
        return;
    }
    // Copied because the entry is erased before the checks below need the address.
    const tav::IPAddr local = found->second.localAddress;
    HostRouteQueue::Shared().Run([&adapter, &remote, &local] { adapter.DeleteRouteEntry(remote, HostMask(), local); });
    myInUseAddresses.erase(found);
    // Several remote addresses may share one local address: with two pairs on it, deleting the
    // first returns here and deleting the second goes on to drop it.
    for (const auto& [other, entry] : myInUseAddresses)
        if (entry.localAddress == local) return;
    // Only addresses made by CreateAddress are dropped; the regular own addresses stay on the
    // adapter without any pair.
    if (myLinkAddresses.count(local) != 0) DropLinkAddress(local);
}

void PrivateAddressManager::DeleteInUseAddressesWithThisMac(MacAddress peer) {
    MutexLocker lock(&inUseAddressesCriticalSection);
    for (auto it = myInUseAddresses.begin(); it != myInUseAddresses.end(); ++it) {
        if (it->second.peerMac != peer) continue;
        DeleteHostRoute(it->first, it->second);
        myInUseAddresses.erase(it);
        return;
    }
}

// Works in two passes: the first removes stale pairs and collects the local addresses of those
// that stay, the second drops extra own addresses that no remaining pair uses.
void PrivateAddressManager::CleanUpInUseAddresses() {
    MutexLocker lock(&inUseAddressesCriticalSection);
    VpnTunnelTable* tunnels = VpnTunnelTable::Get();
    const TimeClass now = Now();
    std::set<tav::IPAddr> kept;
    for (auto it = myInUseAddresses.begin(); it != myInUseAddresses.end();) {
        const long long ageMs = AgeMs(now, it->second.added);
        // Without a tunnel table no pair counts as live, and age alone decides.
        const bool live = tunnels != nullptr &&
                          (tunnels->IsVpnAddress(it->first) || tunnels->HasQuiescentTunnel(it->first));
        // The limit is inclusive: without a tunnel, a pair aged 20000 ms stays and one aged 20001
        // ms goes.
        if (live || ageMs <= kInUseGraceMs) {
            kept.insert(it->second.localAddress);
            ++it;
            continue;
        }
        DeleteHostRoute(it->first, it->second);
        it = myInUseAddresses.erase(it);
    }
    // Walks a copy because DropLinkAddress erases from myLinkAddresses and still uses its
    // reference to the address after that.
    const std::set<tav::IPAddr> linkAddresses = myLinkAddresses;
    for (const tav::IPAddr& address : linkAddresses) {
        if (kept.count(address) != 0) continue;
        // Made moments ago for a set-up whose pair is not recorded yet: it stays as long as a
        // fresh pair would; one that never gets its pair goes after that.
        const auto made = myLinkAddressesMade.find(address);
        // An extra own address with no recorded time gets no grace and is dropped at once.
        if (made != myLinkAddressesMade.end() && AgeMs(now, made->second) <= kInUseGraceMs) continue;
        DropLinkAddress(address);
    }
}

void PrivateAddressManager::ClearInUseAddresses() {
    MutexLocker lock(&inUseAddressesCriticalSection);
    // Entries stay in place during the walk and are cleared together afterwards. Extra own
    // addresses are not touched here.
    for (const auto& [remote, entry] : myInUseAddresses) DeleteHostRoute(remote, entry);
    myInUseAddresses.clear();
}

void PrivateAddressManager::GetInUseAddresses(std::set<tav::IPAddr>& out) const {
    MutexLocker lock(&inUseAddressesCriticalSection);
    // The caller's earlier contents are replaced, not added to.
    out.clear();
    for (const auto& [remote, entry] : myInUseAddresses) out.insert(remote);
}

const std::map<tav::IPAddr, InUseAddress>& PrivateAddressManager::GetMyInUseAddresses() const {
    return myInUseAddresses;
}

std::set<tav::IPAddr> PrivateAddressManager::GetMyLinkAddresses() const {
    // The lock covers the copying, so the caller can walk the result without holding it.
    MutexLocker lock(&inUseAddressesCriticalSection);
    return myLinkAddresses;
}
