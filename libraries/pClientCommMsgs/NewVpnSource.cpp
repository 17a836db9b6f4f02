/*
 * Announces a changed source name in a signed message, and serves as the base for messages that
 * add more fields. The new name is both the payload and the key to the signature: it selects the
 * certificate for signing and the one the receiver checks against. A subclass passes its own type
 * to the protected-style constructors and inherits the signing rules unless it overrides them.
 */
#include "NewVpnSource.h"

#include <list>

#include "CertStore.h"
#include "CertificateInfo.h"
#include "Log.h"

bool NewVpnSource::inited = false;

NewVpnSource::NewVpnSource(const SecureName& newSource) : SignedMessage(mtype::NewVpnSource), mNewSource(newSource) {}

NewVpnSource::NewVpnSource(mtype::MessageType type) : SignedMessage(type) {}

// For subclasses that already know the name; the type they pass is what marks the message as
// theirs.
NewVpnSource::NewVpnSource(mtype::MessageType type, const SecureName& newSource)
    : SignedMessage(type), mNewSource(newSource) {}

NewVpnSource::NewVpnSource() : SignedMessage(mtype::NewVpnSource) {}

NewVpnSource::NewVpnSource(const NewVpnSource& other) = default;

NewVpnSource& NewVpnSource::operator=(const NewVpnSource& other) {
    if (this == &other) return *this;
    SignedMessage::operator=(other);
    mNewSource = other.mNewSource;
    return *this;
}

NewVpnSource::~NewVpnSource() = default;

bool NewVpnSource::CheckInited() const { return inited; }

void NewVpnSource::DebugPrint(std::ostream& os, const std::string& prefix) const {
    SignedMessage::DebugPrint(os, prefix);
    os << prefix << "<< class NewVpnSource >>\n";
    os << prefix << "mNewSource = " << static_cast<const std::string&>(mNewSource) << "\n";
}

void NewVpnSource::PackMessage(Binary& b) const {
    // The signed base writes its part first, and UnPackMessage relies on that order.
    SignedMessage::PackMessage(b);
    b.WriteString(mNewSource);
}

bool NewVpnSource::UnPackMessage(Binary& b) {
    if (SignedMessage::UnPackMessage(b)) return true;
    try {
        std::string name;
        b.ReadString(name);
        // Read into a plain string first, so mNewSource changes only once the read has returned
        // without throwing.
        mNewSource = SecureName(name);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "NewVpnSource::UnPackMessage Binary exception");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "NewVpnSource::UnPackMessage Binary Error");
        return true;
    }
    return false;
}

bool NewVpnSource::ValidSigner() const {
    // No signature or more than one is refused, which also keeps front() off an empty list.
    if (signatures.size() != 1) return false;
    // The name comes from the message itself, so this shows that the sender holds that name, not
    // that the change is wanted.
    CertificateInfo cert(mNewSource, 0, CertStore::kPeersStore);
    return SignerMatchesCertAndName(signatures.front(), cert, mNewSource);
}

bool NewVpnSource::Sign(Binary& b) const {
    const std::list<CertificateInfo> certs{CertificateInfo(mNewSource, 0, CertStore::kMyStore)};
    return SignedMessage::Sign(b, certs);
}

BaseMessage* NewVpnSource::CreateAndUnPack(Binary& b) {
    auto* message = new NewVpnSource();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
