#pragma once

// StunServicesRequest (type StunServicesRequest, 1082): an identity asks a relay's STUN service,
// over its connection to the relay, whether an address and port of the device can be reached
// from outside. Signed by mFromName (certificate id 0).
//
// Signed message after the MessageHeader and the reserved u32:
//   mFromName (string), mToName (string)
//   mTestAddress (IPAddr), mTestPort (u16): only when bytes remain, else empty and 0

#include <ostream>
#include <string>

#include "IPAddr.h"
#include "SignedMessage.h"

class StunServicesRequest : public SignedMessage {
public:
    StunServicesRequest(const std::string& fromName, const std::string& toName, const tav::IPAddr& testAddress,
                        unsigned short testPort);
    // Empty, for the decoder.
    StunServicesRequest();
    StunServicesRequest(const StunServicesRequest& other);
    StunServicesRequest& operator=(const StunServicesRequest& other);
    ~StunServicesRequest() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;
    bool ValidSigner() const override;
    using SignedMessage::Sign;
    bool Sign(Binary& b) const override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    std::string mFromName;
    std::string mToName;
    tav::IPAddr mTestAddress;
    unsigned short mTestPort = 0;
};
