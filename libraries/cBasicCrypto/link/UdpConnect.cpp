/*
 * Builds, signs, packs and unpacks the padded message that opens a link's UDP path. The full
 * constructor stores the names, cookies and size, then packs the message once to learn how much
 * pad is missing. PackMessage and UnPackMessage must keep the same field order, with the fields
 * that may be absent at the end. Sign takes the certificate from this system's own store, while
 * ValidSigner looks up the same name and id in the peers' store.
 */
#include "UdpConnect.h"

#include <list>
#include <mutex>

#include "CertStore.h"
#include "CertificateInfo.h"
#include "Log.h"
#include "Rand.h"

bool UdpConnect::inited = false;

namespace {

// The pad source of the class: grows on demand and is filled with fresh random bytes each time
// it grows, so that messages share a random prefix.
std::vector<unsigned char> PadBytes(size_t n) {
    // The pool is shared by all threads, so growing and copying both happen under the lock; the
    // copy must be finished before another call can resize the vector. After a request for 1000
    // bytes, one for 600 returns the first 600 of the same bytes, while one for 1200 refills the
    // whole pool.
    static std::mutex mutex;
    static std::vector<unsigned char> pool;
    std::lock_guard<std::mutex> lock(mutex);
    if (pool.size() < n) {
        pool.resize(n);
        Rand::Random(pool.data(), pool.size());
    }
    return std::vector<unsigned char>(pool.begin(), pool.begin() + static_cast<long>(n));
}

}  // namespace

UdpConnect::UdpConnect() : SignedMessage(mtype::UdpConnect) {}

UdpConnect::UdpConnect(const std::string& my, unsigned myCookieIn, unsigned myCertIdIn, const std::string& your,
                       unsigned yourCookieIn, unsigned maxUdpSendSize)
    : SignedMessage(mtype::UdpConnect),
      yourCommonName(your),
      yourCookie(yourCookieIn),
      myCommonName(my),
      myCookie(myCookieIn),
      requestAck(true),
      mMaxUdpSendSize(maxUdpSendSize),
      myCertId(myCertIdIn) {
    // Set before InitPadBytes, which packs the message as it stands: whatever changes the packed
    // form has to be settled before the pad is measured.
    includeCert = false;
    InitPadBytes();
}

UdpConnect::UdpConnect(const UdpConnect& other) = default;

UdpConnect& UdpConnect::operator=(const UdpConnect& other) {
    if (this == &other) return *this;
    SignedMessage::operator=(other);
    yourCommonName = other.yourCommonName;
    yourCookie = other.yourCookie;
    myCommonName = other.myCommonName;
    myCookie = other.myCookie;
    requestAck = other.requestAck;
    mPadBytes = other.mPadBytes;
    mMaxUdpSendSize = other.mMaxUdpSendSize;
    myCertId = other.myCertId;
    return *this;
}

UdpConnect::~UdpConnect() = default;

bool UdpConnect::CheckInited() const { return inited; }

void UdpConnect::InitPadBytes() {
    // An old pad would be counted in the measured size, so it goes first. The pad length field is
    // written even for an empty pad, so adding the pad later grows the body by exactly the pad
    // bytes.
    mPadBytes.clear();
    // The signed envelope and its signature count towards the size.
    Binary b;
    Pack(b);
    const unsigned long long size = b.GetTotalSize();
    // With mMaxUdpSendSize 1450 and a packed size of 400, 425 is below 1450 and the pad is 1450 -
    // 25 - 400 = 1025 bytes. At a size of 1425 or more there is no pad; testing the sum first also
    // keeps the unsigned subtraction from wrapping.
    if (size + kPadAllowance < mMaxUdpSendSize) mPadBytes = PadBytes(mMaxUdpSendSize - kPadAllowance - size);
}

void UdpConnect::DebugPrint(std::ostream& os, const std::string& prefix) const {
    SignedMessage::DebugPrint(os, prefix);
    os << prefix << "<< class UdpConnect >>\n";
    os << prefix << "yourCommonName =  " << yourCommonName << "\n";
    os << prefix << "yourCookie =      " << yourCookie << "\n";
    os << prefix << "myCommonName =    " << myCommonName << "\n";
    os << prefix << "myCookie =        " << myCookie << "\n";
    os << prefix << "myCertId =        " << myCertId << "\n";
    os << prefix << "mMaxUdpSendSize = " << mMaxUdpSendSize << "\n";
    os << prefix << "requestAck =      " << (requestAck ? "true" : "false") << "\n";
}

void UdpConnect::PackMessage(Binary& b) const {
    SignedMessage::PackMessage(b);
    b.WriteString(yourCommonName);
    b.WriteULong(yourCookie);
    b.WriteString(myCommonName);
    b.WriteULong(myCookie);
    b.WriteBool(requestAck);
    // Written even when it is 0, because the reader takes the next four bytes as the pad length
    // whenever that many remain.
    b.WriteULong(static_cast<unsigned int>(mPadBytes.size()));
    if (!mPadBytes.empty()) b.WriteBytes(mPadBytes.data(), static_cast<unsigned int>(mPadBytes.size()), false);
    b.WriteULong(mMaxUdpSendSize);
    b.WriteULong(myCertId);
}

// Returns true on failure, and the fields may then be partly overwritten.
bool UdpConnect::UnPackMessage(Binary& b) {
    if (SignedMessage::UnPackMessage(b)) return true;
    try {
        b.ReadString(yourCommonName);
        b.ReadULong(yourCookie);
        b.ReadString(myCommonName);
        b.ReadULong(myCookie);
        // Older senders stop earlier; each later field has its default.
        requestAck = false;
        // The defaults are set before the optional reads so that an absent field does not keep the
        // value the object held before.
        mPadBytes.clear();
        mMaxUdpSendSize = kDefaultMaxUdpSendSize;
        myCertId = 0;
        if (b.ReadAvail() > 0) b.ReadBool(requestAck);
        if (b.ReadAvail() >= 4) {
            unsigned int n = 0;
            b.ReadULong(n);
            // A pad longer than the block fails like a short read, without making room for it.
            if (n > b.ReadAvail()) {
                logger.Write(Log::ERR, "UdpConnect::UnPackMessage binary exception");
                return true;
            }
            mPadBytes.resize(n);
            if (n > 0) b.ReadBytes(mPadBytes.data(), n);
        }
        if (b.ReadAvail() >= 4) b.ReadULong(mMaxUdpSendSize);
        if (b.ReadAvail() >= 4) b.ReadULong(myCertId);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught exception in UdpConnect::UnPackMessage");
        return true;
    }
    // Catches a read error that was recorded on b without an exception.
    if (b.GetError()) {
        logger.Write(Log::ERR, "UdpConnect::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// Needs an unpacked message, since the name and certificate id come from its body. No signature,
// or more than one, is refused before any lookup.
bool UdpConnect::ValidSigner() const {
    if (signatures.size() != 1) return false;
    return SignerMatchesCert(signatures.front(), CertificateInfo(myCommonName, myCertId, CertStore::kPeersStore));
}

bool UdpConnect::Sign(Binary& b) const {
    const std::list<CertificateInfo> certs{CertificateInfo(myCommonName, myCertId, CertStore::kMyStore)};
    return SignedMessage::Sign(b, certs);
}

// The caller must delete the result; nullptr means that unpacking failed.
BaseMessage* UdpConnect::CreateAndUnPack(Binary& b) {
    auto* message = new UdpConnect();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
