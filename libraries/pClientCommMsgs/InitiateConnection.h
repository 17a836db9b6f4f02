#pragma once

// InitiateConnection (type InitiateConnection, 5): the calling client's signed request for a VPN
// link to a named peer, sent over its connect-server link; the server forwards it inside a
// ForwardInitiateConnection. Signed by myCommonName.
//
// Signed message after the MessageHeader and the reserved u32:
//   myAddresses (u32 count, AddressBlocks), inUseAddress (u32 count, IPAddrs),
//   myPrimaryIP (IPAddr, an IPv6 address in its IPv4 form), myPrimaryMAC (6 bytes),
//   requestedPeerName (string), myCommonName (string), myPort (u16), myCookie (u32),
//   myPortForwardIP (IPAddr), myPortForwardTcpPort (u16), mNatIpAddr (IPAddr), mNatUdpPort (u16)
// then fields appended over time, each read only when present:
//   mSymmetricKeyLength (u16; else 128), mHashAlgorithm (u16; required),
//   mNatCallerPreferred (bool), mSupportNewUdpRelaySocket (bool),
//   myPortForwardUdpPort (u16; else the TCP port), reserved (u16, 0), mMaxUdpSize (u32),
//   mGatewayMac (6 bytes), mUuid (16 bytes, in blocks of version 11 or more)

#include <cstdint>
#include <list>
#include <ostream>
#include <set>
#include <string>

#include "AddressBlock.h"
#include "CryptoEngine.h"
#include "IPAddr.h"
#include "MacAddress.h"
#include "SignedMessage.h"
#include "UUID.h"

class InitiateConnection : public SignedMessage {
public:
    static constexpr unsigned short kDefaultSymmetricKeyLength = 128;
    // The first block version that carries the uuid.
    static constexpr unsigned short kFirstVersionWithUuid = 11;

    // The empty request: a fresh uuid, 128-bit keys, SHA-256.
    InitiateConnection();
    InitiateConnection(const InitiateConnection& other);
    InitiateConnection& operator=(const InitiateConnection& other);
    ~InitiateConnection() override;

    // Replaces myAddresses with the blocks of the set, in the set's order.
    void PutMyAddresses(const std::set<AddressBlock>& blocks);

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;
    bool ValidSigner() const override;
    using SignedMessage::Sign;
    bool Sign(Binary& b) const override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    std::list<AddressBlock> myAddresses;
    std::set<tav::IPAddr> inUseAddress;
    tav::IPAddr myPrimaryIP;
    MacAddress myPrimaryMAC;
    std::string requestedPeerName;
    std::string myCommonName;
    unsigned short myPort = 0;
    uint32_t myCookie = 0;
    tav::IPAddr myPortForwardIP;
    unsigned short myPortForwardTcpPort = 0;
    unsigned short myPortForwardUdpPort = 0;
    tav::IPAddr mNatIpAddr;
    unsigned short mNatUdpPort = 0;
    unsigned short mSymmetricKeyLength = kDefaultSymmetricKeyLength;
    CryptoEngine::HashAlgorithm mHashAlgorithm = CryptoEngine::HashSha256;
    bool mNatCallerPreferred = false;
    bool mSupportNewUdpRelaySocket = false;
    uint32_t mMaxUdpSize = 0;
    MacAddress mGatewayMac;
    tav::UUID mUuid;
};
