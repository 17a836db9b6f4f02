#pragma once
// The tunnel table: which VPN link carries the traffic of which peer private address, the
// connected peers and their local names, the links waiting for their tunnel, quiescent tunnels
// and the links to set up again after a network change; with the update loop's steps that build
// and tear down tunnels, and the queue of locally made packets for the tunnel device. The table
// is class-wide state; the few operations that need the interceptor run on its singleton.
//
// Lock order: pendingVpnListMutex, then vpnMapMutex (a reader-writer lock whose writer may also
// read); vpnMapMutex before quiescentMutex, connectedVpnListMutex and tunneledAddressesMutex;
// connectedVpnListMutex before reconnectVpnListMutex; quiescentMutex before the packet queue's
// mutex. deletePassMutex (held by a whole disconnect-and-delete pass, so that the update task and
// DeleteAllVpns never run one at once) comes before all of them.
//
// Every table entry that stores a link holds a reference (GetInstance) and gives it back with
// BaseThread::ReleaseInstance; an operation that returns a link hands the caller a reference.

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Condition.h"
#include "IPAddr.h"
#include "IPAddrPair.h"
#include "MacAddress.h"
#include "Mutex.h"
#include "QuiescentTunnel.h"
#include "RWMutex.h"
#include "SecureName.h"
#include "SecureNamePair.h"
#include "Services.h"
#include "TimeClass.h"
#include "_iphdr.h"

class BasePeerInfo;
class DataPacket;
class InterceptLink;
class ReleasableCondition;
class Tunnel;

class BasePacketIntercept {
public:
    // Limits and periods of the table, named once.
    static constexpr std::uint32_t kDefaultChannelLimit = 1024;
    static constexpr long long kQuiescentSeconds = 20;
    static constexpr long long kRestartIntervalSeconds = 10;
    static constexpr long long kReconnectKeepSeconds = 120;
    static constexpr long long kDeletePassSeconds = 5;
    static constexpr long long kPolicyRebuildSeconds = 2;
    static constexpr unsigned int kDataPacketQueueLimit = 100;
    static constexpr unsigned int kDataPacketBit = 1;
    static constexpr unsigned int kProxyConnectBit = 1;
    static constexpr unsigned int kRstPacketSize = 1500;
    // How long after a pass built new tunnels the system's DNS cache is flushed: the flush is a
    // program start, whose making and exec (a few milliseconds of CPU and of address-space work
    // here) fell on the first packets of the new links, sent the moment their lookups were
    // answered.
    static constexpr int kDnsFlushDelayMs = 100;
    // The MTU of the tunnel device while a default forwarding VPN is up, and after.
    static constexpr unsigned int kDefaultVpnMtu = 1280;
    static constexpr unsigned int kRestoreMtu = 1500;

    BasePacketIntercept();
    BasePacketIntercept(const BasePacketIntercept&) = delete;
    BasePacketIntercept& operator=(const BasePacketIntercept&) = delete;
    // Empties the tables (ClearAllVpns).
    virtual ~BasePacketIntercept();
    virtual void Init() {}

    // --- The local packet queue (written to the device by the interceptor's send thread) ---
    // Queues a packet; beyond kDataPacketQueueLimit the oldest is dropped and counted.
    static void AddDataPacket(DataPacket* packet, bool noSignal);
    // Takes the oldest queued packet, or null.
    static DataPacket* TakeDataPacket();
    static std::size_t DataPacketQueueSize();
    static std::uint64_t DataPacketsDropped();
    // Deletes every queued packet.
    static void ClearDataPackets();

    // --- Resets, quiescent tunnels and reconnects ---
    // Queues a reset that ends the TCP connection the packet belongs to (none for a reset,
    // a packet that is not TCP or not whole).
    static void SendTcpRst(const _iphdr* packet);
    // Builds that reset: false when none is due.
    static bool MakeTcpRst(const std::uint8_t* packet, std::uint32_t length, std::vector<std::uint8_t>& out);
    static int QueueAndRestart(const tav::IPAddr& address, const _iphdr* packet, std::uint16_t length);
    static void RestartTunnel(QuiescentTunnel* copy);
    static void PurgeQuiescentTunnels();
    static bool HasQuiescentTunnel(const tav::IPAddr& address);
    static void SaveReconnectVpns(const SecureName* peer);
    static void CleanExpiredReconnectVpns();
    static void ReconnectVpns(const SecureName& name, bool onlyThisName);
    static bool GetReconnectVpn(const SecureNamePair& pair, tav::IPAddrPair& out);
    static void ReconnectVpnSuccess(const SecureName& peer, InterceptLink* link);

    // --- Set-up (the update loop's steps and the links' offer) ---
    static void AddVpn(InterceptLink* link);
    static void AddNewTunnels();
    static int AddTunnel(InterceptLink* link);
    static bool TunnelLimitReached();
    static void ExcludeActiveVpns(bool unused);
    static void UpdatePolicies();
    static void UpdateServices(const BasePeerInfo& peer);
    static void ProcessServiceUpdates();
    static void SetPolicyUpdate();

