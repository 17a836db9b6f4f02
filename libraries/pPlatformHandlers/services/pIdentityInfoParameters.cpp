// The identity's parameters cache file: the account cache's time-to-live and the time of its
// last update, kept across restarts.
//
// File: one block, 28 bytes: u32 length, u16 flags 0, u16 version 11, u32 time-to-live in
// seconds, i64 seconds and i64 microseconds of the last update (two u32 in a block of version 7
// or lower). The folder is named after the identity's full user name, which comes from the
// certificate: a name that cannot be a single folder name is refused and nothing is touched.

#include <string>

#include "Binary.h"
#include "DomainName.h"
#include "Log.h"
#include "OsUtils.h"
#include "RecordCache.h"
#include "pIdentityInfo.h"

namespace {

// The folder of the user's parameters file, made when missing; empty when the name is refused.
std::string PrepareFolder(const DomainName& user, const char* caller) {
    const std::string lower = user.GetLowerCase();
    if (!RecordCache::IsStorableName(lower)) {
        logger.Write(Log::ERR, "%s: refused user name \"%s\"", caller, lower.c_str());
        return std::string();
    }
    const std::string folder = OsUtils::GetMyFullHome() + "/.tavoria/cache/" + lower;
    if (!OsUtils::CheckDirectory(folder)) RecordCache::MakeFolder(folder);
    return folder;
}

}  // namespace

bool pIdentityInfo::DecodeParameters(Binary& block, long long& timeToLive, TimeClass& lastUpdate) {
    try {
        unsigned int ttl = 0;
        block.ReadULong(ttl);
        TimeClass when;
        if (when.UnPack(block)) return false;
        timeToLive = ttl;
        lastUpdate = when;
        return true;
    } catch (const Binary::Exception&) {
        return false;
    }
}

void pIdentityInfo::EncodeParameters(Binary& block, long long timeToLive, const TimeClass& lastUpdate) {
    block.WriteULong(static_cast<unsigned int>(timeToLive));
    lastUpdate.Pack(block);
}

std::string pIdentityInfo::ParametersPath(const DomainName& user) {
    const std::string lower = user.GetLowerCase();
    if (!RecordCache::IsStorableName(lower)) return std::string();
    return OsUtils::GetMyFullHome() + "/.tavoria/cache/" + lower + "/Parameters";
}

void pIdentityInfo::ReadParametersFromCache() {
    const std::string folder = PrepareFolder(mLocalName.GetFullUserName(), "pIdentityInfo::ReadParametersFromCache");
    const std::string path = folder.empty() ? std::string() : folder + "/Parameters";
    Binary block;
    if (path.empty() || !RecordCache::Load(path, block)) {
        mTimeToLive = kDefaultTimeToLive;
        mLastUpdate = TimeClass();
    } else {
        // Both values or neither: a block cut anywhere keeps what the record had.
        long long timeToLive = 0;
        TimeClass lastUpdate;
        const bool complete = DecodeParameters(block, timeToLive, lastUpdate);
        if (complete) {
            mTimeToLive = timeToLive;
            mLastUpdate = lastUpdate;
        } else {
            logger.Write(Log::ERR, "pIdentityInfo::ReadParametersFromCache: %s is truncated, values kept",
                         path.c_str());
        }
    }
    logger.Write(Log::INFO, "ReadParametersFromCache: %s timeToLive: %lld lastUpdate: %s", path.c_str(),
                 mTimeToLive, mLastUpdate.GetDateTime(false).c_str());
}

void pIdentityInfo::WriteParametersToCache() const {
    const std::string folder = PrepareFolder(mLocalName.GetFullUserName(), "pIdentityInfo::WriteParametersToCache");
    if (folder.empty()) return;
    const std::string path = folder + "/Parameters";
    Binary block;
    EncodeParameters(block, mTimeToLive, mLastUpdate);
    RecordCache::Store(path, block);
    logger.Write(Log::INFO, "WriteParametersToCache: %s timeToLive: %lld lastUpdate: %s", path.c_str(),
                 mTimeToLive, mLastUpdate.GetDateTime(false).c_str());
}

void pIdentityInfo::ClearParametersFromCache(const DomainName& user) {
    const std::string folder = PrepareFolder(user, "pIdentityInfo::ClearParametersFromCache");
    if (folder.empty()) return;
    RecordCache::Remove(folder + "/Parameters");
}
