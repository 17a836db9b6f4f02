#pragma once

// RequestConnect (type RequestConnect, 11): the dialling peer opens a new VPN link. Sent as a
// framed block on the plain TCP connection, before TLS; its signature binds the names, cookies
// and address pair to the dialling identity. "My" is the sender. Signed by myCommonName.
// Base of ConnectOK, the answer.
//
// Signed message after the MessageHeader and the reserved u32:
//   yourCommonName (string), yourCookie (u32), myCommonName (string), myCookie (u32),
//   myPrivateAddress (AddressBlock), yourPrivateAddress (AddressBlock),
//   mHashAlgorithm (u16), mMaxUdpSize (u32; absent in old senders: 0)

#include <cstdint>
#include <ostream>
#include <string>

#include "AddressBlock.h"
#include "CryptoEngine.h"
#include "SignedMessage.h"
#include "VpnLinkFields.h"

class RequestConnect : public SignedMessage {
public:
    // The dialling peer's request from its link: the remote name and cookie as "your" fields,
    // its own as "my" fields, its own private block and the remote one; SHA-256, no datagram
    // size.
    explicit RequestConnect(const VpnLinkFields& link);
    // Empty, for the decoder.
    RequestConnect();
    RequestConnect(const RequestConnect& other);
    RequestConnect& operator=(const RequestConnect& other);
    ~RequestConnect() override;

    // Run by the accepting peer with its own link: true only when the request names exactly
    // this link seen from the other side (names byte for byte, letter case counting; blocks by
    // address and mask).
    bool Validate(const VpnLinkFields& link) const;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;
    bool ValidSigner() const override;
    using SignedMessage::Sign;
    bool Sign(Binary& b) const override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    std::string yourCommonName;
    uint32_t yourCookie = 0;
    std::string myCommonName;
    uint32_t myCookie = 0;
    AddressBlock myPrivateAddress;
    AddressBlock yourPrivateAddress;
    CryptoEngine::HashAlgorithm mHashAlgorithm = CryptoEngine::HashAlgorithm(0);
    uint32_t mMaxUdpSize = 0;

protected:
    explicit RequestConnect(mtype::MessageType type);
};
