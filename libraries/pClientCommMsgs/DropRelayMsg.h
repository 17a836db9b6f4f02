#pragma once

// DropRelayMsg (type DropRelayMsg, 61): an identity reports the relays that failed its checks.
// Signed by myCommonName (certificate id 0).
//
// Signed message after the MessageHeader and the reserved u32:
//   myCommonName (string; read as a secure name, lower-cased)
//   relayNames: u16 count, then each relay's host name (string)

#include <ostream>
#include <string>
#include <vector>

#include "SecureName.h"
#include "SignedMessage.h"

class DropRelayMsg : public SignedMessage {
public:
    DropRelayMsg(SecureName myCommonName, const std::vector<std::string>& relayNames);
    // Empty, for the decoder.
    DropRelayMsg();
    DropRelayMsg(const DropRelayMsg& other);
    DropRelayMsg& operator=(const DropRelayMsg& other);
    ~DropRelayMsg() override;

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
    std::vector<std::string> relayNames;
};
