/*
 * Wraps a packed message in an envelope of signatures and takes it apart again on receipt. Going
 * out, Pack has the class write its fields, then calls the class's one-argument Sign, which picks
 * the certificates and hands them to the list overload here. Coming in, UnPack runs
 * GetSignatureAndValidate, UnPackMessage and ValidSigner in that order: the first moves the read
 * position to the fields and fills the signature list, the second fills the fields, and a signer
 * rule may need both. The SignerMatches helpers are building blocks for such rules.
 */
#include "SignedMessage.h"

#include "CertStore.h"
#include "CertificateInfo.h"
#include "DomainName.h"
#include "EncodedCert.h"
#include "Log.h"

#include <cstdio>

SignedMessage::SignedMessage(mtype::MessageType type) : BaseMessage(type) { CheckInited(); }

// Members are listed by hand here and in operator=, so a new field has to be added to both or
// copies silently lose it.
SignedMessage::SignedMessage(const SignedMessage& other)
    : BaseMessage(other),
      signatures(other.signatures),
      isValidSignature(other.isValidSignature),
      includeCert(other.includeCert),
      receivedBinary(other.receivedBinary),
      reserved(other.reserved),
      envelopeType(other.envelopeType) {}

SignedMessage& SignedMessage::operator=(const SignedMessage& other) {
    if (this == &other)
        return *this;
    BaseMessage::operator=(other);
    signatures = other.signatures;
    isValidSignature = other.isValidSignature;
    includeCert = other.includeCert;
    receivedBinary = other.receivedBinary;
    reserved = other.reserved;
    envelopeType = other.envelopeType;
    return *this;
}

SignedMessage::~SignedMessage() = default;

// Writes the block kept by UnPack again without signing, so the original signatures go out
// unchanged. The stored header is skipped and only its version is carried over; with nothing
// stored, no bytes are written.
void SignedMessage::PackAsIs(Binary& b) const {
    const unsigned char* data = receivedBinary.GetData();
    if (data != nullptr && receivedBinary.GetDataSize() > 0)
        b.WriteBytes(data + Binary::kHeaderSize, receivedBinary.GetDataSize());
    b.SetVersion(receivedBinary.GetVersion());
}

// Both calls dispatch to the derived class. Sign rewrites the buffer in place and can stop halfway
// through the envelope, hence the Clear on failure.
void SignedMessage::Pack(Binary& b) const {
    PackMessage(b);
    if (!Sign(b))
        b.Clear();
}

void SignedMessage::DebugPrint(std::ostream& os, const std::string& prefix) const {
    BaseMessage::DebugPrint(os, prefix);
    os << prefix << "<< class SignedMessage >>\n";
    os << prefix << "isValidSignature = " << (isValidSignature ? 1 : 0) << "\n";
    os << prefix << "signatures = \n";
    for (size_t i = 0; i < signatures.size(); ++i)
        os << prefix << "  " << "Signature dump suppressed\n";
}

void SignedMessage::PackMessage(Binary& b) const {
    BaseMessage::PackMessage(b);
    b.WriteULong(reserved);
}

bool SignedMessage::UnPackMessage(Binary& b) {
    try {
        if (BaseMessage::UnPackMessage(b))
            return true;
        // Version 1.4 has no reserved word, while 1.5 and 2.0 do. For the older layout the member
        // keeps its previous value, and the derived class's fields start right here.
        if (mMinorVersion > kLastMinorWithoutReserved || mMajorVersion != 1) {
            b.ReadULong(reserved);
            return b.GetError();
        }
        return false;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in SignedMessage::UnPackMessage");
        return true;
    }
}

