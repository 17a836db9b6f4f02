/*
 * Moves one account's state between three places: the members mDomainGroups and mPeerSecurity,
 * packed Binary blocks, and files in the record cache. Read and Write go through the same
 * component packing as GetComponent and PutComponent for peer security, while groups live in one
 * file each and are read and written one by one. Updates change the members first and then store
 * them, so memory leads and the files follow. The static functions work on the cache without an
 * instance: version check, removal of accounts and the shared avatar time stamps. Return
 * conventions differ: UnPack-style methods return true on failure, Read and Write return true on
 * success.
 */
#include "AccountInfo.h"

#include <sys/stat.h>

#include <sstream>
#include <vector>

#include "BaseOsUtils.h"
#include "Binary.h"
#include "DomainInfo.h"
#include "Log.h"
#include "Md5Hash.h"
#include "MutexLocker.h"
#include "PeerUserInfo.h"
#include "RecordCache.h"
#include "UpdateMessage.h"
#include "UserTree.h"

// One mutex for all instances. In this class it covers the PeerSecurity and avatar files, and also
// Pack, UnPack and GetTimeStamps. Reading a group file takes DomainGroup::cacheMutex instead.
Mutex AccountInfo::cacheMutex;

namespace {

const char* const kPeerSecurityFile = "PeerSecurity";
const char* const kAvatarFile = "avatar-time-stamps";
const char* const kCacheVersionValue = "CacheVersion";

// The domain of an account: the part after the second dot of "*.<account>", lower-cased.
DomainName DomainOfAccount(const DomainName& account) {
    // The "*." prefix gives the account the three-part shape of a SecureName, so that GetDomain
    // can split it: "user.Example.Com" becomes "*.user.Example.Com" and yields "example.com".
    return SecureName("*." + static_cast<const std::string&>(account)).GetDomain().GetLowerCase();
}

std::string AvatarPath() { return RecordCache::CacheRoot() + "/" + kAvatarFile; }

}  // namespace

AccountInfo::AccountInfo() = default;

// Copies are written out by hand here and in operator=, so a new member must be added in both
// places. Neither takes cacheMutex.
AccountInfo::AccountInfo(const AccountInfo& other) : mPeerSecurity(other.mPeerSecurity) {
    mDomainGroups = other.mDomainGroups;
}

AccountInfo& AccountInfo::operator=(const AccountInfo& other) {
    if (this == &other)
        return *this;
    mPeerSecurity = other.mPeerSecurity;
    mDomainGroups = other.mDomainGroups;
    return *this;
}

AccountInfo::~AccountInfo() = default;

// Orders by user name alone; in a sorted container two objects for the same user count as one,
// whatever groups they hold.
bool AccountInfo::operator<(const AccountInfo& other) const {
    return mPeerSecurity.UserName < other.mPeerSecurity.UserName;
}

std::string AccountInfo::GetComponentStr(Component component) {
    switch (component) {
        case PeerSecurity: return "PeerSecurity";
        case Groups: return "Groups";
    }
    // Reached when the value was cast from an integer that is not one of the enumerators.
    return "Undefined";
}

std::string AccountInfo::AccountFolder(const DomainName& account) {
    // Lower-casing comes before the check and the path, so different spellings of one account
    // share a folder.
    std::string folder = account.GetLowerCase();
    // The empty result is the refusal signal: Write, Read and Delete test for it before they touch
    // the disk.
    if (!RecordCache::IsStorableName(folder))
        return {};
    return RecordCache::CacheRoot() + "/" + folder;
}

// --- Packed forms ---

void AccountInfo::Pack(Binary& out) const {
    MutexLocker lock(&cacheMutex);
    out.WriteUShort(static_cast<unsigned short>(mDomainGroups.size()));
    for (const auto& [key, group] : mDomainGroups) {
        out.WriteString(key);
        group.Pack(out);
    }
    mPeerSecurity.Pack(out);
}

