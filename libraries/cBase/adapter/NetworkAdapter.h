#pragma once
// One network interface of the device, and the process-wide view of all of them: the list of
// local adapters (re-read at most every 30 s unless forced), the registry of their addresses,
// the primary address and adapter, the device id, the address tests, the adapter and local
// address towards a destination; the routing side (route commands, the kernel routing table,
// the default gateway and its hardware address, route exclusions of the VPN adapter and the
// vtun route table that rewrites packet addresses).
//
// Locks, all recursive: ourAdaptersMutex, then gAddrMutex; gRouteExclusionMapMutex and
// gVtunRouteTableMutex are taken alone. The adapter locks are held while OS commands run.
// Queries return copies, never references into the list. primaryAddrChanged, isIPv6Only and
// gDefaultVpnIsActive are flags read and written without a lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "AddressBlock.h"
#include "AddressInfo.h"
#include "IPAddr.h"
#include "MacAddress.h"
#include "Mutex.h"
#include "_iphdr.h"

class NetworkAdapter {
public:
    // A route of the kernel table (destination block and gateway) or of the vtun table (block,
    // the address that replaces a packet's source, and the source before rewriting per
    // connection).
    struct RouteEntry {
        AddressBlock mBlock;
        tav::IPAddr mAddress;
        std::map<std::uint32_t, tav::IPAddr> mConnections;
    };

    // The list is re-read from the OS at most this often unless a caller forces it.
    static constexpr std::chrono::seconds kRefreshInterval{30};
    // The UDP probe that makes the kernel resolve a neighbour's hardware address.
    static constexpr std::uint16_t kArpProbePort = 445;
    static constexpr unsigned int kArpProbeWaitMs = 250;

    // Empty: no name, zero hardware address, index 0, not valid, descriptor 0. The first one in
    // the process reads the force-relay setting.
    NetworkAdapter();
    NetworkAdapter(const std::string& name, bool unused);
    // The refresh's constructor for the first IP address of an interface: registers the block.
    NetworkAdapter(const std::string& name, const tav::IPAddr& address, const tav::IPAddr& netmask,
                   const MacAddress& hwAddress);
    // The refresh's constructor for a link-level entry.
    NetworkAdapter(const std::string& name, const MacAddress& hwAddress);
    NetworkAdapter(const NetworkAdapter& other);
    NetworkAdapter& operator=(const NetworkAdapter& other);
    virtual ~NetworkAdapter();

    // --- Virtual operations ---
    virtual std::string GetMyClassName() const { return "NetworkAdapter"; }
    // A heap copy owned by the caller.
    virtual NetworkAdapter* Duplicate() const;
    virtual bool IsVpnAdapter() const { return mIsVpnAdapter; }
    virtual const std::string& GetIFName() const { return mName; }
    virtual void SetFd(int fd) { mFd = fd; }
    virtual void UpdateInterface() {}
    // Puts the block (address and netmask) on the interface as both ends of a point-to-point
    // link, registers it, verifies it and adds the route of its network. false when the address
    // is on the interface, true when not (the registration stays either way). Holds gAddrMutex
    // while the commands run.
    virtual bool AddIP(const AddressInfo& info);
    // Takes the first registered block with this address off the interface, with its route.
    // true (and nothing run) when the address is not registered on the adapter, else false.
    virtual bool DeleteIP(const tav::IPAddr& address);
    // DeleteIP for every registered block of the adapter; 0.
    virtual int DeleteAllIPAddresses();
    virtual bool _AddRouteExclusion(const AddressBlock& block, bool restart);
    virtual bool _AddRouteExclusions(const std::vector<AddressBlock>& blocks, bool restart);
    virtual bool _RemoveRouteExclusion(const AddressBlock& block, bool restart);
    virtual bool _RemoveRouteExclusions(const std::vector<AddressBlock>& blocks, bool restart);
    virtual bool _ClearRouteExclusions(bool restart);
    // Applies the exclusions by restarting the interface; the base does nothing and gives -1.
    virtual int _RestartInterface() { return -1; }

    // --- Members ---
    // The name up to the first ":" (the whole name without one).
    std::string GetBaseName() const { return GetBaseName(mName); }
    static std::string GetBaseName(const std::string& name);
    // mIsVpnAdapter := the base name begins with vpnName. An empty vpnName matches no adapter.
    void CheckIsVpnAdapter();
    // N for a name base:N (decimal after the first ":"); -1 without ":" or a number.
    int GetAddrNumFromIFName() const;
    int GetNextAddrNum();
    void InsertAddrNum(int n);
    void RemoveAddrNum(int n);
    void InsertIP(const AddressInfo& info);
    bool HasIp(const tav::IPAddr& address) const;
    void GetIPAddresses(std::list<AddressInfo>& out, bool verbose) const;
    void DebugPrint(std::ostream& os) const;

