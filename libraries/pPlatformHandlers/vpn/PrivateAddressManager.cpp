/*
 * Chooses the IPv4 addresses that this device uses on its VPN adapter and keeps them clear of the
 * networks already in use around it. CreatePrivateAddresses is the centre: it collects the
 * reserved blocks, reuses the stored own blocks when they still fit, and otherwise draws new ones,
 * saves them and drops the VPN links. InitAddresses, CheckAdapters and GetMyPrivateAddresses lead
 * into it, and a busy flag lets one run work at a time. The own blocks and the three reserved sets
 * each have a mutex; where both are held, the private-address mutex is taken first. Methods call
 * each other with these held, so both must be recursive.
 */
#include "PrivateAddressManager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "AppState.h"
#include "BaseOsUtils.h"
#include "Log.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "OsUtils.h"
#include "VpnClientServices.h"
#include "VpnTunnelTable.h"

PrivateAddressManager* PrivateAddressManager::gSingleton = nullptr;
Mutex PrivateAddressManager::gSingletonLocker;
std::map<tav::IPAddr, InUseAddress> PrivateAddressManager::myInUseAddresses;
Mutex PrivateAddressManager::inUseAddressesCriticalSection;

namespace {

TimeClass SystemNow() { return TimeClass(0); }
// Atomic because SetClock may replace the function while another thread is calling Now.
std::atomic<PrivateAddressManager::Clock> gClock{&SystemNow};

tav::IPAddr Ipv4(int a, int b, int c, int d) {
    tav::IPAddr ip;
    ip.PutIPv4(a, b, c, d);
    return ip;
}

const tav::IPAddr& HostMask() {
    static const tav::IPAddr mask = Ipv4(255, 255, 255, 255);
    return mask;
}

bool IsIpv4(const tav::IPAddr& a) { return a.mFamily == tav::NetAddr::kFamilyIPv4; }

std::string BlockText(const AddressBlock& block) {
    std::ostringstream os;
    block.DebugPrint(os, "");
    return os.str();
}

// A copy of the VPN adapter, or null when there is none or it is not valid.
std::unique_ptr<NetworkAdapter> UsableVpnAdapter() {
    // The smart pointer owns the adapter object that was found, so an invalid one is freed on the
    // early return.
    std::unique_ptr<NetworkAdapter> vpn(NetworkAdapter::FindVpnAdapter());
    if (vpn == nullptr || !vpn->mValid) return nullptr;
    return vpn;
}

// The busy flag for runs of CreatePrivateAddresses. Its mutex is held only while the flag is
// looked at or changed, not for the length of a run, so a caller can find out that a run is going
// on and leave.
class ExecutingFlag {
public:
    // Takes the flag; false when forced and busy.
    static bool Take(bool forceExecution) {
        for (;;) {
            {
                // The lock ends with this inner block, before the sleep. Held through the sleep,
                // it would keep the running thread from clearing the flag for that time.
                MutexLocker lock(&Mutex());
                if (!Executing()) {
                    Executing() = true;
                    return true;
                }
                // Despite its name, a forced call does not interrupt or wait: it gives up at once.
                // An unforced call polls until the flag is free.
                if (forceExecution) return false;
            }
            std::this_thread::sleep_for(
                std::chrono::milliseconds(PrivateAddressManager::kBusyPollMs));
        }
    }
    static void Release() {
        MutexLocker lock(&Mutex());
        Executing() = false;
    }

private:
    // Inside this class the plain name Mutex means this function, so the type needs the leading
    // colons.
    static ::Mutex& Mutex() {
        static ::Mutex _flgMutex;
        return _flgMutex;
    }
    static bool& Executing() {
        static bool _isExecuting = false;
        return _isExecuting;
    }
};

// Clears the busy flag on every way out of a run, exceptions included.
struct ExecutingGuard {
    ~ExecutingGuard() { ExecutingFlag::Release(); }
};

}  // namespace

TimeClass PrivateAddressManager::Now() { return gClock.load()(); }

