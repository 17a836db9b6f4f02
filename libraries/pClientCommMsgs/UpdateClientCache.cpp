/*
 * Encodes and decodes the client's list of cache time stamps. PackMessage writes the base part,
 * two flags and three counted lists, and UnPackMessage reads them back in that same order; nothing
 * in the data marks a field, so the two must change together. CreateAndUnPack starts from an empty
 * message and hands it out only when decoding succeeded. The unpack methods return true on
 * failure.
 */
#include "UpdateClientCache.h"

#include "Log.h"

bool UpdateClientCache::inited = false;

UpdateClientCache::UpdateClientCache() : NamedSender(mtype::UpdateClientCache, "") {}

UpdateClientCache::UpdateClientCache(const std::string& senderName)
    : NamedSender(mtype::UpdateClientCache, senderName) {}

UpdateClientCache::UpdateClientCache(const UpdateClientCache& other) = default;

// Lists the fields by hand, unlike the defaulted copy constructor, so a new field has to be added
// here too or assignment will leave it behind.
UpdateClientCache& UpdateClientCache::operator=(const UpdateClientCache& other) {
    if (this == &other) return *this;
    NamedSender::operator=(other);
    mInit = other.mInit;
    mMissing = other.mMissing;
    mItems = other.mItems;
    mPeerInfoTimeStamps = other.mPeerInfoTimeStamps;
    mDomainGroups = other.mDomainGroups;
    return *this;
}

UpdateClientCache::~UpdateClientCache() = default;

bool UpdateClientCache::CheckInited() const { return inited; }

// There is no default case: a number outside the enum, which UnPackMessage lets through, falls out
// of the switch and gives an empty string.
std::string UpdateClientCache::GetItemStr(Item item) {
    switch (item) {
        case PeerSecurity: return "PeerSecurity";
        case DomainInfo: return "DomainInfo";
    }
    return {};
}

void UpdateClientCache::DebugPrint(std::ostream& os, const std::string& prefix) const {
    NamedSender::DebugPrint(os, prefix);
    os << prefix << "mInit =         " << (mInit ? "true" : "false") << "\n";
    os << prefix << "mMissing =      " << (mMissing ? "true" : "false") << "\n";
    os << prefix << "mItems:\n";
    for (const auto& [item, time] : mItems) {
        os << prefix << "Item =        " << GetItemStr(item) << "\n";
        os << prefix << "TimeStamp =   " << time.GetDateTime(false) << "\n";
    }
    os << prefix << "mPeerInfoTimeStamps:\n";
    for (const auto& [name, time] : mPeerInfoTimeStamps) {
        os << prefix << "PeerName =    " << static_cast<const std::string&>(name) << "\n";
        os << prefix << "TimeStamp =   " << time.GetDateTime(false) << "\n";
    }
    os << prefix << "mDomainGroups:\n";
    for (const auto& [name, time] : mDomainGroups) {
        os << prefix << "GroupName =   " << name << "\n";
        os << prefix << "TimeStamp =   " << time.GetDateTime(false) << "\n";
    }
}

void UpdateClientCache::PackMessage(Binary& b) const {
    NamedSender::PackMessage(b);
    b.WriteBool(mInit);
    b.WriteBool(mMissing);
    // The count goes first because the reader loops on it. With both items held this writes 2,
    // then 0 and its time, then 1 and its time, as the map iterates in key order.
    b.WriteUShort(static_cast<unsigned short>(mItems.size()));
    for (const auto& [item, time] : mItems) {
        b.WriteUShort(item);
        time.Pack(b);
    }
    b.WriteUShort(static_cast<unsigned short>(mPeerInfoTimeStamps.size()));
    for (const auto& [name, time] : mPeerInfoTimeStamps) {
        b.WriteString(name);
        time.Pack(b);
    }
    b.WriteUShort(static_cast<unsigned short>(mDomainGroups.size()));
    for (const auto& [name, time] : mDomainGroups) {
        b.WriteString(name);
        time.Pack(b);
    }
}

bool UpdateClientCache::UnPackMessage(Binary& b) {
    try {
        if (NamedSender::UnPackMessage(b)) return true;
        b.ReadBool(mInit);
        b.ReadBool(mMissing);
        unsigned short n = 0;
        b.ReadUShort(n);
        // Cleared so that decoding into a used message does not mix old entries with new ones.
        mItems.clear();
        for (unsigned short i = 0; i < n; ++i) {
            unsigned short item = 0;
            b.ReadUShort(item);
            TimeClass time;
            // TimeClass reports failure by its return value; throwing sends it to the same handler
            // and log line as a failed read.
            if (time.UnPack(b)) throw Binary::Exception();
            // The number is cast unchecked, so an unknown item is kept under its raw value. A
            // repeated item overwrites the earlier time.
            mItems[static_cast<Item>(item)] = time;
        }
        b.ReadUShort(n);
        mPeerInfoTimeStamps.clear();
        for (unsigned short i = 0; i < n; ++i) {
            std::string name;
            b.ReadString(name);
            TimeClass time;
            if (time.UnPack(b)) throw Binary::Exception();
            mPeerInfoTimeStamps[DomainName(name)] = time;
        }
        b.ReadUShort(n);
        mDomainGroups.clear();
        for (unsigned short i = 0; i < n; ++i) {
            std::string name;
            b.ReadString(name);
            TimeClass time;
            if (time.UnPack(b)) throw Binary::Exception();
            mDomainGroups[name] = time;
        }
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in UpdateClientCache::UnPackMessage");
        return true;
    }
    // Catches an error that the buffer recorded without throwing.
    if (b.GetError()) {
        logger.Write(Log::ERR, "UpdateClientCache::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// The caller owns the returned message; on failure it is deleted here and the result is null.
BaseMessage* UpdateClientCache::CreateAndUnPack(Binary& b) {
    auto* message = new UpdateClientCache();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
