/*
 * Builds the sortable record of one file: the constructor stores a lower-case key beside the name,
 * and operator< walks from the field chosen by the sort order down to the exact name.
 */
#include "tavFileInfo.h"

#include <cctype>

tavFileInfo::tavFileInfo(const std::string& name, long long size, long modTime, int sortOrder)
    : mName(name), mKey(name), mSize(size), mModTime(static_cast<time_t>(modTime)),
      mSortOrder(sortOrder) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes above 0x7F are where char is signed.
    for (char& c : mKey)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool tavFileInfo::operator<(const tavFileInfo& other) const {
    // Keys compare as byte strings; std::string::compare uses char_traits<char>, which compares
    // as unsigned char.
    const int key = mKey.compare(other.mKey);
    // Decides between names with equal keys: "A" and "a" share the key "a", and "A" (0x41) goes
    // first in the ascending orders, last in the descending ones.
    const int name = mName.compare(other.mName);
    switch (mSortOrder) {
    case 1:
        if (mSize != other.mSize)
            return mSize < other.mSize;
        if (key != 0)
            return key < 0;
        return name < 0;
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
    case 4:
        if (mSize != other.mSize)
            return mSize > other.mSize;
        if (key != 0)
            return key > 0;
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