    // --- Address and MTU changes ---
    // How often AddIP runs its command again when the check misses, and the pause before each.
    static constexpr int kAddIpRetries = 10;
    static constexpr unsigned int kAddIpRetryPauseMs = 50;
    // CheckIP's waits for the first line of the listing and for every further line. The listing
    // comes from a script over ip(8) that prints it all at once on exit; on a busy machine its
    // start alone can take a few hundred milliseconds, and a check that gives up before then
    // would call an address that is there missing. A listing that ends returns at once.
    static constexpr unsigned int kCheckIpFirstLineWaitMs = 1000;
    static constexpr unsigned int kCheckIpLineWaitMs = 50;
    // The MTU the packet interceptor asks for when the default tunnel goes: to _SetMTUs it means
    // "each interface back at the MTU it had before it was lowered".
    static constexpr unsigned int kRestoreMtu = 1500;

    // Whether the interface's listing shows the address as a whole word (an empty address:
    // true). The number is not used. false when the listing cannot be read.
    static bool CheckIP(const std::string& name, unsigned int unused, const std::string& address);
    // Sets this interface's MTU; the result is not checked.
    void SetMTU(unsigned int mtu) const;
    // Sets the MTU of every valid adapter of the list that is not a VPN adapter. The first
    // change of an interface records its MTU; kRestoreMtu gives every recorded interface that
    // MTU back (an interface never changed is left alone). Works on a copy of the list.
    static void _SetMTUs(unsigned int mtu);

    // --- Adapter list and address tests ---
    static void CheckAdaptersCurrent(bool force);
    static tav::IPAddr GetPrimaryIPAddress(bool refresh);
    static NetworkAdapter GetPrimaryAdapter();
    static MacAddress _GetPrimaryHWAddress();
    static MacAddress GetPrimaryHWAddressId();
    static NetworkAdapter GetAdapter(unsigned int index);
    static NetworkAdapter FindAdapter(const tav::IPAddr& address);
    static NetworkAdapter FindAdapter(const std::string& name);
    static bool GetAllAddresses(std::list<AddressInfo>& out, bool refresh, bool verbose);
    static bool FindAddress(const std::list<AddressInfo>& list, const tav::IPAddr& address);
    static void InsertIP(const std::string& name, const AddressInfo& info);
    static bool IsLocalIp(const tav::IPAddr& address);
    static bool IsVpnIp(const tav::IPAddr& address);
    static bool IsMyAddress(const tav::IPAddr& address);
    static bool IsPublicAddress(const tav::IPAddr& address);
    static bool OnLocalLan(const tav::IPAddr& address);
    static NetworkAdapter GetRoutableAdapter(const tav::IPAddr& destination);
    static tav::IPAddr GetLocalIPAddress(const tav::IPAddr& destination);
    static tav::IPAddr GetRoutableIPAddress(const tav::IPAddr& destination);
    static void InitForceRelay();
    // The operating system's DNS servers (emptied first); true when servers were found.
    static bool GetDnsServers(std::vector<tav::IPAddr>& servers);
    static void DebugPrintAll(std::ostream& os);
    // --- The process VPN adapter (the tunnel device). Each of these but CreateVpnAdapter,
    // UpdateVpnAdapter, HasTunDevice and CloseTunDevice creates it on first use, under
    // ourAdaptersMutex. ---
    // A new Utun owned by the caller.
    static NetworkAdapter* CreateVpnAdapter();
    // A copy of the VPN adapter owned by the caller; it keeps the descriptor open while it lives.
    static NetworkAdapter* FindVpnAdapter();
    static std::string GetVpnIFName();
    static bool VpnAdapterIsValid();
    // The addresses registered on the VPN adapter (appended, no logging).
    static void GetVpnIPAddresses(std::list<AddressInfo>& out);
    // The VPN adapter's route exclusions in force (appended).
    static void GetVpnRouteExclusions(std::vector<AddressBlock>& out);
    // DeleteIP on the VPN adapter; 0.
    static int DeleteVpnIP(const tav::IPAddr& address);
    // Copies the adapter fields of a into the VPN adapter (descriptor counts unchanged); 0.
    static int UpdateVpnAdapter(const NetworkAdapter& a);
    // Removes a legacy tunnel extension when present; always true.
    static bool HasTunDevice();
    // Removes the VPN adapter's addresses, takes the interface down and deletes the VPN
    // adapter; the descriptor stays open until the last copy goes. Called once at stop,
    // without ourAdaptersMutex.
    static void CloseTunDevice();

