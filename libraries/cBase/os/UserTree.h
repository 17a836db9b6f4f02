#pragma once
// File operations for a process running as root in folders that other users own (the home's
// ".tavoria" and everything below it).
//
// Contract:
// - Every path is absolute (a relative one is taken from the working directory). It is walked
//   from "/" one folder at a time. While the folder walked through is safe (owned by root or by
//   this process's user, and writable by neither group nor others) a symbolic link in it is
//   followed, since only its owner could have put it there. The first folder that is not safe
//   becomes the anchor: it is held by a descriptor, and everything below it is resolved from
//   that descriptor with openat2(RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH). A symbolic link below
//   the anchor, at any depth and also as the last component, makes the operation fail (ELOOP)
//   and is never followed; ".." may not climb out of the anchor.
// - After resolution every action works on descriptors (mkdirat, openat, unlinkat, renameat,
//   fchown, fchmod, fstat), never on the path text again, so a folder swapped for a link
//   meanwhile cannot redirect it.
// - A folder counts as a folder only when fstat on its descriptor says so. Owners are changed
//   only on what the same call created, and modes are always set explicitly (the creation mask
//   plays no part).
// - Files opened for reading or appending are regular files: they are opened with O_NONBLOCK
//   (a FIFO cannot block the open), checked with fstat, and the flag is then cleared. Anything
//   else is refused (EINVAL) and logged. A file opened for writing in place must not have
//   other hard links (EMLINK), so a link to a file elsewhere cannot be written through.
// - Failures answer false or an invalid descriptor with errno set; nothing throws. Every function
//   may be called from any thread; none keeps state.
//
// The path-string helpers of OsUtils and BaseOsUtils are for folders that only root writes.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "UniqueFd.h"

class UserTree {
public:
    using Fd = platform::UniqueFd;
    static constexpr uid_t kKeepUid = static_cast<uid_t>(-1);
    static constexpr gid_t kKeepGid = static_cast<gid_t>(-1);

    struct Entry {
        std::string name;  // name inside the folder listed
        struct stat st;    // lstat facts (a link is a link)
    };

    // The folder at path, reached by one safe resolution (no link on the way, no ".."), is
    // root's own: owner and group root, mode exactly mode.
    static bool IsRootsOwnDir(const std::string& path, mode_t mode);

    // A descriptor of the folder at path (O_RDONLY | O_DIRECTORY), or invalid.
    static Fd OpenDir(const std::string& path);
    // Makes the folder and its missing ancestors. Every folder made here gets exactly mode and,
    // unless they are the keep values, owner and group; folders that already existed are left
    // as they are (they must be folders). True when the whole path is a folder afterwards.
    static bool MakeDirs(const std::string& path, mode_t mode, uid_t uid = kKeepUid, gid_t gid = kKeepGid);
    // Opens a regular file. flags as for open(2) (O_NOFOLLOW, O_CLOEXEC and O_NOCTTY are always
    // added). A file created by this call (O_CREAT and it did not exist) gets exactly mode and,
    // unless they are the keep values, owner and group.
    static Fd OpenFile(const std::string& path, int flags, mode_t mode = 0600, uid_t uid = kKeepUid,
                       gid_t gid = kKeepGid);
    // The same relative to a folder descriptor from OpenDir; name is a single component.
    static Fd OpenFileAt(int dirFd, const std::string& name, int flags, mode_t mode = 0600,
                         uid_t uid = kKeepUid, gid_t gid = kKeepGid);
    // Whole file into out; false when it is not a regular file or is larger than maxBytes.
    static bool ReadFile(const std::string& path, std::string& out, size_t maxBytes = kMaxReadBytes);
    // Opens a regular file for reading that has no other hard links (EMLINK, logged): for reads
    // whose bytes are packed or trusted, so that a second name of a file from elsewhere (made
    // where hard links to others' files are allowed) cannot pull that file in.
    static Fd OpenSoleFile(const std::string& path);
    // Whole file into out, for what root trusts: a regular file without other hard links,
    // owned by root and writable by nobody else; anything else is refused (EPERM or EMLINK) with
    // a log line that names the file and its owner.
    static bool ReadRootFile(const std::string& path, std::string& out, size_t maxBytes = kMaxReadBytes);
    // The open step of ReadRootFile, for callers that decide from the file's identity whether to
    // read it at all: the descriptor of such a file with its fstat facts in st, or invalid.
    static Fd OpenRootFile(const std::string& path, struct stat& st);
    // The same for a single name in a folder descriptor from OpenDir; a refusal's log line names
    // the file as shownAs when given (its whole path), else by name.
    static Fd OpenRootFileAt(int dirFd, const std::string& name, struct stat& st, const std::string& shownAs = {});
    // The rest of an open file into out; false on a read error or past maxBytes (EFBIG).
    static bool ReadOpenFile(int fd, std::string& out, size_t maxBytes = kMaxReadBytes);
    // Makes the folder and its missing ancestors (as MakeDirs, the ancestors for the user) and
    // makes sure the folder itself is root's: owner root, mode exactly mode. A folder that was
    // there with another owner is taken over through its descriptor (never through a link), so
    // its user can no longer add, swap or remove what is in it. True when it is root's afterwards.
    static bool MakeRootDir(const std::string& path, mode_t mode, uid_t parentUid = kKeepUid,
                            gid_t parentGid = kKeepGid);
    // Replaces the file by a new one holding data (written to "<path>.tmp" first, then renamed
    // over it), with exactly mode, owner and group (keep values: this process's).
    static bool WriteFile(const std::string& path, const std::string& data, mode_t mode,
                          uid_t uid = kKeepUid, gid_t gid = kKeepGid);
    // lstat facts of the path itself.
    static bool Stat(const std::string& path, struct stat& st);
    // Removes a file or link (not a folder).
    static bool Unlink(const std::string& path);
    // Removes an empty folder.
    static bool RemoveDir(const std::string& path);
    // Removes a folder with everything below it, without following any link; true when it is
    // gone (a missing folder counts as gone).
    static bool RemoveTree(const std::string& path);
    // renameat of from onto to; both parents are resolved as above.
    static bool Rename(const std::string& from, const std::string& to);
    // A symbolic link at path pointing at target (the text is stored, never resolved here).
    static bool Symlink(const std::string& target, const std::string& path);
    // A second name to for the regular file from (linkat: from itself is never followed).
    static bool Link(const std::string& from, const std::string& to);
    // Owner and group of what is at path itself (a link stays a link), for what the caller has
    // just made there.
    static bool Lchown(const std::string& path, uid_t uid, gid_t gid);
    // The entries of a folder ("." and ".." left out).
    static bool List(const std::string& path, std::vector<Entry>& entries);
    static bool ListAt(int dirFd, std::vector<Entry>& entries);

    // Larger files are refused by ReadFile unless the caller says otherwise.
    static constexpr size_t kMaxReadBytes = 16u << 20;

    // For tests and callers that hold a folder descriptor: resolves a relative path below it
    // with RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH.
    static int OpenBeneath(int dirFd, const std::string& relative, int flags, mode_t mode = 0);
    // How many paths were resolved from "/" so far (each walk of a call above), for tests.
    static unsigned long Resolutions();

private:
    // The folder holding path's last component, and that component.
    static Fd OpenParent(const std::string& path, std::string& leaf);
};
