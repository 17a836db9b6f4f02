/*
 * Builds, encodes and decodes a STUN probe identified by a 32-bit cookie. Each new object draws a
 * fresh cookie from a process-wide counter and random bytes, while copying keeps the cookie of the
 * source. Fields after the cookie are optional on input and fall back to defaults, so messages of
 * several lengths decode. UnPackMessage returns true on failure.
 */
#include "StunBind.h"

#include <atomic>
#include <ios>

#include "OsUtils.h"

bool StunBind::inited = false;

namespace {

// The top byte of the next cookie; wraps from 255 to 0.
std::atomic<unsigned int> gCookieCounter{0};

}  // namespace

StunBind::StunBind(bool testInitFirst) : BaseMessage(mtype::StunBind), mTestInitFirst(testInitFirst) {
    unsigned char random[4] = {};
    OsUtils::Random(random, sizeof random);
    const uint32_t low = static_cast<uint32_t>(random[0]) | (static_cast<uint32_t>(random[1]) << 8) |
                         (static_cast<uint32_t>(random[2]) << 16);
    // fetch_add gives each thread its own count, so 256 cookies in a row differ in the top byte
    // whatever the random part is. For count 0x102 and random bytes 0x11, 0x22, 0x33 the top is
    // 0x02 and the cookie 0x02332211; the fourth random byte is not used.
    const uint32_t top = gCookieCounter.fetch_add(1) & 0xffu;
    mCookie = (top << 24) | low;
}

StunBind::StunBind(const StunBind& other) = default;

StunBind& StunBind::operator=(const StunBind& other) {
    if (this == &other) return *this;
    BaseMessage::operator=(other);
    mCookie = other.mCookie;
    mTestInitFirst = other.mTestInitFirst;
    mAltPortQuery = other.mAltPortQuery;
    mTestSize = other.mTestSize;
    mExtendedData = other.mExtendedData;
    return *this;
}

StunBind::~StunBind() = default;

bool StunBind::CheckInited() const { return inited; }

void StunBind::DebugPrint(std::ostream& os, const std::string& prefix) const {
    BaseMessage::DebugPrint(os, prefix);
    os << prefix << "<< class StunBind >>\n";
    // The switch back to decimal keeps mTestSize, and whatever the caller prints next, from coming
    // out in hex.
    os << prefix << "  mCookie           0x" << std::hex << mCookie << std::dec << "\n";
    os << prefix << "  mTestInitFirst    " << mTestInitFirst << "\n";
    os << prefix << "  mAltPortQuery     " << mAltPortQuery << "\n";
    os << prefix << "  mTestSize         " << mTestSize << "\n";
    os << prefix << "  mExtendedData     " << mExtendedData.size() << " bytes\n";
}

void StunBind::PackMessage(Binary& b) const {
    BaseMessage::PackMessage(b);
    b.WriteULong(mCookie);
    b.WriteBool(mTestInitFirst);
    b.WriteBool(mAltPortQuery);
    b.WriteULong(mTestSize);
    b.WriteString(mExtendedData);
}

bool StunBind::UnPackMessage(Binary& b) {
    try {
        if (BaseMessage::UnPackMessage(b)) return true;
        b.ReadULong(mCookie);
        // Fields appended by later senders.
        mTestInitFirst = false;
        mAltPortQuery = false;
        mTestSize = 0;
        mExtendedData.clear();
        // Each check allows the message to end at that point. One that stops after the cookie
        // leaves both flags false, the size 0 and the data empty.
        if (b.ReadAvail() > 0) b.ReadBool(mTestInitFirst);
        if (b.ReadAvail() > 0) b.ReadBool(mAltPortQuery);
        // Size and data were added as a pair: one check covers both, so a message with the size
        // must also have the string.
        if (b.ReadAvail() > 0) {
            b.ReadULong(mTestSize);
            b.ReadString(mExtendedData);
        }
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in StunBind::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "StunBind::UnPackMessage binary exception");
        return true;
    }
    return false;
}

BaseMessage* StunBind::CreateAndUnPack(Binary& b) {
    // The constructor draws a cookie here too, which advances the shared counter; UnPackMessage
    // then overwrites it with the received one.
    auto* message = new StunBind(false);
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
