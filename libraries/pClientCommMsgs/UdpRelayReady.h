#pragma once

// UdpRelayReady (type UdpRelayReady, 2): the relay tells a client, over UDP, that the UDP side
// of its relayed link is ready. Signed by the relay's name with the certificate myCertId. This
// system only receives it.
//
// Signed message after the MessageHeader and the reserved u32:
//   myCommonName (string)
//   legacy length (s32, written 0; read as u32 n and n following bytes dropped)
//   mMaxUdpSendSize (s32), mRequestAck (bool), mPadBytes (s32 length n, n bytes)
//       absent from older relays: 1450, false, no padding
//   myCertId (u32)  read when 4 bytes remain, else 0

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "SignedMessage.h"

class UdpRelayReady : public SignedMessage {
public:
    UdpRelayReady();
    UdpRelayReady(const UdpRelayReady& other);
    UdpRelayReady& operator=(const UdpRelayReady& other);
    ~UdpRelayReady() override;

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
    uint32_t myCertId = 0;
    int32_t mMaxUdpSendSize = 0;
    bool mRequestAck = false;
    std::vector<unsigned char> mPadBytes;
};