// Returns true on failure. Groups are merged into mDomainGroups by key without clearing it first,
// and entries unpacked before an error stay in the map.
bool AccountInfo::UnPack(Binary& in) {
    MutexLocker lock(&cacheMutex);
    try {
        unsigned short n = 0;
        in.ReadUShort(n);
        for (unsigned short i = 0; i < n; ++i) {
            std::string key;
            in.ReadString(key);
            // A true result from the nested UnPack means failure; throwing sends it to the same
            // handler as a read that runs past the block.
            if (mDomainGroups[key].UnPack(in))
                throw Binary::Exception();
        }
        if (mPeerSecurity.UnPack(in))
            throw Binary::Exception();
    } catch (const Binary::Exception&) {
        logger.Write(Log::FATAL, "AccountInfo::UnPack Exception");
        return true;
    }
    return in.GetError();
}

// Clears the output first, so an unknown component leaves an empty block and returns false.
bool AccountInfo::GetComponent(const Component& component, Binary& out) const {
    out.Clear();
    switch (component) {
        case Groups: return GetDomainGroups(out);
        case PeerSecurity: mPeerSecurity.Pack(out); return true;
    }
    return false;
}

// The result is taken from the error state of the block: true means no error, the reverse of
// UnPack.
bool AccountInfo::PutComponent(const Component& component, Binary& in) {
    switch (component) {
        case Groups: PutDomainGroups(in); break;
        case PeerSecurity: mPeerSecurity.UnPack(in); break;
    }
    return !in.GetError();
}

// Hashes the packed form. The map iterates in key order, so the same groups give the same block
// whatever order they were added in.
std::string AccountInfo::GetHash(const Component& component) const {
    Binary block;
    GetComponent(component, block);
    std::string hash;
    Md5Hash::Md5(block, hash);
    return hash;
}

// Unlike Pack, this writes no keys: PutDomainGroups takes the key from each group's own name. The
// two layouts are therefore not interchangeable.
bool AccountInfo::GetDomainGroups(Binary& out) const {
    out.Clear();
    out.WriteUShort(static_cast<unsigned short>(mDomainGroups.size()));
    for (const auto& [key, group] : mDomainGroups)
        group.Pack(out);
    return true;
}

bool AccountInfo::PutDomainGroups(Binary& in) {
    try {
        unsigned short n = 0;
        in.ReadUShort(n);
        for (unsigned short i = 0; i < n; ++i) {
            // A fresh group per round, so a failed unpack cannot leave a half-read entry in the
            // map.
            DomainGroup group;
            if (group.UnPack(in))
                throw Binary::Exception();
            std::ostringstream text;
            group.DebugPrint(text, "");
            logger.WriteStr(Log::DEBUG1, text.str());
            // Replaces a group of the same name and leaves groups absent from the block alone;
            // dropping those is the job of RemoveDeletedGroups.
            mDomainGroups[group.name] = group;
        }
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in AccountInfo::PutDomainGroups");
        return true;
    }
    return in.GetError();
}

void AccountInfo::UpdateDomainGroups(const std::map<std::string, DomainGroup>& changed,
                                     const std::set<std::string>& removed) {
    if (changed.empty() && removed.empty())
        return;
    // Changes go in before removals, so a key found in both arguments ends up removed.
    for (const auto& [key, group] : changed)
        mDomainGroups[key] = group;
    for (const std::string& key : removed) {
        auto it = mDomainGroups.find(key);
        // The group's file goes with it; otherwise the next start would load it again.
        DomainName user = it != mDomainGroups.end() ? it->second.user : mPeerSecurity.UserName;
        // Must run before the erase below, since the owner's name is taken from the map entry. A
        // group that is not in memory still has its file deleted, under the account's own user
        // name.
        DomainGroup::DeleteFromCache(user, key);
        if (it != mDomainGroups.end())
            mDomainGroups.erase(it);
    }
    // Rewrites the files of every group still in the map, not just the changed ones; the early
    // return above avoids that when there is nothing to do.
    Write(Groups);
}

bool AccountInfo::GetDomainGroupDates(std::map<std::string, TimeClass>& out) const {
    out.clear();
    for (const auto& [key, group] : mDomainGroups)
        out[key] = group.cacheDate;
    return true;
}

