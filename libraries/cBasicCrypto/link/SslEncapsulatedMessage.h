#pragma once
// SslEncapsulatedMessage (type SslEncapsulatedMessage): a packed inner message that travels
// inside TLS; the fields are those of SslMessage, the bytes the inner block's payload (its
// MessageHeader onwards, without the 8-byte block header).

#include "SslMessage.h"

class SslEncapsulatedMessage : public SslMessage {
public:
    // The payload of b.
    explicit SslEncapsulatedMessage(const Binary& b);
    // The length is cut to 16 bits.
    SslEncapsulatedMessage(const unsigned char* bytes, unsigned int length);
    SslEncapsulatedMessage(const SslEncapsulatedMessage& other);
    SslEncapsulatedMessage& operator=(const SslEncapsulatedMessage& other);
    ~SslEncapsulatedMessage() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;
};
