/*
 * Builds, signs, encodes and checks the request that opens a link between two peers. The sender
 * fills it from its own view of the link, and the receiver compares it through Validate with its
 * view, where own and remote are swapped. ValidSigner is a separate check of who signed, so
 * neither result stands in for the other. Decoding returns true on failure, while Validate and
 * ValidSigner return true on success.
 */
#include "RequestConnect.h"

#include <list>

#include "CertStore.h"
#include "CertificateInfo.h"
#include "Log.h"

bool RequestConnect::inited = false;

namespace {

bool SameBlock(const AddressBlock& a, const AddressBlock& b) {
    return a.mAddress == b.mAddress && a.mNetmask == b.mNetmask;
}

}  // namespace

// mMaxUdpSize is not taken from the link and keeps its default of 0.
RequestConnect::RequestConnect(const VpnLinkFields& link)
    : SignedMessage(mtype::RequestConnect),
      yourCommonName(link.remoteCommonName),
      yourCookie(link.remoteCookie),
      myCommonName(link.ownCommonName),
      myCookie(link.ownCookie),
      myPrivateAddress(link.ownPrivateAddress),
      yourPrivateAddress(link.remotePrivateAddress),
      mHashAlgorithm(CryptoEngine::HashSha256) {}

RequestConnect::RequestConnect() : SignedMessage(mtype::RequestConnect) {}

// Lets a derived message reuse these fields under its own type. The hash algorithm stays 0 here,
// unlike in the link constructor, so the derived class has to set it if it needs one.
RequestConnect::RequestConnect(mtype::MessageType type) : SignedMessage(type) {}

RequestConnect::RequestConnect(const RequestConnect& other) = default;

// Every member is listed by hand, so a field added to the class must be added here as well.
RequestConnect& RequestConnect::operator=(const RequestConnect& other) {
    if (this == &other) return *this;
    SignedMessage::operator=(other);
    yourCommonName = other.yourCommonName;
    yourCookie = other.yourCookie;
    myCommonName = other.myCommonName;
    myCookie = other.myCookie;
    myPrivateAddress = other.myPrivateAddress;
    yourPrivateAddress = other.yourPrivateAddress;
    mHashAlgorithm = other.mHashAlgorithm;
    mMaxUdpSize = other.mMaxUdpSize;
    return *this;
}

RequestConnect::~RequestConnect() = default;

// Fields are compared crosswise. If the dialling peer has cookie 5 and the accepting one 9, the
// request carries myCookie 5 and yourCookie 9, and the accepting link holds remoteCookie 5 and
// ownCookie 9, so both match. The hash algorithm and the datagram size take no part in the result.
bool RequestConnect::Validate(const VpnLinkFields& link) const {
    return SameBlock(myPrivateAddress, link.remotePrivateAddress) &&
           SameBlock(yourPrivateAddress, link.ownPrivateAddress) && myCookie == link.remoteCookie &&
           yourCookie == link.ownCookie && yourCommonName == link.ownCommonName &&
           myCommonName == link.remoteCommonName;
}

bool RequestConnect::CheckInited() const { return inited; }

void RequestConnect::DebugPrint(std::ostream& os, const std::string& prefix) const {
    SignedMessage::DebugPrint(os, prefix);
    os << prefix << "<< class RequestConnect >>\n";
    os << prefix << "yourCommonName =             " << yourCommonName << "\n";
    os << prefix << "yourCookie =                 " << yourCookie << "\n";
    os << prefix << "myCommonName =               " << myCommonName << "\n";
    os << prefix << "myCookie =                   " << myCookie << "\n";
    os << prefix << "myPrivateAddress.address:    " << myPrivateAddress.GetBlockString() << "\n";
    os << prefix << "yourPrivateAddress.address:  " << yourPrivateAddress.GetBlockString() << "\n";
    os << prefix << "mHashAlgorithm =             " << static_cast<uint32_t>(mHashAlgorithm) << "\n";
    os << prefix << "mMaxUdpSize =                " << mMaxUdpSize << "\n";
}

// The receiver's name and cookie go first, but the sender's address block comes before the
// receiver's. UnPackMessage relies on exactly this order.
void RequestConnect::PackMessage(Binary& b) const {
    SignedMessage::PackMessage(b);
    b.WriteString(yourCommonName);
    b.WriteULong(yourCookie);
    b.WriteString(myCommonName);
    b.WriteULong(myCookie);
    myPrivateAddress.Pack(b);
    yourPrivateAddress.Pack(b);
    b.WriteUShort(static_cast<unsigned short>(mHashAlgorithm));
    b.WriteULong(mMaxUdpSize);
}

bool RequestConnect::UnPackMessage(Binary& b) {
    if (SignedMessage::UnPackMessage(b)) return true;
    try {
        b.ReadString(yourCommonName);
        b.ReadULong(yourCookie);
        b.ReadString(myCommonName);
        b.ReadULong(myCookie);
        // The blocks report failure by return value, hence the separate log and exit. If the first
        // one fails, the second is not read.
        if (myPrivateAddress.UnPack(b) || yourPrivateAddress.UnPack(b)) {
            logger.Write(Log::ERR, "RequestConnect::UnPackMessage binary exception");
            return true;
        }
        unsigned short hash = 0;
        b.ReadUShort(hash);
        // The number is stored as it arrived, without a comparison against the known algorithms.
        mHashAlgorithm = static_cast<CryptoEngine::HashAlgorithm>(hash);
        // Appended by later senders.
        mMaxUdpSize = 0;
        // The field is read only when all four bytes are there. With 0 to 3 bytes left the size
        // stays 0 and decoding still succeeds.
        if (b.ReadAvail() >= 4) b.ReadULong(mMaxUdpSize);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in RequestConnect::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "RequestConnect::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// The message carries no certificate id, so 0 is passed here and in Sign. The certificate is
// looked up by the sender's name, and more or fewer than one signature is refused.
bool RequestConnect::ValidSigner() const {
    if (signatures.size() != 1) return false;
    CertificateInfo cert(myCommonName, 0, CertStore::kPeersStore);
    return SignerMatchesCertAndName(signatures.front(), cert, myCommonName);
}

bool RequestConnect::Sign(Binary& b) const {
    const std::list<CertificateInfo> certs{CertificateInfo(myCommonName, 0, CertStore::kMyStore)};
    return SignedMessage::Sign(b, certs);
}

// The caller must delete the result; on a failed decode the object is freed here and nullptr
// returned.
BaseMessage* RequestConnect::CreateAndUnPack(Binary& b) {
    auto* message = new RequestConnect();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
