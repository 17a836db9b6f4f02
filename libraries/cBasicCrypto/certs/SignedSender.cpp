/*
 * Carries a sender name, the sender's certificate id and a recipient name in a message signed by
 * the sender alone. The name and id choose the certificate on both sides: Sign looks it up in the
 * own store, ValidSigner in the peers store. On receipt those two fields come from the message
 * itself, so ValidSigner gives a meaningful answer only after UnPackMessage has filled them.
 */
#include "SignedSender.h"

#include "CertStore.h"
#include "CertificateInfo.h"
#include "Log.h"

#include <ios>
#include <list>

bool SignedSender::inited = false;

SignedSender::SignedSender(mtype::MessageType type) : SignedMessage(type) {}

SignedSender::SignedSender(const SecureName& sender, uint32_t senderCertId, const SecureName& recipient)
    : SignedMessage(mtype::SignedSender), mSender(sender), mSenderCertId(senderCertId), mRecipient(recipient) {}

SignedSender::SignedSender(const SignedSender& other) = default;

// The copy constructor is defaulted but this is written out, so a new member must be added here by
// hand.
SignedSender& SignedSender::operator=(const SignedSender& other) {
    if (this == &other)
        return *this;
    SignedMessage::operator=(other);
    mSender = other.mSender;
    mSenderCertId = other.mSenderCertId;
    mRecipient = other.mRecipient;
    return *this;
}

SignedSender::~SignedSender() = default;

bool SignedSender::CheckInited() const { return inited; }

void SignedSender::DebugPrint(std::ostream& os, const std::string& prefix) const {
    SignedMessage::DebugPrint(os, prefix);
    os << prefix << "<< class SignedSender >>\n";
    os << prefix << "mSender =       " << static_cast<const std::string&>(mSender) << "\n";
    os << prefix << "mSenderCertId = " << std::hex << mSenderCertId << std::dec << "\n";
    os << prefix << "mRecipient =    " << static_cast<const std::string&>(mRecipient) << "\n";
}

// UnPackMessage reads in this same order; the id stays last because the reader treats it as
// optional.
void SignedSender::PackMessage(Binary& b) const {
    SignedMessage::PackMessage(b);
    b.WriteString(mSender);
    b.WriteString(mRecipient);
    b.WriteULong(mSenderCertId);
}

bool SignedSender::UnPackMessage(Binary& b) {
    if (SignedMessage::UnPackMessage(b))
        return true;
    try {
        std::string sender;
        std::string recipient;
        b.ReadString(sender);
        b.ReadString(recipient);
        mSender = SecureName(sender);
        mRecipient = SecureName(recipient);
        mSenderCertId = 0;
        // With exactly 4 bytes left the id is read; with 3 or fewer it stays 0. The first
        // comparison keeps the subtraction from going below zero.
        if (b.GetTotalSize() >= b.GetReadPos() && b.GetTotalSize() - b.GetReadPos() >= 4)
            b.ReadULong(mSenderCertId);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "SignedSender::UnPackMessage Binary exception");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "SignedSender::UnPackMessage binary exception");
        return true;
    }
    return false;
}

bool SignedSender::ValidSigner() const {
    // Exactly one signature is required, which also guarantees that front() below has an element.
    if (signatures.size() != 1)
        return false;
    CertificateInfo cert(mSender, mSenderCertId, CertStore::kPeersStore);
    return SignerMatchesCertAndName(signatures.front(), cert, mSender);
}

bool SignedSender::Sign(Binary& b) const {
    const std::list<CertificateInfo> certs{CertificateInfo(mSender, mSenderCertId, CertStore::kMyStore)};
    return SignedMessage::Sign(b, certs);
}

// The caller owns the returned object and must delete it; a message that fails any check in UnPack
// is destroyed here and yields nullptr.
BaseMessage* SignedSender::CreateAndUnPack(Binary& b) {
    auto* message = new SignedSender(mtype::SignedSender);
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
