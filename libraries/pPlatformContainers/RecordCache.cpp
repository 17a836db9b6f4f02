/*
 * Maps record blocks to files below two roots in the user's home and gives those files their mode
 * and owner. Callers check names with IsStorableName before building a path, since Store, Load and
 * Remove use the path as it is.
 */
#include "RecordCache.h"

#include <sys/stat.h>

#include "Binary.h"
#include "Log.h"
#include "OsUtils.h"
#include "UserTree.h"

namespace {

constexpr mode_t kCacheFileMode = 0700;

// The user that cache files and folders are handed to: "USER", else "USERNAME".
bool CacheOwner(uid_t& uid, gid_t& gid) {
    const char* user = std::getenv("USER");
    if (user == nullptr || *user == '\0')
        user = std::getenv("USERNAME");
    int u = 0;
    int g = 0;
    // On failure uid and gid stay untouched, so the caller's preset values remain in force.
    if (user == nullptr || *user == '\0' || !OsUtils::GetUserGroupId(user, u, g))
        return false;
    uid = static_cast<uid_t>(u);
    gid = static_cast<gid_t>(g);
    return true;
}

}  // namespace

std::string RecordCache::CacheRoot() { return OsUtils::GetMyFullHome() + "/.tavoria/cache"; }

std::string RecordCache::GroupRoot() { return OsUtils::GetMyFullHome() + "/SORVANE_ROOT/cache"; }

bool RecordCache::IsStorableName(const std::string& name) {
    // A NUL matters because a C path ends there: "a", NUL, "b" would name the file "a". Names such
    // as "..x" pass.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool RecordCache::MakeFolder(const std::string& path) { return OsUtils::CreateDirectory(path, ""); }

bool RecordCache::Store(const std::string& path, const Binary& block) {
    if (block.GetData() == nullptr || block.GetTotalSize() < Binary::kHeaderSize)
        return true;
    std::string data(reinterpret_cast<const char*>(block.GetData()), block.GetTotalSize());
    uid_t uid = UserTree::kKeepUid;
    gid_t gid = UserTree::kKeepGid;
    // The result can be ignored: without a known user the keep values set above go to WriteFile.
    CacheOwner(uid, gid);
    if (!UserTree::WriteFile(path, data, kCacheFileMode, uid, gid)) {
        logger.Write(Log::ERR, "RecordCache::Store - cannot write %s", path.c_str());
        return true;
    }
    // By now the file is in place; true here reflects the block's own error state.
    return block.GetError();
}

bool RecordCache::Load(const std::string& path, Binary& block) { return block.PackFromFile(path); }

bool RecordCache::Remove(const std::string& path) { return UserTree::Unlink(path); }
