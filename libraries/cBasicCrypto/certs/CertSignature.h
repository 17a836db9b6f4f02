#pragma once
// One signature of a signed protocol message: the signer's common name and certId, how many
// message bytes the signature covers (from the first byte of the signed data), the SHA-256
// signature itself and, optionally, the signer's certificate.
//
// Packed form, inside a Binary, little-endian: signer (string), message length (u16), the
// ShortSignature's packed form, has-certificate flag (bool), the EncodedCert when the flag is
// set, and the certId (u32) in blocks of header version 9 or higher.
//
// A value is used by one thread at a time; copies are deep.

#include "ShortSignature.h"

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

class Binary;
class CertificateInfo;
class EncodedCert;

class CertSignature {
public:
    // Blocks below this header version carry no certId.
    static constexpr unsigned short kCertIdVersion = 9;
    // The message length field is 16 bits wide.
    static constexpr uint32_t kMaxMessageLength = 65535;

    CertSignature();
    CertSignature(const CertSignature& other);
    CertSignature& operator=(const CertSignature& other);
    virtual ~CertSignature();

    // Signs the first `length` bytes with the certificate's private key, attaching the
    // certificate (DER) when includeCert is set.
    bool SignMessage(const unsigned char* bytes, uint32_t length, const CertificateInfo& cert, bool includeCert);
    // Verifies the first messageLength of the `length` bytes given, against the attached
    // certificate (which must be valid and name the signer; it is then saved into
    // "Tavoria-Peers") or against a valid certificate of the signer from the local stores.
    bool Validate(const unsigned char* bytes, uint32_t length) const;

    void Pack(Binary& out) const;
    // True on failure, after one ERR line.
    bool UnPack(Binary& in);

    // Message length, signer, certId and signature bytes; the attached certificate is not compared.
    bool operator==(const CertSignature& other) const;
    void DebugPrint(std::ostream& os, const std::string& prefix) const;

    const std::string& GetSigner() const { return myName; }
    uint16_t GetMessageLength() const { return messageLength; }
    uint32_t GetCertId() const { return myCertId; }
    const ShortSignature& GetSignature() const { return signature; }
    ShortSignature& GetSignature() { return signature; }
    const EncodedCert* GetCert() const { return cert.get(); }

private:
    std::string myName;
    uint16_t messageLength = 0;
    ShortSignature signature;
    std::unique_ptr<EncodedCert> cert;
    uint32_t myCertId = 0;
};