    // --- Routes ---
    // "/sbin/route add -net " + network/prefix + " " + gateway.
    void CreateRouteEntry(const tav::IPAddr& destination, const tav::IPAddr& netmask,
                          const tav::IPAddr& gateway) const;
    // "/sbin/route delete -net ..." when the network is valid; a default network is refused.
    void DeleteRouteEntry(const tav::IPAddr& destination, const tav::IPAddr& netmask,
                          const tav::IPAddr& gateway) const;
    // "/sbin/route delete " + host when the host is valid.
    void DeleteRouteEntry(const tav::IPAddr& host) const;
    // "/sbin/route add -host " + host + " " + the address of this interface's first block that
    // holds the host.
    void CreateRouteEntry(const tav::IPAddr& host) const;
    void FlushRouteEntries() const {}
    void CreateArpEntry(const tav::IPAddr&, const MacAddress&) const {}
    void DeleteArpEntry(const tav::IPAddr&) const {}
    void FlushArpEntries() const {}

    static int DeleteVpnRouteEntry(const tav::IPAddr& host);
    // The kernel routing table by destination (see the source for how entries merge).
    static void GetRoutes(std::map<tav::IPAddr, RouteEntry>& routes);
    static tav::IPAddr GetDefaultGateway();
    static bool GetDefaultGateway(tav::IPAddr& gateway, MacAddress& hwAddress);
    static int RestartVpnInterface();
    static void AddVtunRoute(const RouteEntry& entry);
    static void DeleteVtunRoute(const tav::IPAddr& address);
    static bool FindVtunRoute(const tav::IPAddr& destination, RouteEntry& out);
    // Rewrites an outgoing (source) or incoming (destination) address by the vtun table. The
    // packet is `length` bytes at `header`; one that is not a whole, valid packet of its
    // protocol is left alone.
    static void CheckIPSourceAddress(_iphdr* header, std::uint32_t length);
    static void CheckIPDestinationAddress(_iphdr* header, std::uint32_t length);
    // The ports of a TCP or UDP packet of `length` bytes as one id, the same for both
    // directions of a connection; 0 for other protocols or when the ports are not present.
    static std::uint32_t GetConnectionId(const _iphdr* header, std::uint32_t length,
                                         bool outgoing);

    // --- Hardware addresses (called on the primary adapter) ---
    bool SendARP(const tav::IPAddr& address, unsigned char* buffer, std::uint32_t& length);
    bool GetHardwareAddress(const tav::IPAddr& address, unsigned char* buffer,
                            std::uint32_t& length);
    void SendUdpTest(const tav::IPAddr& address, std::uint16_t port);

    // The exclusions in force for this adapter's base name, appended in set order.
    void GetRouteExclusions(std::vector<AddressBlock>& out) const;

    // --- Data ---
    std::string mName;
    MacAddress mHWAddress;
    int mIndex = 0;
    bool mValid = false;
    bool mIsVpnAdapter = false;
    int mFd = 0;

    // --- Process-wide state ---
    static std::list<NetworkAdapter> ourLocalAdapters;
    static Mutex ourAdaptersMutex;
    static int ourNextIndex;
    static std::map<std::string, std::map<AddressBlock, int>> gIpAddressMap;
    static std::map<std::string, std::set<int>> gAddrNums;
    static Mutex gAddrMutex;
    static std::atomic<bool> primaryAddrChanged;
    static std::atomic<bool> isIPv6Only;
    static MacAddress gDeviceId;
    static bool forceRelay;
    // The process VPN adapter (the tunnel device's adapter) and its interface name.
    static NetworkAdapter* ourVpnAdapter;
    static std::string vpnName;

    static std::map<std::string, std::set<AddressBlock>> gRouteExclusionMap;
    static std::map<std::string, std::set<AddressBlock>> gRouteExclusionPendingMap;
    static std::map<std::string, std::set<AddressBlock>> gRouteExclusionRemoveMap;
    static Mutex gRouteExclusionMapMutex;
    static std::atomic<bool> gDefaultVpnIsActive;
    static std::map<tav::IPAddr, RouteEntry> gVtunRouteTable;
    static Mutex gVtunRouteTableMutex;

private:
    // Registers the first address of a named adapter (see the constructor).
    void RegisterFirstAddress(const AddressInfo& info);
    static void RunRouteCommand(const std::string& command);
    static bool RewriteAddress(_iphdr* header, std::uint32_t length, std::uint32_t field,
                               const tav::IPAddr& address, const char* unknownProtocolLog);
};