void PrivateAddressManager::SetClock(Clock clock) {
    // A null clock brings the system clock back.
    gClock.store(clock != nullptr ? clock : &SystemNow);
}

PrivateAddressManager::PrivateAddressManager() = default;

// Takes the addresses off the adapter but leaves the stored setting alone, so a later run can pick
// the same blocks up again.
PrivateAddressManager::~PrivateAddressManager() {
    ClearPrivateAddresses();
    ClearInUseAddresses();
}

PrivateAddressManager* PrivateAddressManager::GetSingleton() {
    MutexLocker lock(&gSingletonLocker);
    if (gSingleton == nullptr) gSingleton = new PrivateAddressManager();
    return gSingleton;
}

// Null until GetSingleton has been called; use this where merely asking must not create the
// manager.
PrivateAddressManager* PrivateAddressManager::GetExisting() {
    MutexLocker lock(&gSingletonLocker);
    return gSingleton;
}

void PrivateAddressManager::InitAddresses(char* /*unused*/) {
    PrivateAddressManager* manager = GetSingleton();
    if (manager == nullptr) {
        logger.Write(Log::CRITICAL,
                     "PrivateAddressManager::InitAddresses, GetSingleton() returned NULL");
        return;
    }
    try {
        // Draws new addresses even if the stored ones would fit, and waits for a run in progress.
        // The call throws when there is no usable adapter or no address can be drawn, and the
        // handler turns that into a log entry.
        manager->CreatePrivateAddresses(true, false);
    } catch (const std::exception& e) {
        logger.Write(Log::FATAL,
                     "PrivateAddressManager::InitAddresses caught exception from "
                     "PrivateAddressManager::CreatePrivateAddresses: %s",
                     e.what());
    }
}

// --- Reserved blocks ---

void PrivateAddressManager::UpdateAutoReservedAddresses(std::set<AddressBlock>& out) {
    // The result goes to the caller's set, so CheckAdapters can collect a fresh list and compare
    // it with the current one. The list holds the IPv4 blocks of the adapters plus a single-host
    // block for each DNS server outside them.
    out.clear();
    // The adapter list is brought up to date first, since the two queries below are about the
    // present state of the network.
    NetworkAdapter::CheckAdaptersCurrent(true);
    std::list<AddressInfo> adapterBlocks;
    NetworkAdapter::GetAllAddresses(adapterBlocks, false, false);
    std::vector<tav::IPAddr> dnsServers;
    NetworkAdapter::GetDnsServers(dnsServers);

    std::vector<AddressBlock> blocks(adapterBlocks.begin(), adapterBlocks.end());
    MutexLocker lock(&mPrivateAddressesMutex);
    for (const tav::IPAddr& server : dnsServers) {
        const bool covered = std::any_of(
            adapterBlocks.begin(), adapterBlocks.end(), [&](const AddressInfo& block) {
                // One of the device's own blocks does not count as cover, because the loop below
                // leaves own blocks out and the server would then not be reserved at all.
                return IsIpv4(block.mAddress) && IsIpv4(server) &&
                       (server & block.mNetmask) == (block.mAddress & block.mNetmask) &&
                       !HasAddressBlock(myPrivateAddresses, block);
            });
        if (!covered) blocks.emplace_back(server, HostMask());
    }
    for (const AddressBlock& block : blocks) {
        // Own blocks are skipped so that the VPN addresses do not reserve themselves and then
        // conflict with themselves. IPv6 entries, including DNS servers added above, drop out here
        // too.
        if (!IsIpv4(block.mAddress) || HasAddressBlock(out, block) ||
            HasAddressBlock(myPrivateAddresses, block) || !block.mAddress.IsValid())
            continue;
        logger.Write(Log::INFO, "Adding address %s to autoReserved list.",
                     block.mAddress.GetStr().c_str());
        out.insert(block);
    }
}

