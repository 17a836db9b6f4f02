#include "KeptRegistryULong.h"

#include <utility>

#include "BaseOsUtils.h"

KeptRegistryULong::KeptRegistryULong(std::string key, std::string name, unsigned int def)
    : mKey(std::move(key)), mName(std::move(name)), mDefault(def) {}

unsigned int KeptRegistryULong::Get(const std::string& hKey) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mState != 0 && hKey == mHKey && mWatch.State() == mState)
        return mValue;
    // Armed before the read, so that a change made while the file is read is seen next time. A
    // read that writes the missing default changes the file, and the next call reads it again.
    mState = 0;
    const bool watched = !hKey.empty() && hKey[0] == '/' && mWatch.Arm({{hKey, true}});
    unsigned int value = mDefault;
    BaseOsUtils::GetRegistryULong(hKey, mKey, mName, value, mDefault);
    mValue = value;
    mHKey = hKey;
    mState = watched ? mWatch.State() : 0;
    return mValue;
}