void AccountInfo::RemoveDeletedGroups(const std::set<std::string>& keep) {
    std::string user = DomainName(mPeerSecurity.GetUser()).GetLowerCase();
    // No increment in the loop header: erase returns the next iterator, so only the branch that
    // keeps a group advances by itself.
    for (auto it = mDomainGroups.begin(); it != mDomainGroups.end();) {
        if (keep.count(it->first) != 0) {
            ++it;
            continue;
        }
        if (RecordCache::IsStorableName(user) && RecordCache::IsStorableName(it->first))
            RecordCache::Remove(RecordCache::CacheRoot() + "/groups/" + user + "/" + it->first);
        it = mDomainGroups.erase(it);
    }
}

// --- Component files ---

bool AccountInfo::WriteDomainGroups() const {
    for (const auto& [key, group] : mDomainGroups)
        group.WriteToCache();
    return true;
}

bool AccountInfo::Write(const Component& component) const {
    if (component == Groups)
        return WriteDomainGroups();
    // Without a user name there is no folder to write to.
    if (component != PeerSecurity || mPeerSecurity.UserName.empty())
        return false;
    std::string folder = AccountFolder(mPeerSecurity.UserName);
    if (folder.empty()) {
        logger.Write(Log::ERR, "AccountInfo::Write - refused account [%s]", mPeerSecurity.UserName.DomainName::c_str());
        return false;
    }
    // The folder has to exist before Store can create the file in it.
    RecordCache::MakeFolder(folder);
    Binary block;
    GetComponent(PeerSecurity, block);
    // The lock is taken after the block is packed, so it covers just the file access. Store
    // reports failure as true, hence the negation.
    MutexLocker lock(&cacheMutex);
    return !RecordCache::Store(folder + "/" + kPeerSecurityFile, block);
}

bool AccountInfo::WriteAll() {
    bool ok = Write(PeerSecurity);
    // Write(Groups) stands before "&& ok" so that it runs even when the first write failed.
    // Swapping the operands would skip the groups.
    return Write(Groups) && ok;
}

bool AccountInfo::Read(const Component& component, const std::string& account) {
    if (account.empty())
        return false;
    if (component == Groups)
        return ReadDomainGroups(account);
    if (component != PeerSecurity)
        return false;
    std::string folder = AccountFolder(DomainName(account));
    if (folder.empty())
        return false;
    try {
        Binary block;
        bool loaded = false;
        {
            // The inner scope releases the lock as soon as the bytes are in memory; unpacking runs
            // without it.
            MutexLocker lock(&cacheMutex);
            loaded = RecordCache::Load(folder + "/" + kPeerSecurityFile, block);
        }
        // Nothing is unpacked when the file could not be loaded, so the members keep their values.
        return loaded && PutComponent(PeerSecurity, block);
    } catch (const std::exception&) {
        logger.Write(Log::ERR, "AccountInfo::Read - binary exception caught");
        return false;
    }
}

bool AccountInfo::ReadAll(const std::string& account) {
    bool ok = Read(PeerSecurity, account);
    // As in WriteAll, the groups are read even if peer security could not be.
    return Read(Groups, account) && ok;
}

bool AccountInfo::ReadDomainGroups(const std::string& account) {
    DomainName user(account);
    std::string folder = user.GetLowerCase();
    if (!RecordCache::IsStorableName(folder))
        return true;
    std::vector<UserTree::Entry> entries;
    // A folder that cannot be listed counts as an account without groups, not as an error.
    if (!UserTree::List(RecordCache::GroupRoot() + "/" + folder + "/DomainGroups", entries))
        return true;
    for (const UserTree::Entry& entry : entries) {
        // A group already in memory wins over its file, so a repeated read does not undo newer
        // changes.
        if (!S_ISREG(entry.st.st_mode) || mDomainGroups.count(entry.name) != 0)
            continue;
        DomainGroup group;
        Binary block;
        std::string path = DomainGroup::CachePath(user, entry.name);
        if (path.empty())
            continue;
        {
            MutexLocker lock(&DomainGroup::cacheMutex);
            if (!RecordCache::Load(path, block))
                continue;
        }
        // A file that does not unpack is skipped and the others still load.
        if (group.UnPack(block))
            continue;
        // The key is the file name, not the name stored inside the group.
        mDomainGroups.emplace(entry.name, group);
    }
    return true;
}

