/*
 * Keeps a process-wide list of the machine's network interfaces and answers questions about
 * addresses, gateways and routes from it. CheckAdaptersCurrent rebuilds the list from getifaddrs,
 * and most lookups call it first, then search the list under ourAdaptersMutex. Addresses are not
 * held in the adapter objects but in shared maps keyed by interface base name and guarded by
 * gAddrMutex; where both locks are needed, ourAdaptersMutex is taken first. Methods here take a
 * lock they already hold, so Mutex has to be re-entrant. Separate tables, each with its own lock,
 * hold the VPN route exclusions and the per-destination source addresses used to rewrite tunnel
 * packets.
 */
#include "NetworkAdapter.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>

#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "DnsInfo.h"
#include "IcmpPacket.h"
#include "IpPacket.h"
#include "Log.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "RouteTable.h"
#include "RunFunctionThread.h"
#include "TcpPacket.h"
#include "UdpPacket.h"
#include "methodName.h"
#include "pPlatformService.h"

using tav::IPAddr;
using tav::NetAddr;

// --- Process-wide state ---
std::list<NetworkAdapter> NetworkAdapter::ourLocalAdapters;
Mutex NetworkAdapter::ourAdaptersMutex;
int NetworkAdapter::ourNextIndex = 0;
// Base name to address block to address number. Because the key is the base name, "eth0" and
// "eth0:1" share one set of blocks, and copies of an adapter see the same addresses as the
// original.
std::map<std::string, std::map<AddressBlock, int>> NetworkAdapter::gIpAddressMap;
// The numbers in use per base name. It is changed together with gIpAddressMap under gAddrMutex,
// and both are emptied at each refresh.
std::map<std::string, std::set<int>> NetworkAdapter::gAddrNums;
Mutex NetworkAdapter::gAddrMutex;
// Raised by CheckAdaptersCurrent when the primary address differs from the previous refresh, or
// when a later interface listing fails. Nothing in this code lowers it again.
std::atomic<bool> NetworkAdapter::primaryAddrChanged{false};
std::atomic<bool> NetworkAdapter::isIPv6Only{false};
MacAddress NetworkAdapter::gDeviceId;
bool NetworkAdapter::forceRelay = false;
// Null while there is no VPN adapter, so each use tests it first, under ourAdaptersMutex.
NetworkAdapter* NetworkAdapter::ourVpnAdapter = nullptr;
// Prefix that marks an interface as a VPN adapter: with "utun", the names "utun3" and "utun3:1"
// both match.
std::string NetworkAdapter::vpnName = "utun";
// Exclusions in force, by base name. The two maps below hold additions and removals that were
// asked for without a restart; they move into this one when a call with restart set comes along.
std::map<std::string, std::set<AddressBlock>> NetworkAdapter::gRouteExclusionMap;
std::map<std::string, std::set<AddressBlock>> NetworkAdapter::gRouteExclusionPendingMap;
std::map<std::string, std::set<AddressBlock>> NetworkAdapter::gRouteExclusionRemoveMap;
Mutex NetworkAdapter::gRouteExclusionMapMutex;
std::atomic<bool> NetworkAdapter::gDefaultVpnIsActive{false};
// Keyed by the address of the entry's block. The packet rewriting looks up this exact key, while
// FindVtunRoute tests whether the block covers the destination.
std::map<IPAddr, NetworkAdapter::RouteEntry> NetworkAdapter::gVtunRouteTable;
Mutex NetworkAdapter::gVtunRouteTableMutex;

namespace {

// State of the adapter refresh, guarded by ourAdaptersMutex.
struct RefreshState {
    bool firstTime = true;
    // Stays false until the service is ready, so a refresh that comes too early does not lose the
    // prefix discovery: a later refresh starts it.
    bool discoveryStarted = false;
    std::chrono::steady_clock::time_point last{};
    // Primary address of the last completed refresh, kept only to detect a change.
    IPAddr previousPrimary;
};
RefreshState gRefresh;

std::once_flag gForceRelayOnce;
std::once_flag gDeviceIdOnce;

const char* TrueFalse(bool b) { return b ? "true" : "false"; }

// The number of one bits of a netmask: over 32 bits for IPv4, 128 for IPv6, 0 otherwise.
unsigned int PrefixLength(const IPAddr& netmask) {
    unsigned int bytes = 0;
    if (netmask.mFamily == NetAddr::kFamilyIPv4) bytes = 4;
    if (netmask.mFamily == NetAddr::kFamilyIPv6) bytes = 16;
    unsigned int bits = 0;
    for (unsigned int i = 0; i < bytes; ++i) bits += std::popcount(netmask.mAddr[i]);
    return bits;
}

// The netmask of a single host, /128 for IPv6 and /32 for any other family, used to turn one
// address into a block for overlap tests.
IPAddr AllOnes(const IPAddr& address) {
    return IPAddr::MakeNetmask(address.mFamily == NetAddr::kFamilyIPv6 ? 128 : 32,
                               static_cast<unsigned short>(address.mFamily));
}

bool IsIPv4(const IPAddr& a) { return a.mFamily == NetAddr::kFamilyIPv4; }
bool IsIPv6(const IPAddr& a) { return a.mFamily == NetAddr::kFamilyIPv6; }

// The NAT64 prefix discovery waits for the service: its run loop running and its start done.
bool ServiceRunningAndReady() {
    return pPlatformService::bRunning.load() && pPlatformService::gPlatformReady.load();
}

// The kernel's socket-address size for a family, reported where the other platform gave the
// socket address's own length byte.
int SockaddrLength(const sockaddr* sa) {
    if (sa == nullptr) return 0;
    if (sa->sa_family == AF_INET) return static_cast<int>(sizeof(sockaddr_in));
    if (sa->sa_family == AF_INET6) return static_cast<int>(sizeof(sockaddr_in6));
    return static_cast<int>(sizeof(sockaddr));
}

}  // namespace

// --- Construction ---

NetworkAdapter::NetworkAdapter() { std::call_once(gForceRelayOnce, [] { InitForceRelay(); }); }

NetworkAdapter::NetworkAdapter(const std::string& name, bool /*unused*/)
    : mName(name), mIndex(ourNextIndex++), mValid(true), mFd(-1) {
    CheckIsVpnAdapter();
}