bool PrivateAddressManager::HasAddressBlock(const std::set<AddressBlock>& set,
                                            const AddressBlock& block) {
    // Compares address and netmask directly instead of relying on the order of the set. The same
    // address with another netmask counts as a different block.
    return std::any_of(set.begin(), set.end(), [&](const AddressBlock& b) {
        return b.mAddress == block.mAddress && b.mNetmask == block.mNetmask;
    });
}

bool PrivateAddressManager::AddressIsReserved(const AddressInfo& block) const {
    MutexLocker lock(&mReservedAddressesMutex);
    // Asks in both directions, so that one block lying inside the other is found whichever of the
    // two is the wider.
    for (const auto* set : {&autoReservedAddresses, &userReservedAddresses, &domainReservedAddresses})
        for (const AddressBlock& reserved : *set)
            if (reserved.IsRoutable(block.mAddress) || block.IsRoutable(reserved.mAddress))
                return true;
    return false;
}

// Stops at the first overlap and logs the two blocks with the name of the set. With no own blocks
// there is nothing to compare and the answer is false.
bool PrivateAddressManager::HasAddressConflicts() const {
    MutexLocker mine(&mPrivateAddressesMutex);
    MutexLocker reservedLock(&mReservedAddressesMutex);
    const std::pair<const std::set<AddressBlock>*, const char*> sets[] = {
        {&autoReservedAddresses, "autoReservedAddresses"},
        {&userReservedAddresses, "userReservedAddresses"},
        {&domainReservedAddresses, "domainReservedAddresses"},
    };
    for (const AddressBlock& own : myPrivateAddresses) {
        for (const auto& [set, name] : sets) {
            for (const AddressBlock& reserved : *set) {
                if (!own.HasOverlap(reserved)) continue;
                logger.Write(Log::EVENT,
                             "PrivateAddressManager::HasAddressConflicts() - conflict in %s", name);
                logger.WriteStr(Log::ERR, "reserved: \n" + BlockText(reserved) +
                                              "\nprivateBlock: \n" + BlockText(own));
                return true;
            }
        }
    }
    return false;
}

// --- Own blocks: setting and adapter ---

void PrivateAddressManager::LoadMyPrivateAddresses(bool clearFirst) {
    // This clears the adapter, whereas the clear below empties only the set in memory, which
    // happens in either case.
    if (clearFirst) ClearPrivateAddresses();
    MutexLocker lock(&mPrivateAddressesMutex);
    myPrivateAddresses.clear();
    const std::string& hive = BaseOsUtils::GetDefaultHKey();
    // Without a stored setting the set stays empty, which CreatePrivateAddresses takes as the sign
    // to draw new blocks.
    if (!BaseOsUtils::CheckRegistryValExists(hive, BaseOsUtils::ConnectionSettingsKey,
                                             kPrivateAddressBlocksValue))
        return;
    std::vector<std::string> stored;
    BaseOsUtils::GetRegistryMultiString(hive, BaseOsUtils::ConnectionSettingsKey,
                                        kPrivateAddressBlocksValue, stored, {});
    for (const std::string& text : stored) {
        // Each entry is an address, one blank and a netmask, as SaveMyPrivateAddresses writes it.
        // An entry that does not fit this form is skipped and the others are still loaded.
        const std::size_t blank = text.find(' ');
        if (blank == std::string::npos) continue;
        tav::IPAddr address, netmask;
        // Dotted IPv4 text only: a stored value never makes the parser look a name up.
        if (!address.PutIPv4(text.substr(0, blank)) || !netmask.PutIPv4(text.substr(blank + 1)))
            continue;
        myPrivateAddresses.insert(AddressBlock(address, netmask));
    }
}

// An empty set is written as an empty list; CreatePrivateAddresses uses this to wipe the stored
// blocks before it draws.
void PrivateAddressManager::SaveMyPrivateAddresses() const {
    MutexLocker lock(&mPrivateAddressesMutex);
    std::vector<std::string> texts;
    for (const AddressBlock& block : myPrivateAddresses)
        texts.push_back(block.mAddress.GetStr() + " " + block.mNetmask.GetStr());
    BaseOsUtils::SetRegistryMultiString(BaseOsUtils::GetDefaultHKey(),
                                        BaseOsUtils::ConnectionSettingsKey,
                                        kPrivateAddressBlocksValue, texts);
}

