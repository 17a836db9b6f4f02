/*
 * Encodes and decodes the server's answer to a cache update: changed records, names to drop,
 * account names and a cache identity. The records in mItems stay as packed Binary blocks through
 * packing and unpacking, and only DebugPrint opens them. The layout grew at its end, so
 * UnPackMessage asks whether bytes remain before each later group of fields and leaves those
 * fields empty if none do. Field order therefore has to stay the same in PackMessage and
 * UnPackMessage, with additions going last.
 */
#include "UpdateClientCacheAck.h"

#include "DomainInfo.h"
#include "Log.h"
#include "pPeerSecurity.h"

bool UpdateClientCacheAck::inited = false;

UpdateClientCacheAck::UpdateClientCacheAck() : NamedSender(mtype::UpdateClientCacheAck, "") {}

UpdateClientCacheAck::UpdateClientCacheAck(const UpdateClientCacheAck& other) = default;

// Each field is copied by name, so a new one must be added here as well; the copy constructor is
// defaulted and picks it up by itself.
UpdateClientCacheAck& UpdateClientCacheAck::operator=(const UpdateClientCacheAck& other) {
    if (this == &other) return *this;
    NamedSender::operator=(other);
    mItems = other.mItems;
    mPeerInfos = other.mPeerInfos;
    mDomainGroups = other.mDomainGroups;
    mRemovedPeerInfos = other.mRemovedPeerInfos;
    mRemovedDomainGroups = other.mRemovedDomainGroups;
    mAccounts = other.mAccounts;
    mCacheIdentity = other.mCacheIdentity;
    return *this;
}

UpdateClientCacheAck::~UpdateClientCacheAck() = default;

bool UpdateClientCacheAck::CheckInited() const { return inited; }

void UpdateClientCacheAck::DebugPrint(std::ostream& os, const std::string& prefix) const {
    NamedSender::DebugPrint(os, prefix);
    os << prefix << "mCacheIdentity:           " << mCacheIdentity << "\n";
    os << prefix << "mItems:\n";
    for (const auto& [item, entry] : mItems) {
        os << prefix << "Item =         " << UpdateClientCache::GetItemStr(item) << "\n";
        os << prefix << "TimeStamp =    " << entry.first.GetDateTime(false) << "\n";
        os << prefix << "BinarySize =   " << entry.second.GetDataSize() << "\n";
        // Decoding moves the read position, and the entry is const here, so the work is done on a
        // copy and the stored block stays as it was.
        Binary copy(entry.second);
        // The stored block includes its own header; reading starts behind it, at the record's
        // payload.
        copy.SetReadPos(Binary::kHeaderSize);
        bool failed = false;
        if (item == UpdateClientCache::DomainInfo) {
            DomainInfo record;
            failed = record.UnPack(copy);
            if (!failed) record.DebugPrint(os, prefix + "  ");
        } else {
            // Every item other than DomainInfo is decoded as pPeerSecurity, including a number
            // that the enum does not know.
            pPeerSecurity record;
            failed = record.UnPack(copy);
            if (!failed) record.DebugPrint(os, prefix + "  ");
        }
        // One undecodable record ends the whole dump, so the peer infos, groups and accounts after
        // it are not printed.
        if (failed) {
            logger.Write(Log::ERR, "UpdateClientCacheAck::DebugPrint Binary exception");
            return;
        }
    }
    os << prefix << "mPeerInfos:\n";
    for (const auto& [name, card] : mPeerInfos) {
        os << prefix << "UserName =     " << static_cast<const std::string&>(name) << "\n";
        os << prefix << "PeerUserInfo:  \n";
        card.DebugPrint(os, prefix + "  ");
    }
    os << prefix << "mDomainGroups:\n";
    for (const auto& [name, group] : mDomainGroups) {
        os << prefix << "GroupName =    " << name << "\n";
        os << prefix << "DomainGroup:   \n";
        group.DebugPrint(os, prefix + "  ");
    }
    os << prefix << "mAccounts:\n";
    for (const DomainName& account : mAccounts) os << prefix << "  " << static_cast<const std::string&>(account) << "\n";
}

