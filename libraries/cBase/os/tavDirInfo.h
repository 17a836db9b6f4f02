#pragma once
// One directory of a directory listing (OsUtils::GetFiles), kept in std::set.

#include <ctime>
#include <string>

class tavDirInfo {
public:
    tavDirInfo(const std::string& name, long modTime, int sortOrder);

    // Orders by the left operand's sort order: 2: modification time, then key; 3: key, then
    // time, descending; 5: time, then key, descending; any other: key, then time. Distinct names
    // never compare equal (the name decides last).
    bool operator<(const tavDirInfo& other) const;

    std::string mName;  // path relative to the listing's root
    std::string mKey;   // mName in upper case, byte by byte
    time_t mModTime;    // whole seconds
    int mSortOrder;
};
