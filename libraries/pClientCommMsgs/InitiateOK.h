#pragma once

// InitiateOK (type InitiateOK, 6): the called side accepts a link request and tells the caller
// where to connect, over TCP and over UDP: its own address (direct or port-forwarded) or a
// relay's. Written in the caller's message version, so that the version-bound fields of the
// reply part follow what the caller reads. Signed by myCommonName.
//
// Signed message: the reply part (InitiateReply), then
//   connectAtTcpAddress (IPAddr), connectAtTcpPort (u16), connectAtUdpPort (u16),
//   usingRelay (u8), connectAtUdpAddress (IPAddr), mNatTraversalMode (u8),
//   myPrimaryMAC (6 bytes; blocks below version 5: a u16 length, then 6 bytes),
//   and fields appended over time, each read only when present:
//   mSymmetricKeyLength (u16; else 128), mHashAlgorithm (u16; required),
//   mSupportNewUdpRelaySocket (bool; else false), mMaxUdpSize (u32; else 0)

#include <cstdint>
#include <ostream>
#include <set>
#include <string>

#include "CryptoEngine.h"
#include "IPAddr.h"
#include "InitiateReply.h"
#include "MacAddress.h"

class InitiateOK : public InitiateReply {
public:
    static constexpr unsigned short kDefaultSymmetricKeyLength = InitiateConnection::kDefaultSymmetricKeyLength;
    // Below this block version the hardware address is preceded by a u16 length.
    static constexpr unsigned short kFirstVersionWithRawMac = 5;

    InitiateOK();
    // The called side's acceptance of a request; the caller of this fills the connect-at
    // fields and its own link parameters.
    InitiateOK(const InitiateConnection& request, const std::set<AddressBlock>& myBlocks,
               const std::set<tav::IPAddr>& myInUse, unsigned myCookie, bool useWireguard);
    // The acceptance of an existing link (the relay path, once the relay listens): where to
    // connect, the link's relay flag, written in the version stored with the link.
    InitiateOK(const VpnLinkFields& link, const tav::IPAddr& tcpAddress, unsigned short tcpPort,
               const tav::IPAddr& udpAddress, unsigned short udpPort);
    InitiateOK(const InitiateOK& other);
    InitiateOK& operator=(const InitiateOK& other);
    ~InitiateOK() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    tav::IPAddr connectAtTcpAddress;
    unsigned short connectAtTcpPort = 0;
    tav::IPAddr connectAtUdpAddress;
    unsigned short connectAtUdpPort = 0;
    bool usingRelay = false;
    // The NAT traversal mode the called side chose (a VpnSocket::NatMode value), one byte on
    // the wire.
    uint32_t mNatTraversalMode = 0;
    MacAddress myPrimaryMAC;
    unsigned short mSymmetricKeyLength = kDefaultSymmetricKeyLength;
    CryptoEngine::HashAlgorithm mHashAlgorithm = CryptoEngine::HashSha256;
    bool mSupportNewUdpRelaySocket = false;
    uint32_t mMaxUdpSize = 0;
};
