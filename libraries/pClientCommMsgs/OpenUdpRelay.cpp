/*
 * Turns the two ends of a link into a signed, padded block and reads such a block back. The link
 * constructor fills the fields first and calls InitPadBytes last, because the padding is sized by
 * packing the message as it then stands. A later change to a name or to mMaxUdpSendSize leaves the
 * old padding in place, so InitPadBytes has to run again before packing. Sign and ValidSigner both
 * choose their certificate by myCommonName, but from different stores.
 */
#include "OpenUdpRelay.h"

#include <list>

#include "CertStore.h"
#include "CertificateInfo.h"
#include "Log.h"

bool OpenUdpRelay::inited = false;

OpenUdpRelay::OpenUdpRelay(const VpnLinkFields& link)
    : SignedMessage(mtype::OpenUdpRelay),
      yourCommonName(link.remoteCommonName),
      yourCookie(link.remoteCookie),
      myCommonName(link.ownCommonName),
      myCookie(link.ownCookie),
      mMaxUdpSendSize(kDefaultMaxUdpSendSize),
      mWillAckUdpRelayReady(true) {
    // Inside this constructor virtual calls already resolve to OpenUdpRelay, so the measuring pack
    // includes the fields above. Fields of a class derived from this one would not be counted.
    InitPadBytes();
}

OpenUdpRelay::OpenUdpRelay() : SignedMessage(mtype::OpenUdpRelay) {}

OpenUdpRelay::OpenUdpRelay(const OpenUdpRelay& other) = default;

OpenUdpRelay& OpenUdpRelay::operator=(const OpenUdpRelay& other) {
    if (this == &other) return *this;
    SignedMessage::operator=(other);
    yourCommonName = other.yourCommonName;
    yourCookie = other.yourCookie;
    myCommonName = other.myCommonName;
    myCookie = other.myCookie;
    mMaxUdpSendSize = other.mMaxUdpSendSize;
    mWillAckUdpRelayReady = other.mWillAckUdpRelayReady;
    mPadBytes = other.mPadBytes;
    return *this;
}

OpenUdpRelay::~OpenUdpRelay() = default;

void OpenUdpRelay::InitPadBytes() {
    // Old padding would be counted in the measured size, so it goes first. PackMessage writes the
    // pad count even when it is 0, so the pad bytes are all that the fields grow by afterwards.
    mPadBytes.clear();
    Binary scratch;
    Pack(scratch);
    const uint32_t size = scratch.GetTotalSize();
    // Comparing by addition keeps the unsigned subtraction below from wrapping. With a send size
    // of 1450, a block of 1425 bytes gets no padding and one of 1424 gets a single byte.
    if (size == 0 || size + kProbeOverhead >= mMaxUdpSendSize) return;
    // A block of 400 bytes gets 1450 - 400 - 25 = 1025 pad bytes; the last has index 1024, and
    // 1024 % 26 = 10 makes it 'K'.
    const uint32_t n = mMaxUdpSendSize - size - kProbeOverhead;
    mPadBytes.resize(n);
    for (uint32_t i = 0; i < n; ++i) mPadBytes[i] = static_cast<unsigned char>('A' + i % 26);
}

bool OpenUdpRelay::CheckInited() const { return inited; }

void OpenUdpRelay::DebugPrint(std::ostream& os, const std::string& prefix) const {
    SignedMessage::DebugPrint(os, prefix);
    os << prefix << "<< class OpenUdpRelay >>\n";
    os << prefix << "yourCommonName =        " << yourCommonName << "\n";
    os << prefix << "yourCookie =            " << yourCookie << "\n";
    os << prefix << "myCommonName =          " << myCommonName << "\n";
    os << prefix << "myCookie =              " << myCookie << "\n";
    os << prefix << "mMaxUdpSendSize =       " << mMaxUdpSendSize << "\n";
    os << prefix << "mWillAckUdpRelayReady = " << mWillAckUdpRelayReady << "\n";
    os << prefix << "mPadBytes = " << mPadBytes.size() << " pad bytes\n";
}

void OpenUdpRelay::PackMessage(Binary& b) const {
    SignedMessage::PackMessage(b);
    b.WriteString(yourCommonName);
    b.WriteULong(yourCookie);
    b.WriteString(myCommonName);
    b.WriteULong(myCookie);
    b.WriteULong(mMaxUdpSendSize);
    b.WriteBool(mWillAckUdpRelayReady);
    b.WriteULong(static_cast<unsigned int>(mPadBytes.size()));
    if (!mPadBytes.empty()) b.WriteBytes(mPadBytes.data(), static_cast<unsigned int>(mPadBytes.size()));
}

bool OpenUdpRelay::UnPackMessage(Binary& b) {
    if (SignedMessage::UnPackMessage(b)) return true;
    try {
        b.ReadString(yourCommonName);
        b.ReadULong(yourCookie);
        b.ReadString(myCommonName);
        b.ReadULong(myCookie);
        // Older senders stop here.
        mMaxUdpSendSize = kDefaultMaxUdpSendSize;
        // The fallbacks are set before looking for more bytes, so decoding into a used object does
        // not keep its earlier values.
        mWillAckUdpRelayReady = false;
        mPadBytes.clear();
        if (b.ReadAvail() > 0) {
            b.ReadULong(mMaxUdpSendSize);
            b.ReadBool(mWillAckUdpRelayReady);
            unsigned int n = 0;
            b.ReadULong(n);
            // A length beyond the block fails like a short read, without making room for it.
            if (n > b.ReadAvail()) {
                logger.Write(Log::ERR, "OpenUdpRelay::UnPackMessage binary exception");
                return true;
            }
            mPadBytes.resize(n);
            if (n > 0) b.ReadBytes(mPadBytes.data(), n);
        }
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in OpenUdpRelay::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "OpenUdpRelay::UnPackMessage binary exception");
        return true;
    }
    return false;
}

bool OpenUdpRelay::ValidSigner() const {
    // With no signature there is nothing to check and front() would be undefined; a second
    // signature is refused too. The certificate is named by the message's own myCommonName, so the
    // signer has to be the end that the message claims to come from.
    if (signatures.size() != 1) return false;
    CertificateInfo cert(myCommonName, 0, CertStore::kPeersStore);
    return SignerMatchesCertAndName(signatures.front(), cert, myCommonName);
}

bool OpenUdpRelay::Sign(Binary& b) const {
    const std::list<CertificateInfo> certs{CertificateInfo(myCommonName, 0, CertStore::kMyStore)};
    return SignedMessage::Sign(b, certs);
}

BaseMessage* OpenUdpRelay::CreateAndUnPack(Binary& b) {
    auto* message = new OpenUdpRelay();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
