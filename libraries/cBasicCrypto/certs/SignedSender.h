#pragma once
// SignedSender (type SignedSender, 72): a signed message with a sender, the sender's certId and
// a recipient. Signed with the sender's own certificate from "Tavoria-My"; accepted only with
// exactly one signature, made by a valid certificate of the sender (looked up in
// "Tavoria-Peers").
//
// Signed message after the MessageHeader and the reserved u32:
//   mSender (string), mRecipient (string), mSenderCertId (u32; absent in old senders: 0)

#include "SecureName.h"
#include "SignedMessage.h"

#include <cstdint>
#include <ostream>
#include <string>

class SignedSender : public SignedMessage {
public:
    explicit SignedSender(mtype::MessageType type);
    // Type SignedSender; the names are copied as given. Subclasses set their own type.
    SignedSender(const SecureName& sender, uint32_t senderCertId, const SecureName& recipient);
    SignedSender(const SignedSender& other);
    SignedSender& operator=(const SignedSender& other);
    ~SignedSender() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;
    bool ValidSigner() const override;
    using SignedMessage::Sign;
    bool Sign(Binary& b) const override;

    // The factory of type SignedSender: a new message (owned by the caller) or null.
    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    SecureName mSender;
    uint32_t mSenderCertId = 0;
    SecureName mRecipient;
};
