/*
 * Encodes, decodes, signs and checks a relay's notice that its UDP side is ready. The layout has
 * grown over time, so the decoder skips a legacy block, then takes the send size, ack flag and
 * padding if present, then the certificate id. Lengths taken from the message are compared with
 * the bytes left before memory is set aside. The name and id select the certificate for both Sign
 * and ValidSigner.
 */
#include "UdpRelayReady.h"

#include <list>

#include "CertStore.h"
#include "CertificateInfo.h"
#include "Log.h"

bool UdpRelayReady::inited = false;

namespace {

// Applies when a decoded message lacks the size; a newly constructed object starts at 0 instead.
constexpr int32_t kDefaultMaxUdpSendSize = 1450;

}  // namespace

UdpRelayReady::UdpRelayReady() : SignedMessage(mtype::UdpRelayReady) {}

UdpRelayReady::UdpRelayReady(const UdpRelayReady& other) = default;

UdpRelayReady& UdpRelayReady::operator=(const UdpRelayReady& other) {
    if (this == &other) return *this;
    SignedMessage::operator=(other);
    myCommonName = other.myCommonName;
    myCertId = other.myCertId;
    mMaxUdpSendSize = other.mMaxUdpSendSize;
    mRequestAck = other.mRequestAck;
    mPadBytes = other.mPadBytes;
    return *this;
}

UdpRelayReady::~UdpRelayReady() = default;

bool UdpRelayReady::CheckInited() const { return inited; }

void UdpRelayReady::DebugPrint(std::ostream& os, const std::string& prefix) const {
    SignedMessage::DebugPrint(os, prefix);
    os << prefix << "<< class UdpRelayReady >>\n";
    os << prefix << "myCommonName =    " << myCommonName << "\n";
    os << prefix << "myCertId =        " << myCertId << "\n";
    os << prefix << "mMaxUdpSendSize = " << mMaxUdpSendSize << "\n";
    os << prefix << "mRequestAck =     " << mRequestAck << "\n";
    // Only the amount of padding is printed, not its contents.
    os << prefix << "mPadBytes =       " << mPadBytes.size() << " random bytes\n";
}

void UdpRelayReady::PackMessage(Binary& b) const {
    SignedMessage::PackMessage(b);
    b.WriteString(myCommonName);
    b.WriteLong(0);  // the legacy length
    b.WriteLong(mMaxUdpSendSize);
    b.WriteBool(mRequestAck);
    // The count goes before the bytes, because the decoder sizes its buffer from it. With no
    // padding, just the count 0 is written.
    b.WriteLong(static_cast<int>(mPadBytes.size()));
    if (!mPadBytes.empty()) b.WriteBytes(mPadBytes.data(), static_cast<unsigned int>(mPadBytes.size()));
    b.WriteULong(myCertId);
}

// Returns true on failure, false on success.
bool UdpRelayReady::UnPackMessage(Binary& b) {
    if (SignedMessage::UnPackMessage(b)) return true;
    // A length beyond the block fails like a short read, without making room for it.
    auto tooLong = [&b](unsigned int n) {
        // The length field itself is already consumed when this runs: with 10 bytes left, 10
        // passes and 11 fails. A length of -1 arrives as 4294967295 and fails too.
        if (n <= b.ReadAvail()) return false;
        logger.Write(Log::ERR, "UdpRelayReady::UnPackMessage binary exception");
        return true;
    };
    try {
        b.ReadString(myCommonName);
        unsigned int legacy = 0;
        b.ReadULong(legacy);
        if (tooLong(legacy)) return true;
        // The legacy bytes have no use, but must be read to move the position on to the send size.
        std::vector<unsigned char> dropped(legacy);
        if (legacy > 0) b.ReadBytes(dropped.data(), legacy);
        // Older relays stop here.
        mMaxUdpSendSize = kDefaultMaxUdpSendSize;
        mRequestAck = false;
        mPadBytes.clear();
        myCertId = 0;
        // Any remaining byte means the whole group is expected: size, flag, padding count and
        // padding. The defaults above stand only if nothing is left.
        if (b.ReadAvail() > 0) {
            unsigned int size = 0;
            b.ReadULong(size);
            // The value is read unsigned and cast back to the sign it was written with, so
            // 0xFFFFFFFF becomes -1.
            mMaxUdpSendSize = static_cast<int32_t>(size);
            b.ReadBool(mRequestAck);
            unsigned int n = 0;
            b.ReadULong(n);
            if (tooLong(n)) return true;  // a negative length too
            mPadBytes.resize(n);
            if (n > 0) b.ReadBytes(mPadBytes.data(), n);
        }
        // Reached with or without the group above; fewer than four bytes leave the id at 0.
        if (b.ReadAvail() >= 4) b.ReadULong(myCertId);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in UdpRelayReady::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "UdpRelayReady::UnPackMessage binary exception");
        return true;
    }
    return false;
}

bool UdpRelayReady::ValidSigner() const {
    // Anything but a single signature is refused before front() is used.
    if (signatures.size() != 1) return false;
    CertificateInfo cert(myCommonName, myCertId, CertStore::kPeersStore);
    return SignerMatchesCertAndName(signatures.front(), cert, myCommonName);
}

// Set myCommonName and myCertId first, since they choose the certificate.
bool UdpRelayReady::Sign(Binary& b) const {
    const std::list<CertificateInfo> certs{CertificateInfo(myCommonName, myCertId, CertStore::kMyStore)};
    return SignedMessage::Sign(b, certs);
}

// The caller owns the result; null means the decode failed.
BaseMessage* UdpRelayReady::CreateAndUnPack(Binary& b) {
    auto* message = new UdpRelayReady();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
