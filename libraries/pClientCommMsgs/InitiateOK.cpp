/*
 * Extends the reply part with the addresses and ports the caller should connect to and with the
 * link parameters chosen by the called side. PackMessage first fixes the block version from the
 * stored peer version, then lets InitiateReply write its part, then appends its own fields.
 * UnPackMessage reads in the same order and uses the version and the bytes left to cope with older
 * layouts. Signing and the signer check are inherited from InitiateReply.
 */
#include "InitiateOK.h"

#include <cstring>

#include "Log.h"

bool InitiateOK::inited = false;

namespace {

// Peers read an IPv6 connect-at address in its IPv4 form while IPv4 hosts are reached through
// the NAT64 prefix.
tav::IPAddr WireForm(const tav::IPAddr& a) {
    // Both conditions must hold for a conversion: an IPv4 address is returned as it is, and so is
    // an IPv6 address while mUseIPv6 is off.
    return a.mFamily == tav::NetAddr::kFamilyIPv6 && tav::IPAddr::mUseIPv6 ? a.MakeIPv4() : a;
}

}  // namespace

InitiateOK::InitiateOK() : InitiateReply(mtype::InitiateOK) {}

InitiateOK::InitiateOK(const InitiateConnection& request, const std::set<AddressBlock>& myBlocks,
                       const std::set<tav::IPAddr>& myInUse, unsigned myCookie, bool useWireguard)
    : InitiateReply(mtype::InitiateOK, request, myBlocks, myInUse, myCookie, useWireguard) {}

InitiateOK::InitiateOK(const VpnLinkFields& link, const tav::IPAddr& tcpAddress, unsigned short tcpPort,
                       const tav::IPAddr& udpAddress, unsigned short udpPort)
    : InitiateReply(mtype::InitiateOK, link),
      connectAtTcpAddress(tcpAddress),
      connectAtTcpPort(tcpPort),
      connectAtUdpAddress(udpAddress),
      connectAtUdpPort(udpPort),
      usingRelay(link.usingRelay) {
    // The link constructor of InitiateReply does not set the peer version, unlike the one taking a
    // request, so it is set here for PackMessage to use. The link parameters are not taken from
    // the link: key length, hash, NAT mode and UDP size stay at 128, SHA-256, 0 and 0 unless set
    // afterwards.
    SetPeerVersion(link.peerVersion);
}

InitiateOK::InitiateOK(const InitiateOK& other) = default;

// Each field must be listed here by hand; the base operator covers the reply part only.
InitiateOK& InitiateOK::operator=(const InitiateOK& other) {
    if (this == &other) return *this;
    InitiateReply::operator=(other);
    connectAtTcpAddress = other.connectAtTcpAddress;
    connectAtTcpPort = other.connectAtTcpPort;
    connectAtUdpAddress = other.connectAtUdpAddress;
    connectAtUdpPort = other.connectAtUdpPort;
    usingRelay = other.usingRelay;
    mNatTraversalMode = other.mNatTraversalMode;
    myPrimaryMAC = other.myPrimaryMAC;
    mSymmetricKeyLength = other.mSymmetricKeyLength;
    mHashAlgorithm = other.mHashAlgorithm;
    mSupportNewUdpRelaySocket = other.mSupportNewUdpRelaySocket;
    mMaxUdpSize = other.mMaxUdpSize;
    return *this;
}

InitiateOK::~InitiateOK() = default;

// The flag is this class's own static, separate from InitiateReply::inited, so the override is
// needed to report the right one.
bool InitiateOK::CheckInited() const { return inited; }

void InitiateOK::DebugPrint(std::ostream& os, const std::string& prefix) const {
    InitiateReply::DebugPrint(os, prefix);
    os << prefix << "<< class InitiateOK >>\n";
    os << prefix << "connectAtTcpAddress =        " << connectAtTcpAddress.GetStr() << "\n";
    os << prefix << "connectAtTcpPort =           " << connectAtTcpPort << "\n";
    os << prefix << "connectAtUdpAddress =        " << connectAtUdpAddress.GetStr() << "\n";
    os << prefix << "connectAtUdpPort =           " << connectAtUdpPort << "\n";
    os << prefix << "usingRelay =                 " << usingRelay << "\n";
    os << prefix << "mNatTraversalMode =          " << mNatTraversalMode << "\n";
    os << prefix << "myPrimaryMAC =               " << myPrimaryMAC.GetStr() << "\n";
    os << prefix << "mSymmetricKeyLength =        " << mSymmetricKeyLength << "\n";
    os << prefix << "mHashAlgorithm =             " << static_cast<uint32_t>(mHashAlgorithm) << "\n";
    os << prefix << "mSupportNewUdpRelaySocket =  " << mSupportNewUdpRelaySocket << "\n";
    os << prefix << "mMaxUdpSize =                " << mMaxUdpSize << "\n";
}

