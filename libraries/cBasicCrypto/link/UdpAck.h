#pragma once
// UdpAck (type UdpAck): a peer names its internal UDP port. Signed by myCommonName; this system
// only receives it.
//
// Signed message after the MessageHeader and the reserved u32:
//   myCommonName (string) | myInternalPort (u16) | myCertId (u32, read when 4 bytes remain, else 0)

#include <cstdint>
#include <string>

#include "SignedMessage.h"

class UdpAck : public SignedMessage {
public:
    UdpAck();
    UdpAck(const UdpAck& other);
    UdpAck& operator=(const UdpAck& other);
    ~UdpAck() override;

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
    uint16_t myInternalPort = 0;
    uint32_t myCertId = 0;
};
