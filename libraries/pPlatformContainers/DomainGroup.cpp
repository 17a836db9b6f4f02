/*
 * Holds a named group of a user's domain, packs it, and keeps a copy of it in a cache file per
 * user and group. The three cache methods get their file from CachePath, which yields an empty
 * path for names that cannot be stored, and each checks for that before touching the disk. The
 * static mutex is shared by all groups and covers only the file access, not the fields of a
 * record, so a record used by several threads needs its own protection.
 */
#include "DomainGroup.h"

#include "Binary.h"
#include "Log.h"
#include "MutexLocker.h"
#include "RecordCache.h"

Mutex DomainGroup::cacheMutex;

DomainGroup::DomainGroup() = default;

DomainGroup::DomainGroup(const DomainGroup& other)
    : user(other.user),
      name(other.name),
      members(other.members),
      imageTimeStamp(other.imageTimeStamp),
      cacheDate(other.cacheDate) {}

DomainGroup& DomainGroup::operator=(const DomainGroup& other) {
    if (this == &other)
        return *this;
    user = other.user;
    name = other.name;
    members = other.members;
    imageTimeStamp = other.imageTimeStamp;
    cacheDate = other.cacheDate;
    return *this;
}

DomainGroup::~DomainGroup() = default;

void DomainGroup::Pack(Binary& out) const {
    out.WriteString(user);
    out.WriteString(name);
    out.WriteString(members);
    imageTimeStamp.Pack(out);
    cacheDate.Pack(out);
}

bool DomainGroup::UnPack(Binary& in) {
    try {
        std::string text;
        in.ReadString(text);
        user = text;
        in.ReadString(name);
        in.ReadString(members);
        // TimeClass reports failure by returning true; throwing turns that into the same logged
        // failure as a block that ends early.
        if (imageTimeStamp.UnPack(in) || cacheDate.UnPack(in))
            throw Binary::Exception();
    } catch (const Binary::Exception&) {
        logger.Write(Log::FATAL, "DomainGroup::UnPack exception.");
        return true;
    }
    return in.GetError();
}

std::string DomainGroup::CachePath(const DomainName& user, const std::string& groupName) {
    // Only the user is lowered: spellings of a user that differ in case share one folder, while
    // the group name keeps its case.
    std::string folder = user.GetLowerCase();
    if (!RecordCache::IsStorableName(folder) || !RecordCache::IsStorableName(groupName))
        return {};
    return RecordCache::GroupRoot() + "/" + folder + "/DomainGroups/" + groupName;
}

bool DomainGroup::WriteToCache() const {
    if (user.empty() || name.empty())
        return false;
    std::string path = CachePath(user, name);
    if (path.empty()) {
        logger.Write(Log::ERR, "DomainGroup::WriteToCache - refused group [%s] of [%s]", name.c_str(),
                     user.DomainName::c_str());
        return false;
    }
    // Cutting the path at its last slash leaves the DomainGroups folder, which must exist before
    // the file is stored.
    RecordCache::MakeFolder(path.substr(0, path.rfind('/')));
    Binary block;
    // Packing comes before the lock, so the shared mutex is held for the file write alone.
    Pack(block);
    MutexLocker lock(&cacheMutex);
    return RecordCache::Store(path, block);
}

bool DomainGroup::ReadFromCache(const DomainName& forUser, const std::string& groupName) {
    std::string path = CachePath(forUser, groupName);
    if (path.empty())
        return false;
    try {
        Binary block;
        {
            MutexLocker lock(&cacheMutex);
            if (!RecordCache::Load(path, block))
                return false;
        }
        // The block is local, so unpacking needs no lock. UnPack's result is passed on unchanged:
        // false here means the record was read.
        return UnPack(block);
    } catch (const std::exception&) {
        logger.Write(Log::ERR, "DomainGroup::ReadFromCache - binary exception caught");
        return false;
    }
}

bool DomainGroup::DeleteFromCache(const DomainName& forUser, const std::string& groupName) {
    std::string path = CachePath(forUser, groupName);
    if (path.empty())
        return false;
    MutexLocker lock(&cacheMutex);
    return RecordCache::Remove(path);
}

void DomainGroup::GetMembers(std::set<DomainName>& out) const {
    std::size_t start = 0;
    // "a,b" gives a and b. A trailing comma adds nothing, because start then equals the size, but
    // a leading or doubled comma adds an empty name. Spaces are not trimmed here.
    while (start < members.size()) {
        std::size_t comma = members.find(',', start);
        if (comma == std::string::npos) {
            out.insert(DomainName(members.substr(start)));
            break;
        }
        out.insert(DomainName(members.substr(start, comma - start)));
        start = comma + 1;
    }
}

DomainName DomainGroup::GetDomain() const {
    const std::string& text = user;
    std::size_t dot = text.find('.');
    // "ann.example.com" gives "example.com"; a user without a dot gives an empty domain.
    return dot == std::string::npos ? DomainName() : DomainName(text.substr(dot + 1));
}

void DomainGroup::DebugPrint(std::ostream& os, std::string indent) const {
    os << indent << "DomainGroup:\n";
    os << indent << "user              = " << static_cast<const std::string&>(user) << "\n";
    os << indent << "name              = " << name << "\n";
    os << indent << "members           = " << members << "\n";
    os << indent << "imageTimeStamp    = " << imageTimeStamp.GetDateTime(false) << "\n";
    os << indent << "cache date        = " << cacheDate.GetDateTime(false) << "\n";
}
