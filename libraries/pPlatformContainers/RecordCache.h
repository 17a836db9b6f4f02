#pragma once
// The files of the record caches under the user's home: the two cache roots, the check of names
// that become file or folder names, and the store and load of whole packed blocks.
//
// Names come from the connect server or the registry. An empty name, "." or "..", and names
// holding "/" or NUL never become a file or folder name, so nothing is read, written or deleted
// outside the cache roots. Every file operation goes through UserTree: no symbolic link on the
// way is followed, and a file is replaced by writing a temporary file that is renamed into place.

#include <string>

class Binary;

class RecordCache {
public:
    // "<HOME>/.tavoria/cache" and "<HOME>/SORVANE_ROOT/cache" (without a closing slash).
    static std::string CacheRoot();
    static std::string GroupRoot();

    static bool IsStorableName(const std::string& name);

    // Makes the folder and its missing ancestors (mode 0750, handed to the user named by "USER",
    // else "USERNAME").
    static bool MakeFolder(const std::string& path);
    // Stores the whole block (header and payload) as the file at path, mode 0700, handed to the
    // same user. True on failure, as Binary::UnPackToFile.
    static bool Store(const std::string& path, const Binary& block);
    // Loads the file at path into block (Binary::PackFromFile); true when it was loaded.
    static bool Load(const std::string& path, Binary& block);
    // Removes one file (never a folder, never through a link); true when it was removed.
    static bool Remove(const std::string& path);
};