// Puts the loaded blocks on the VPN adapter. False means that there is no usable adapter or that
// it did not take one of the addresses, and the caller then draws new blocks.
bool PrivateAddressManager::AddPrivateAddresses() {
    std::vector<AddressBlock> blocks;
    std::unique_ptr<NetworkAdapter> vpn;
    {
        MutexLocker lock(&mPrivateAddressesMutex);
        vpn = UsableVpnAdapter();
        if (vpn == nullptr) {
            logger.Write(Log::ERR, "vpn adapter not valid");
            return false;
        }
        // A block with a public address is left off the adapter but does not make the call fail.
        for (const AddressBlock& block : myPrivateAddresses)
            if (!NetworkAdapter::IsPublicAddress(block.mAddress)) blocks.push_back(block);
    }
    // The first refusal ends the loop with the earlier addresses already added;
    // CreatePrivateAddresses deletes them before it adds new ones.
    for (const AddressBlock& block : blocks)
        if (vpn->AddIP(AddressInfo(block))) return false;  // true: the address is not on it
    NetworkAdapter::UpdateVpnAdapter(*vpn);
    return true;
}

// Removes the addresses and routes from the adapter only: myPrivateAddresses and the stored
// setting keep their blocks. Without a usable adapter it does nothing.
void PrivateAddressManager::ClearPrivateAddresses() {
    MutexLocker lock(&mPrivateAddressesMutex);
    std::unique_ptr<NetworkAdapter> vpn = UsableVpnAdapter();
    if (vpn == nullptr) return;
    vpn->DeleteAllIPAddresses();
    vpn->FlushRouteEntries();
    NetworkAdapter::UpdateVpnAdapter(*vpn);
}

// --- Choosing the own blocks ---

void PrivateAddressManager::GetLargestBlocks(std::set<AddressBlock>& mine,
                                             std::set<AddressBlock>& reserved,
                                             std::vector<AddressBlock> candidates,
                                             unsigned addressesPerBlock) {
    // With 0 the loop below draws nothing, so the own set stays empty and CreatePrivateAddresses
    // ends by throwing.
    if (addressesPerBlock == 0)
        logger.Write(Log::FATAL, "PrivateAddressManager::CreatePrivateAddresses - addressesPerBlock is 0");
    else
        logger.Write(Log::EVENT, "PrivateAddressManager::CreatePrivateAddress - addressesPerBlock = %d",
                     addressesPerBlock);
    for (const AddressBlock& candidate : candidates) {
        // Works on a copy, because GetLargestBlock narrows the block to a part that is free of the
        // reserved ones.
        AddressBlock proposed = candidate;
        // A candidate without enough free room is left out and the remaining ones are still tried.
        if (!proposed.GetLargestBlock(reserved)) {
            logger.Write(Log::ERR, "PrivateAddressManager::CreatePrivateAddresses - "
                                   "proposedBlock.GetLargestBlock returned false");
            logger.WriteStr(Log::ERR, "proposedBlock: " + BlockText(proposed));
            continue;
        }
        // Three candidates with two addresses each give up to six own blocks; a repeated draw of
        // the same address adds nothing to the set.
        for (unsigned i = 0; i < addressesPerBlock; ++i) {
            proposed.GenerateAddress();
            mine.insert(proposed);
            // The drawn block joins the reserved ones, so a later candidate that overlaps this one
            // is fitted around it.
            reserved.insert(proposed);
        }
    }
}

