/*
 * Builds, signs, encodes and decodes the request by which one end of a link asks for relaying. The
 * link constructor copies both names and cookies, Sign uses the own name to pick the certificate,
 * and the receiving side decodes and then calls ValidSigner. Decoding alone does not check the
 * signer in the code here. UnPackMessage returns true on failure, but ValidSigner returns true on
 * success.
 */
#include "RequestRelay.h"

#include <list>

#include "CertStore.h"
#include "CertificateInfo.h"
#include "Log.h"

bool RequestRelay::inited = false;

RequestRelay::RequestRelay(const VpnLinkFields& link)
    : SignedMessage(mtype::RequestRelay),
      myCommonName(link.ownCommonName),
      myCookie(link.ownCookie),
      remoteCommonName(link.remoteCommonName),
      remoteCookie(link.remoteCookie) {}

RequestRelay::RequestRelay() : SignedMessage(mtype::RequestRelay) {}

RequestRelay::RequestRelay(const RequestRelay& other) = default;

// Keep this list in step with the members; the defaulted copy constructor needs no such care.
RequestRelay& RequestRelay::operator=(const RequestRelay& other) {
    if (this == &other) return *this;
    SignedMessage::operator=(other);
    myCommonName = other.myCommonName;
    myCookie = other.myCookie;
    remoteCommonName = other.remoteCommonName;
    remoteCookie = other.remoteCookie;
    return *this;
}

RequestRelay::~RequestRelay() = default;

bool RequestRelay::CheckInited() const { return inited; }

void RequestRelay::DebugPrint(std::ostream& os, const std::string& prefix) const {
    SignedMessage::DebugPrint(os, prefix);
    os << prefix << "<< class RequestRelay >>\n";
    os << prefix << "myCommonName =     " << myCommonName << "\n";
    os << prefix << "myCookie =         " << myCookie << "\n";
    os << prefix << "remoteCommonName = " << remoteCommonName << "\n";
    os << prefix << "remoteCookie =     " << remoteCookie << "\n";
}

// The sender's name and cookie go before the remote ones, the reverse of RequestConnect.
void RequestRelay::PackMessage(Binary& b) const {
    SignedMessage::PackMessage(b);
    b.WriteString(myCommonName);
    b.WriteULong(myCookie);
    b.WriteString(remoteCommonName);
    b.WriteULong(remoteCookie);
}

bool RequestRelay::UnPackMessage(Binary& b) {
    if (SignedMessage::UnPackMessage(b)) return true;
    try {
        b.ReadString(myCommonName);
        b.ReadULong(myCookie);
        b.ReadString(remoteCommonName);
        b.ReadULong(remoteCookie);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in RequestRelay::UnPackMessage");
        return true;
    }
    // A read may fail without throwing, so the error flag is tested as well. All four fields are
    // required; none has a default for a shorter message.
    if (b.GetError()) {
        logger.Write(Log::ERR, "RequestRelay::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// Requires exactly one signature, matched against the peers store entry for the name that the
// message claims. The id is 0 because the message carries none.
bool RequestRelay::ValidSigner() const {
    if (signatures.size() != 1) return false;
    CertificateInfo cert(myCommonName, 0, CertStore::kPeersStore);
    return SignerMatchesCertAndName(signatures.front(), cert, myCommonName);
}

// The certificate comes from the own store, so myCommonName must be a name this side holds a
// certificate for.
bool RequestRelay::Sign(Binary& b) const {
    const std::list<CertificateInfo> certs{CertificateInfo(myCommonName, 0, CertStore::kMyStore)};
    return SignedMessage::Sign(b, certs);
}

// Returns a heap object that the caller must delete, or nullptr when decoding fails.
BaseMessage* RequestRelay::CreateAndUnPack(Binary& b) {
    auto* message = new RequestRelay();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