bool SignedMessage::Sign(Binary& b, const std::list<CertificateInfo>& certs) const {
    // The buffer is both input and output: the packed message is copied out before Clear, because
    // the envelope has to come first in the rebuilt block.
    Binary message(b);
    b.Clear();
    b.WriteUShort(static_cast<unsigned short>(mType));
    b.WriteBool(includeCert);
    b.WriteULong(static_cast<unsigned int>(certs.size()));
    signatures.clear();
    const unsigned char* data = message.GetData();
    // Signatures cover the bytes after the block header. A block too short to hold a header gives
    // a null payload of size 0 and takes the SHA-1 branch below, so signing it fails.
    const bool hasHeader = data != nullptr && message.GetTotalSize() >= Binary::kHeaderSize;
    const unsigned char* payload = hasHeader ? data + Binary::kHeaderSize : nullptr;
    const uint32_t payloadSize = hasHeader ? message.GetDataSize() : 0;
    for (const CertificateInfo& cert : certs) {
        CertSignature sig;
        // Old layouts name SHA-1, which signing refuses.
        if (!hasHeader || message.GetVersion() <= kLastSha1Version)
            sig.GetSignature() = ShortSignature("sha1");
        if (!sig.SignMessage(payload, payloadSize, cert, includeCert))
            return false;
        signatures.push_back(sig);
        sig.Pack(b);
    }
    // The payload goes last, right up to the end of the block, because the receiver compares each
    // signature's length with what remains after the records. A 120-byte payload is signed as 120
    // and must be found as 120.
    if (payloadSize > 0)
        b.WriteBytes(payload, payloadSize);
    return !b.GetError();
}

// List order is kept, so the signatures come out in the order of the encoded certificates.
bool SignedMessage::Sign(Binary& b, const std::list<EncodedCert>& certs) const {
    std::list<CertificateInfo> records;
    for (const EncodedCert& cert : certs)
        records.emplace_back(cert, CertStore::kMyStore, true, true);
    return Sign(b, records);
}

std::string SignedMessage::JsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Without the unsigned cast, a byte such as 0xC3 could be negative where char is signed,
        // pass the "below 0x20" test and be escaped. As it is, bytes from 0x80 up are copied
        // through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += ch;
            }
        }
    }
    return out;
}

bool SignedMessage::GetSignatureAndValidate(Binary& b) {
    try {
        unsigned short type = 0;
        uint32_t count = 0;
        b.ReadUShort(type);
        envelopeType = type;
        b.ReadBool(includeCert);
        b.ReadULong(count);
        isValidSignature = false;
        // Refusing a count of 0 also means the flag set after the validation loop cannot be
        // reached without at least one validated signature.
        if (b.GetError() || count == 0 || count > kMaxSignatures)
            return false;
        signatures.clear();
        for (uint32_t i = 0; i < count; ++i) {
            CertSignature sig;
            // A record that does not unpack leaves the read position anywhere: stop here.
            if (sig.UnPack(b) || b.GetError())
                return false;
            signatures.push_back(sig);
        }
        // The records have been consumed, so the read position is now the first signed byte.
        // Validation works on the raw pointer and does not move it, which lets UnPackMessage
        // continue from here.
        const uint32_t start = b.GetReadPos();
        const uint32_t available = b.GetTotalSize() - start;
        const unsigned char* message = b.GetData() + start;
        for (const CertSignature& sig : signatures) {
            // Every field read from the message must be covered: a signature that stops short
            // of the block's end would let unsigned bytes be read as fields.
            const bool coversAll = sig.GetMessageLength() == available;
            if (!coversAll)
                logger.Write(Log::ERR,
                             "SignedMessage::GetSignatureAndValidate: signature of %s covers %u of the %u "
                             "message bytes",
                             sig.GetSigner().c_str(), static_cast<unsigned>(sig.GetMessageLength()),
                             static_cast<unsigned>(available));
            if (!coversAll || !sig.Validate(message, available)) {
                const std::string typeName = BaseMessage::TypeToStr(static_cast<mtype::MessageType>(type));
                const std::string json = "{ \n  \"Error\": \"SIGNATURE VALIDATION FAILED\", \n  \"MessageType\": \"" +
                                         JsonEscape(typeName) + "\",\n  \"Signer\": \"" +
                                         JsonEscape(sig.GetSigner()) + "\"\n}";
                logger.Write(Log::EVENT, "%s", json.c_str());
                return false;
            }
        }
        isValidSignature = true;
        return true;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in SignedMessage::GetSignatureAndValidate");
    } catch (...) {
        logger.Write(Log::ERR, "Catch-all exception handler in SignedMessage::GetSignatureAndValidate");
    }
    return false;
}

