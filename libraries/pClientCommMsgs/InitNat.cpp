/*
 * Builds, reads and signs the NAT greeting, whose one field of its own, myCommonName, is both the
 * content and the name used to find certificates. Packing and unpacking run the SignedMessage part
 * first and then the name, so both sides must keep that order. ValidSigner relies on the name that
 * UnPackMessage stored, so it has a meaning only after a successful decode.
 */
#include "InitNat.h"

#include <list>

#include "CertStore.h"
#include "CertificateInfo.h"
#include "Log.h"

bool InitNat::inited = false;

InitNat::InitNat(const SecureName& myCommonName) : SignedMessage(mtype::InitNat), myCommonName(myCommonName) {
    // Both constructors clear this, so a greeting made for decoding carries the same setting as
    // one made for sending.
    includeCert = false;
}

InitNat::InitNat() : SignedMessage(mtype::InitNat) { includeCert = false; }

InitNat::InitNat(const InitNat& other) = default;

InitNat& InitNat::operator=(const InitNat& other) {
    if (this == &other) return *this;
    SignedMessage::operator=(other);
    myCommonName = other.myCommonName;
    return *this;
}

InitNat::~InitNat() = default;

bool InitNat::CheckInited() const { return inited; }

void InitNat::DebugPrint(std::ostream& os, const std::string& prefix) const {
    SignedMessage::DebugPrint(os, prefix);
    os << prefix << "<< class InitNat >>\n";
    os << prefix << "  myCommonName:" << static_cast<const std::string&>(myCommonName) << "\n";
}

void InitNat::PackMessage(Binary& b) const {
    SignedMessage::PackMessage(b);
    b.WriteString(myCommonName);
}

// Returns true on failure, as do the other unpack methods. A read can fail by exception or through
// the error state of the buffer, so both are checked.
bool InitNat::UnPackMessage(Binary& b) {
    if (SignedMessage::UnPackMessage(b)) return true;
    try {
        std::string name;
        b.ReadString(name);
        myCommonName = SecureName(name);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "InitNat::UnPackMessage Binary Error");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "InitNat::UnPackMessage Binary Error");
        return true;
    }
    return false;
}

bool InitNat::ValidSigner() const {
    // Zero signatures or two are refused; the sender signs with one certificate only.
    if (signatures.size() != 1) return false;
    CertificateInfo cert(myCommonName, 0, CertStore::kPeersStore);
    return SignerMatchesCertAndName(signatures.front(), cert, myCommonName);
}

bool InitNat::Sign(Binary& b) const {
    const std::list<CertificateInfo> certs{CertificateInfo(myCommonName, 0, CertStore::kMyStore)};
    return SignedMessage::Sign(b, certs);
}

// Returns null when decoding fails; otherwise the caller owns the message.
BaseMessage* InitNat::CreateAndUnPack(Binary& b) {
    auto* message = new InitNat();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
