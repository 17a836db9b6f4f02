/*
 * Packs, signs, decodes and checks an identity's report of relays. Sign and ValidSigner form a
 * pair: one signs with the identity's own certificate, the other expects exactly that one
 * signature and looks up the certificate among the peers'. Both take the name from myCommonName,
 * so it must be set or decoded before either is called.
 */
#include "DropRelayMsg.h"

#include <list>
#include <utility>

#include "CertStore.h"
#include "CertificateInfo.h"
#include "Log.h"

bool DropRelayMsg::inited = false;

// Inside the initialiser's parentheses myCommonName means the parameter, so the by-value argument
// is moved into the member of the same name.
DropRelayMsg::DropRelayMsg(SecureName myCommonName, const std::vector<std::string>& relayNames)
    : SignedMessage(mtype::DropRelayMsg), myCommonName(std::move(myCommonName)), relayNames(relayNames) {}

DropRelayMsg::DropRelayMsg() : SignedMessage(mtype::DropRelayMsg) {}

DropRelayMsg::DropRelayMsg(const DropRelayMsg& other) = default;

DropRelayMsg& DropRelayMsg::operator=(const DropRelayMsg& other) {
    if (this == &other) return *this;
    SignedMessage::operator=(other);
    myCommonName = other.myCommonName;
    relayNames = other.relayNames;
    return *this;
}

DropRelayMsg::~DropRelayMsg() = default;

bool DropRelayMsg::CheckInited() const { return inited; }

void DropRelayMsg::DebugPrint(std::ostream& os, const std::string& prefix) const {
    SignedMessage::DebugPrint(os, prefix);
    os << prefix << "<< class DropRelayMsg >>\n";
    os << prefix << "myCommonName = " << static_cast<const std::string&>(myCommonName) << "\n";
    for (std::size_t i = 0; i < relayNames.size(); ++i)
        os << prefix << "relayNames[" << i << "] = " << relayNames[i] << "\n";
}

void DropRelayMsg::PackMessage(Binary& b) const {
    SignedMessage::PackMessage(b);
    b.WriteString(myCommonName);
    // The count has 16 bits on the wire, so the list may hold at most 65535 names.
    b.WriteUShort(static_cast<unsigned short>(relayNames.size()));
    for (const std::string& name : relayNames) b.WriteString(name);
}

bool DropRelayMsg::UnPackMessage(Binary& b) {
    if (SignedMessage::UnPackMessage(b)) return true;
    try {
        if (myCommonName.UnPack(b)) return true;
        unsigned short count = 0;
        b.ReadUShort(count);
        relayNames.clear();
        // Testing the error flag on each pass stops a large count from looping on after the data
        // has run out: a count of 500 with two names present does not run 500 times. An entry
        // added by a failing read does no harm, because the flag then rejects the whole message.
        for (unsigned short i = 0; i < count && !b.GetError(); ++i) {
            std::string name;
            b.ReadString(name);
            relayNames.push_back(name);
        }
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in DropRelayMsg::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "DropRelayMsg::UnPackMessage Binary Error");
        return true;
    }
    return false;
}

// One signature is required, neither none nor several. It has to match both the certificate with
// id 0 and the name the message claims.
bool DropRelayMsg::ValidSigner() const {
    if (signatures.size() != 1) return false;
    CertificateInfo cert(myCommonName, 0, CertStore::kPeersStore);
    return SignerMatchesCertAndName(signatures.front(), cert, myCommonName);
}

// A list with a single certificate gives the single signature that ValidSigner demands.
bool DropRelayMsg::Sign(Binary& b) const {
    const std::list<CertificateInfo> certs{CertificateInfo(myCommonName, 0, CertStore::kMyStore)};
    return SignedMessage::Sign(b, certs);
}

BaseMessage* DropRelayMsg::CreateAndUnPack(Binary& b) {
    auto* message = new DropRelayMsg();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
