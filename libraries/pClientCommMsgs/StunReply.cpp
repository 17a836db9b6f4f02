/*
 * Builds, encodes and decodes the answer to a binding request. One constructor records the
 * observed source address, in plain and cookie-masked form; the other answers a size test and
 * measures packed messages to work out its filler. On the receiving side CreateAndUnPack leads
 * through the decoder, which compares the plain, masked and text copies of the address.
 * PackMessage and UnPackMessage must keep the same field order.
 */
#include "StunReply.h"

#include <algorithm>
#include <ios>

#include "StunBind.h"

bool StunReply::inited = false;

namespace {

// Message bytes of a packed message, without the block header.
uint32_t MessageBytes(const BaseMessage& m) {
    // Packing into a scratch buffer measures the real encoding, so a field added to PackMessage is
    // counted without a change here.
    Binary b;
    m.PackMessage(b);
    return b.GetTotalSize() - Binary::kHeaderSize;
}

}  // namespace

StunReply::StunReply(unsigned cookie, const tav::IPAddr& fromAddr, unsigned short fromPort)
    : BaseMessage(mtype::StunReply), mCookie(cookie), mFromAddr(fromAddr), mFromPort(fromPort) {
    ApplyCookie(cookie, fromAddr, mMaskedFromAddr);
}

StunReply::StunReply(const StunBind& request)
    : BaseMessage(mtype::StunReply), mCookie(request.mCookie), mTestSize(request.mTestSize) {
    // Without a test size the answer carries the cookie but no filler, and the address fields stay
    // at their defaults.
    if (mTestSize == 0) return;
    // The request's own datagram, headers included, bounds the answer.
    const uint32_t requestDatagram = MessageBytes(request) + kIpUdpHeaders;
    // The smallest limit wins: a test size of 1400 asked for in a 600-byte datagram gives a target
    // of 600. If the bare reply takes 90 bytes, 510 bytes of filler follow.
    const uint32_t target = std::min({mTestSize, requestDatagram, kMaxAnswerDatagram});
    const uint32_t bare = MessageBytes(*this) + kIpUdpHeaders;
    // The subtraction below is unsigned and would wrap to a huge count if the bare reply were
    // larger than the target.
    if (target <= bare) return;
    const uint32_t n = target - bare;
    mExtendedData.reserve(n);
    for (uint32_t i = 0; i < n; ++i) mExtendedData.push_back(static_cast<char>('a' + i % 26));
}

StunReply::StunReply() : BaseMessage(mtype::StunReply) {}

StunReply::StunReply(const StunReply& other) = default;

// Fields are copied by hand here, while the copy constructor is defaulted, so a new member must be
// added to this list.
StunReply& StunReply::operator=(const StunReply& other) {
    if (this == &other) return *this;
    BaseMessage::operator=(other);
    mCookie = other.mCookie;
    mFromAddr = other.mFromAddr;
    mFromPort = other.mFromPort;
    mMaskedFromAddr = other.mMaskedFromAddr;
    mFromAddrText = other.mFromAddrText;
    mAltPort = other.mAltPort;
    mTestInitFirst = other.mTestInitFirst;
    mTestSize = other.mTestSize;
    mExtendedData = other.mExtendedData;
    return *this;
}

StunReply::~StunReply() = default;

void StunReply::ApplyCookie(unsigned cookie, const tav::IPAddr& in, tav::IPAddr& out) {
    // Lowest byte first: cookie 0x01020304 gives 04 03 02 01, whatever the host's byte order.
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(cookie & 0xff),
        static_cast<unsigned char>((cookie >> 8) & 0xff),
        static_cast<unsigned char>((cookie >> 16) & 0xff),
        static_cast<unsigned char>((cookie >> 24) & 0xff),
    };
    tav::IPAddr mask;
    if (in.mFamily == tav::NetAddr::kFamilyIPv4) {
        mask.PutIPv4(bytes);
    } else {
        unsigned char repeated[16];
        for (int i = 0; i < 16; ++i) repeated[i] = bytes[i % 4];
        mask.PutIPv6(repeated, 0);
    }
    out = in ^ mask;
}

// Needs the cookie, both addresses and the text already decoded.
bool StunReply::AlgIndicated() const {
    tav::IPAddr unmasked;
    ApplyCookie(mCookie, mMaskedFromAddr, unmasked);
    return unmasked == mFromAddr && mFromAddrText == mFromAddr.GetStr();
}

bool StunReply::CheckInited() const { return inited; }

void StunReply::DebugPrint(std::ostream& os, const std::string& prefix) const {
    BaseMessage::DebugPrint(os, prefix);
    os << prefix << "<< class StunReply >>\n";
    // The switch back to decimal keeps the ports and sizes below from printing in hex.
    os << prefix << "mCookie =             0x" << std::hex << mCookie << std::dec << "\n";
    os << prefix << "mFromAddr =           " << mFromAddr.GetStr() << "\n";
    os << prefix << "mFromPort =           " << mFromPort << "\n";
    os << prefix << "mAltPort =            " << mAltPort << "\n";
    os << prefix << "mTestInitFirst =      " << mTestInitFirst << "\n";
    os << prefix << "mTestSize =           " << mTestSize << "\n";
    os << prefix << "mExtendedData =       " << mExtendedData.size() << " bytes\n";
}

void StunReply::PackMessage(Binary& b) const {
    BaseMessage::PackMessage(b);
    b.WriteULong(mCookie);
    mFromAddr.Pack(b);
    b.WriteUShort(mFromPort);
    mMaskedFromAddr.Pack(b);
    b.WriteString(mFromAddrText);
    b.WriteUShort(mAltPort);
    b.WriteBool(mTestInitFirst);
    b.WriteULong(mTestSize);
    b.WriteString(mExtendedData);
}

// Returns true on failure, false on success.
bool StunReply::UnPackMessage(Binary& b) {
    try {
        if (BaseMessage::UnPackMessage(b)) return true;
        b.ReadULong(mCookie);
        if (mFromAddr.UnPack(b)) return true;
        b.ReadUShort(mFromPort);
        if (mMaskedFromAddr.UnPack(b)) return true;
        b.ReadString(mFromAddrText);
        if (AlgIndicated()) ApplyCookie(mCookie, mMaskedFromAddr, mFromAddr);
        // Fields appended by later reflectors.
        mAltPort = 0;
        mTestInitFirst = false;
        mTestSize = 0;
        mExtendedData.clear();
        // Each later field is read only while bytes remain, so a datagram ending after mAltPort
        // keeps the defaults set above for the rest. New fields can go only at the end.
        if (b.ReadAvail() > 0) b.ReadUShort(mAltPort);
        if (b.ReadAvail() > 0) b.ReadBool(mTestInitFirst);
        if (b.ReadAvail() > 0) b.ReadULong(mTestSize);
        if (b.ReadAvail() > 0) b.ReadString(mExtendedData);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception inStunReply::UnPackMessag");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "StunReply::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// The caller owns the returned object; a failed decode gives null.
BaseMessage* StunReply::CreateAndUnPack(Binary& b) {
    auto* message = new StunReply();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