// True means only that new addresses were drawn. False covers a stopping application, a run
// already in progress and the reuse of the stored blocks. It throws when there is no usable
// adapter or nothing could be drawn.
bool PrivateAddressManager::CreatePrivateAddresses(bool forceNewAddresses, bool forceExecution) {
    if (AppState::IsStopping()) return false;
    if (!ExecutingFlag::Take(forceExecution)) {
        logger.Write(Log::EVENT,
                     "PrivateAddressManager::CreatePrivateAddress Exiting, already in progeress.");
        return false;
    }
    // Must come after a successful Take: a guard made earlier would clear the flag of another
    // thread's run on the early return.
    ExecutingGuard executing;
    logger.Write(Log::EVENT,
                 "PrivateAddressManager::CreatePrivateAddresses - forceNewAddresses: %s "
                 "forceExecution: %s",
                 forceNewAddresses ? "true" : "false", forceExecution ? "true" : "false");
    // Done before the reserved blocks are collected, so that VPN addresses left from an earlier
    // run are off the adapter by the time the adapters are listed.
    ClearPrivateAddresses();

    bool drew = false;
    {
        // Both locks stay held while blocks are compared, drawn and saved, so no other thread sees
        // the own set half built.
        MutexLocker mine(&mPrivateAddressesMutex);
        MutexLocker reservedLock(&mReservedAddressesMutex);
        UpdateAutoReservedAddresses(autoReservedAddresses);
        std::string line = "AutoReserved Addresses: ";
        for (const AddressBlock& block : autoReservedAddresses)
            line += block.mAddress.GetStr() + "/" + block.mNetmask.GetStr() + " ";
        logger.WriteStr(Log::EVENT, line);

        // The three sets are merged into a copy. The blocks drawn later are added to this copy and
        // the member sets stay as they are.
        std::set<AddressBlock> reserved = userReservedAddresses;
        reserved.insert(domainReservedAddresses.begin(), domainReservedAddresses.end());
        reserved.insert(autoReservedAddresses.begin(), autoReservedAddresses.end());
        if (reserved.empty()) {
            logger.Write(Log::ERR,
                         "PrivateAddressManager::CreatePrivateAddresses - There are 0 reserved "
                         "addresses");
        } else {
            std::string text = "PrivateAddressManager::CreatePrivateAddresses - reserved addresses:";
            int index = 0;
            for (const AddressBlock& block : reserved)
                text += "\nreserved " + std::to_string(index++) + ": \n" + BlockText(block);
            logger.WriteStr(Log::INFO, text);
        }

        // Passes false because the adapter has already been cleared above.
        LoadMyPrivateAddresses(false);
        // Stored blocks are kept only when there are some, no new ones were asked for and none
        // overlaps a reserved block.
        if (!myPrivateAddresses.empty() && !forceNewAddresses && !HasAddressConflicts()) {
            if (AddPrivateAddresses()) {
                logger.Write(Log::EVENT,
                             "PrivateAddressManager::CreatePrivateAddresses: Reusing current "
                             "addresses.");
                // Leaves before the links are deleted: the addresses are the same as before, so
                // existing tunnels can go on.
                return false;
            }
            logger.Write(Log::ERR,
                         "PrivateAddressManager::CreatePrivateAddresses - AddPrivateAddresses "
                         "returned false.  So cannot reuse previous addresses.");
        }

        myPrivateAddresses.clear();
        // The empty list is saved before drawing, so a failure further down does not leave the
        // rejected blocks in the setting.
        SaveMyPrivateAddresses();
        std::unique_ptr<NetworkAdapter> vpn = UsableVpnAdapter();
        if (vpn == nullptr) {
            logger.Write(Log::FATAL, "Could not find an appropriate VPN adapter - exiting.\n");
            // Unwinding frees both locks and the busy flag, so a later call can try again.
            throw std::runtime_error("no usable VPN adapter");
        }
        // Also takes off whatever a failed AddPrivateAddresses had managed to add.
        vpn->DeleteAllIPAddresses();

        // Copied at once: a background request may replace the list.
        const std::vector<AddressBlock> candidates = BaseOsUtils::GetVpnPrivateAddressBlocks();
        // The number per candidate block comes from the setting, with a default that depends on
        // the device's role.
        unsigned perBlock = 0;
        BaseOsUtils::GetRegistryULong(BaseOsUtils::GetDefaultHKey(),
                                      BaseOsUtils::ConnectionSettingsKey, kAddressesPerBlockValue,
                                      perBlock,
                                      BaseOsUtils::GetDeviceRole() ? kServerAddressesPerBlock
                                                                   : kDefaultAddressesPerBlock);
        GetLargestBlocks(myPrivateAddresses, reserved, candidates, perBlock);
        for (const AddressBlock& block : myPrivateAddresses) vpn->AddIP(AddressInfo(block));
        NetworkAdapter::UpdateVpnAdapter(*vpn);

        // The outcome is kept in a variable because the failure is handled only after the locks
        // are released and the links are gone.
        drew = !myPrivateAddresses.empty();
        if (drew) {
            SaveMyPrivateAddresses();
            std::string text = "PrivateAddressManager::CreateAddresses: ";
            for (const AddressBlock& block : myPrivateAddresses)
                text += block.mAddress.GetStr() + " ";
            logger.WriteStr(Log::INFO, text);
        }
    }

    // The links lose their addresses. Their close paths take the in-use lock and then the
    // private-address lock, so both address locks are free by now.
    if (VpnTunnelTable* tunnels = VpnTunnelTable::Get()) tunnels->DeleteAllVpns(true);

    // Checked after the links are deleted, since their old addresses are off the adapter even when
    // no new ones were found.
    if (!drew) {
        logger.Write(Log::FATAL,
                     "PrivateAddressManager::CreateAddresses: Private VPN address creation "
                     "failed.  Exiting.");
        throw std::runtime_error("no private VPN address could be drawn");
    }
    // Only a fresh draw gets here; a reuse has returned earlier and does not load the services
    // again.
    if (VpnClientServices* client = VpnClientServices::Get()) client->LoadGatewayServices();
    return true;
}

