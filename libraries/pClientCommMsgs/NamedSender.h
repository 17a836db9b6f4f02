#pragma once

// NamedSender: the base of the protocol messages that carry the sender's secure name (for a
// connect server's messages, the name that server signs as). It has no type of its own.
//
// Packed: MessageHeader, then senderCommonName (string); the subclasses' fields follow.
//
// A copy starts the version fields afresh (version 1.11, peer version 11), so a copied message
// forgets the peer's version until it is assigned; assignment copies every field.

#include <ostream>
#include <string>

#include "BaseMessage.h"

class NamedSender : public BaseMessage {
public:
    NamedSender(mtype::MessageType type, const std::string& senderCommonName);
    NamedSender(const NamedSender& other);
    NamedSender& operator=(const NamedSender& other);
    ~NamedSender() override;

    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    // Whether the sender is exactly the given name (byte for byte; two empty names match).
    // A mismatch is logged at INFO.
    bool ValidateSender(const std::string& remoteName) const;

    std::string senderCommonName;
};