void InitiateOK::PackMessage(Binary& b) const {
    // The whole message follows the caller's layout, not only its header.
    const unsigned short peer = GetPeerVersion();
    // A stored version of 8 gives a version 8 block; 0 or 12 falls outside the range and gives
    // kCurrentVersion. This has to come before the base call, which looks at the block version to
    // decide whether to write the WireGuard flag.
    b.SetVersion(peer >= 1 && peer <= 10 ? peer : Binary::kCurrentVersion);
    InitiateReply::PackMessage(b);
    WireForm(connectAtTcpAddress).Pack(b);
    b.WriteUShort(connectAtTcpPort);
    // Both ports come before the relay flag and the UDP address, so the wire order is not the
    // order in which the fields are declared.
    b.WriteUShort(connectAtUdpPort);
    b.WriteByte(usingRelay ? 1 : 0);
    WireForm(connectAtUdpAddress).Pack(b);
    // Only the low byte is sent, so the mode must stay within 0 to 255; 256 would arrive as 0.
    b.WriteByte(static_cast<unsigned char>(mNatTraversalMode));
    unsigned char mac[MacAddress::kSize];
    myPrimaryMAC.Get(mac);
    b.WriteBytes(mac, MacAddress::kSize);
    b.WriteUShort(mSymmetricKeyLength);
    b.WriteUShort(static_cast<unsigned short>(mHashAlgorithm));
    b.WriteBool(mSupportNewUdpRelaySocket);
    b.WriteULong(mMaxUdpSize);
}

bool InitiateOK::UnPackMessage(Binary& b) {
    if (InitiateReply::UnPackMessage(b)) return true;
    try {
        if (connectAtTcpAddress.UnPack(b)) return true;
        // The address may have been sent in its IPv4 form by WireForm, so it is converted back to
        // a form for local use.
        connectAtTcpAddress = connectAtTcpAddress.BestVersion();
        b.ReadUShort(connectAtTcpPort);
        b.ReadUShort(connectAtUdpPort);
        unsigned char byte = 0;
        b.ReadByte(byte);
        usingRelay = byte != 0;
        if (connectAtUdpAddress.UnPack(b)) return true;
        connectAtUdpAddress = connectAtUdpAddress.BestVersion();
        b.ReadByte(byte);
        mNatTraversalMode = byte;
        std::memset(myPrimaryMAC.mAddr, 0, sizeof myPrimaryMAC.mAddr);
        // A version 4 block uses 8 bytes here, a version 5 block 6. The length is read only to
        // move past it. A block too small for a header counts as the old layout.
        if (b.GetTotalSize() < Binary::kHeaderSize || b.GetVersion() < kFirstVersionWithRawMac) {
            unsigned short length = 0;  // always six
            b.ReadUShort(length);
        }
        b.ReadBytes(myPrimaryMAC.mAddr, MacAddress::kSize);
        mSymmetricKeyLength = kDefaultSymmetricKeyLength;
        // With 5 bytes left, the key length and the hash take two each and the flag one; nothing
        // remains for the size, which stays 0.
        if (b.ReadAvail() >= 2) b.ReadUShort(mSymmetricKeyLength);
        unsigned short hash = 0;
        b.ReadUShort(hash);
        mHashAlgorithm = static_cast<CryptoEngine::HashAlgorithm>(hash);
        mSupportNewUdpRelaySocket = false;
        if (b.ReadAvail() >= 1) b.ReadBool(mSupportNewUdpRelaySocket);
        mMaxUdpSize = 0;
        if (b.ReadAvail() >= 4) b.ReadULong(mMaxUdpSize);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "InitiateOK::UnPackMessage Binary Error");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "InitiateOK::UnPackMessage Binary Error");
        return true;
    }
    return false;
}

// The concrete type is created here, so the inherited CreateAndUnPack of the reply is not used for
// an acceptance. Null means decoding failed; otherwise the caller owns the object.
BaseMessage* InitiateOK::CreateAndUnPack(Binary& b) {
    auto* message = new InitiateOK();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
