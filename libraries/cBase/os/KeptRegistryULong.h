#pragma once
// One ULong value of the settings store for a caller that asks for it at every event of a busy
// road (a link's set-up asks for "IgnorePublicAddress" at every request): the file is read
// through BaseOsUtils::GetRegistryULong as before, and read again only when a watch on its path
// has seen a change since (any write, rename or replacement of the file or of a folder on the
// way, by this process or another). Between changes the value read last is the answer, which is
// what a read would give. Where the path cannot be watched (a link on the way, a missing
// folder), every call reads the file.
//
// Threads: any; calls on one object are serialised.

#include <cstdint>
#include <mutex>
#include <string>

#include "PathWatch.h"

class KeptRegistryULong {
public:
    KeptRegistryULong(std::string key, std::string name, unsigned int def);
    KeptRegistryULong(const KeptRegistryULong&) = delete;
    KeptRegistryULong& operator=(const KeptRegistryULong&) = delete;

    // As BaseOsUtils::GetRegistryULong(hKey, key, name, value, def) (which writes the default
    // when the value is missing), without the read while the file is as it was.
    unsigned int Get(const std::string& hKey);

private:
    const std::string mKey;
    const std::string mName;
    const unsigned int mDefault;
    std::mutex mMutex;
    PathWatch mWatch;
    uint64_t mState = 0;  // the watch's state when mValue was read; 0: read at the next call
    std::string mHKey;    // the file mValue came from
    unsigned int mValue = 0;
};
