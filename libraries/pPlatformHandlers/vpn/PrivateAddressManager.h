#pragma once
// The device's private VPN addresses and the address pairs of its links.
//
// Own blocks: one or more random addresses drawn inside each candidate VPN block (from the
// registry; 100.72.0.0/16 and 100.96.0.0/16 by default), each kept with the netmask of the
// largest sub-block that no reserved block touches. Reserved are the blocks of the device's
// other adapters, its DNS servers outside them (as /32), and user- and domain-reserved blocks.
// The own blocks go on the VPN adapter and into the setting "PrivateAddressBlocks", so that a
// later run can reuse them while they clash with nothing.
//
// Pairs in use: for each remote address of a link, the local address it is paired with and the
// peer's hardware address, with a host route to the remote address through the local one.
// When no pair fits, CreateAddress makes an extra own address inside a peer's block; it goes
// again with the last pair that uses it.
//
// Locks (all recursive), in this order whenever more than one is held: the in-use lock, the
// private-address lock, the reserved lock. CreatePrivateAddresses releases the private-address
// and reserved locks before it deletes the VPN links (their close paths take the in-use lock
// and then the private-address lock); callers of CreatePrivateAddresses, CheckAdapters and
// GetMyPrivateAddresses (which may run it) therefore hold none of these locks. Address
// commands run with the in-use lock held. The host routes of the pairs are changed one at a
// time by the route queue (HostRouteQueue), posted under the in-use lock, so that they follow
// the table's changes in the same order; every change but the add of a set-up's pair is waited
// for, the set-up's add is waited for by its link (PendingRoutes).

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "AddressBlock.h"
#include "AddressInfo.h"
#include "IPAddr.h"
#include "InUseAddress.h"
#include "MacAddress.h"
#include "Mutex.h"
#include "TimeClass.h"

class NetworkAdapter;

class PrivateAddressManager {
public:
    static constexpr const char* kPrivateAddressBlocksValue = "PrivateAddressBlocks";
    static constexpr const char* kAddressesPerBlockValue = "PrivateAddressesPerBlock";
    static constexpr unsigned kDefaultAddressesPerBlock = 1;
    static constexpr unsigned kServerAddressesPerBlock = 3;
    // A pair younger than this survives a clean-up without a live or quiescent tunnel.
    static constexpr long long kInUseGraceMs = 20000;
    // How many random candidates CreateAddress tries for one pair of blocks.
    static constexpr int kCreateAddressTries = 10;
    // An unforced run polls this often while another run is busy.
    static constexpr unsigned kBusyPollMs = 100;

    static PrivateAddressManager* GetSingleton();
    // The manager when it has been made, else null; never makes it.
    static PrivateAddressManager* GetExisting();
    // Body of the start-up task; the argument is not used.
    static void InitAddresses(char* unused);

    virtual ~PrivateAddressManager();

    // --- Own blocks ---
    // (Re)chooses the own blocks: true when new ones were put on the adapter; false when it did
    // nothing new. Throws std::exception when no VPN adapter is usable or no block was drawn.
    bool CreatePrivateAddresses(bool forceNewAddresses, bool forceExecution);
    // After a network change: re-chooses when the private part of the auto-reserved set changed.
    bool CheckAdapters();
    void UpdateAutoReservedAddresses(std::set<AddressBlock>& out);
    void LoadMyPrivateAddresses(bool clearFirst);
    void SaveMyPrivateAddresses() const;
    bool HasAddressConflicts() const;
    bool AddPrivateAddresses();
    static void GetLargestBlocks(std::set<AddressBlock>& mine, std::set<AddressBlock>& reserved,
                                 std::vector<AddressBlock> candidates, unsigned addressesPerBlock);
    // Takes every address and route off the VPN adapter (the sets stay).
    void ClearPrivateAddresses();
    std::set<AddressBlock> GetMyPrivateAddresses();
    std::set<AddressBlock> GetAutoReservedAddresses() const;
    std::set<AddressBlock> GetUserReservedAddresses() const;
    std::set<AddressBlock> GetDomainReservedAddresses() const;
    bool HasPrivateAddress(const tav::IPAddr& address) const;
    bool FindPrivateAddress(const tav::IPAddr& address, AddressBlock& out) const;
    void DeletePrivateAddress(const tav::IPAddr& address);
    bool AddressIsReserved(const AddressInfo& block) const;
    static bool HasAddressBlock(const std::set<AddressBlock>& set, const AddressBlock& block);

