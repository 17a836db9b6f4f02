#pragma once

// InitNat (type InitNat, 98): the NAT-traversal greeting that the two VPN sockets of a link send
// each other over UDP. It carries only the sender's secure name and is signed by it, without the
// certificate in the envelope: the receiver checks it with the sender's certificate from its
// peer store. The datagram holds the whole signed block, its block header included.
//
// Signed message after the MessageHeader and the reserved u32:
//   myCommonName (string)  the sender's secure name; the signing name

#include <ostream>
#include <string>

#include "SecureName.h"
#include "SignedMessage.h"

class InitNat : public SignedMessage {
public:
    explicit InitNat(const SecureName& myCommonName);
    // Empty, for the decoder.
    InitNat();
    InitNat(const InitNat& other);
    InitNat& operator=(const InitNat& other);
    ~InitNat() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;
    bool ValidSigner() const override;
    using SignedMessage::Sign;
    bool Sign(Binary& b) const override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    SecureName myCommonName;
};