// Used for an interface first seen through an address entry. The name is set before the body runs,
// which RegisterFirstAddress needs for the base name and the alias number.
NetworkAdapter::NetworkAdapter(const std::string& name, const IPAddr& address,
                               const IPAddr& netmask, const MacAddress& hwAddress)
    : mName(name), mIndex(ourNextIndex++), mValid(true), mFd(0) {
    RegisterFirstAddress(AddressInfo(AddressBlock(address, netmask)));
    CheckIsVpnAdapter();
    mHWAddress = hwAddress;
}

// Used for an interface first seen through its link-level entry. No address is registered here;
// the address entries that follow add theirs through InsertIP.
NetworkAdapter::NetworkAdapter(const std::string& name, const MacAddress& hwAddress)
    : mName(name), mHWAddress(hwAddress), mIndex(ourNextIndex++), mValid(true), mFd(0) {
    CheckIsVpnAdapter();
}

NetworkAdapter::NetworkAdapter(const NetworkAdapter& other) = default;

NetworkAdapter& NetworkAdapter::operator=(const NetworkAdapter& other) {
    if (this != &other) {
        mName = other.mName;
        mHWAddress = other.mHWAddress;
        mIndex = other.mIndex;
        mValid = other.mValid;
        mIsVpnAdapter = other.mIsVpnAdapter;
        mFd = other.mFd;
    }
    return *this;
}

NetworkAdapter::~NetworkAdapter() = default;

// The caller owns the new object. Its addresses are still the shared ones of the base name, not a
// private copy.
NetworkAdapter* NetworkAdapter::Duplicate() const { return new NetworkAdapter(*this); }

// --- Names and address numbers ---

std::string NetworkAdapter::GetBaseName(const std::string& name) {
    // Without a colon, find gives npos and substr returns the whole name; "eth0:1" gives "eth0".
    return name.substr(0, name.find(':'));
}

void NetworkAdapter::CheckIsVpnAdapter() {
    // An empty VPN name (a tunnel open that failed before its name was known) would be a prefix
    // of every name and make every adapter a VPN adapter; it matches none.
    const std::string base = GetBaseName();
    mIsVpnAdapter = !vpnName.empty() && base.compare(0, vpnName.size(), vpnName) == 0;
}

// The number after the colon of an alias name, or -1 when there is none: "eth0:12" gives 12, while
// "eth0", "eth0:" and "eth0:x" give -1. The limit of nine digits keeps the value within an int, so
// atoi cannot overflow.
int NetworkAdapter::GetAddrNumFromIFName() const {
    const auto colon = mName.find(':');
    if (colon == std::string::npos) return -1;
    const std::string digits = mName.substr(colon + 1);
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::atoi(digits.c_str());
}

// Finds the lowest free number and reserves it under the same lock, so two threads cannot get the
// same one. With 0, 1 and 3 in use it returns 2.
int NetworkAdapter::GetNextAddrNum() {
    MutexLocker lock(&gAddrMutex);
    auto& used = gAddrNums[GetBaseName()];
    int n = 0;
    while (used.count(n) != 0) ++n;
    used.insert(n);
    return n;
}

void NetworkAdapter::InsertAddrNum(int n) {
    MutexLocker lock(&gAddrMutex);
    gAddrNums[GetBaseName()].insert(n);
}

void NetworkAdapter::RemoveAddrNum(int n) {
    MutexLocker lock(&gAddrMutex);
    auto it = gAddrNums.find(GetBaseName());
    if (it != gAddrNums.end()) it->second.erase(n);
}

// A block that is already known keeps its number, so adding it twice changes nothing. The lock is
// held across GetNextAddrNum, which takes it again, so that the test and the insertion are one
// step.
void NetworkAdapter::InsertIP(const AddressInfo& info) {
    MutexLocker lock(&gAddrMutex);
    const AddressBlock block(info.mAddress, info.mNetmask);
    auto& blocks = gIpAddressMap[GetBaseName()];
    if (blocks.count(block) == 0) blocks[block] = GetNextAddrNum();
}

// Like InsertIP, except that an alias name dictates the number: the first address of "eth0:2" gets
// number 2. The number is reserved even if the block was already listed under another one, so
// GetNextAddrNum will not hand it out. Names without a usable suffix get the next free number.
void NetworkAdapter::RegisterFirstAddress(const AddressInfo& info) {
    MutexLocker lock(&gAddrMutex);
    const AddressBlock block(info.mAddress, info.mNetmask);
    auto& blocks = gIpAddressMap[GetBaseName()];
    const int n = GetAddrNumFromIFName();
    if (n < 0) {
        if (blocks.count(block) == 0) blocks[block] = GetNextAddrNum();
        return;
    }
    if (blocks.count(block) == 0) blocks[block] = n;
    gAddrNums[GetBaseName()].insert(n);
}

// Compares the bare address and ignores the netmask. Since the search covers the base name's
// blocks, an address of "eth0:1" is also found through "eth0".
bool NetworkAdapter::HasIp(const IPAddr& address) const {
    MutexLocker lock(&gAddrMutex);
    auto it = gIpAddressMap.find(GetBaseName());
    if (it == gIpAddressMap.end()) return false;
    for (const auto& [block, n] : it->second)
        if (block.mAddress == address) return true;
    return false;
}

// Appends to the list without clearing it, so a caller can gather several adapters in one list. An
// adapter without addresses adds nothing.
void NetworkAdapter::GetIPAddresses(std::list<AddressInfo>& out, bool verbose) const {
    MutexLocker lock(&gAddrMutex);
    if (verbose) {
        logger.Write(Log::EVENT, "GetIPAddresses for adapter %s  baseName %s", mName.c_str(),
                     GetBaseName().c_str());
    }
    auto it = gIpAddressMap.find(GetBaseName());
    if (it == gIpAddressMap.end()) return;
    for (const auto& [block, n] : it->second) {
        out.emplace_back(block);
        if (verbose) {
            std::ostringstream text;
            block.DebugPrint(text, "");
            logger.Write(Log::EVENT, "IP address: %s", text.str().c_str());
        }
    }
}

void NetworkAdapter::DebugPrint(std::ostream& os) const {
    os << "Network Adapter " << mName << "\n";
    os << "Valid? " << (mValid ? "Yes" : "No") << "\n";
    os << "HWAddress = " << mHWAddress.GetStr() << "\n";
    os << "Index = " << std::dec << mIndex << "\n";
    os << "IP Addrs:\n";
    MutexLocker lock(&gAddrMutex);
    const std::string base = GetBaseName();
    auto it = gIpAddressMap.find(base);
    if (it != gIpAddressMap.end()) {
        for (const auto& [block, n] : it->second) {
            os << mName << " " << n << " " << block.mAddress.GetStr() << " "
               << block.mNetmask.GetStr() << "\n";
        }
    }
    os << "gAddrNum: " << base << ": ";
    auto nums = gAddrNums.find(base);
    if (nums != gAddrNums.end()) {
        bool first = true;
        for (int n : nums->second) {
            os << (first ? "" : ", ") << n;
            first = false;
        }
    }
    os << "\n";
}