    // --- Tear-down ---
    void DisconnectTunnels();
    void DeleteTunnels();
    static void UpdateVpnStatus();
    static void DisconnectVpn(const SecureName& peer);
    static void DisconnectIdentityVpns(const SecureName& identity);
    static void DeleteVpn(const std::string& peer, bool sendDisconnect, bool noReconnect);
    static void DeleteAllVpns(bool reconnect);
    static void ClearAllVpns();
    static void AuditVpns();
    static void VpnRefused(const std::string& peer, int errorCode);

    // --- Lookups and name pairs ---
    static bool GetConnectedAddrByName(std::set<SecureName>& localNames, const std::string& peer,
                                       tav::IPAddr& address, std::uint32_t& ms);
    static bool GetNamePairIP(const SecureNamePair& pair, tav::IPAddr& address, std::uint32_t& ms);
    static InterceptLink* GetNamePairVpnSocket(const SecureNamePair& pair);
    static bool GetVpnSourceNames(const SecureName& peer, std::set<SecureName>& localNames);
    static void GetActiveVpnPeers(std::map<SecureNamePair, tav::IPAddrPair>& out);
    static InterceptLink* GetVpnByMacAddress(const MacAddress& mac);
    static void RemoveVpnFromMacList(const SecureName& peer);
    static bool AddNamePair(const SecureNamePair& pair, InterceptLink* link);
    static bool AddNamePairToVpnLists(const SecureNamePair& pair, InterceptLink* link);
    // The live link to the pair's peer carries the pair too, or is asked to: true when the link
    // exists (the condition, when given, is signalled once the peer has answered, at once when
    // the pair is already carried); false, with the condition untouched, when there is none.
    static bool RequestNewSourceName(const SecureNamePair& pair, ReleasableCondition* condition);
    static void AddPeer(const SecureName& name);
    static void DeletePeer(const SecureName& name);
    static bool PeerExists(const SecureName& name, std::string& storedName);
    static void GetActiveVpns(std::vector<InterceptLink*>& out);
    static bool GetDestinationsForIp(const tav::IPAddr& address, std::set<SecureName>& peers);
    static tav::IPAddr GetProxyVpnAddress();
    static bool GetProxyVpnAddresses(w_in_addr& local, w_in_addr& remote);
    static bool ProxyVpnIsActive();
    static bool IsVpnAddress(const tav::IPAddr& address);

    // The key of an IPv4 address: its 4 network-order bytes read as one 32-bit value; 0 for
    // anything else.
    static std::uint32_t KeyOf(const tav::IPAddr& address);
    static tav::IPAddr AddressOf(std::uint32_t key);

    // The clock of the quiescent and reconnect rules; tests set their own (null: the real one).
    using Clock = TimeClass (*)();
    static TimeClass Now();
    static void SetClock(Clock clock);

    // The link reports the device type it runs as; tests set it (null: the settings' type).
    using DeviceTypeSource = Services::DeviceType (*)();
    static void SetDeviceTypeSource(DeviceTypeSource source);

    // Forces the next delete pass.
    bool mTunnelsChanged = false;
    // Packets handed to a link by SendViaVpn (read for a status line; not exact).
    std::atomic<std::uint64_t> mPacketCount{0};

    // --- The tables ---
    static std::map<std::uint32_t, Tunnel*>& vpnMap;
    static RWMutex& vpnMapMutex;
    static std::map<SecureName, std::pair<InterceptLink*, std::set<SecureName>>>& connectedVpnList;
    static std::map<MacAddress, InterceptLink*>& macVpnList;
    static Mutex& connectedVpnListMutex;
    static std::list<InterceptLink*>& pendingVpnList;
    static Mutex& pendingVpnListMutex;
    static std::set<SecureName>& disconnectVpnList;
    static Mutex& disconnectVpnListMutex;
    static std::map<std::uint32_t, QuiescentTunnel>& quiescentMap;
    static Mutex& quiescentMutex;
    static std::map<SecureNamePair, tav::IPAddrPair>& reconnectVpnList;
    static Mutex& reconnectVpnListMutex;
    static std::set<SecureName>& peerList;
    static Mutex& peerListMutex;
    static std::set<tav::IPAddr>& tunneledAddresses;
    static Mutex& tunneledAddressesMutex;
    static std::map<SecureName, Services>& servicesUpdateMap;
    static Mutex& servicesUpdateMutex;
    static bool policyUpdateFlg;
    static Mutex& policyUpdateMutex;
    // The time of the last policy rebuild on the table's clock (none yet: mPolicyRebuilt false),
    // under policyUpdateMutex.
    static TimeClass mLastPolicyRebuild;
    static bool mPolicyRebuilt;
    static Condition& proxyConnectCondition;
    static std::uint32_t mChannelLimit;
    static Mutex& deletePassMutex;

    static std::deque<DataPacket*>& mDataPacketQueue;
    static Mutex& mDataPacketQueueMutex;
    static Condition& mDataPacketCondition;
    // Wakes the update loop (AppState::SetVpnUpdate(true) once the interceptor is made).
    static void (*setVpnEvent)();

    // The singleton the class-wide operations run their instance steps on; set by the
    // interceptor.
    static BasePacketIntercept* gInstance;

protected:
    // Removes the default route of the forwarding VPN under the write lock (key 0 present).
    static void RemoveDefaultRouteLocked();
    static InterceptLink* LinkUnderKey0Locked();

private:
    // The time of the last delete pass on the table's clock.
    TimeClass mLastDeletePass;
    bool mDeleteRanOnce = false;
};
