/*
 * Packs, signs, decodes and checks an identity's request for relays. The name and address are
 * written after the signed-message part and read back in the same order. The decoded name then
 * selects the certificate that ValidSigner tests the signature against, so decoding must come
 * before that check.
 */
#include "FindRelayMsg.h"

#include <list>

#include "CertStore.h"
#include "CertificateInfo.h"
#include "Log.h"

bool FindRelayMsg::inited = false;

FindRelayMsg::FindRelayMsg(const std::string& myCommonName, const tav::IPAddr& myAddress)
    : SignedMessage(mtype::FindRelayMsg), myCommonName(myCommonName), myAddress(myAddress) {}

FindRelayMsg::FindRelayMsg() : SignedMessage(mtype::FindRelayMsg) {}

FindRelayMsg::FindRelayMsg(const FindRelayMsg& other) = default;

FindRelayMsg& FindRelayMsg::operator=(const FindRelayMsg& other) {
    if (this == &other) return *this;
    SignedMessage::operator=(other);
    myCommonName = other.myCommonName;
    myAddress = other.myAddress;
    return *this;
}

FindRelayMsg::~FindRelayMsg() = default;

bool FindRelayMsg::CheckInited() const { return inited; }

void FindRelayMsg::DebugPrint(std::ostream& os, const std::string& prefix) const {
    SignedMessage::DebugPrint(os, prefix);
    os << prefix << "<< class FindRelayMsg >>\n";
    os << prefix << "myCommonName = " << myCommonName << "\n";
    os << prefix << "myAddress = " << myAddress.GetStr() << "\n";
}

void FindRelayMsg::PackMessage(Binary& b) const {
    SignedMessage::PackMessage(b);
    b.WriteString(myCommonName);
    myAddress.Pack(b);
}

bool FindRelayMsg::UnPackMessage(Binary& b) {
    if (SignedMessage::UnPackMessage(b)) return true;
    try {
        // The name is a plain string here, not a SecureName, and is stored just as ReadString
        // delivers it. The result of this read is not tested on the spot: a failure shows up as an
        // exception or in the error flag examined below.
        b.ReadString(myCommonName);
        if (myAddress.UnPack(b)) return true;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "FindRelayMsg::UnPackMessage Binary exception");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "FindRelayMsg::UnPackMessage Binary Error");
        return true;
    }
    return false;
}

// The signature count is tested first because signatures.front() needs a non-empty list.
bool FindRelayMsg::ValidSigner() const {
    if (signatures.size() != 1) return false;
    CertificateInfo cert(myCommonName, 0, CertStore::kPeersStore);
    return SignerMatchesCertAndName(signatures.front(), cert, myCommonName);
}

// Uses the own-certificate store, while ValidSigner searches the peers' store, since signer and
// checker are different parties. Both use certificate id 0 and must stay in step.
bool FindRelayMsg::Sign(Binary& b) const {
    const std::list<CertificateInfo> certs{CertificateInfo(myCommonName, 0, CertStore::kMyStore)};
    return SignedMessage::Sign(b, certs);
}

// Gives the caller ownership of the message, or null once a failed decode has been deleted.
BaseMessage* FindRelayMsg::CreateAndUnPack(Binary& b) {
    auto* message = new FindRelayMsg();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