// --- The adapter list ---

void NetworkAdapter::CheckAdaptersCurrent(bool force) {
    // Held for the whole rebuild, so that other threads do not see a half-filled list. The calls
    // further down that take this lock again rely on it being re-entrant.
    MutexLocker adapters(&ourAdaptersMutex);
    const auto now = std::chrono::steady_clock::now();
    const auto since =
        std::chrono::duration_cast<std::chrono::seconds>(now - gRefresh.last).count();
    // A list younger than kRefreshInterval is kept unless the caller forces a rebuild, which makes
    // it cheap for the lookups to call this each time.
    if (!gRefresh.firstTime && !force && now - gRefresh.last < kRefreshInterval) return;
    logger.Write(Log::INFO,
                 "NetworkAdapter::CheckAdaptersCurrent: firstTime [%s] forceUpdate [%s], sec "
                 "since last [%d]",
                 TrueFalse(gRefresh.firstTime), TrueFalse(force),
                 gRefresh.firstTime ? 0 : static_cast<int>(since));

    ourLocalAdapters.clear();
    // Numbering restarts with every rebuild, so an index obtained earlier may afterwards belong to
    // another interface.
    ourNextIndex = 0;
    {
        // Addresses that have left an interface must vanish, so the maps are emptied and filled
        // again from the kernel's list. Addresses put in by hand through InsertIP go with them.
        MutexLocker addrs(&gAddrMutex);
        gIpAddressMap.clear();
        gAddrNums.clear();
    }

    ifaddrs* list = nullptr;
    // On failure the list stays empty and a later failure counts as an address change. The time of
    // the last refresh is not advanced, so an interval that has run out stays run out and the next
    // call tries again.
    if (getifaddrs(&list) != 0) {
        if (!gRefresh.firstTime) primaryAddrChanged = true;
        gRefresh.firstTime = false;
        return;
    }
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);

    std::map<std::string, NetworkAdapter> collected;
    for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
        // Interfaces that are down are left out entirely. getifaddrs may list an entry without an
        // address, so the pointer is tested before its family is read.
        if ((e->ifa_flags & IFF_UP) == 0 || e->ifa_addr == nullptr || e->ifa_name == nullptr)
            continue;
        const std::string name = e->ifa_name;
        const int family = e->ifa_addr->sa_family;
        if (family == AF_INET || family == AF_INET6) {
            if (e->ifa_netmask == nullptr) continue;
            const IPAddr address(e->ifa_addr);
            // The mask is read by its own family, so a mask of another family could not be
            // combined with the address. Such an entry is skipped, not the whole interface.
            if (e->ifa_netmask->sa_family != family) {
                logger.Write(Log::ERR,
                             "NetworkAdapter::CheckAdaptersCurrent: ERROR: ifa_netmask format "
                             "error for %s IP %s len: %d family: %d AF_INET: %d",
                             name.c_str(), address.GetStr().c_str(),
                             SockaddrLength(e->ifa_netmask), e->ifa_netmask->sa_family,
                             static_cast<int>(NetAddr::kFamilyIPv4));
                continue;
            }
            const IPAddr netmask(e->ifa_netmask);
            logger.Write(Log::DEBUG2,
                         "NetworkAdapter::CheckAdaptersCurrent: %s: addr: %s sa_len: %d family: "
                         "%d netmask: %s",
                         name.c_str(), address.GetStr().c_str(), SockaddrLength(e->ifa_netmask),
                         static_cast<int>(netmask.mFamily), netmask.GetStr().c_str());
            const AddressInfo info(AddressBlock(address, netmask));
            // getifaddrs gives one entry per address, so an interface turns up several times. For
            // example, "eth0" is created by its link-level entry, its first address then goes
            // through InsertIP and gets number 0, and an address listed as "eth0:1" creates a
            // second adapter whose suffix gives it number 1.
            auto found = collected.find(name);
            if (found != collected.end()) {
                found->second.InsertIP(info);
            } else if (ourVpnAdapter != nullptr && ourVpnAdapter->GetIFName() == name) {
                // The address maps were emptied above, so the VPN adapter's address has to be
                // entered again. The list receives a copy, which reads the same shared addresses
                // as the original.
                ourVpnAdapter->InsertIP(info);
                collected.emplace(name, *ourVpnAdapter);
            } else {
                collected.emplace(name, NetworkAdapter(name, address, netmask, MacAddress()));
            }
        } else if (family == AF_PACKET) {
            // The link-level entry. Linux lists it without a netmask (and before the address
            // entries of its interface), so it is taken without one.
            const MacAddress hw(e->ifa_addr);
            // If an address entry came first, the adapter already exists and only its hardware
            // address is filled in.
            auto found = collected.find(name);
            if (found == collected.end()) {
                collected.emplace(name, NetworkAdapter(name, hw));
            } else {
                found->second.mHWAddress = hw;
            }
        }
    }
    owner.reset();
    // The map is sorted by name, so the list is too. Searches that return the first match
    // therefore prefer the interface whose name sorts first, whatever the kernel's order.
    for (auto& [name, adapter] : collected) ourLocalAdapters.push_back(adapter);

    // This must come after the list is filled, because it searches it. The argument false keeps it
    // from calling back into this refresh.
    const IPAddr primary = GetPrimaryIPAddress(false);
    isIPv6Only = IsIPv6(primary);
    const bool changed = !gRefresh.firstTime && primary != gRefresh.previousPrimary;
    if (changed) primaryAddrChanged = true;

    // The discovery runs on the first refresh, after a change of primary address, and whenever it
    // has not yet been started, but only once the service is ready. It gets its own thread so that
    // the refresh, which holds the adapter lock, does not wait for it.
    if ((gRefresh.firstTime || !gRefresh.discoveryStarted || changed) &&
        ServiceRunningAndReady()) {
        gRefresh.discoveryStarted = true;
        auto* task = new RunFunctionThread(&IPAddr::DiscoverIPv4Prefix, nullptr,
                                           "tav::IPAddr::DiscoverIPv4Prefix");
        task->Start(nullptr);
    }
    gRefresh.previousPrimary = primary;
    gRefresh.firstTime = false;
    gRefresh.last = now;
}

