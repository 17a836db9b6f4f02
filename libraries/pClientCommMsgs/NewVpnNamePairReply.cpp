/*
 * Carries the verdict on a name pair back to the side that asked, under a signature. Both names
 * travel with the verdict, in the same order for packing and unpacking. The signature is tied to
 * the destination name in both directions: Sign picks the certificate from the own store, and
 * ValidSigner looks for the same name in the peers' store. Changing the name used in one of them
 * without the other would make valid replies fail.
 */
#include "NewVpnNamePairReply.h"

#include <list>

#include "CertStore.h"
#include "CertificateInfo.h"
#include "Log.h"

bool NewVpnNamePairReply::inited = false;

NewVpnNamePairReply::NewVpnNamePairReply(const SecureName& newSource, const SecureName& newDestination,
                                         bool accepted)
    : SignedMessage(mtype::NewVpnNamePairReply),
      mNewSource(newSource),
      mNewDestination(newDestination),
      mAcceptedFlg(accepted) {}

NewVpnNamePairReply::NewVpnNamePairReply() : SignedMessage(mtype::NewVpnNamePairReply) {}

NewVpnNamePairReply::NewVpnNamePairReply(const NewVpnNamePairReply& other) = default;

NewVpnNamePairReply& NewVpnNamePairReply::operator=(const NewVpnNamePairReply& other) {
    if (this == &other) return *this;
    // The base part has to be assigned explicitly, because a hand-written operator= does not do it
    // on its own.
    SignedMessage::operator=(other);
    mNewSource = other.mNewSource;
    mNewDestination = other.mNewDestination;
    mAcceptedFlg = other.mAcceptedFlg;
    return *this;
}

NewVpnNamePairReply::~NewVpnNamePairReply() = default;

bool NewVpnNamePairReply::CheckInited() const { return inited; }

void NewVpnNamePairReply::DebugPrint(std::ostream& os, const std::string& prefix) const {
    SignedMessage::DebugPrint(os, prefix);
    os << prefix << "<< class NewVpnNamePairReply >>\n";
    os << prefix << "mNewSource =      " << static_cast<const std::string&>(mNewSource) << "\n";
    os << prefix << "mNewDestination = " << static_cast<const std::string&>(mNewDestination) << "\n";
    os << prefix << "mAcceptedFlg =    " << mAcceptedFlg << "\n";
}

void NewVpnNamePairReply::PackMessage(Binary& b) const {
    SignedMessage::PackMessage(b);
    b.WriteString(mNewSource);
    b.WriteString(mNewDestination);
    b.WriteBool(mAcceptedFlg);
}

bool NewVpnNamePairReply::UnPackMessage(Binary& b) {
    if (SignedMessage::UnPackMessage(b)) return true;
    try {
        std::string source;
        std::string destination;
        b.ReadString(source);
        b.ReadString(destination);
        // The flag is read before either name is stored, so an exception in any of the three reads
        // leaves both name members as they were.
        b.ReadBool(mAcceptedFlg);
        mNewSource = SecureName(source);
        mNewDestination = SecureName(destination);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in NewVpnNamePairReply::UnPackMessage");
        return true;
    }
    // Reads can fail by setting the error flag instead of throwing; by then the members may
    // already be overwritten, so a caller must discard the message on true.
    if (b.GetError()) {
        logger.Write(Log::ERR, "NewVpnNamePairReply::UnPackMessage Binary Error");
        return true;
    }
    return false;
}

bool NewVpnNamePairReply::ValidSigner() const {
    // Exactly one signature is accepted. The test also protects front(), which is undefined on an
    // empty list.
    if (signatures.size() != 1) return false;
    // For a reply about the pair a -> b, the signer must match b's certificate; one signed by a is
    // refused.
    CertificateInfo cert(mNewDestination, 0, CertStore::kPeersStore);
    return SignerMatchesCertAndName(signatures.front(), cert, mNewDestination);
}

bool NewVpnNamePairReply::Sign(Binary& b) const {
    // A list with a single certificate, which fits the one signature that ValidSigner demands.
    const std::list<CertificateInfo> certs{CertificateInfo(mNewDestination, 0, CertStore::kMyStore)};
    return SignedMessage::Sign(b, certs);
}

BaseMessage* NewVpnNamePairReply::CreateAndUnPack(Binary& b) {
    auto* message = new NewVpnNamePairReply();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
