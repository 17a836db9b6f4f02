#pragma once
// The live record of one peer device as a local identity sees it: who the peer is, its presence,
// the addresses and state of the link to it (UDP, relay, proxy VPN), the service-access sets of
// both sides, the link's uptime, round-trip time and byte counters, the cipher's key length, the
// peer's location and hardware address and the kind of VPN.
//
// Packed: peerName, status (Presence), localPrivateAddress, remotePrivateAddress,
// remotePublicAddress, peerStatusMessage (strings), mUsingRelay, allowAllVisibleDevices (bool),
// myServices, peerServices (Services), connectAddress (IpDestination), pendingJoinRequest (bool),
// u16 n and n registered account names, mUptime (u32), mRTT (TimeClass), mTcpBytesWritten,
// mTcpBytesRead (u64); then optional, each read only while bytes remain: mGeolocation;
// mUdpBytesWritten, mUdpBytesRead (u64) with mSymmetricKeyLength (u16); mMacAddress (six bytes);
// mValidTime (TimeClass); mVpnType (u32).
// The UDP flags and address, the proxy flag, mLastDataXferTime and the connect messages stay
// local.
//
// myServices is guarded: a non-empty set is not replaced by the empty one through Update or
// PutMyServices (both refuse with a "BAD DATA" line); operator= only logs such a change.
// The record has no lock; its holders serialise access.

#include <cstdint>
#include <list>
#include <ostream>
#include <set>
#include <string>

#include "AuditMessage.h"
#include "Geolocation.h"
#include "IpDestination.h"
#include "MacAddress.h"
#include "Presence.h"
#include "SecureName.h"
#include "Services.h"
#include "TimeClass.h"

class Binary;

class BasePeerInfo {
public:
    enum VpnType : uint32_t { VPN_NONE = 0, VPN_PLATFORM = 1, VPN_WIREGUARD = 2 };

    BasePeerInfo();
    // Starts from empty members and assigns: a copy has no connect messages.
    BasePeerInfo(const BasePeerInfo& other);
    // Copies every field but the connect messages, which keep their current content.
    BasePeerInfo& operator=(const BasePeerInfo& other);
    virtual ~BasePeerInfo();

    // Identity, presence, addresses (not the remote private one), status text, link flags,
    // service sets, join request, UDP address, connect address and registered accounts decide.
    bool operator==(const BasePeerInfo& other) const;
    bool operator!=(const BasePeerInfo& other) const { return !(*this == other); }

    // Refreshes the link and presence fields from a newer record of the same peer; refused
    // (nothing changes) when it would empty a non-empty myServices.
    void Update(const BasePeerInfo& other);
    // An empty set is refused whatever myServices holds.
    void PutMyServices(const Services& services);

    // The records of current a listener must hear of: in the order of previous, every current
    // record whose namesake in previous differs in status or peerServices (every matched one
    // with all), then the current records without a namesake in previous.
    static std::list<BasePeerInfo> GetStatusChanges(const std::list<BasePeerInfo>& previous,
                                                     const std::list<BasePeerInfo>& current, bool all);

    static void SetClassDefaultServices(const Services& services);
    static Services GetClassDefaultServices();

    void Pack(Binary& out) const;
    // False on success; true (after a FATAL line) when the block ends inside a required field.
    // Fields read before a failure keep their new values; optional fields a block lacks keep
    // their previous values.
    bool UnPack(Binary& in);

    void DebugPrint(std::ostream& os, const std::string& prefix) const;

    SecureName peerName;
    Presence status;
    std::string localPrivateAddress;
    std::string remotePrivateAddress;
    std::string remotePublicAddress;
    std::string peerStatusMessage = "Unknown";
    bool mUdpValid = false;
    bool mUsingRelay = false;
    Services myServices;
    TimeClass mValidTime;
    bool allowAllVisibleDevices = true;
    Services peerServices;
    bool pendingJoinRequest = false;
    IpDestination connectAddress;
    std::string mUdpAddress;
    bool mUdpDirect = false;
    bool mIsProxyVpn = false;
    std::set<std::string> registeredAccount;
    uint32_t mUptime = 0;
    TimeClass mLastDataXferTime;
    TimeClass mRTT;
    uint64_t mTcpBytesWritten = 0;
    uint64_t mTcpBytesRead = 0;
    uint64_t mUdpBytesWritten = 0;
    uint64_t mUdpBytesRead = 0;
    std::list<AuditMessage> mConnectMessages;
    uint16_t mSymmetricKeyLength = 0;
    Geolocation mGeolocation;
    MacAddress mMacAddress;
    uint32_t mVpnType = VPN_NONE;

private:
    struct EmptyMembers {};
    explicit BasePeerInfo(EmptyMembers);

    static Services classDefaultServices;
};
