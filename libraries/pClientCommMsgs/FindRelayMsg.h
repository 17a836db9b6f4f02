#pragma once

// FindRelayMsg (type FindRelayMsg, 62): an identity asks its connect server for the relays of
// its registrar. Signed by myCommonName (certificate id 0).
//
// Signed message after the MessageHeader and the reserved u32:
//   myCommonName (string), myAddress (IPAddr; this client always sends 0.0.0.0)

#include <ostream>
#include <string>

#include "IPAddr.h"
#include "SignedMessage.h"

class FindRelayMsg : public SignedMessage {
public:
    FindRelayMsg(const std::string& myCommonName, const tav::IPAddr& myAddress);
    // Empty, for the decoder.
    FindRelayMsg();
    FindRelayMsg(const FindRelayMsg& other);
    FindRelayMsg& operator=(const FindRelayMsg& other);
    ~FindRelayMsg() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;
    bool ValidSigner() const override;
    using SignedMessage::Sign;
    bool Sign(Binary& b) const override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    std::string myCommonName;
    tav::IPAddr myAddress;
};
