/*
 * Adds the caller-facing link parameters (hardware address, key length, hash and datagram size) to
 * the reply part kept by InitiateReply. The acknowledgement class derives from this one and reuses
 * its packing and decoding, so UnPackMessage must cope with further fields behind its own and asks
 * GetType which message it is reading. Packing selects the block version before anything is
 * written, while decoding uses the block's version to choose the layout of the hardware address.
 * Decoding returns true on failure, which CreateAndUnPack turns into null.
 */
#include "WillRequestConnection.h"

#include <algorithm>
#include <cstring>

#include "Log.h"

bool WillRequestConnection::inited = false;

WillRequestConnection::WillRequestConnection() : InitiateReply(mtype::WillRequestConnection) {}

// Lets the acknowledgement class put its own type in the shared base.
WillRequestConnection::WillRequestConnection(mtype::MessageType type) : InitiateReply(type) {}

WillRequestConnection::WillRequestConnection(const InitiateConnection& request, const std::set<AddressBlock>& myBlocks,
                                             const std::set<tav::IPAddr>& myInUse, unsigned short symmetricKeyLength,
                                             CryptoEngine::HashAlgorithm hashAlgorithm, unsigned myCookie)
    : InitiateReply(mtype::WillRequestConnection, request, myBlocks, myInUse, myCookie, false),
      mSymmetricKeyLength(symmetricKeyLength),
      mHashAlgorithm(hashAlgorithm) {}

WillRequestConnection::WillRequestConnection(const WillRequestConnection& other) = default;

WillRequestConnection& WillRequestConnection::operator=(const WillRequestConnection& other) {
    if (this == &other) return *this;
    InitiateReply::operator=(other);
    mPrimaryMAC = other.mPrimaryMAC;
    mSymmetricKeyLength = other.mSymmetricKeyLength;
    mHashAlgorithm = other.mHashAlgorithm;
    mMaxUdpSize = other.mMaxUdpSize;
    return *this;
}

WillRequestConnection::~WillRequestConnection() = default;

bool WillRequestConnection::CheckInited() const { return inited; }

void WillRequestConnection::DebugPrint(std::ostream& os, const std::string& prefix) const {
    InitiateReply::DebugPrint(os, prefix);
    os << prefix << "<< class WillRequestConnection >>\n";
    os << prefix << "mPrimaryMAC:         " << mPrimaryMAC.GetStr() << "\n";
    os << prefix << "mSymmetricKeyLength: " << mSymmetricKeyLength << "\n";
    os << prefix << "mHashAlgorthm:       " << static_cast<uint32_t>(mHashAlgorithm) << "\n";
    os << prefix << "mMaxUdpSize:         " << mMaxUdpSize << "\n";
}

void WillRequestConnection::PackMessage(Binary& b) const {
    // As for InitiateOK: the fields follow the version the header names, so that a caller of
    // an older version reads them where they stand.
    const unsigned short peer = GetPeerVersion();
    // A peer version of 7 is used as it is, while 0 or 11 and above give kCurrentVersion. This
    // stands ahead of the base part so that all fields are written under the chosen version.
    b.SetVersion(peer >= 1 && peer <= 10 ? peer : Binary::kCurrentVersion);
    InitiateReply::PackMessage(b);
    unsigned char mac[MacAddress::kSize];
    mPrimaryMAC.Get(mac);
    b.WriteBytes(mac, MacAddress::kSize);
    b.WriteUShort(mSymmetricKeyLength);
    b.WriteUShort(static_cast<unsigned short>(mHashAlgorithm));
    b.WriteULong(mMaxUdpSize);
}

bool WillRequestConnection::UnPackMessage(Binary& b) {
    if (InitiateReply::UnPackMessage(b)) return true;
    try {
        // Cleared first, so that an absent address, or a counted one shorter than six bytes,
        // leaves zeros and not old contents.
        std::memset(mPrimaryMAC.mAddr, 0, sizeof mPrimaryMAC.mAddr);
        if (b.ReadAvail() >= 2) {
            // A block smaller than its header has no version to consult. The size test comes first
            // for that reason and sends such a block to the counted form.
            if (b.GetTotalSize() < Binary::kHeaderSize || b.GetVersion() < kFirstVersionWithRawMac) {
                unsigned short length = 0;
                b.ReadUShort(length);
                // Nothing is set aside for the counted bytes: a length past the block is a
                // short read, and bytes past the sixth are stepped over.
                if (length > b.ReadAvail()) throw Binary::Exception();
                const unsigned int kept = std::min<unsigned int>(length, MacAddress::kSize);
                b.ReadBytes(mPrimaryMAC.mAddr, kept);
                // A length of 8 keeps 6 bytes and steps over 2. A length of 4 keeps 4, leaves the
                // last two address bytes zero and steps over none. Either way the next read starts
                // right after the counted bytes.
                b.SetReadPos(b.GetReadPos() + (length - kept));
            } else {
                b.ReadBytes(mPrimaryMAC.mAddr, MacAddress::kSize);
            }
        }
        // The acknowledgement's own fields follow, so it needs more than the key length.
        const unsigned int needed = GetType() == mtype::WillRequestConnectionAck ? 4 : 2;
        mSymmetricKeyLength = kDefaultSymmetricKeyLength;
        if (b.ReadAvail() >= needed) b.ReadUShort(mSymmetricKeyLength);
        unsigned short hash = 0;
        // Read without asking how much is left, so a block that ends before the hash is refused.
        b.ReadUShort(hash);
        mHashAlgorithm = static_cast<CryptoEngine::HashAlgorithm>(hash);
        mMaxUdpSize = 0;
        // An acknowledgement without this field has at most its port and trailing flag left, 2 + 1
        // = 3 bytes. Asking for 4 keeps the port from being taken as part of the size.
        if (b.ReadAvail() >= 4) b.ReadULong(mMaxUdpSize);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "WillRequestConnection::UnPackMessage binary exception");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "WillRequestConnection::UnPackMessage binary exception");
        return true;
    }
    return false;
}

BaseMessage* WillRequestConnection::CreateAndUnPack(Binary& b) {
    auto* message = new WillRequestConnection();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
