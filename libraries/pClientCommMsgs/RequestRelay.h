#pragma once

// RequestRelay (type RequestRelay, 12): a relay-mode VPN socket asks the relay, over TCP, to
// relay its link; the link is named by both names and both cookies. Signed by myCommonName.
//
// Signed message after the MessageHeader and the reserved u32:
//   myCommonName (string), myCookie (u32), remoteCommonName (string), remoteCookie (u32)

#include <cstdint>
#include <ostream>
#include <string>

#include "SignedMessage.h"
#include "VpnLinkFields.h"

class RequestRelay : public SignedMessage {
public:
    // The link's own name and cookie as "my" fields, the remote ones as "remote" fields.
    explicit RequestRelay(const VpnLinkFields& link);
    // Empty, for the decoder.
    RequestRelay();
    RequestRelay(const RequestRelay& other);
    RequestRelay& operator=(const RequestRelay& other);
    ~RequestRelay() override;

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
    uint32_t myCookie = 0;
    std::string remoteCommonName;
    uint32_t remoteCookie = 0;
};