void UpdateClientCacheAck::PackMessage(Binary& b) const {
    NamedSender::PackMessage(b);
    b.WriteUShort(static_cast<unsigned short>(mItems.size()));
    for (const auto& [item, entry] : mItems) {
        b.WriteUShort(item);
        entry.first.Pack(b);
        entry.second.Pack(b);
    }
    b.WriteUShort(static_cast<unsigned short>(mPeerInfos.size()));
    for (const auto& [name, card] : mPeerInfos) {
        b.WriteString(name);
        card.Pack(b);
    }
    b.WriteUShort(static_cast<unsigned short>(mDomainGroups.size()));
    for (const auto& [name, group] : mDomainGroups) {
        b.WriteString(name);
        group.Pack(b);
    }
    // The later lists are written even when empty, since the reader finds them by position alone.
    // With no removals and one account the tail is 0, 0, 1, the account name and the identity.
    b.WriteUShort(static_cast<unsigned short>(mRemovedPeerInfos.size()));
    for (const DomainName& name : mRemovedPeerInfos) b.WriteString(name);
    b.WriteUShort(static_cast<unsigned short>(mRemovedDomainGroups.size()));
    for (const std::string& name : mRemovedDomainGroups) b.WriteString(name);
    b.WriteUShort(static_cast<unsigned short>(mAccounts.size()));
    for (const DomainName& name : mAccounts) b.WriteString(name);
    b.WriteString(mCacheIdentity);
}

bool UpdateClientCacheAck::UnPackMessage(Binary& b) {
    try {
        if (NamedSender::UnPackMessage(b)) return true;
        unsigned short n = 0;
        b.ReadUShort(n);
        mItems.clear();
        for (unsigned short i = 0; i < n; ++i) {
            unsigned short item = 0;
            b.ReadUShort(item);
            // The entry is created in the map first and then filled in place, which avoids copying
            // the block. If a read fails, a half-filled entry remains, so a message whose decoding
            // failed must be discarded, as CreateAndUnPack does.
            auto& entry = mItems[static_cast<UpdateClientCache::Item>(item)];
            if (entry.first.UnPack(b)) throw Binary::Exception();
            if (entry.second.UnPack(b)) throw Binary::Exception();
        }
        b.ReadUShort(n);
        mPeerInfos.clear();
        for (unsigned short i = 0; i < n; ++i) {
            std::string name;
            b.ReadString(name);
            // Also decodes straight into the map; a name that occurs twice is unpacked into the
            // same entry again.
            if (mPeerInfos[DomainName(name)].UnPack(b)) throw Binary::Exception();
        }
        b.ReadUShort(n);
        mDomainGroups.clear();
        for (unsigned short i = 0; i < n; ++i) {
            std::string name;
            b.ReadString(name);
            if (mDomainGroups[name].UnPack(b)) throw Binary::Exception();
        }
        // Cleared outside the check below, so that data ending here gives empty sets and not those
        // of an earlier decode.
        mRemovedPeerInfos.clear();
        mRemovedDomainGroups.clear();
        // One check covers both removal lists because a sender writes both or neither.
        if (b.ReadAvail() > 0) {
            b.ReadUShort(n);
            for (unsigned short i = 0; i < n; ++i) {
                std::string name;
                b.ReadString(name);
                mRemovedPeerInfos.insert(DomainName(name));
            }
            b.ReadUShort(n);
            for (unsigned short i = 0; i < n; ++i) {
                std::string name;
                b.ReadString(name);
                mRemovedDomainGroups.insert(name);
            }
        }
        mAccounts.clear();
        // This has its own check, since data may end after the removal lists. An account count of
        // 0 is still two bytes and passes the check, giving an empty set.
        if (b.ReadAvail() > 0) {
            b.ReadUShort(n);
            for (unsigned short i = 0; i < n; ++i) {
                std::string name;
                b.ReadString(name);
                mAccounts.insert(DomainName(name));
            }
        }
        mCacheIdentity.clear();
        // An absent identity and an empty one look the same to the user of the message.
        if (b.ReadAvail() > 0) b.ReadString(mCacheIdentity);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in UpdateClientCacheAck::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "UpdateClientCacheAck::UnPackMessage binary exception");
        return true;
    }
    return false;
}

// Returns null if decoding fails; otherwise the new message belongs to the caller.
BaseMessage* UpdateClientCacheAck::CreateAndUnPack(Binary& b) {
    auto* message = new UpdateClientCacheAck();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
