#pragma once
// One file of a directory listing (OsUtils::GetFiles). Records of one listing share a sort order,
// which decides how two of them compare; listings are kept in std::set.

#include <ctime>
#include <string>

class tavFileInfo {
public:
    tavFileInfo(const std::string& name, long long size, long modTime, int sortOrder);

    // Orders by the left operand's sort order:
    //   1: size, then key; 2: modification time, then key; 3: key, then time, descending;
    //   4: size, then key, descending; 5: time, then key, descending; any other: key, then time.
    // Distinct names never compare equal (the name decides last), so a listing on a
    // case-sensitive file system never merges "A" and "a".
    bool operator<(const tavFileInfo& other) const;

    std::string mName;        // path relative to the listing's root
    std::string mKey;         // mName in lower case, byte by byte
    std::string mLinkTarget;  // text of a symbolic link; empty otherwise
    long long mSize;          // bytes (of the link itself for a symbolic link)
    time_t mModTime;          // whole seconds
    int mSortOrder;
};
