#pragma once
// The record of one VPN link to one peer: the two secure names (LinkParams), the private
// address pair, the two cookies of the set-up handshake, the relay flag, and the ports of this
// device that the peer may reach, with the link's inbound port filter.
//
// The allowed ports come from the gateway services that the peer may use through our name,
// plus the source ports of UDP datagrams that this device sent over the link (so that answers
// come back in). When a link closes its recorded UDP ports go into a process-wide table of
// closed links, from which a link to the same peer set up within a minute takes them back.
//
// Threads: portMutex (recursive) guards the port containers and the fragment memory; the
// filter runs on the link's receive thread, CheckSourcePort on the interceptor's thread, the
// service updates on the threads that handle policy changes. mClosedVpnInfosMutex comes before
// a link's portMutex; an access alert is raised with no port mutex held. Names, addresses,
// cookies, flags and connectMessages are written before the record is shared and are not
// guarded.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "AddressBlock.h"
#include "AuditMessage.h"
#include "InitiateReply.h"
#include "LinkParams.h"
#include "MacAddress.h"
#include "Mutex.h"
#include "SecureName.h"
#include "TimeClass.h"
#include "UUID.h"
#include "VpnLinkFields.h"

class Binary;
class GatewayService;

class VpnLinkParams : public LinkParams {
public:
    using PortRange = std::pair<std::uint16_t, std::uint16_t>;

    static constexpr std::uint16_t kDefaultPeerVersion = 11;
    // The TCP data path puts this many bytes in front of each inbound IP packet.
    static constexpr unsigned int kPacketPrefixSize = 4;
    // A TCP block (prefix counted) shorter than this is refused without a word.
    static constexpr unsigned int kMinTcpBlockSize = 40;
    // A closed link's UDP ports are restored while its entry is at most this many whole
    // seconds old.
    static constexpr long long kClosedLinkSeconds = 59;
    // How many first fragments the filter remembers per link, and for how long, so that the
    // later fragments of a datagram that passed can follow it.
    static constexpr std::size_t kRememberedFragments = 64;
    static constexpr long long kFragmentMemorySeconds = 30;

    // A recently closed link, one per (local name, remote name).
    struct ClosedVpnInfo {
        ClosedVpnInfo() = default;
        ClosedVpnInfo(const ClosedVpnInfo&) = default;
        ClosedVpnInfo& operator=(const ClosedVpnInfo&) = default;
        // By remoteName, then myName, both as DomainName values.
        bool operator<(const ClosedVpnInfo& other) const;

        SecureName myName;
        SecureName remoteName;
        TimeClass closeTime;
        std::set<std::uint16_t> udpPorts;
    };

    // Names empty, cookies 0, blocks empty, no ports, flags false, peer version 11, no uuid.
    VpnLinkParams();
    // The link a set-up reply describes. name is the side the reply does not name; replyFromPeer
    // tells whether the peer wrote the reply (its "my" fields are then the remote ones) or this
    // device did. The uuid, peer version, blocks, cookies and the reply's own name are read.
    VpnLinkParams(const std::string& name, const InitiateReply& reply, bool usingRelay, bool replyFromPeer);
    VpnLinkParams(const VpnLinkParams& other);
    VpnLinkParams& operator=(const VpnLinkParams& other);
    ~VpnLinkParams() override;

    // The fields the link's set-up and relay messages are built from and checked against, so
    // that a message takes the link itself: RequestConnect(link), InitiateOK(link, ...).
    operator VpnLinkFields() const;

    // --- Allowed ports (all under portMutex). A pair of equal ports is a single port. ---
    void PutAllowedTcpPorts(const PortRange& ports);
    void PutAllowedUdpPorts(const PortRange& ports);
    void DeleteAllowedTcpPorts(const PortRange& ports);
    void DeleteAllowedUdpPorts(const PortRange& ports);
    void ClearAllowedTcpPorts();
    // Also drops the recorded source ports.
    void ClearAllowedUdpPorts();
    // In the single ports or some range; a refusal raises an access alert.
    bool TcpPortAllowed(std::uint16_t port) const;
    bool UdpPortAllowed(std::uint16_t port) const;

