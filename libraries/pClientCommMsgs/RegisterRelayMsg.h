#pragma once

// RegisterRelayMsg (type RegisterRelayMsg, 60): a relay's registration with the connect servers.
// The daemon can decode it but neither sends nor handles it. Signed by the destination's host
// name with the certificate certId, which must carry the relay-service usage (0x2).
//
// Signed message after the MessageHeader and the reserved u32:
//   destination (IpDestination), availability (u16)
//   primaryStunPort, secondarySstunPort (u16 each): only when 4 bytes remain, else 0
//   certId (u32): only when 4 bytes remain, else 0

#include <cstdint>
#include <ostream>
#include <string>

#include "IpDestination.h"
#include "SignedMessage.h"

class RegisterRelayMsg : public SignedMessage {
public:
    RegisterRelayMsg();
    RegisterRelayMsg(const RegisterRelayMsg& other);
    RegisterRelayMsg& operator=(const RegisterRelayMsg& other);
    ~RegisterRelayMsg() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;
    bool ValidSigner() const override;
    using SignedMessage::Sign;
    bool Sign(Binary& b) const override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    IpDestination destination;
    unsigned short availability = 0;
    unsigned short primaryStunPort = 0;
    unsigned short secondarySstunPort = 0;
    uint32_t certId = 0;
};
