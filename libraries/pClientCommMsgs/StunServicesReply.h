#pragma once

// StunServicesReply (type StunServicesReply, 1083): a relay's STUN service answers a
// StunServicesRequest: the address it saw the request come from, the STUN ports it offers and
// whether the tested port could be reached. Signed by mFromName with the certificate mCertId.
// The daemon only receives it.
//
// Signed message after the MessageHeader and the reserved u32:
//   mFromName (string), mToName (string), mIpAddress (IPAddr; read in its best form),
//   mPortA, mPortB (u16 each)
//   mPortAccessible (u16): only when bytes remain, else NOT_TESTED
//   mCertId (u32): 0 when fewer than 4 bytes remain

#include <cstdint>
#include <ostream>
#include <string>

#include "IPAddr.h"
#include "SignedMessage.h"

class StunServicesReply : public SignedMessage {
public:
    enum PortAccess : unsigned short { NOT_TESTED = 0, NOT_ACCESSIBLE = 1, IS_ACCESSIBLE = 2 };

    StunServicesReply();
    StunServicesReply(const StunServicesReply& other);
    StunServicesReply& operator=(const StunServicesReply& other);
    ~StunServicesReply() override;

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
    tav::IPAddr mIpAddress;
    unsigned short mPortA = 0;
    unsigned short mPortB = 0;
    PortAccess mPortAccessible = NOT_TESTED;
    uint32_t mCertId = 0;
};

// "IS_ACCESSIBLE", "NOT_ACCESSIBLE", "NOT_TESTED"; nothing for other values.
std::ostream& operator<<(std::ostream& os, StunServicesReply::PortAccess access);
