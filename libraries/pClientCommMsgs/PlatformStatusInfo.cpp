/*
 * Packs a map of names to flags as a count followed by that many pairs, and rebuilds the map from
 * such a block. Unlike its neighbours it defines no CreateAndUnPack or inited flag.
 */
#include "PlatformStatusInfo.h"

#include "Log.h"

PlatformStatusInfo::PlatformStatusInfo() : BaseMessage(mtype::PlatformStatusInfo) {}

PlatformStatusInfo::PlatformStatusInfo(const PlatformStatusInfo& other) = default;

PlatformStatusInfo& PlatformStatusInfo::operator=(const PlatformStatusInfo& other) {
    if (this == &other) return *this;
    BaseMessage::operator=(other);
    mStatus = other.mStatus;
    return *this;
}

PlatformStatusInfo::~PlatformStatusInfo() = default;

void PlatformStatusInfo::DebugPrint(std::ostream& os, const std::string& prefix) const {
    BaseMessage::DebugPrint(os, prefix);
    os << prefix << "<< class PlatformStatusInfo >>\n";
}

void PlatformStatusInfo::PackMessage(Binary& b) const {
    BaseMessage::PackMessage(b);
    b.WriteULong(static_cast<unsigned int>(mStatus.size()));
    // The map iterates in key order, so equal maps give the same entries in the same order: {b:
    // false, a: true} is written as 2, a, true, b, false.
    for (const auto& [name, flag] : mStatus) {
        b.WriteString(name);
        b.WriteBool(flag);
    }
}

bool PlatformStatusInfo::UnPackMessage(Binary& b) {
    try {
        if (BaseMessage::UnPackMessage(b)) return true;
        unsigned int count = 0;
        b.ReadULong(count);
        // Decoding replaces the old entries instead of merging with them.
        mStatus.clear();
        // The count comes from the block and may be far larger than the data behind it. Testing
        // the error state each round ends the loop at the first failed read, and the check after
        // the loop then rejects the message.
        for (unsigned int i = 0; i < count && !b.GetError(); ++i) {
            std::string name;
            bool flag = false;
            b.ReadString(name);
            b.ReadBool(flag);
            mStatus[name] = flag;
        }
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in PlatformStatusInfo::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "PlatformStatusInfo::UnPackMessage binary exception");
        return true;
    }
    return false;
}
