#pragma once
// SignedMessage: the base of every protocol message that proves who sent it.
//
// Packed, the message's own bytes travel inside a signed envelope, one Binary block:
//   u16  message type (the low 16 bits)
//   bool include-certificate flag
//   u32  signature count (1 to 15 accepted)
//   that many CertSignature records
//   the signed message: MessageHeader, reserved u32, then the class's fields (PackMessage)
// Every signature covers exactly the signed message, to the end of the block; the block header
// and the envelope fields before it are not covered.
//
// A received message is accepted only when every signature validates, the envelope's type is the
// signed message's own type, the fields unpack, and the class's signer rule (ValidSigner)
// accepts the signer. Attached certificates that validate are saved into "Tavoria-Peers".
//
// A message object is used by one thread at a time. Pack fills the signature list although it
// is const.

#include "BaseMessage.h"
#include "Binary.h"
#include "CertSignature.h"

#include <cstdint>
#include <list>
#include <ostream>
#include <string>

class CertificateInfo;
class EncodedCert;

class SignedMessage : public BaseMessage {
public:
    // Envelopes with more signatures than this, or none, are refused.
    static constexpr uint32_t kMaxSignatures = 15;
    // Blocks of this header version or lower can only be signed with SHA-1, which is refused.
    static constexpr unsigned short kLastSha1Version = 6;
    // Messages of a minor version above this (or another major version) carry the reserved u32.
    static constexpr unsigned char kLastMinorWithoutReserved = 4;

    explicit SignedMessage(mtype::MessageType type);
    SignedMessage(const SignedMessage& other);
    SignedMessage& operator=(const SignedMessage& other);
    ~SignedMessage() override;

    void PackAsIs(Binary& b) const override;
    // PackMessage, then Sign; a failed signing leaves the buffer empty.
    void Pack(Binary& b) const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    // The MessageHeader and the reserved u32.
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    // Keeps a copy of the block, checks the envelope, unpacks the fields and checks the signer.
    // True on failure.
    virtual bool UnPack(Binary& b);
    virtual bool ValidSigner() const = 0;
    virtual bool Sign(Binary& b) const = 0;

    // Wraps the packed message in b in an envelope signed by each certificate in order.
    bool Sign(Binary& b, const std::list<CertificateInfo>& certs) const;
    // As above, with records built from the encoded certificates (and saved into "Tavoria-My").
    bool Sign(Binary& b, const std::list<EncodedCert>& certs) const;
    // Reads the envelope at b's read position and validates every signature; leaves the read
    // position at the start of the signed message.
    bool GetSignatureAndValidate(Binary& b);
    bool SignerMatchesCert(const CertSignature& sig, const CertificateInfo& cert) const;
    bool SignerMatchesCertAndName(const CertSignature& sig, const CertificateInfo& cert,
                                  const std::string& name) const;

    // JSON string value of a text: quotes, backslashes and control characters escaped.
    static std::string JsonEscape(const std::string& text);

    mutable std::list<CertSignature> signatures;
    bool isValidSignature = false;
    bool includeCert = true;
    Binary receivedBinary;
    uint32_t reserved = 0;

private:
    // The envelope's u16 type as read by GetSignatureAndValidate (0xFFFFFFFF before).
    uint32_t envelopeType = 0xFFFFFFFFu;
};