// Starts a new run when the private networks around the device have changed. True means that new
// addresses were drawn; no change, a reuse of the stored blocks, a busy run and a failure all give
// false.
bool PrivateAddressManager::CheckAdapters() {
    if (AppState::IsStopping()) return false;
    std::set<AddressBlock> fresh;
    // Filled before the reserved lock is taken, because this call takes the private-address lock
    // and the order would otherwise be reversed.
    UpdateAutoReservedAddresses(fresh);
    {
        MutexLocker lock(&mReservedAddressesMutex);
        // Given both ends of both ranges, the comparison also fails when the sets differ in size,
        // without reading past the shorter one.
        const bool same = std::equal(
            fresh.begin(), fresh.end(), autoReservedAddresses.begin(), autoReservedAddresses.end(),
            [](const AddressBlock& a, const AddressBlock& b) {
                return a.mAddress == b.mAddress && a.mNetmask == b.mNetmask;
            });
        if (same) return false;
        // Public addresses are left out of the second comparison, as a new public address on an
        // adapter is no reason to draw again. It also builds the text for the log.
        auto privatePart = [](const std::set<AddressBlock>& set, std::string& text) {
            std::set<AddressBlock> out;
            for (const AddressBlock& block : set) {
                if (NetworkAdapter::IsPublicAddress(block.mAddress)) continue;
                out.insert(block);
                text += (text.empty() ? "" : "; ") + block.mAddress.GetStr();
            }
            return out;
        };
        std::string newText, currentText;
        const std::set<AddressBlock> newPrivate = privatePart(fresh, newText);
        const std::set<AddressBlock> currentPrivate = privatePart(autoReservedAddresses, currentText);
        logger.Write(Log::EVENT, "CheckAdapters: new: %s", newText.c_str());
        logger.Write(Log::EVENT, "CheckAdapters: current: %s", currentText.c_str());
        const bool samePrivate = std::equal(
            newPrivate.begin(), newPrivate.end(), currentPrivate.begin(), currentPrivate.end(),
            [](const AddressBlock& a, const AddressBlock& b) {
                return a.mAddress == b.mAddress && a.mNetmask == b.mNetmask;
            });
        // Only public blocks differ. autoReservedAddresses keeps its old content here;
        // CreatePrivateAddresses is what refreshes it.
        if (samePrivate) return false;
        logger.Write(Log::EVENT,
                     "PrivateAddressManager::CheckAdapters - address changed: AutoReserveChanged: %s",
                     "true");
    }
    try {
        // Runs after the reserved lock is released, as it takes the private-address lock first.
        // The arguments allow the stored blocks to be reused when they do not conflict, and make
        // the call return at once if another run is busy.
        return CreatePrivateAddresses(false, true);
    } catch (const std::exception& e) {
        logger.Write(Log::FATAL,
                     "PrivateAddressManager::CheckAdapters - caught exception from "
                     "PrivateAddressManager::CreatePrivateAddresses: %s",
                     e.what());
        return false;
    }
}

