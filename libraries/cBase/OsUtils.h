#pragma once
// Static operations of the platform half of the OS layer: file facts, owners and modes,
// directories, listings and removal, the home and application directories, and small text forms.
// Every operation may be called from any thread; failures are reported by the result, never by
// an exception.
//
// The daemon runs as root inside directories that users own, so nothing here follows a symbolic
// link when it changes an owner or a mode: owners and modes are changed through a descriptor
// opened with O_NOFOLLOW, or with lchown / fchmodat(AT_SYMLINK_NOFOLLOW).

#include <ctime>
#include <set>
#include <string>

#include "tavDirInfo.h"
#include "tavFileInfo.h"

class Binary;

class OsUtils {
public:
    // Type of a path as lstat reports it (a symbolic link is a link, not what it points to).
    enum FType : int {
        FT_MISSING = -1,  // does not exist, or lstat failed
        FT_OTHER = 0,
        FT_BLOCK = 1,
        FT_CHAR = 2,
        FT_DIRECTORY = 3,
        FT_FIFO = 4,
        FT_LINK = 5,
        FT_FILE = 6,
        FT_SOCKET = 7,
    };

    // --- File facts ---
    static bool FileExists(const std::string& path);  // stat succeeds
    static FType GetFType(const std::string& path);
    // A directory, or a symbolic link whatever it points to.
    static bool CheckDirectory(const std::string& path);
    static long GetFSize(const std::string& path);        // 0 when stat fails
    static time_t GetFModTime(const std::string& path);   // 0 when stat fails
    // Owner and group from stat; the outputs are untouched when it fails.
    static bool GetUidGid(const std::string& path, unsigned int& uid, unsigned int& gid);
    // Ids from the password database; an unknown user gives 0, 0 and false.
    static bool GetUserGroupId(const std::string& user, int& uid, int& gid);
    // Sets the modification time to modTime when it differs (access time kept, whole seconds).
    static void Touch(const std::string& path, long modTime);
    static unsigned short GetPercentDiskSpaceUsed(const std::string& path);
    // Changes the mode of the path itself; a symbolic link is never followed (result -1).
    static int Chmod(const std::string& path, unsigned short mode);
    // Hands the path to user (empty: "USER", else "USERNAME"; none or unknown: nothing happens).
    // A symbolic link is never followed. Failure is logged.
    static void Chown(const std::string& path, const std::string& user);

    // --- Directories ---
    // Makes the directory and its missing ancestors with mode (under the creation mask), owned by
    // the user named by the last component of the home directory (else the real ids).
    static bool MakeDir(const std::string& path, int mode);
    // Makes the directory and its missing ancestors ("/" and "\" both separate) with mode 0750
    // for user; the last one gets exactly 0750.
    static bool CreateDirectory(const std::string& path, const std::string& user);
    // Adds the files and directories below root/subdir to the sets; names stay relative to root.
    // Entries whose names begin with a non-empty filter are skipped. Symbolic links are listed
    // as files and never followed.
    static void GetFiles(const std::string& root, const std::string& subdir,
                         std::set<tavFileInfo>& files, std::set<tavDirInfo>& dirs, bool recurse,
                         const std::string& filter, int sortOrder);
    // Removes a tree; stops at the first entry it cannot remove.
    static bool RemoveDirectory(const std::string& path);
    // Removes a tree by force, past failures; true when everything went.
    static bool RemDirRF(const std::string& path);
    // Removes every "*.lck" file of a tree.
    static void RemoveLockFiles(const std::string& path);

    // Appends the file's length as a u32 and then its bytes to the block. False when the file
    // cannot be opened for reading, cannot be read whole, or does not fit the block.
    static bool PackFromFile(const std::string& path, Binary& block);
    // Reads a u32 length from the block and writes that many bytes of it into the file (created
    // with mode 0644 or truncated; a link at its name is not followed). False when the length
    // cannot be read, the file cannot be created or written, or the block holds fewer bytes than
    // it announces (the file then keeps what was written).
    static bool UnPackToFile(const std::string& path, Binary& block);

    // --- Home and application directories ---
    static std::string GetMyHome();        // "HOME", or "~" when not set
    static std::string GetMyFullHome();    // "HOME", or empty when not set
    static std::string GetAppConfigDir();  // GetMyFullHome() + "/.tavoria"
    static std::string GetAppDataDir();    // "APPDATA", else GetMyHome() + "/.tavoria/data"
    static std::string GetWebDataDir();    // "%/gui/data" (settings expand "%")

    // --- Text ---
    // A duration as "D days HH:MM:SS".
    static std::string TimetToString(long seconds);
    // Decimal text with "," between groups of three digits.
    static std::string IntToCommaString(int n);
};
