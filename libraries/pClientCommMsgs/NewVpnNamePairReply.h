#pragma once

// NewVpnNamePairReply (type NewVpnNamePairReply, 102): the answer to a NewVpnNamePair: both
// names and whether the receiver accepted. Signed by the new destination, the name the
// answering side takes.
//
// Signed message after the MessageHeader and the reserved u32:
//   mNewSource (string), mNewDestination (string), mAcceptedFlg (bool)

#include <ostream>
#include <string>

#include "SecureName.h"
#include "SignedMessage.h"

class NewVpnNamePairReply : public SignedMessage {
public:
    NewVpnNamePairReply(const SecureName& newSource, const SecureName& newDestination, bool accepted);
    // Empty, for the decoder.
    NewVpnNamePairReply();
    NewVpnNamePairReply(const NewVpnNamePairReply& other);
    NewVpnNamePairReply& operator=(const NewVpnNamePairReply& other);
    ~NewVpnNamePairReply() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;
    bool ValidSigner() const override;
    using SignedMessage::Sign;
    bool Sign(Binary& b) const override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    SecureName mNewSource;
    SecureName mNewDestination;
    bool mAcceptedFlg = false;
};
