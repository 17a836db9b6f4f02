/*
 * Builds, signs, packs and unpacks the answer in the UDP path exchange. One constructor derives
 * the answer from a received UdpConnect, the other takes each value from the caller, and both
 * finish by measuring the packed message and padding it up to mMaxUdpSendSize. On receipt,
 * CreateAndUnPack fills a new object and ValidSigner then checks its one signature against the
 * name and certificate id it carries. Packing and unpacking share a field order that differs from
 * that of UdpConnect.
 */
#include "UdpConnectAck.h"

#include <list>
#include <mutex>

#include "CertStore.h"
#include "CertificateInfo.h"
#include "Log.h"
#include "Rand.h"
#include "UdpConnect.h"

bool UdpConnectAck::inited = false;

namespace {

// Shared with UdpConnect so that both messages assume the same size when the field is absent.
constexpr uint32_t kDefaultMaxUdpSendSize = UdpConnect::kDefaultMaxUdpSendSize;

// The pad source of the class (see UdpConnect).
std::vector<unsigned char> PadBytes(size_t n) {
    // This pool is separate from the one in UdpConnect, although the function has the same name:
    // each lives in its own unnamed namespace. The lock covers both the growth and the copy.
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

UdpConnectAck::UdpConnectAck() : SignedMessage(mtype::UdpConnectAck) {}

// Each side's "my" is the other's "your": a request with myCommonName A, myCookie 9,
// yourCommonName B and yourCookie 7 gives an answer with yourCommonName A, yourCookie 9,
// myCommonName B and myCookie 7. The wildcard kAnyCertId travels in the message, so the receiver's
// ValidSigner looks up with it too.
UdpConnectAck::UdpConnectAck(const UdpConnect& c)
    : SignedMessage(mtype::UdpConnectAck),
      yourCommonName(c.myCommonName),
      yourCookie(c.myCookie),
      myCommonName(c.yourCommonName),
      myCookie(c.yourCookie),
      requestAck(true),
      mMaxUdpSendSize(c.mMaxUdpSendSize),
      myCertId(kAnyCertId) {
    // Must come before InitPadBytes, so that the size is measured on the message in the form it
    // will have without its certificate.
    includeCert = false;
    InitPadBytes();
}

UdpConnectAck::UdpConnectAck(const std::string& your, unsigned yourCookieIn, const std::string& my,
                             unsigned myCookieIn, unsigned myCertIdIn, bool requestAckIn, unsigned maxUdpSendSize)
    : SignedMessage(mtype::UdpConnectAck),
      yourCommonName(your),
      yourCookie(yourCookieIn),
      myCommonName(my),
      myCookie(myCookieIn),
      requestAck(requestAckIn),
      mMaxUdpSendSize(maxUdpSendSize),
      myCertId(myCertIdIn) {
    // Runs last because it packs all the fields set above. includeCert is left as the base class
    // has it, so an attached certificate counts towards the size and leaves less room for the pad.
    InitPadBytes();
}

UdpConnectAck::UdpConnectAck(const UdpConnectAck& other) = default;

UdpConnectAck& UdpConnectAck::operator=(const UdpConnectAck& other) {
    if (this == &other) return *this;
    SignedMessage::operator=(other);
    yourCommonName = other.yourCommonName;
    yourCookie = other.yourCookie;
    myCommonName = other.myCommonName;
    myCookie = other.myCookie;
    mPadBytes = other.mPadBytes;
    requestAck = other.requestAck;
    mMaxUdpSendSize = other.mMaxUdpSendSize;
    myCertId = other.myCertId;
    return *this;
}

UdpConnectAck::~UdpConnectAck() = default;

bool UdpConnectAck::CheckInited() const { return inited; }

void UdpConnectAck::InitPadBytes() {
    // Cleared first so that the measured size holds no pad. For 1450 and a packed size of 900 the
    // pad becomes 1450 - 25 - 900 = 525 bytes; from a size of 1425 upwards the message stays
    // unpadded.
    mPadBytes.clear();
    Binary b;
    Pack(b);
    const unsigned long long size = b.GetTotalSize();
    if (size + UdpConnect::kPadAllowance < mMaxUdpSendSize)
        mPadBytes = PadBytes(mMaxUdpSendSize - UdpConnect::kPadAllowance - size);
}

void UdpConnectAck::DebugPrint(std::ostream& os, const std::string& prefix) const {
    SignedMessage::DebugPrint(os, prefix);
    os << prefix << "<< class UdpConnectAck >>\n";
    os << prefix << "yourCommonName =  " << yourCommonName << "\n";
    os << prefix << "yourCookie =      " << yourCookie << "\n";
    os << prefix << "myCommonName =    " << myCommonName << "\n";
    os << prefix << "myCookie =        " << myCookie << "\n";
    os << prefix << "myCertId =        " << myCertId << "\n";
    os << prefix << "requestAck =      " << (requestAck ? "true" : "false") << "\n";
    os << prefix << "mMaxUdpSendSize = " << mMaxUdpSendSize << "\n";
}

void UdpConnectAck::PackMessage(Binary& b) const {
    SignedMessage::PackMessage(b);
    b.WriteString(yourCommonName);
    b.WriteULong(yourCookie);
    b.WriteString(myCommonName);
    b.WriteULong(myCookie);
    // Here the pad comes before requestAck, whereas UdpConnect writes requestAck first; the two
    // layouts cannot share reading code.
    b.WriteULong(static_cast<unsigned int>(mPadBytes.size()));
    if (!mPadBytes.empty()) b.WriteBytes(mPadBytes.data(), static_cast<unsigned int>(mPadBytes.size()), false);
    b.WriteBool(requestAck);
    b.WriteULong(mMaxUdpSendSize);
    b.WriteULong(myCertId);
}

// Returns true on failure. A message that ends right after the cookies is still accepted, with the
// defaults set below.
bool UdpConnectAck::UnPackMessage(Binary& b) {
    if (SignedMessage::UnPackMessage(b)) return true;
    try {
        b.ReadString(yourCommonName);
        b.ReadULong(yourCookie);
        b.ReadString(myCommonName);
        b.ReadULong(myCookie);
        mPadBytes.clear();
        requestAck = false;
        mMaxUdpSendSize = kDefaultMaxUdpSendSize;
        myCertId = 0;
        if (b.ReadAvail() >= 4) {
            unsigned int n = 0;
            b.ReadULong(n);
            // The claimed length is compared with what is left before the resize, so a length of
            // 4000000000 in a short block fails without allocating that much.
            if (n > b.ReadAvail()) {
                logger.Write(Log::ERR, "UdpConnectAck::UnPackMessage binary exception");
                return true;
            }
            mPadBytes.resize(n);
            if (n > 0) b.ReadBytes(mPadBytes.data(), n);
        }
        if (b.ReadAvail() >= 4) {
            b.ReadBool(requestAck);
            b.ReadULong(mMaxUdpSendSize);
        }
        if (b.ReadAvail() >= 4) b.ReadULong(myCertId);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in UdpConnectAck::UnPackMessage");
        return true;
    }
    // A read error may also be left as a flag on b instead of being thrown, so it is checked once
    // after all the reads.
    if (b.GetError()) {
        logger.Write(Log::ERR, "UdpConnectAck::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// The name and id are read from the message body, so this is meaningful only after unpacking.
// Exactly one signature is accepted.
bool UdpConnectAck::ValidSigner() const {
    if (signatures.size() != 1) return false;
    return SignerMatchesCert(signatures.front(), CertificateInfo(myCommonName, myCertId, CertStore::kPeersStore));
}

// A single certificate is passed, in keeping with the one signature ValidSigner requires. With
// kAnyCertId the choice among the name's certificates is left to the lookup.
bool UdpConnectAck::Sign(Binary& b) const {
    const std::list<CertificateInfo> certs{CertificateInfo(myCommonName, myCertId, CertStore::kMyStore)};
    return SignedMessage::Sign(b, certs);
}

// Ownership passes to the caller; on failure the object is deleted here and nullptr is returned.
BaseMessage* UdpConnectAck::CreateAndUnPack(Binary& b) {
    auto* message = new UdpConnectAck();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