// --- Own blocks: queries ---

std::set<AddressBlock> PrivateAddressManager::GetMyPrivateAddresses() {
    bool missing = false;
    {
        MutexLocker lock(&mPrivateAddressesMutex);
        // An invalid first block counts as having none; the other blocks are not looked at.
        missing = myPrivateAddresses.empty() || !myPrivateAddresses.begin()->mAddress.IsValid();
    }
    // Not under the private-address lock: the run deletes the VPN links, whose close paths
    // take that lock.
    if (missing) {
        try {
            // Asks for new blocks without waiting for a run in progress.
            CreatePrivateAddresses(true, true);
        } catch (const std::exception& e) {
            logger.Write(Log::FATAL,
                         "PrivateAddressManager::GetMyPrivateAddresses - caught exception from "
                         "PrivateAddressManager::CreatePrivateAddresses: %s",
                         e.what());
        }
    }
    // Locks again for the copy, since the blocks may have changed in between. The result can be
    // empty when the draw failed or another run was busy, so callers must allow for that.
    MutexLocker lock(&mPrivateAddressesMutex);
    return myPrivateAddresses;
}

std::set<AddressBlock> PrivateAddressManager::GetAutoReservedAddresses() const {
    // The set is copied under the lock, so the caller can walk through it while a run replaces the
    // original. The two getters below work the same way.
    MutexLocker lock(&mReservedAddressesMutex);
    return autoReservedAddresses;
}

std::set<AddressBlock> PrivateAddressManager::GetUserReservedAddresses() const {
    MutexLocker lock(&mReservedAddressesMutex);
    return userReservedAddresses;
}

std::set<AddressBlock> PrivateAddressManager::GetDomainReservedAddresses() const {
    MutexLocker lock(&mReservedAddressesMutex);
    return domainReservedAddresses;
}

bool PrivateAddressManager::HasPrivateAddress(const tav::IPAddr& address) const {
    AddressBlock unused;
    return FindPrivateAddress(address, unused);
}

bool PrivateAddressManager::FindPrivateAddress(const tav::IPAddr& address, AddressBlock& out) const {
    MutexLocker lock(&mPrivateAddressesMutex);
    for (const AddressBlock& block : myPrivateAddresses) {
        // Matches the exact address and ignores the netmask: another host in the same block is not
        // found. When nothing matches, out is left unchanged.
        if (block.mAddress == address) {
            out = block;
            return true;
        }
    }
    return false;
}

// Removes the block from the set in memory only. The adapter and the stored setting keep it, and
// an unknown address changes nothing.
void PrivateAddressManager::DeletePrivateAddress(const tav::IPAddr& address) {
    MutexLocker lock(&mPrivateAddressesMutex);
    for (auto it = myPrivateAddresses.begin(); it != myPrivateAddresses.end(); ++it) {
        if (it->mAddress == address) {
            myPrivateAddresses.erase(it);
            // Returns at once because the iterator is no longer valid after the erase, so only the
            // first match is removed.
            return;
        }
    }
}