// A failed check does not end the function, so the log names each reason and the result combines
// them. After a true return the fields may be partly filled or come from unverified bytes, and
// must not be used.
bool SignedMessage::UnPack(Binary& b) {
    receivedBinary = b;
    // A u16 read from the envelope cannot reach this value, so it marks a type that has not been
    // read and clears the one from an earlier UnPack.
    envelopeType = 0xFFFFFFFFu;
    const bool signatureOk = GetSignatureAndValidate(b);
    bool unpackFailed = true;
    try {
        unpackFailed = UnPackMessage(b);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in SignedMessage::UnPackMessage");
    }
    // The envelope's type chooses the class that decodes the message but is not covered by
    // the signatures, so it must name the signed message's own type.
    if (!unpackFailed && envelopeType != static_cast<uint32_t>(mType)) {
        logger.Write(Log::ERR, "SignedMessage::UnPack: envelope type %s does not match message type %s",
                     BaseMessage::TypeToStr(static_cast<mtype::MessageType>(envelopeType)).c_str(),
                     TypeToStr().c_str());
        unpackFailed = true;
    }
    const bool signerOk = ValidSigner();
    const std::string name = TypeToStr();
    if (!signatureOk)
        logger.Write(Log::ERR, "Invalid signature for %s message.\n", name.c_str());
    if (unpackFailed)
        logger.Write(Log::ERR, "Invalid unpack for %s message.\n", name.c_str());
    if (!signerOk)
        logger.Write(Log::ERR, "Invalid signer for %s message.\n", name.c_str());
    if (b.GetError())
        logger.Write(Log::ERR, "SignedMessage::UnPackMessage binary exception");
    return !signatureOk || unpackFailed || !signerOk;
}

bool SignedMessage::SignerMatchesCert(const CertSignature& sig, const CertificateInfo& cert) const {
    int err = 0;
    const std::string cn = cert.GetCommonName();
    // The err output separates two refusals in the log: 0 means the certificate itself was
    // rejected, anything else that the registrar check could not be completed. Both return false.
    if (!cert.IsValidTavoriaCert(err, true)) {
        logger.Write(Log::WARNING, "Invalid %s: Certificate %s found in Tavoria store is %s", TypeToStr().c_str(),
                     cn.c_str(), err == 0 ? " not a valid Tavoria cert." : " not verified due to REGISTRAR ERROR");
        return false;
    }
    // Names are compared as DomainName objects, not as raw strings, so that class decides what
    // counts as equal.
    if (!(DomainName(cn) == DomainName(sig.GetSigner()))) {
        logger.Write(Log::WARNING, "Invalid %s: Certificate %s name does not match signing cert's name %s.\n",
                     TypeToStr().c_str(), cn.c_str(), sig.GetSigner().c_str());
        return false;
    }
    return true;
}

bool SignedMessage::SignerMatchesCertAndName(const CertSignature& sig, const CertificateInfo& cert,
                                             const std::string& name) const {
    if (!SignerMatchesCert(sig, cert))
        return false;
    const std::string cn = cert.GetCommonName();
    // Together with the check above, this ties three names to each other: the certificate's common
    // name, the signature's signer and the name the caller expects.
    if (!(DomainName(cn) == DomainName(name))) {
        logger.Write(Log::WARNING, "Invalid %s: Certificate %s name and common name %s do not match.\n",
                     TypeToStr().c_str(), cn.c_str(), name.c_str());
        return false;
    }
    return true;
}