IPAddr NetworkAdapter::GetPrimaryIPAddress(bool refresh) {
    if (refresh) CheckAdaptersCurrent(false);
    const IPAddr gateway = GetDefaultGateway();
    if (!gateway.IsValid()) return IPAddr();
    const AddressBlock gatewayBlock(gateway, AllOnes(gateway));
    std::list<AddressInfo> addresses;
    GetAllAddresses(addresses, false, false);
    IPAddr v4;
    IPAddr v6;
    bool haveV4 = false;
    bool haveV6 = false;
    for (const auto& a : addresses) {
        // Loopback and link-local addresses do not identify the machine on its network, and an
        // address equal to the gateway is not taken as the way to reach it.
        if (a.mAddress.IsLocalHost() || a.mAddress.IsLinkLocal() || a.mAddress == gateway)
            continue;
        if (!AddressBlock(a.mAddress, a.mNetmask).HasOverlap(gatewayBlock)) continue;
        if (IsIPv4(a.mAddress) && !haveV4) {
            v4 = a.mAddress;
            haveV4 = true;
        } else if (IsIPv6(a.mAddress) && !haveV6) {
            v6 = a.mAddress;
            haveV6 = true;
        }
    }
    if (haveV4) return v4;
    if (haveV6) return v6;
    return IPAddr();
}

NetworkAdapter NetworkAdapter::GetPrimaryAdapter() {
    const IPAddr primary = GetPrimaryIPAddress(true);
    CheckAdaptersCurrent(false);
    MutexLocker lock(&ourAdaptersMutex);
    // The adapter is returned by value, so the caller's copy stays usable after the lock is
    // released and the list is rebuilt. Without a match a default-constructed adapter is returned,
    // which is why _GetPrimaryHWAddress tests mValid.
    for (const auto& adapter : ourLocalAdapters)
        if (adapter.HasIp(primary)) return adapter;
    return NetworkAdapter();
}

MacAddress NetworkAdapter::_GetPrimaryHWAddress() {
    const NetworkAdapter primary = GetPrimaryAdapter();
    return primary.mValid ? primary.mHWAddress : MacAddress();
}

// Combines the primary hardware address with random bytes drawn once per process. The result is
// therefore stable while the process runs and the primary adapter stays the same, but differs
// after a restart, so it must not be stored as a lasting identity.
MacAddress NetworkAdapter::GetPrimaryHWAddressId() {
    std::call_once(gDeviceIdOnce, [] {
        unsigned char bytes[MacAddress::kSize];
        OsUtils::Random(bytes, sizeof bytes);
        MacAddress id;
        std::memcpy(id.mAddr, bytes, sizeof bytes);
        gDeviceId = id;
    });
    return _GetPrimaryHWAddress() ^ gDeviceId;
}

// Does not refresh, because a rebuild would renumber the adapters and the caller's index could
// point to another one.
NetworkAdapter NetworkAdapter::GetAdapter(unsigned int index) {
    MutexLocker lock(&ourAdaptersMutex);
    for (const auto& adapter : ourLocalAdapters)
        if (adapter.mIndex == static_cast<int>(index)) return adapter;
    return NetworkAdapter();
}

NetworkAdapter NetworkAdapter::FindAdapter(const IPAddr& address) {
    CheckAdaptersCurrent(false);
    MutexLocker lock(&ourAdaptersMutex);
    for (const auto& adapter : ourLocalAdapters)
        if (adapter.HasIp(address)) return adapter;
    return NetworkAdapter();
}

NetworkAdapter NetworkAdapter::FindAdapter(const std::string& name) {
    CheckAdaptersCurrent(false);
    MutexLocker lock(&ourAdaptersMutex);
    for (const auto& adapter : ourLocalAdapters)
        if (adapter.GetIFName() == name) return adapter;
    return NetworkAdapter();
}

// Replaces the contents of the list with the addresses of all adapters outside the VPN. Aliases
// share the addresses of their base name, so with both "eth0" and "eth0:1" present an address can
// appear more than once.
bool NetworkAdapter::GetAllAddresses(std::list<AddressInfo>& out, bool refresh, bool verbose) {
    out.clear();
    if (refresh) CheckAdaptersCurrent(false);
    MutexLocker lock(&ourAdaptersMutex);
    for (const auto& adapter : ourLocalAdapters)
        if (!adapter.IsVpnAdapter()) adapter.GetIPAddresses(out, verbose);
    return true;
}

bool NetworkAdapter::FindAddress(const std::list<AddressInfo>& list, const IPAddr& address) {
    for (const auto& a : list)
        if (a.mAddress == address) return true;
    return false;
}

// Adds to the first adapter with exactly this name; an unknown name is ignored. The address lasts
// until the next rebuild, unless the kernel then lists it too.
void NetworkAdapter::InsertIP(const std::string& name, const AddressInfo& info) {
    MutexLocker lock(&ourAdaptersMutex);
    for (auto& adapter : ourLocalAdapters) {
        if (adapter.GetIFName() == name) {
            adapter.InsertIP(info);
            return;
        }
    }
}

// --- Address tests ---

bool NetworkAdapter::IsLocalIp(const IPAddr& address) {
    // Works on the list as it stands, without a refresh. The VPN adapter is asked separately
    // because it may not be in the list yet.
    if (address.IsLocalHost()) return true;
    MutexLocker lock(&ourAdaptersMutex);
    for (const auto& adapter : ourLocalAdapters)
        if (adapter.HasIp(address)) return true;
    return ourVpnAdapter != nullptr && ourVpnAdapter->HasIp(address);
}

bool NetworkAdapter::IsVpnIp(const IPAddr& address) {
    // Decides by subnet and not by ownership: a peer's address inside the VPN adapter's network
    // also counts, even though it is not ours.
    return GetRoutableAdapter(address).IsVpnAdapter();
}

// Unlike IsLocalIp, this refreshes the list first. The VPN addresses are fetched in a second step
// because GetAllAddresses leaves them out.
bool NetworkAdapter::IsMyAddress(const IPAddr& address) {
    if (address.IsLocalHost()) return true;
    std::list<AddressInfo> addresses;
    GetAllAddresses(addresses, true, false);
    if (FindAddress(addresses, address)) return true;
    std::list<AddressInfo> vpn;
    GetVpnIPAddresses(vpn);
    return FindAddress(vpn, address);
}

