/*
 * Builds the sortable record of one directory: the constructor folds the name to an upper-case key
 * once, and operator< compares stored fields only, so a std::set lookup converts no text.
 */
#include "tavDirInfo.h"

#include <cctype>

tavDirInfo::tavDirInfo(const std::string& name, long modTime, int sortOrder)
    : mName(name), mKey(name), mModTime(static_cast<time_t>(modTime)), mSortOrder(sortOrder) {
    // With upper-case keys "_" (0x5F) sorts after the letters: "ab" comes before "a_". tavFileInfo
    // folds to lower case and gets the reverse.
    for (char& c : mKey)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

bool tavDirInfo::operator<(const tavDirInfo& other) const {
    const int key = mKey.compare(other.mKey);
    const int name = mName.compare(other.mName);
    switch (mSortOrder) {
    case 2:
        if (mModTime != other.mModTime)
            return mModTime < other.mModTime;
        if (key != 0)
            return key < 0;
        return name < 0;
    case 3:
        if (key != 0)
            return key > 0;
        if (mModTime != other.mModTime)
            return mModTime > other.mModTime;
        return name > 0;
    case 5:
        if (mModTime != other.mModTime)
            return mModTime > other.mModTime;
        if (key != 0)
            return key > 0;
        return name > 0;
    default:
        if (key != 0)
            return key < 0;
        if (mModTime != other.mModTime)
            return mModTime < other.mModTime;
        return name < 0;
    }
}
