#pragma once

// NewVpnSource (type NewVpnSource, 99): the peer of a live VPN link now uses a new source name
// for it. Signed by the new name, so a peer can only move a link to a name whose certificate it
// holds. This system decodes and answers it but never sends one. Base of NewVpnNamePair.
//
// Signed message after the MessageHeader and the reserved u32:
//   mNewSource (string)

#include <ostream>
#include <string>

#include "SecureName.h"
#include "SignedMessage.h"

class NewVpnSource : public SignedMessage {
public:
    explicit NewVpnSource(const SecureName& newSource);
    // Empty, of the given type: for the decoders.
    explicit NewVpnSource(mtype::MessageType type);
    NewVpnSource(mtype::MessageType type, const SecureName& newSource);
    // Empty, for the decoder of type NewVpnSource.
    NewVpnSource();
    NewVpnSource(const NewVpnSource& other);
    NewVpnSource& operator=(const NewVpnSource& other);
    ~NewVpnSource() override;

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
};