bool NetworkAdapter::IsPublicAddress(const IPAddr& address) {
    if (!address.IsValid()) return false;
    if (IsIPv6(address)) return true;
    if (!IsIPv4(address)) return false;
    IPAddr loopback;
    IPAddr loopbackMask;
    loopback.Put("127.0.0.0");
    loopbackMask.Put("255.0.0.0");
    if (AddressBlock(loopback, loopbackMask).IsRoutable(address)) return false;
    for (const auto& block : BaseOsUtils::GetAllPrivateAddressBlocks())
        if (block.IsRoutable(address)) return false;
    return true;
}

bool NetworkAdapter::OnLocalLan(const IPAddr& address) {
    MutexLocker lock(&gAddrMutex);
    for (const auto& [base, blocks] : gIpAddressMap)
        for (const auto& [block, n] : blocks)
            if (block.IsRoutable(address)) return true;
    return false;
}

NetworkAdapter NetworkAdapter::GetRoutableAdapter(const IPAddr& destination) {
    CheckAdaptersCurrent(false);
    MutexLocker lock(&ourAdaptersMutex);
    for (const auto& adapter : ourLocalAdapters) {
        std::list<AddressInfo> addresses;
        adapter.GetIPAddresses(addresses, false);
        for (const auto& a : addresses)
            if ((a.mAddress & a.mNetmask) == (destination & a.mNetmask)) return adapter;
    }
    return NetworkAdapter();
}

IPAddr NetworkAdapter::GetLocalIPAddress(const IPAddr& destination) {
    MutexLocker lock(&ourAdaptersMutex);
    for (const auto& adapter : ourLocalAdapters) {
        std::list<AddressInfo> addresses;
        adapter.GetIPAddresses(addresses, false);
        for (const auto& a : addresses) {
            // An unusable mask could make unrelated addresses compare equal, so such entries are
            // passed over.
            if (!a.mAddress.IsValid() || !a.mNetmask.IsValid()) continue;
            if ((a.mAddress & a.mNetmask) == (destination & a.mNetmask)) return a.mAddress;
        }
    }
    return IPAddr();
}

// Picks the source address for a destination, from the most specific knowledge to the least: a
// vtun route that covers it, then an own address in the same subnet, then the first address of the
// primary adapter. The vtun table comes first because its entry names the address to use for that
// peer. The result is blank if none applies.
IPAddr NetworkAdapter::GetRoutableIPAddress(const IPAddr& destination) {
    RouteEntry vtun;
    if (FindVtunRoute(destination, vtun)) return vtun.mAddress;
    const IPAddr local = GetLocalIPAddress(destination);
    if (local.IsValid()) return local;
    const NetworkAdapter primary = GetPrimaryAdapter();
    std::list<AddressInfo> addresses;
    primary.GetIPAddresses(addresses, false);
    return addresses.empty() ? IPAddr() : addresses.front().mAddress;
}

// The default constructor runs this once per process. The value starts at 0, so relaying stays
// unforced if the setting leaves it untouched.
void NetworkAdapter::InitForceRelay() {
    unsigned int value = 0;
    BaseOsUtils::GetRegistryULong(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ServiceSettingsKey,
                                  "ForceRelay", value, 0);
    forceRelay = value != 0;
    logger.Write(Log::EVENT, "[InitForceRelay] %s", TrueFalse(forceRelay));
}

bool NetworkAdapter::GetDnsServers(std::vector<IPAddr>& servers) {
    servers.clear();
    return DnsInfo::GetOsDnsSrv(servers);
}

// The VPN adapter is printed from ourVpnAdapter, so its copy in the list is skipped to avoid
// showing it twice.
void NetworkAdapter::DebugPrintAll(std::ostream& os) {
    MutexLocker lock(&ourAdaptersMutex);
    os << "Network adapters\n";
    if (ourVpnAdapter != nullptr) {
        ourVpnAdapter->DebugPrint(os);
    } else {
        os << "ourVpnAdapter is null\n";
    }
    for (const auto& adapter : ourLocalAdapters)
        if (!adapter.IsVpnAdapter()) adapter.DebugPrint(os);
}

// --- Route commands ---

void NetworkAdapter::RunRouteCommand(const std::string& command) {
    OsUtils::System(command, true, 0);
}

void NetworkAdapter::CreateRouteEntry(const IPAddr& destination, const IPAddr& netmask,
                                      const IPAddr& gateway) const {
    const IPAddr network = destination & netmask;
    RunRouteCommand("/sbin/route add -net " + network.GetStr() + "/" +
                    std::to_string(PrefixLength(netmask)) + " " + gateway.GetStr());
}

void NetworkAdapter::DeleteRouteEntry(const IPAddr& destination, const IPAddr& netmask,
                                      const IPAddr& gateway) const {
    const IPAddr network = destination & netmask;
    // A blank network stands for the default route. Removing it would cut the machine off from
    // everything beyond its local networks, so the request is logged and refused.
    if (!network.IsValid()) {
        const std::string what = "Addr: " + destination.GetStr() + " Netmask: " + netmask.GetStr();
        logger.Write(Log::ERR,
                     "NetworkAdapter::DeleteRouteEntry; ERROR - Trying to delete default route %s",
                     what.c_str());
        return;
    }
    RunRouteCommand("/sbin/route delete -net " + network.GetStr() + "/" +
                    std::to_string(PrefixLength(netmask)) + " " + gateway.GetStr());
}

void NetworkAdapter::DeleteRouteEntry(const IPAddr& host) const {
    if (!host.IsValid()) {
        logger.Write(Log::ERR,
                     "NetworkAdapter::DeleteRouteEntry(addr); ERROR - Trying to delete default "
                     "route");
        return;
    }
    RunRouteCommand("/sbin/route delete " + host.GetStr());
}

// Adds a route to a single host through the first of this interface's blocks that contains it. If
// none does, no command is run.
void NetworkAdapter::CreateRouteEntry(const IPAddr& host) const {
    if (!IsIPv4(host) && !IsIPv6(host)) return;
    const AddressBlock hostBlock(host, AllOnes(host));
    IPAddr through;
    bool found = false;
    {
        // The address is copied out within this scope, so the lock is already released when the
        // route command runs and other threads need not wait for a child process.
        MutexLocker lock(&gAddrMutex);
        auto it = gIpAddressMap.find(GetBaseName());
        if (it != gIpAddressMap.end()) {
            for (const auto& [block, n] : it->second) {
                if (block.HasOverlap(hostBlock)) {
                    through = block.mAddress;
                    found = true;
                    break;
                }
            }
        }
    }
    // A host route through the interface that holds the block: the stand-in route tool (as
    // macOS's) takes a gateway that is one of our own addresses as that interface.
    if (found) RunRouteCommand("/sbin/route add -host " + host.GetStr() + " " + through.GetStr());
}