    // Adds the ports of every gateway service that remote may use through local (nothing is
    // cleared first).
    void PutAllowedServices(const SecureName& local, const SecureName& remote,
                            const tav::IPAddr& remoteAddress);
    // Adds the services' ports, then the ports of a closed link of the same names younger than
    // a minute.
    void PutAllowedPorts(const std::map<std::string, GatewayService>& services);
    // Clears both protocols and adds the services of the link's names again.
    void UpdateAllowedPorts();

    // True when the inbound packet may be written to the tunnel device. The IP packet starts
    // at the block's payload, kPacketPrefixSize bytes further with hasPrefix. Only IPv4 with a
    // readable header addressed to myPrivateAddress passes: ICMP always, TCP unless a SYN to a
    // port not allowed, UDP to allowed ports; a later fragment only when the first fragment of
    // its datagram passed. On the proxy link (defaultForwardingVpn) a datagram from port 53 to
    // the DNS server's query port is its answer: handed to the DNS server, never passed.
    bool PortFilter(Binary& packet, bool hasPrefix);
    // Records the source port of an outbound IPv4 UDP packet of length bytes.
    void CheckSourcePort(const unsigned char* ipPacket, unsigned int length);
    // Stores the link's UDP ports in the closed-link table under its names.
    void SaveClosedVpnInfo() const;
    void AddConnectMessageInfo(const AuditMessage& message);

    // The clock of the closed-link and fragment rules; tests set their own.
    using Clock = TimeClass (*)();
    static TimeClass Now();
    static void SetClock(Clock clock);

    tav::UUID uuid;
    bool uuidValid = false;
    std::uint32_t myCookie = 0;
    std::uint32_t remoteCookie = 0;
    AddressBlock myPrivateAddress;
    AddressBlock remotePrivateAddress;
    mutable Mutex portMutex;
    std::set<std::uint16_t> allowedTcpPorts;
    std::vector<PortRange> allowedTcpPortRanges;
    std::set<std::uint16_t> allowedUdpPorts;
    std::vector<PortRange> allowedUdpPortRanges;
    bool usingRelay = false;
    MacAddress remotePrimaryMac;
    std::vector<AuditMessage> connectMessages;
    // The organisation short name of the link's own identity, as the link's security records
    // give it: empty until the link's first periodic report fills it in (guarded by the
    // socket that owns the record).
    std::string organization;
    bool useWireguard = false;
    std::uint16_t peerVersion = kDefaultPeerVersion;
    // Never set in this system; kept for the readers that test it.
    bool defaultForwardingVpn = false;

    static std::set<ClosedVpnInfo> mClosedVpnInfos;
    static Mutex mClosedVpnInfosMutex;

private:
    // A datagram whose first fragment passed the filter.
    struct PassedFragment {
        std::uint32_t source = 0;
        std::uint16_t id = 0;
        std::uint8_t protocol = 0;
        std::int64_t seconds = 0;  // when it passed; 0: free slot
    };

    ClosedVpnInfo ClosedKey() const;
    void PutPorts(const PortRange& ports, std::set<std::uint16_t>& singles,
                  std::vector<PortRange>& ranges);
    void DeletePorts(const PortRange& ports, std::set<std::uint16_t>& singles,
                     std::vector<PortRange>& ranges);
    bool PortAllowed(std::uint16_t port, bool isUdp) const;
    void RememberFragment(std::uint32_t source, std::uint16_t id, std::uint8_t protocol);
    bool FragmentRemembered(std::uint32_t source, std::uint16_t id, std::uint8_t protocol) const;

    std::array<PassedFragment, kRememberedFragments> mPassedFragments{};
    std::size_t mNextFragmentSlot = 0;
};
