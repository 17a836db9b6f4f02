/*
 * Ties a signer's name and certId to a signature over the first bytes of a message, and checks
 * that tie again on the receiving side. SignMessage fills the fields that Pack writes; UnPack
 * reads them back in the same order, after which Validate checks them against the message bytes.
 * An attached certificate is first checked itself and then supplies the key; without one, the
 * signature object verifies by name and certId.
 */
#include "CertSignature.h"

#include "Binary.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "DomainName.h"
#include "EncodedCert.h"
#include "Log.h"

#include <ios>

CertSignature::CertSignature() : signature("sha256") {}

CertSignature::CertSignature(const CertSignature& other)
    : myName(other.myName),
      messageLength(other.messageLength),
      signature(other.signature),
      cert(other.cert ? std::make_unique<EncodedCert>(*other.cert) : nullptr),
      myCertId(other.myCertId) {}

CertSignature& CertSignature::operator=(const CertSignature& other) {
    // Needed before the reset below, which would otherwise destroy the certificate that is about
    // to be copied.
    if (this == &other)
        return *this;
    cert.reset();
    myName = other.myName;
    messageLength = other.messageLength;
    signature = other.signature;
    if (other.cert)
        cert = std::make_unique<EncodedCert>(*other.cert);
    myCertId = other.myCertId;
    return *this;
}

CertSignature::~CertSignature() = default;

// The name and certId are set before the checks, so after a false result the object may be half
// changed and is not fit to be packed.
bool CertSignature::SignMessage(const unsigned char* bytes, uint32_t length, const CertificateInfo& signer,
                                bool includeCert) {
    myName = signer.GetCommonName();
    myCertId = signer.mCertId;
    if (length > kMaxMessageLength)
        return false;
    // The check above keeps this cast exact: 65535 fits, while 65536 would wrap to 0 and the
    // signature would claim to cover nothing.
    messageLength = static_cast<uint16_t>(length);
    if (includeCert) {
        std::unique_ptr<EncodedCert> encoded(signer.GetEncodedCert());
        if (!encoded || encoded->GetDataLength() == 0)
            return false;
        cert = std::move(encoded);
    } else {
        cert.reset();
    }
    return signature.Sign(bytes, length, signer);
}

bool CertSignature::Validate(const unsigned char* bytes, uint32_t length) const {
    // More bytes than the signature covers are accepted: with messageLength 100 and length 120,
    // the last 20 take no part in the check.
    if (length < messageLength)
        return false;
    if (!cert) {
        if (!signature.Verify(bytes, messageLength, myName, myCertId)) {
            logger.Write(Log::ERR, "CertSignature::Validate: %s not valid.", myName.c_str());
            return false;
        }
        return true;
    }
    CertificateInfo attached(*cert, CertStore::kPeersStore, false, true);
    const std::string cn = attached.GetCommonName();
    int err = 0;
    if (!attached.IsValidTavoriaCert(err, true)) {
        logger.Write(Log::ERR, "CertSignature::Validate: %s failed %s.", cn.c_str(),
                     err != 0 ? "REGISTRAR ERROR" : "INVALID CERT");
        return false;
    }
    // A valid certificate of one identity must not vouch for a signature in another's name,
    // nor be filed as that identity's certificate.
    if (!(DomainName(cn) == DomainName(myName))) {
        logger.Write(Log::ERR, "CertSignature::Validate: certificate %s does not belong to signer %s.", cn.c_str(),
                     myName.c_str());
        return false;
    }
    if (!signature.Verify(bytes, messageLength, attached)) {
        logger.Write(Log::ERR, "CertSignature::Validate: %s verfy failed.", cn.c_str());
        return false;
    }
    // Stored only after the signature has verified, so a message that fails leaves nothing in the
    // store.
    attached.SaveToStore(false);
    return true;
}

void CertSignature::Pack(Binary& out) const {
    out.WriteString(myName);
    out.WriteUShort(messageLength);
    signature.Pack(out);
    out.WriteBool(cert != nullptr);
    if (cert)
        cert->Pack(out);
    if (out.GetVersion() >= kCertIdVersion)
        out.WriteULong(myCertId);
}

bool CertSignature::UnPack(Binary& in) {
    try {
        in.ReadString(myName);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "CertSignature::UnPack binary exception");
        return true;
    }
    try {
        in.ReadUShort(messageLength);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "CertSignature::UnPack binary exception");
        return true;
    }
    try {
        if (signature.UnPack(in)) {
            // Once the signature part has failed, the length is zeroed so that the object no
            // longer claims to cover message bytes.
            messageLength = 0;
            return true;
        }
    } catch (...) {
        logger.Write(Log::ERR, "CertSignature::UnPack signature UnPack binary exception");
        messageLength = 0;
        return true;
    }
    try {
        bool hasCert = false;
        in.ReadBool(hasCert);
        // Dropped even when the block has no certificate, so that a reused object does not keep
        // the one from an earlier block.
        cert.reset();
        if (hasCert) {
            // A certificate of a length out of range stays empty; its validation then fails.
            cert = std::make_unique<EncodedCert>();
            cert->UnPack(in);
        }
        // Blocks below kCertIdVersion, such as version 8, leave this at 0.
        myCertId = 0;
        if (in.GetVersion() >= kCertIdVersion)
            in.ReadULong(myCertId);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "CertSignature::UnPack binary exception");
        return true;
    }
    if (in.GetError()) {
        logger.Write(Log::ERR, "CertSignature::UnPack binary exception");
        return true;
    }
    return false;
}

bool CertSignature::operator==(const CertSignature& other) const {
    return messageLength == other.messageLength && myName == other.myName && myCertId == other.myCertId &&
           signature == other.signature;
}

void CertSignature::DebugPrint(std::ostream& os, const std::string& prefix) const {
    os << "<< class CertSignature >>\n";
    os << prefix << "MyName = " << myName << "\n";
    os << prefix << "myCertId = " << std::hex << myCertId << std::dec << "\n";
    os << prefix << "messageLength = " << std::hex << messageLength << std::dec << "\n";
    os << prefix << "Signature: \n";
    signature.DebugPrint(os, prefix);
    if (cert)
        cert->DebugPrint(os, prefix);
}