// The result is 0 whether or not there is a VPN adapter. The lock is held during the command so
// that the adapter pointer stays in place.
int NetworkAdapter::DeleteVpnRouteEntry(const IPAddr& host) {
    MutexLocker lock(&ourAdaptersMutex);
    if (ourVpnAdapter != nullptr) ourVpnAdapter->DeleteRouteEntry(host);
    return 0;
}

// --- The kernel routing table ---

void NetworkAdapter::GetRoutes(std::map<IPAddr, RouteEntry>& routes) {
    // Merges the kernel's records into one entry per destination address: the entry's block is the
    // destination network and its mAddress the gateway. Two records with the same destination
    // share an entry, and the later one overwrites the gateway and mask. If the table cannot be
    // read, the caller's map is left unchanged.
    std::vector<platform::RouteRecord> records;
    int error = 0;
    // The primary address, the gateway and the route tests ask for the table many times a
    // second while a link is set up; the kept copy is the table as it is now, read again after
    // any change the kernel announces.
    if (!platform::ReadRoutesKept(records, error)) {
        logger.Write(Log::ERR, "NetworkAdapter::GetRoutes sysctl %d %s", error,
                     std::strerror(error));
        return;
    }
    constexpr unsigned int kSkipped =
        platform::kRtfLlinfo | platform::kRtfWasCloned | platform::kRtfProxy;
    for (const auto& r : records) {
        if ((r.flags & kSkipped) != 0) continue;
        // A record is dropped only when it is neither up nor a host route; one of the two flags is
        // enough to keep it.
        if ((r.flags & (platform::kRtfUp | platform::kRtfHost)) == 0) continue;
        const int family = r.dst.ss_family;
        if (family != AF_INET && family != AF_INET6) continue;
        IPAddr key;
        if ((r.addrs & platform::kRtaDst) != 0) {
            key = IPAddr(reinterpret_cast<const sockaddr*>(&r.dst));
            RouteEntry& entry = routes[key];
            entry.mBlock.mAddress = key;
        }
        if ((r.addrs & platform::kRtaGateway) != 0) {
            const IPAddr gateway(reinterpret_cast<const sockaddr*>(&r.gateway));
            // A route without a gateway address leaves mAddress as it was, so a blank value does
            // not replace a gateway set by an earlier record.
            if (gateway != IPAddr()) routes[key].mAddress = gateway;
        }
        if ((r.addrs & platform::kRtaNetmask) != 0) {
            routes[key].mBlock.mNetmask = IPAddr(reinterpret_cast<const sockaddr*>(&r.netmask));
        }
    }
}

IPAddr NetworkAdapter::GetDefaultGateway() {
    std::map<IPAddr, RouteEntry> routes;
    GetRoutes(routes);
    // The default route is filed under the blank address. The all-zero IPv6 address is a separate
    // key and is tried second, so an IPv4 default route wins when both exist.
    auto it = routes.find(IPAddr());
    if (it != routes.end()) return it->second.mAddress;
    IPAddr unspecified6;
    const unsigned char zero[16] = {};
    unspecified6.PutIPv6(zero, 0);
    it = routes.find(unspecified6);
    if (it != routes.end()) return it->second.mAddress;
    return IPAddr();
}

bool NetworkAdapter::GetDefaultGateway(IPAddr& gateway, MacAddress& hwAddress) {
    gateway = GetDefaultGateway();
    if (!gateway.IsValid()) return false;
    // Zeroed because SendARP may leave it untouched; hwAddress then becomes all zeros. A false
    // result can mean no gateway or no hardware address, and the gateway's validity tells the two
    // apart.
    unsigned char buffer[MacAddress::kSize] = {};
    std::uint32_t length = sizeof buffer;
    const bool found = GetPrimaryAdapter().SendARP(gateway, buffer, length);
    std::memcpy(hwAddress.mAddr, buffer, sizeof buffer);
    return found;
}

// --- Hardware addresses ---

bool NetworkAdapter::SendARP(const IPAddr& address, unsigned char* buffer,
                             std::uint32_t& length) {
    if (!IsIPv4(address)) return false;
    // The first lookup works on a copy, so the caller's length, which states the buffer size,
    // reaches the second lookup unchanged.
    std::uint32_t first = length;
    if (GetHardwareAddress(address, buffer, first)) {
        length = first;
        return true;
    }
    // The neighbour table holds only hosts the kernel has recently resolved. Sending any datagram
    // makes it resolve the address, and after a short wait the entry can be read. The calling
    // thread sleeps during that wait.
    SendUdpTest(address, kArpProbePort);
    BaseThread::ThreadSleep(kArpProbeWaitMs);
    return GetHardwareAddress(address, buffer, length);
}

bool NetworkAdapter::GetHardwareAddress(const IPAddr& address, unsigned char* buffer,
                                        std::uint32_t& length) {
    if (IsIPv6(address)) {
        // The modified EUI-64 interface identifier turned back into the hardware address.
        if (buffer != nullptr) {
            // Bytes 11 and 12 are the ff fe filler and are skipped. An interface identifier of 02
            // 11 22 ff fe 33 44 55 gives 00 11 22 33 44 55, since 02 ^ 02 is 0. The buffer must
            // hold six bytes, and the result has a meaning only for addresses formed from a
            // hardware address.
            buffer[0] = static_cast<unsigned char>(address.mAddr[8] ^ 0x02);
            buffer[1] = address.mAddr[9];
            buffer[2] = address.mAddr[10];
            buffer[3] = address.mAddr[13];
            buffer[4] = address.mAddr[14];
            buffer[5] = address.mAddr[15];
        }
        return true;
    }
    if (!IsIPv4(address)) return false;
    std::vector<platform::NeighbourRecord> neighbours;
    int error = 0;
    if (!platform::ReadNeighbours(AF_INET, neighbours, error) || neighbours.empty()) return false;
    for (const auto& n : neighbours) {
        if (IPAddr(reinterpret_cast<const sockaddr*>(&n.addr)) != address) continue;
        if (buffer != nullptr && length >= n.lladdrLength)
            std::memcpy(buffer, n.lladdr, n.lladdrLength);
        // The length is set even when the buffer was too small and nothing was copied. A caller
        // sees this by a returned length greater than the one it passed in.
        length = n.lladdrLength;
        return true;
    }
    return false;
}

