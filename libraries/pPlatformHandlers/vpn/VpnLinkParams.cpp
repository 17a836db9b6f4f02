/*
 * Keeps what one VPN link knows of itself and its peer, and decides which inbound packets may
 * enter. The parameters are built from a handshake reply and copied along with the link; the
 * authorised services then fill the allowed ports, against which PortFilter checks new TCP
 * connections and UDP packets. CheckSourcePort adds UDP ports as they are used, and
 * SaveClosedVpnInfo keeps them for a link between the same names that returns soon. portMutex
 * guards the ports and the remembered fragments, mClosedVpnInfosMutex the list of closed links
 * shared by all instances. Where both are held, the closed-link mutex is taken first.
 */
#include "VpnLinkParams.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Binary.h"
#include "GatewayService.h"
#include "IPAddr.h"
#include "Log.h"
#include "MutexLocker.h"
#include "ProxyVpnHost.h"
#include "VpnAlertMessage.h"
#include "VpnClientServices.h"

std::set<VpnLinkParams::ClosedVpnInfo> VpnLinkParams::mClosedVpnInfos;
Mutex VpnLinkParams::mClosedVpnInfosMutex;

namespace {

constexpr std::uint8_t kProtoIcmp = 1;
constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr unsigned int kMinIpHeaderSize = 20;
constexpr std::uint8_t kTcpSyn = 0x02;
constexpr std::uint8_t kTcpAck = 0x10;

TimeClass SystemNow() { return TimeClass(0); }
// Atomic, so the clock can be exchanged while other threads read the time. It is never null,
// because SetClock puts SystemNow in place of a null pointer.
std::atomic<VpnLinkParams::Clock> gClock{&SystemNow};

// Reads network byte order one byte at a time, so neither the alignment of the packet nor the byte
// order of the host matters. The bytes 0x01 0xBB give 443.
std::uint16_t Be16(const unsigned char* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t Be32(const unsigned char* p) {
    // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// The IPv4 header of a packet of length bytes: its length in bytes, or 0 when the packet is
// not IPv4 or its stated header is shorter than 20 bytes or longer than the packet.
unsigned int Ipv4HeaderLength(const unsigned char* ip, unsigned int length) {
    if (ip == nullptr || length < kMinIpHeaderSize || (ip[0] >> 4) != 4) return 0;
    // The low half of the first byte counts 32-bit words: 0x45 is version 4 with 5 words, hence 20
    // bytes.
    const unsigned int headerLength = (ip[0] & 0x0Fu) * 4;
    if (headerLength < kMinIpHeaderSize || headerLength > length) return 0;
    return headerLength;
}

// The mask removes the three flag bits and leaves the offset in units of eight bytes. A first
// fragment, or a packet that is not fragmented, gives 0.
std::uint16_t FragmentOffset(const unsigned char* ip) { return Be16(ip + 6) & 0x1FFF; }
bool MoreFragments(const unsigned char* ip) { return (ip[6] & 0x20) != 0; }

}  // namespace

// Only the two names form the key. Entries that differ just in close time or ports are equal to
// the set, which is why SaveClosedVpnInfo has to erase before it inserts.
bool VpnLinkParams::ClosedVpnInfo::operator<(const ClosedVpnInfo& other) const {
    if (remoteName < other.remoteName) return true;
    if (other.remoteName < remoteName) return false;
    return myName < other.myName;
}

TimeClass VpnLinkParams::Now() { return gClock.load()(); }

void VpnLinkParams::SetClock(Clock clock) { gClock.store(clock != nullptr ? clock : &SystemNow); }

VpnLinkParams::VpnLinkParams() { std::memset(uuid.mBytes, 0, sizeof uuid.mBytes); }

// Starts from a default object and assigns, so the copy has a mutex of its own and the list of
// copied fields exists only once, in operator=.
VpnLinkParams::VpnLinkParams(const VpnLinkParams& other) : VpnLinkParams() { *this = other; }

VpnLinkParams& VpnLinkParams::operator=(const VpnLinkParams& other) {
    // Also needed for the locking below: on self-assignment both lockers would take the same
    // mutex.
    if (this == &other) return *this;
    LinkParams::operator=(other);
    uuid = other.uuid;
    uuidValid = other.uuidValid;
    myCookie = other.myCookie;
    remoteCookie = other.remoteCookie;
    myPrivateAddress = other.myPrivateAddress;
    remotePrivateAddress = other.remotePrivateAddress;
    {
        // Both mutexes are held while the four containers are copied, so that single ports and
        // ranges come from one state. The remembered fragments are not copied. A new member must
        // be added to this operator by hand.
        MutexLocker mine(&portMutex);
        MutexLocker theirs(&other.portMutex);
        allowedTcpPorts = other.allowedTcpPorts;
        allowedTcpPortRanges = other.allowedTcpPortRanges;
        allowedUdpPorts = other.allowedUdpPorts;
        allowedUdpPortRanges = other.allowedUdpPortRanges;
    }
    usingRelay = other.usingRelay;
    remotePrimaryMac = other.remotePrimaryMac;
    connectMessages = other.connectMessages;
    organization = other.organization;
    useWireguard = other.useWireguard;
    peerVersion = other.peerVersion;
    defaultForwardingVpn = other.defaultForwardingVpn;
    return *this;
}

VpnLinkParams::~VpnLinkParams() = default;

VpnLinkParams::VpnLinkParams(const std::string& name, const InitiateReply& reply, bool relay, bool replyFromPeer)
    : VpnLinkParams() {
    uuid = reply.uuid;
    uuidValid = reply.uuidSupported;
    peerVersion = reply.GetPeerVersion();
    usingRelay = relay;
    myCertId = 0;
    // A reply is written from its sender's view, so the sides are swapped when the peer sent it.
    // With myCookie 7 and yourCookie 9, a peer's reply gives us 9 and the remote side 7, while our
    // own reply gives us 7 and the remote side 9.
    if (replyFromPeer) {
        myPrivateAddress = reply.yourPrivateAddress;
        remotePrivateAddress = reply.myPrivateAddress;
        myCookie = reply.yourCookie;
        remoteCookie = reply.myCookie;
        myCommonName = name;
        remoteCommonName = reply.myCommonName;
    } else {
        myPrivateAddress = reply.myPrivateAddress;
        remotePrivateAddress = reply.yourPrivateAddress;
        myCookie = reply.myCookie;
        remoteCookie = reply.yourCookie;
        myCommonName = reply.myCommonName;
        remoteCommonName = name;
    }
}

// Copies the identifying fields without taking portMutex; no port container is among them.
VpnLinkParams::operator VpnLinkFields() const {
    VpnLinkFields fields;
    fields.ownCommonName = myCommonName;
    fields.remoteCommonName = remoteCommonName;
    fields.ownCookie = myCookie;
    fields.remoteCookie = remoteCookie;
    fields.ownPrivateAddress = myPrivateAddress;
    fields.remotePrivateAddress = remotePrivateAddress;
    fields.usingRelay = usingRelay;
    fields.peerVersion = peerVersion;
    fields.uuid = uuid;
    fields.uuidSupported = uuidValid;
    fields.useWireguard = useWireguard;
    return fields;
}

// --- Allowed ports ---

void VpnLinkParams::PutPorts(const PortRange& ports, std::set<std::uint16_t>& singles,
                             std::vector<PortRange>& ranges) {
    // A range with equal ends is kept as a single port: 53 to 53 goes into the set, 8000 to 8010
    // into the vector.
    if (ports.first == ports.second) {
        singles.insert(ports.first);
        return;
    }
    // Removes an identical range first, so it is never listed twice. Ranges that merely overlap
    // stay side by side.
    DeletePorts(ports, singles, ranges);
    ranges.push_back(ports);
}

// Removes only what was put in the same form. Deleting port 8005 leaves a range 8000 to 8010
// untouched, and deleting that range leaves a single entry 8005. An unknown port or range is
// ignored. The caller holds portMutex.
void VpnLinkParams::DeletePorts(const PortRange& ports, std::set<std::uint16_t>& singles,
                                std::vector<PortRange>& ranges) {
    if (ports.first == ports.second) {
        singles.erase(ports.first);
        return;
    }
    auto found = std::find(ranges.begin(), ranges.end(), ports);
    if (found != ranges.end()) ranges.erase(found);
}

void VpnLinkParams::PutAllowedTcpPorts(const PortRange& ports) {
    MutexLocker lock(&portMutex);
    PutPorts(ports, allowedTcpPorts, allowedTcpPortRanges);
}

void VpnLinkParams::PutAllowedUdpPorts(const PortRange& ports) {
    MutexLocker lock(&portMutex);
    PutPorts(ports, allowedUdpPorts, allowedUdpPortRanges);
    if (ports.first == ports.second)
        logger.Write(Log::INFO, "PutAllowedUdpPorts: %d", ports.first);
    else
        logger.Write(Log::INFO, "PutAllowedUdpPorts: %d to %d", ports.first, ports.second);
}

void VpnLinkParams::DeleteAllowedTcpPorts(const PortRange& ports) {
    MutexLocker lock(&portMutex);
    DeletePorts(ports, allowedTcpPorts, allowedTcpPortRanges);
}

void VpnLinkParams::DeleteAllowedUdpPorts(const PortRange& ports) {
    MutexLocker lock(&portMutex);
    DeletePorts(ports, allowedUdpPorts, allowedUdpPortRanges);
}

void VpnLinkParams::ClearAllowedTcpPorts() {
    MutexLocker lock(&portMutex);
    allowedTcpPorts.clear();
    allowedTcpPortRanges.clear();
}

void VpnLinkParams::ClearAllowedUdpPorts() {
    MutexLocker lock(&portMutex);
    allowedUdpPorts.clear();
    allowedUdpPortRanges.clear();
}

// Looks at the single ports first and then at the ranges, both ends included. A refusal also
// raises an access-blocked alert, so this is not a silent query.
bool VpnLinkParams::PortAllowed(std::uint16_t port, bool isUdp) const {
    {
        MutexLocker lock(&portMutex);
        const auto& singles = isUdp ? allowedUdpPorts : allowedTcpPorts;
        const auto& ranges = isUdp ? allowedUdpPortRanges : allowedTcpPortRanges;
        if (singles.count(port) != 0) return true;
        for (const PortRange& range : ranges)
            if (range.first <= port && port <= range.second) return true;
    }
    // Raised after the port mutex is released: the alert takes the gateway-service registry's
    // mutex, under which policy changes may come to this link's ports.
    VpnAlertMessage::AccessBlocked(SecureName(myCommonName), SecureName(remoteCommonName), port,
                                   isUdp);
    return false;
}

bool VpnLinkParams::TcpPortAllowed(std::uint16_t port) const { return PortAllowed(port, false); }

bool VpnLinkParams::UdpPortAllowed(std::uint16_t port) const { return PortAllowed(port, true); }

// --- Ports of gateway services and closed links ---

void VpnLinkParams::PutAllowedServices(const SecureName& local, const SecureName& remote,
                                       const tav::IPAddr& remoteAddress) {
    // Stays empty when no client services are registered. PutAllowedPorts still runs then, and may
    // bring back the ports of a recently closed link.
    std::map<std::string, GatewayService> services;
    if (VpnClientServices* client = VpnClientServices::Get())
        client->GetAuthorizedServices(local, remote, services);
    PutAllowedPorts(services);
    logger.Write(Log::EVENT, "PutAllowedServices: %s -> %s services: %d remoteAddress %s",
                 local.c_str(), remote.c_str(), static_cast<int>(services.size()),
                 remoteAddress.GetStr().c_str());
}

// Only adds ports. Mapped ports are opened in any case, target ports only when there is no
// mapping, the mapping is identical or the target is this device. With 8080 mapped to 80 on
// another host only 8080 is opened; with the target on localhost both are.
void VpnLinkParams::PutAllowedPorts(const std::map<std::string, GatewayService>& services) {
    for (const auto& [name, service] : services) {
        const bool sameTcp = service.mMappedTcpPorts == service.mTargetTcpPorts;
        const bool sameUdp = service.mMappedUdpPorts == service.mTargetUdpPorts;
        // rfind with position 0 is a prefix test: it matches only when the text starts with
        // "127.".
        const bool localTarget =
            service.mTargetIp == "localhost" || service.mTargetIp.rfind("127.", 0) == 0;
        for (const PortRange& range : service.mMappedUdpPorts) PutAllowedUdpPorts(range);
        for (const PortRange& range : service.mMappedTcpPorts) PutAllowedTcpPorts(range);
        if (service.mMappedTcpPorts.empty() || sameTcp || localTarget)
            for (const PortRange& range : service.mTargetTcpPorts) PutAllowedTcpPorts(range);
        if (service.mMappedUdpPorts.empty() || sameUdp || localTarget)
            for (const PortRange& range : service.mTargetUdpPorts) PutAllowedUdpPorts(range);
    }

    const ClosedVpnInfo key = ClosedKey();
    MutexLocker closed(&mClosedVpnInfosMutex);
    auto found = mClosedVpnInfos.find(key);
    if (found == mClosedVpnInfos.end()) return;
    // An entry aged exactly kClosedLinkSeconds still counts; an older one is erased when it is
    // found.
    if (Now().mSeconds - found->closeTime.mSeconds > kClosedLinkSeconds) {
        mClosedVpnInfos.erase(found);
        return;
    }
    // Taken while the closed-link mutex is held, since the entry is read in place. Only single UDP
    // ports come back, and the entry stays in the set, so UpdateAllowedPorts can restore them
    // again within the time limit.
    MutexLocker lock(&portMutex);
    allowedUdpPorts.insert(found->udpPorts.begin(), found->udpPorts.end());
}

// Clears first because PutAllowedPorts only adds: a port of a withdrawn service would otherwise
// stay open. Ports learned by CheckSourcePort go as well, unless a recent closed-link entry
// restores them.
void VpnLinkParams::UpdateAllowedPorts() {
    ClearAllowedTcpPorts();
    ClearAllowedUdpPorts();
    std::map<std::string, GatewayService> services;
    if (VpnClientServices* client = VpnClientServices::Get())
        client->GetAuthorizedServices(SecureName(myCommonName), SecureName(remoteCommonName),
                                      services);
    PutAllowedPorts(services);
}

// Saving and looking up both build their key here, with CheckDomain applied to both names, so that
// the same link gives the same key each time.
VpnLinkParams::ClosedVpnInfo VpnLinkParams::ClosedKey() const {
    ClosedVpnInfo key;
    key.myName = SecureName(myCommonName);
    key.myName.CheckDomain();
    key.remoteName = SecureName(remoteCommonName);
    key.remoteName.CheckDomain();
    return key;
}

void VpnLinkParams::SaveClosedVpnInfo() const {
    ClosedVpnInfo info = ClosedKey();
    info.closeTime = Now();
    {
        // Released before the closed-link mutex is taken. PutAllowedPorts nests the two the other
        // way round, so holding both here could deadlock.
        MutexLocker lock(&portMutex);
        info.udpPorts = allowedUdpPorts;
    }
    MutexLocker closed(&mClosedVpnInfosMutex);
    // insert keeps an existing equal element, so without the erase the old close time and ports
    // would remain.
    mClosedVpnInfos.erase(info);
    mClosedVpnInfos.insert(info);
}

void VpnLinkParams::AddConnectMessageInfo(const AuditMessage& message) {
    connectMessages.push_back(message);
}

// --- The inbound filter ---

void VpnLinkParams::RememberFragment(std::uint32_t source, std::uint16_t id,
                                     std::uint8_t protocol) {
    MutexLocker lock(&portMutex);
    const std::int64_t now = Now().mSeconds;
    for (PassedFragment& slot : mPassedFragments) {
        // A slot with seconds 0 is unused. A datagram already known only gets a new time and keeps
        // its place in the ring.
        if (slot.seconds != 0 && slot.source == source && slot.id == id &&
            slot.protocol == protocol) {
            slot.seconds = now;
            return;
        }
    }
    // A fixed ring: the oldest remembered datagram makes room.
    mPassedFragments[mNextFragmentSlot] = PassedFragment{source, id, protocol, now};
    mNextFragmentSlot = (mNextFragmentSlot + 1) % mPassedFragments.size();
}

// True when a first fragment with the same source, id and protocol passed at most
// kFragmentMemorySeconds ago. Expired slots are skipped, not cleared; the ring overwrites them in
// time.
bool VpnLinkParams::FragmentRemembered(std::uint32_t source, std::uint16_t id,
                                       std::uint8_t protocol) const {
    MutexLocker lock(&portMutex);
    const std::int64_t now = Now().mSeconds;
    for (const PassedFragment& slot : mPassedFragments)
        if (slot.seconds != 0 && slot.source == source && slot.id == id &&
            slot.protocol == protocol && now - slot.seconds <= kFragmentMemorySeconds)
            return true;
    return false;
}

// Returns true when the packet may go on to the device. The tests build on each other: a sound
// IPv4 header, a destination that is ours, a known protocol, then fragments, and last the ports.
// Reading the ports relies on the header length found first.
bool VpnLinkParams::PortFilter(Binary& packet, bool hasPrefix) {
    const unsigned int blockSize = packet.GetDataSize();
    const unsigned int prefix = hasPrefix ? kPacketPrefixSize : 0;
    const unsigned char* data = packet.GetData();
    // The IP header starts after eight bytes at the head of the block and the optional prefix. The
    // data size does not count those eight bytes, so only the prefix is subtracted from the
    // length.
    const unsigned char* ip = (data != nullptr && blockSize >= prefix) ? data + 8 + prefix : nullptr;
    const unsigned int length = ip != nullptr ? blockSize - prefix : 0;
    const unsigned int headerLength = Ipv4HeaderLength(ip, length);
    if (headerLength == 0) {
        logger.Write(Log::ERR, "VpnLinkParams::PortFilter reject malformed packet from [%s]",
                     remoteCommonName.c_str());
        return false;
    }

    tav::IPAddr destination;
    destination.PutIPv4(ip + 16);
    if (!myPrivateAddress.IsRoutable(destination)) {
        logger.Write(Log::ERR,
                     "VpnLinkParams::PortFilter reject packet not sent to myPrivateAddr on a non "
                     "forwarding server");
        return false;
    }

    const std::uint8_t protocol = ip[9];
    // ICMP has no ports, so the destination check above is all it has to meet; its fragments pass
    // here too.
    if (protocol == kProtoIcmp) return true;
    if (protocol != kProtoTcp && protocol != kProtoUdp) {
        logger.Write(Log::ERR, "VpnLinkParams - Unknown IpPacket from [%s]",
                     remoteCommonName.c_str());
        return false;
    }

    const std::uint32_t source = Be32(ip + 12);
    const std::uint16_t id = Be16(ip + 4);
    if (FragmentOffset(ip) != 0) {
        // A later fragment carries no ports: it follows its datagram's first fragment.
        if (FragmentRemembered(source, id, protocol)) return true;
        logger.Write(Log::ERR, "VpnLinkParams::PortFilter reject fragment without its first from [%s]",
                     remoteCommonName.c_str());
        return false;
    }

    bool pass = true;
    if (protocol == kProtoTcp) {
        // Compared with the block size, which includes the prefix if there is one, and refused
        // without a log line.
        if (blockSize < kMinTcpBlockSize) return false;
        // Ports and flags: the first 14 bytes of the TCP header.
        if (length < headerLength + 14) {
            logger.Write(Log::ERR, "VpnLinkParams::PortFilter reject truncated packet from [%s]",
                         remoteCommonName.c_str());
            return false;
        }
        // The flags are byte 13 of the TCP header, which is why 14 bytes were asked for: with a
        // 20-byte IP header the packet needs at least 34.
        const std::uint8_t flags = ip[headerLength + 13];
        // Only a packet that opens a connection, SYN without ACK, is checked against the ports. A
        // SYN with ACK gives 0x12 after the mask, not 0x02, and passes, so connections opened from
        // this side get their answers.
        if ((flags & (kTcpSyn | kTcpAck)) == kTcpSyn) {
            const std::uint16_t port = Be16(ip + headerLength + 2);
            if (!TcpPortAllowed(port)) {
                logger.Write(Log::ERR, "VpnLinkParams - No access for [%s] to TCP port [%d]",
                             remoteCommonName.c_str(), port);
                pass = false;
            }
        }
    } else {
        if (length < headerLength + 4) {
            logger.Write(Log::ERR, "VpnLinkParams::PortFilter reject truncated packet from [%s]",
                         remoteCommonName.c_str());
            return false;
        }
        const std::uint16_t port = Be16(ip + headerLength + 2);
        // Over the proxy link, the answer to a query the DNS server forwarded through it goes to
        // the DNS server, not to the device, where nothing listens on that port.
        if (defaultForwardingVpn && Be16(ip + headerLength) == 53 && port == ProxyVpnHost::kDnsQueryPort) {
            // The end of the UDP datagram by its own length field, but never past the packet. With
            // a 20-byte IP header and a UDP length of 60 it is 80; if only 70 bytes arrived it is
            // 70. Without a full 8-byte UDP header it is 0, and the next test fails.
            const unsigned int udpEnd =
                length < headerLength + 8 ? 0 : std::min(length, headerLength + Be16(ip + headerLength + 4));
            // At least the UDP header and the fixed 12-byte DNS header must be there before the
            // host is given the payload, which starts after the UDP header.
            if (udpEnd >= headerLength + 8 + 12) {
                if (ProxyVpnHost* host = ProxyVpnHost::Get())
                    host->CheckDnsResponse(ip + headerLength + 8, udpEnd - headerLength - 8);
            }
            // False even when the host took the answer: the packet has been dealt with here and
            // must not reach the device as well.
            return false;
        }
        if (!UdpPortAllowed(port)) {
            logger.Write(Log::ERR, "VpnLinkParams - No access for [%s] to UDP port [%d]",
                         remoteCommonName.c_str(), port);
            pass = false;
        }
    }
    // Only a first fragment that passed is remembered, so the later fragments of a refused
    // datagram are refused too. A later fragment that arrives ahead of its first finds no entry
    // and is dropped.
    if (pass && MoreFragments(ip)) RememberFragment(source, id, protocol);
    return pass;
}

// Allows the source port of a UDP packet as an inbound port, so that an answer sent to it gets
// through PortFilter: after a packet from port 5000, UDP to port 5000 is accepted. The pointer is
// to the IP header itself, without the block layout PortFilter expects. The port stays allowed
// until it is deleted or the list is cleared.
void VpnLinkParams::CheckSourcePort(const unsigned char* ipPacket, unsigned int length) {
    const unsigned int headerLength = Ipv4HeaderLength(ipPacket, length);
    // Later fragments are left out because their first bytes are payload, not ports. Two bytes
    // past the IP header are enough, as only the source port is read.
    if (headerLength == 0 || ipPacket[9] != kProtoUdp || FragmentOffset(ipPacket) != 0 ||
        length < headerLength + 2)
        return;
    const std::uint16_t port = Be16(ipPacket + headerLength);
    MutexLocker lock(&portMutex);
    allowedUdpPorts.insert(port);
}
