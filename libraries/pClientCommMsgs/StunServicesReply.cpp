/*
 * Encodes, decodes, signs and checks a relay's answer about the address it saw and the
 * reachability of a port. The sender's name and certificate id travel inside the message: Sign
 * uses the pair to pick a certificate from kMyStore, and ValidSigner uses it to pick one from
 * kPeersStore. A received message must therefore be decoded before its signer can be checked.
 */
#include "StunServicesReply.h"

#include <list>

#include "CertStore.h"
#include "CertificateInfo.h"
#include "Log.h"

bool StunServicesReply::inited = false;

StunServicesReply::StunServicesReply() : SignedMessage(mtype::StunServicesReply) {}

StunServicesReply::StunServicesReply(const StunServicesReply& other) = default;

StunServicesReply& StunServicesReply::operator=(const StunServicesReply& other) {
    if (this == &other) return *this;
    SignedMessage::operator=(other);
    mFromName = other.mFromName;
    mToName = other.mToName;
    mIpAddress = other.mIpAddress;
    mPortA = other.mPortA;
    mPortB = other.mPortB;
    mPortAccessible = other.mPortAccessible;
    mCertId = other.mCertId;
    return *this;
}

StunServicesReply::~StunServicesReply() = default;

bool StunServicesReply::CheckInited() const { return inited; }

void StunServicesReply::DebugPrint(std::ostream& os, const std::string& prefix) const {
    SignedMessage::DebugPrint(os, prefix);
    os << prefix << "<< class StunServicesReply >>\n";
    os << prefix << "mFromName:            " << mFromName << "\n";
    os << prefix << "mCertId:              " << mCertId << "\n";
    os << prefix << "mToName:              " << mToName << "\n";
    os << prefix << "mIpAddress:           " << mIpAddress.GetStr() << "\n";
    os << prefix << "mPortA:               " << mPortA << "\n";
    os << prefix << "mPortB:               " << mPortB << "\n";
    os << prefix << "mPortAccessible:      " << mPortAccessible << "\n";
}

// The port access and certificate id come last because the decoder accepts messages that lack
// them; the order must match UnPackMessage.
void StunServicesReply::PackMessage(Binary& b) const {
    SignedMessage::PackMessage(b);
    b.WriteString(mFromName);
    b.WriteString(mToName);
    mIpAddress.Pack(b);
    b.WriteUShort(mPortA);
    b.WriteUShort(mPortB);
    b.WriteUShort(mPortAccessible);
    b.WriteULong(mCertId);
}

// Returns true on failure, false on success.
bool StunServicesReply::UnPackMessage(Binary& b) {
    if (SignedMessage::UnPackMessage(b)) return true;
    try {
        b.ReadString(mFromName);
        b.ReadString(mToName);
        // Decoding into a local leaves mIpAddress untouched if the address is bad. On success the
        // member holds the BestVersion result, not the address exactly as unpacked.
        tav::IPAddr seen;
        if (seen.UnPack(b)) return true;
        mIpAddress = seen.BestVersion();
        b.ReadUShort(mPortA);
        b.ReadUShort(mPortB);
        unsigned short access = NOT_TESTED;
        if (b.ReadAvail() > 0) b.ReadUShort(access);
        // The cast does no range check: a received 7 is stored as 7, matches none of the three
        // enumerators and prints as nothing.
        mPortAccessible = static_cast<PortAccess>(access);
        // Logging does not end the decode; the final return hands the error to the caller.
        if (b.GetError()) logger.Write(Log::ERR, "StunServicesReply::UnPackMessage binary exception");
        mCertId = 0;
        // A whole u32 must be left. With three bytes remaining nothing is read and the id stays 0.
        if (b.ReadAvail() >= 4) b.ReadULong(mCertId);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in StunServicesReply::UnPackMessage");
        return true;
    }
    return b.GetError();
}

bool StunServicesReply::ValidSigner() const {
    // Exactly one signature is accepted; this test also keeps front() from being called on an
    // empty list.
    if (signatures.size() != 1) return false;
    CertificateInfo cert(mFromName, mCertId, CertStore::kPeersStore);
    return SignerMatchesCertAndName(signatures.front(), cert, mFromName);
}

// Uses the name and id that PackMessage writes, so set both before signing.
bool StunServicesReply::Sign(Binary& b) const {
    const std::list<CertificateInfo> certs{CertificateInfo(mFromName, mCertId, CertStore::kMyStore)};
    return SignedMessage::Sign(b, certs);
}

// The caller owns the returned object; null means the decode failed.
BaseMessage* StunServicesReply::CreateAndUnPack(Binary& b) {
    auto* message = new StunServicesReply();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}

// There is no default case, so an unknown value falls through to the plain return and leaves the
// stream unchanged.
std::ostream& operator<<(std::ostream& os, StunServicesReply::PortAccess access) {
    switch (access) {
        case StunServicesReply::IS_ACCESSIBLE: return os << "IS_ACCESSIBLE";
        case StunServicesReply::NOT_ACCESSIBLE: return os << "NOT_ACCESSIBLE";
        case StunServicesReply::NOT_TESTED: return os << "NOT_TESTED";
    }
    return os;
}