// The content and the fate of the datagram do not matter; it exists to make the kernel resolve the
// address, so the result of sendto is ignored. IPv4 only, as the socket and the address size show.
void NetworkAdapter::SendUdpTest(const IPAddr& address, std::uint16_t port) {
    const int fd = BaseOsUtils::GetSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) return;
    sockaddr* to = address.MakeSockaddr(port);
    if (to != nullptr) {
        static const char kProbe[] = "abcdef";
        (void)sendto(fd, kProbe, 6, 0, to, sizeof(sockaddr_in));
        // MakeSockaddr hands over heap memory, which is released here with free and not delete.
        std::free(to);
    }
    close(fd);
}

// --- Route exclusions ---

namespace {

void LogBlocks(const std::string& method, const std::vector<AddressBlock>& blocks,
               const std::string& base) {
    for (const auto& b : blocks) {
        logger.Write(Log::EVENT, "%s addressBlock: %s for %s", method.c_str(),
                     b.GetBlockString().c_str(), base.c_str());
    }
}

}  // namespace

bool NetworkAdapter::_AddRouteExclusion(const AddressBlock& block, bool restart) {
    MutexLocker lock(&gRouteExclusionMapMutex);
    // While the default VPN is not active nothing is recorded, yet the caller is told true.
    if (!gDefaultVpnIsActive) return true;
    const std::string base = GetBaseName();
    LogBlocks(methodName(__PRETTY_FUNCTION__), {block}, base);
    // False means that the block is already in force, so no restart is needed for it.
    if (gRouteExclusionMap[base].count(block) != 0) return false;
    // Without restart the block only waits here. This lets a caller queue several blocks and pay
    // for a single interface restart with the last one.
    gRouteExclusionPendingMap[base].insert(block);
    if (restart) {
        auto& pending = gRouteExclusionPendingMap[base];
        gRouteExclusionMap[base].insert(pending.begin(), pending.end());
        for (auto& [name, set] : gRouteExclusionPendingMap) set.clear();
        // Runs with the exclusion lock held, so other threads that read or change exclusions wait
        // until the restart returns.
        _RestartInterface();
    }
    return true;
}

bool NetworkAdapter::_AddRouteExclusions(const std::vector<AddressBlock>& blocks, bool restart) {
    MutexLocker lock(&gRouteExclusionMapMutex);
    const std::string method = methodName(__PRETTY_FUNCTION__);
    const std::string base = GetBaseName();
    LogBlocks(method, blocks, base);
    // Set if at least one block is new. If all are already in force, the interface is not
    // restarted and the result is false.
    bool added = false;
    for (const auto& b : blocks) {
        if (gRouteExclusionMap[base].count(b) == 0) {
            gRouteExclusionPendingMap[base].insert(b);
            added = true;
        }
    }
    if (added && restart) {
        std::string moved;
        for (const auto& b : gRouteExclusionPendingMap[base]) {
            gRouteExclusionMap[base].insert(b);
            moved += b.GetBlockString() + " ";
        }
        logger.Write(Log::EVENT, "%s %s", method.c_str(), moved.c_str());
        for (auto& [name, set] : gRouteExclusionPendingMap) set.clear();
        _RestartInterface();
    }
    return added;
}

bool NetworkAdapter::_RemoveRouteExclusion(const AddressBlock& block, bool restart) {
    MutexLocker lock(&gRouteExclusionMapMutex);
    const std::string base = GetBaseName();
    LogBlocks(methodName(__PRETTY_FUNCTION__), {block}, base);
    if (gRouteExclusionMap[base].count(block) == 0) return false;
    // The block stays in force until a call with restart set; until then GetRouteExclusions still
    // returns it.
    gRouteExclusionRemoveMap[base].insert(block);
    if (restart) {
        for (const auto& b : gRouteExclusionRemoveMap[base]) gRouteExclusionMap[base].erase(b);
        for (auto& [name, set] : gRouteExclusionRemoveMap) set.clear();
        _RestartInterface();
    }
    return true;
}

bool NetworkAdapter::_RemoveRouteExclusions(const std::vector<AddressBlock>& blocks,
                                            bool restart) {
    MutexLocker lock(&gRouteExclusionMapMutex);
    const std::string base = GetBaseName();
    LogBlocks(methodName(__PRETTY_FUNCTION__), blocks, base);
    bool any = false;
    for (const auto& b : blocks) {
        if (gRouteExclusionMap[base].count(b) != 0) {
            gRouteExclusionRemoveMap[base].insert(b);
            any = true;
        }
    }
    // One restart covers the whole batch, along with removals queued by earlier calls for this
    // base name. If none of the given blocks is in force, nothing is restarted.
    if (any && restart) {
        for (const auto& b : gRouteExclusionRemoveMap[base]) gRouteExclusionMap[base].erase(b);
        for (auto& [name, set] : gRouteExclusionRemoveMap) set.clear();
        _RestartInterface();
    }
    return any;
}

bool NetworkAdapter::_ClearRouteExclusions(bool restart) {
    MutexLocker lock(&gRouteExclusionMapMutex);
    const std::string base = GetBaseName();
    auto& inForce = gRouteExclusionMap[base];
    logger.Write(Log::EVENT, "%s for %s exclusions: %d", methodName(__PRETTY_FUNCTION__).c_str(),
                 base.c_str(), static_cast<int>(inForce.size()));
    // Takes effect in the map at once, without the detour through the removal map; the restart is
    // what applies it to the interface.
    inForce.clear();
    if (restart) _RestartInterface();
    return true;
}

// Appends the exclusions in force to the caller's list. Queued additions do not appear, and queued
// removals still do.
void NetworkAdapter::GetRouteExclusions(std::vector<AddressBlock>& out) const {
    MutexLocker lock(&gRouteExclusionMapMutex);
    auto it = gRouteExclusionMap.find(GetBaseName());
    if (it == gRouteExclusionMap.end()) return;
    out.insert(out.end(), it->second.begin(), it->second.end());
}