// --- Updates and time stamps ---

bool AccountInfo::ProcessUpdateMessage(const UpdateMessage& update) {
    bool changed = mPeerSecurity.ProcessUpdateMessage(update);
    // Set before Write so that the stored file carries the new time. An update that changes
    // nothing else moves the time in memory without a write.
    mPeerSecurity.TimeStamp = update.mTimeStamp;
    if (changed)
        Write(PeerSecurity);
    return changed;
}

// Adds to the set without clearing it. The account itself and wildcard peers, whose user part is
// "*", are left out.
void AccountInfo::GetKnownPeers(std::set<DomainName>& out) const {
    for (const SecureName& peer : mPeerSecurity.MyPeers) {
        DomainName user = peer.GetFullUserName();
        if (user == mPeerSecurity.UserName)
            continue;
        if (static_cast<const std::string&>(peer.GetUser()) == "*")
            continue;
        out.insert(user);
    }
}

bool AccountInfo::GetTimeStamps(const DomainName& account, TimeStamps& stamps) const {
    MutexLocker lock(&cacheMutex);
    stamps.peerSecurityTime = mPeerSecurity.TimeStamp;
    // This helper and GetKnownPeers below take no lock themselves, so they can be called while
    // cacheMutex is held.
    GetDomainGroupDates(stamps.groupDates);
    DomainInfo domain;
    domain.ReadFromCache(DomainOfAccount(account));
    stamps.domainInfoTime = domain.mTimeStamp;
    std::map<DomainName, PeerUserInfo> cards;
    PeerUserInfo::ReadAll(account, cards);
    std::set<DomainName> users;
    GetKnownPeers(users);
    // GetKnownPeers leaves the account's own name out, so it is added here to report its own card
    // as well.
    users.insert(account);
    for (const DomainName& user : users) {
        auto it = cards.find(user);
        // Users without a cached card get no entry, rather than a zero time.
        if (it != cards.end())
            stamps.peerUserTimes[user] = it->second.mCardTimeStamp;
    }
    return true;
}

void AccountInfo::PackTimeStamps(const DomainName& account, Binary& out, bool withPeerCards) const {
    TimeStamps stamps;
    GetTimeStamps(account, stamps);
    PackTimeStamps(stamps, out, withPeerCards);
}

void AccountInfo::PackTimeStamps(const TimeStamps& stamps, Binary& out, bool withPeerCards) {
    stamps.peerSecurityTime.Pack(out);
    stamps.domainInfoTime.Pack(out);
    out.WriteULong(static_cast<unsigned int>(stamps.groupDates.size()));
    for (const auto& [name, time] : stamps.groupDates) {
        out.WriteString(name);
        time.Pack(out);
    }
    if (!withPeerCards) {
        // The zero count must still be written, because UnPackTimeStamps always reads a second
        // count.
        out.WriteULong(0);
        return;
    }
    out.WriteULong(static_cast<unsigned int>(stamps.peerUserTimes.size()));
    for (const auto& [name, time] : stamps.peerUserTimes) {
        out.WriteString(name);
        time.Pack(out);
    }
}

// Mirrors the static PackTimeStamps and returns true on failure. Entries are added to the maps
// passed in, so a caller wanting just the block's contents starts with an empty TimeStamps.
bool AccountInfo::UnPackTimeStamps(Binary& in, TimeStamps& stamps) {
    try {
        if (stamps.peerSecurityTime.UnPack(in) || stamps.domainInfoTime.UnPack(in))
            throw Binary::Exception();
        unsigned int n = 0;
        in.ReadULong(n);
        for (unsigned int i = 0; i < n; ++i) {
            std::string name;
            in.ReadString(name);
            if (stamps.groupDates[name].UnPack(in))
                throw Binary::Exception();
        }
        in.ReadULong(n);
        for (unsigned int i = 0; i < n; ++i) {
            std::string name;
            in.ReadString(name);
            if (stamps.peerUserTimes[DomainName(name)].UnPack(in))
                throw Binary::Exception();
        }
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in AccountInfo::UnPackTimeStamps");
        return true;
    }
    return in.GetError();
}

// --- The cache as a whole ---

