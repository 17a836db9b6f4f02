#pragma once

// UdpRelayReadyAck (type UdpRelayReadyAck, 17): the client's acknowledgement of a
// UdpRelayReady that asked for one, over UDP, with the size the relay reported. Signed by
// myCommonName.
//
// Signed message after the MessageHeader and the reserved u32:
//   myCommonName (string), mMaxUdpSendSize (s32)

#include <cstdint>
#include <ostream>
#include <string>

#include "SignedMessage.h"

class UdpRelayReadyAck : public SignedMessage {
public:
    UdpRelayReadyAck(const std::string& myCommonName, int maxUdpSendSize);
    // Empty, for the decoder.
    UdpRelayReadyAck();
    UdpRelayReadyAck(const UdpRelayReadyAck& other);
    UdpRelayReadyAck& operator=(const UdpRelayReadyAck& other);
    ~UdpRelayReadyAck() override;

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
    int32_t mMaxUdpSendSize = 0;
};