int NetworkAdapter::RestartVpnInterface() {
    logger.Write(Log::EVENT, "%s", methodName(__PRETTY_FUNCTION__).c_str());
    // Held through the restart so that the adapter pointer stays in place. The result is -1 when
    // there is no VPN adapter, otherwise whatever the restart returns.
    MutexLocker lock(&ourAdaptersMutex);
    return ourVpnAdapter != nullptr ? ourVpnAdapter->_RestartInterface() : -1;
}

// --- The vtun route table ---

void NetworkAdapter::AddVtunRoute(const RouteEntry& entry) {
    MutexLocker lock(&gVtunRouteTableMutex);
    // Adding an address again replaces the whole entry, including the connections remembered in
    // it.
    gVtunRouteTable[entry.mBlock.mAddress] = entry;
}

void NetworkAdapter::DeleteVtunRoute(const IPAddr& address) {
    MutexLocker lock(&gVtunRouteTableMutex);
    gVtunRouteTable.erase(address);
}

// Returns a copy of the first entry, in key order, whose block covers the destination. When
// nothing matches, the output argument is left alone.
bool NetworkAdapter::FindVtunRoute(const IPAddr& destination, RouteEntry& out) {
    MutexLocker lock(&gVtunRouteTableMutex);
    for (const auto& [key, entry] : gVtunRouteTable) {
        if (entry.mBlock.IsRoutable(destination)) {
            out = entry;
            return true;
        }
    }
    return false;
}

std::uint32_t NetworkAdapter::GetConnectionId(const _iphdr* header, std::uint32_t length,
                                              bool outgoing) {
    // Gives both directions of a connection the same number, local port in the upper half and
    // remote port in the lower. Outgoing from port 50000 to 443 gives 0xC35001BB; the reply from
    // 443 to 50000 has its ports swapped back and gives the same. Protocols without ports and
    // packets too short to hold them give 0, so ICMP traffic of one route shares a single slot.
    if (header == nullptr || length < sizeof(_iphdr)) return 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(header);
    if (bytes[9] != IpPacket::PROTO_TCP && bytes[9] != IpPacket::PROTO_UDP) return 0;
    // The low four bits count the header in 32-bit words, so 5 means 20 bytes. The ports begin
    // right after, which is why four more bytes must be present.
    const std::uint32_t ihl = (bytes[0] & 0x0F) * 4u;
    if (ihl < sizeof(_iphdr) || length < ihl + 4) return 0;
    const std::uint32_t source = (std::uint32_t{bytes[ihl]} << 8) | bytes[ihl + 1];
    const std::uint32_t destination = (std::uint32_t{bytes[ihl + 2]} << 8) | bytes[ihl + 3];
    return outgoing ? (source << 16) | destination : (destination << 16) | source;
}

bool NetworkAdapter::RewriteAddress(_iphdr* header, std::uint32_t length, std::uint32_t field,
                                    const IPAddr& address, const char* unknownProtocolLog) {
    // Overwrites one address of an IPv4 packet in place; field is its byte offset in the header,
    // 12 for the source and 16 for the destination. Byte 9 is the protocol and bytes 2 and 3 the
    // total length, high byte first. On false the address has not been changed. The log text must
    // take exactly one integer.
    auto* bytes = reinterpret_cast<std::uint8_t*>(header);
    const std::uint8_t protocol = bytes[9];
    const std::uint32_t total = (std::uint32_t{bytes[2]} << 8) | bytes[3];
    std::unique_ptr<IpPacket> view;
    switch (protocol) {
        case IpPacket::PROTO_ICMP: view = std::make_unique<IcmpPacket>(bytes, total, 0); break;
        case IpPacket::PROTO_TCP: view = std::make_unique<TcpPacket>(bytes, total, 0); break;
        case IpPacket::PROTO_UDP: view = std::make_unique<UdpPacket>(bytes, total, 0); break;
        default:
            logger.Write(Log::ERR, unknownProtocolLog, static_cast<int>(protocol));
            return false;
    }
    // The view covers the total length; a packet that is cut short or inconsistent is left
    // alone rather than read past its end.
    if (total > length || !view->IsValidPacket()) return false;
    std::uint8_t word[4];
    // Only an IPv4 address fits the four-byte field; for any other the packet is left as it was.
    if (!address.GetIPv4(word)) return false;
    std::memcpy(bytes + field, word, 4);
    // Must follow the copy: the IPv4 header checksum and those of TCP and UDP cover the addresses,
    // so the old values no longer fit.
    view->PrepareHeader();
    return true;
}

void NetworkAdapter::CheckIPSourceAddress(_iphdr* header, std::uint32_t length) {
    if (header == nullptr || length < sizeof(_iphdr)) return;
    IPAddr source;
    IPAddr destination;
    source.PutIPv4(reinterpret_cast<const unsigned char*>(&header->saddr));
    destination.PutIPv4(reinterpret_cast<const unsigned char*>(&header->daddr));
    // Held until the packet is rewritten, because the iterator points into the table and
    // DeleteVtunRoute could otherwise remove the entry meanwhile.
    MutexLocker lock(&gVtunRouteTableMutex);
    auto it = gVtunRouteTable.find(destination);
    if (it == gVtunRouteTable.end() || !it->second.mAddress.IsValid() ||
        it->second.mAddress == source)
        return;
    // Stored per connection, so that several local sources talking to the same peer each get their
    // own replies back.
    it->second.mConnections[GetConnectionId(header, length, true)] = source;
    RewriteAddress(header, length, 12, it->second.mAddress,
                   "CheckIPSourceAddress(iphdr Unknown Protocol: %d");
}

// The counterpart for packets coming in. The route is looked up by the packet's source, since the
// peer that was the destination on the way out is now the sender.
void NetworkAdapter::CheckIPDestinationAddress(_iphdr* header, std::uint32_t length) {
    if (header == nullptr || length < sizeof(_iphdr)) return;
    IPAddr source;
    IPAddr destination;
    source.PutIPv4(reinterpret_cast<const unsigned char*>(&header->saddr));
    destination.PutIPv4(reinterpret_cast<const unsigned char*>(&header->daddr));
    MutexLocker lock(&gVtunRouteTableMutex);
    auto it = gVtunRouteTable.find(source);
    if (it == gVtunRouteTable.end()) return;
    const IPAddr original = it->second.mConnections[GetConnectionId(header, length, false)];
    // Without a remembered source the packet did not come from a rewritten connection and passes
    // unchanged, as does one that already carries the right destination.
    if (!original.IsValid() || original == destination) return;
    RewriteAddress(header, length, 16, original,
                   "CheckIPDestinationAddress(iphdr Unknown Protocol: %d");
}