void AccountInfo::CheckCacheVersion() {
    // Zero is also the default for a missing value, so a cache with no recorded version is treated
    // as outdated. With kCacheVersion at 3, a stored 2 clears the cache, while 3 or 4 leaves it.
    unsigned int version = 0;
    BaseOsUtils::GetRegistryULong(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ServiceSettingsKey, kCacheVersionValue,
                                  version, 0);
    if (version >= kCacheVersion)
        return;
    UserTree::RemoveTree(RecordCache::CacheRoot());
    // Recorded after the removal, so an interruption in between makes the next call clear the
    // cache again.
    BaseOsUtils::SetRegistryULong(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ServiceSettingsKey, kCacheVersionValue,
                                  kCacheVersion);
}

bool AccountInfo::Delete(const DomainName& account) {
    std::string folder = AccountFolder(account);
    if (!folder.empty())
        UserTree::RemoveTree(folder);
    return true;
}

// With an empty set of identities, every account folder is removed.
void AccountInfo::ClearExtraneousAccounts(const std::set<SecureName>& identities) {
    std::set<DomainName> held;
    for (const SecureName& identity : identities)
        held.insert(identity.GetFullUserName());
    RecordCache::MakeFolder(RecordCache::CacheRoot());
    std::vector<UserTree::Entry> entries;
    if (!UserTree::List(RecordCache::CacheRoot(), entries))
        return;
    std::set<DomainName> removed;
    for (const UserTree::Entry& entry : entries) {
        // Account names contain dots, so a directory without one, such as "groups", is not an
        // account and stays; plain files such as the avatar stamps stay too.
        if (!S_ISDIR(entry.st.st_mode) || entry.name.find('.') == std::string::npos)
            continue;
        DomainName account(entry.name);
        if (held.count(account) != 0)
            continue;
        UserTree::RemoveTree(RecordCache::CacheRoot() + "/" + entry.name);
        removed.insert(account);
    }
    for (const DomainName& account : removed)
        DomainInfo::DeleteFromCache(DomainOfAccount(account));
}

void AccountInfo::GetAvatarTimeStamps(std::map<DomainName, TimeClass>& stamps) {
    stamps.clear();
    try {
        Binary block;
        bool loaded = false;
        {
            MutexLocker lock(&cacheMutex);
            loaded = RecordCache::Load(AvatarPath(), block);
        }
        // A missing or empty file is the normal first-run case and leaves the map empty without
        // logging.
        if (!loaded || block.ReadAvail() == 0)
            return;
        unsigned int n = 0;
        block.ReadULong(n);
        for (unsigned int i = 0; i < n; ++i) {
            std::string name;
            block.ReadString(name);
            TimeClass time;
            if (time.UnPack(block))
                throw Binary::Exception();
            stamps[DomainName(name)] = time;
        }
    } catch (const std::exception&) {
        // Entries read before the error stay in the map.
        logger.Write(Log::ERR, "AccountInfo::GetAvatarTimeStamps - binary exception thrown");
    }
}

void AccountInfo::PutAvatarTimeStamps(std::map<DomainName, TimeClass>& stamps) {
    try {
        Binary block;
        block.WriteULong(static_cast<unsigned int>(stamps.size()));
        for (const auto& [name, time] : stamps) {
            block.WriteString(name);
            time.Pack(block);
        }
        RecordCache::MakeFolder(RecordCache::CacheRoot());
        MutexLocker lock(&cacheMutex);
        RecordCache::Store(AvatarPath(), block);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "AccountInfo::PutAvatarTimeStamps Binary exception");
    }
}

// The file has no per-user access: the whole map is read, one entry is added or replaced, and
// everything is written back.
void AccountInfo::PutAvatarTimeStamp(const DomainName& user, const TimeClass& time) {
    std::map<DomainName, TimeClass> stamps;
    GetAvatarTimeStamps(stamps);
    stamps[user] = time;
    PutAvatarTimeStamps(stamps);
}

void AccountInfo::DebugPrint(std::ostream& os, std::string indent) {
    os << indent << "AccountInfo:\n";
    os << indent << "DebugPrint NOT IMPLEMENTED\n";
}