    // --- Extra own addresses and pairs in use ---
    bool CreateAddress(const std::list<AddressBlock>& peerBlocks,
                       const std::set<tav::IPAddr>& peerInUse);
    bool CreateAddress(const std::set<AddressBlock>& peerBlocks,
                       const std::set<tav::IPAddr>& peerInUse);
    bool CreateAddress(const AddressBlock& mine, const AddressBlock& peer,
                       const std::set<tav::IPAddr>& peerInUse, AddressBlock& out);
    // Records the pair and returns once its host route is made.
    void AddInUseAddress(const tav::IPAddr& remote, const tav::IPAddr& local,
                         const MacAddress& peer);
    void AddInUseAddress(const tav::IPAddr& remote, const tav::IPAddr& local,
                         const MacAddress& peer, const NetworkAdapter& adapter);
    // Records the pair at once and leaves its host route to the route queue (HostRouteQueue),
    // after every route change of the table before it; until the route is made, remote is
    // pending in PendingRoutes, which a link waits on before it carries packets. For the
    // set-up's handlers, whose thread must not wait for the route tool.
    void AddInUseAddressRouteQueued(const tav::IPAddr& remote, const tav::IPAddr& local,
                                    const MacAddress& peer);
    void DeleteInUseAddress(const tav::IPAddr& remote);
    // As above; first runs under the in-use lock before the host route goes (a route tool run),
    // so that a caller may let the rest of the daemon see the link gone at once while a new
    // link's route for the same address still waits until the old route is removed.
    void DeleteInUseAddress(const tav::IPAddr& remote, const std::function<void()>& first);
    void DeleteInUseAddressesWithThisMac(MacAddress peer);
    void CleanUpInUseAddresses();
    void ClearInUseAddresses();
    void GetInUseAddresses(std::set<tav::IPAddr>& out) const;
    // The table itself; hold inUseAddressesCriticalSection while walking it.
    const std::map<tav::IPAddr, InUseAddress>& GetMyInUseAddresses() const;
    std::set<tav::IPAddr> GetMyLinkAddresses() const;

    // The clock of the in-use time rule; tests set their own.
    using Clock = TimeClass (*)();
    static TimeClass Now();
    static void SetClock(Clock clock);

    static std::map<tav::IPAddr, InUseAddress> myInUseAddresses;
    static Mutex inUseAddressesCriticalSection;

protected:
    PrivateAddressManager();

private:
    // Finds the adapter that holds local (the cached list renewed once when it is not there).
    static bool FindPairAdapter(const tav::IPAddr& local, NetworkAdapter& out);
    // Records the pair under the in-use lock (held by the caller) and queues its host route;
    // the ticket of that route's add, or 0 when none was queued.
    static std::uint64_t RecordInUseAddress(const tav::IPAddr& remote, const tav::IPAddr& local,
                                            const MacAddress& peer, const NetworkAdapter& adapter);
    // Takes the entry's host route off when its adapter is still there.
    static void DeleteHostRoute(const tav::IPAddr& remote, const InUseAddress& entry);
    // Removes an extra own address from the own blocks, the VPN adapter and myLinkAddresses.
    void DropLinkAddress(const tav::IPAddr& address);

    std::set<AddressBlock> autoReservedAddresses;
    std::set<AddressBlock> userReservedAddresses;
    std::set<AddressBlock> domainReservedAddresses;
    std::set<AddressBlock> myPrivateAddresses;
    std::set<tav::IPAddr> myLinkAddresses;
    // When each extra own address was made. The handshake records the address's pair only after
    // it has chosen the pair again (reading the addresses in use, which cleans up first); until
    // then no entry names it, and a clean-up that dropped it at once would take it away before
    // it could be chosen. So a fresh one is spared for the grace a fresh pair has.
    std::map<tav::IPAddr, TimeClass> myLinkAddressesMade;
    mutable Mutex mPrivateAddressesMutex;
    mutable Mutex mReservedAddressesMutex;

    static PrivateAddressManager* gSingleton;
    static Mutex gSingletonLocker;
};
