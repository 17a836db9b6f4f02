/*
 * Opens, makes, writes, lists and removes files and folders through descriptors, so that a path is
 * resolved once and the work is then done on the folder reached. Anchor walks from "/" and follows
 * links only inside folders that pass Safe; below that point openat2 refuses links and any step
 * above the anchor. Calls that act on the last name of a path get the folder holding it from
 * OpenParent and finish with an *at call. OpenFileAt adds checks on the opened file itself.
 * Failures give an empty Fd or false, with the reason usually in errno.
 */
#include "UserTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "Log.h"

namespace {

using Fd = platform::UniqueFd;

constexpr int kMaxLinks = 40;  // links followed in safe folders before ELOOP, as the kernel does
// With these set the kernel fails the open when a component is a symbolic link or when an absolute
// path or ".." would lead out of the starting folder.
constexpr unsigned long long kResolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

// Drops empty names and ".", so "/a//./b/" gives a and b. ".." is kept, because its meaning
// depends on the folders before it.
std::vector<std::string> Split(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string c = path.substr(start, end - start);
        if (!c.empty() && c != ".")
            out.push_back(std::move(c));
        start = end + 1;
    }
    return out;
}

// Joins parts[from..to) with slashes and puts none in front, since openat2 would refuse an
// absolute path here.
std::string Join(const std::vector<std::string>& parts, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) {
        if (!out.empty())
            out += '/';
        out += parts[i];
    }
    return out;
}

int Openat2(int dirFd, const char* path, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags);
    // openat2, unlike openat, fails with EINVAL when a mode comes without a creating flag, so it
    // is zeroed for plain opens.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = kResolve;
    for (;;) {
        long r = ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
        if (r < 0 && errno == EAGAIN)
            continue;  // a rename elsewhere raced the lookup; it is simply retried
        if (r < 0 && errno == EINTR)
            continue;
        return static_cast<int>(r);
    }
}

// Only its owner can change a folder that root or this process owns and that neither group nor
// others may write: a link in it is as trustworthy as the caller.
bool Safe(const struct stat& st) {
    // A root folder with mode 0755 passes. One with mode 1777 does not, as the sticky bit is not
    // considered, and neither does a folder owned by some other user, whatever its mode.
    return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Walks parts from "/" through safe folders (following their links) and answers the first
// folder that is not safe, or the deepest folder reached, with the parts still to resolve.
std::atomic<unsigned long> gResolutions{0};

// Each link or ".." rewrites parts into a new full list and starts again from "/", so every folder
// passed is checked on the final route. rest gets the names not walked, and is empty when the
// whole path was. The descriptor is an O_PATH one: good as a base for *at calls, not for reading.
Fd Anchor(std::vector<std::string> parts, std::vector<std::string>& rest) {
    ++gResolutions;
    // Stands before the restart label on purpose: the count survives each restart, so links that
    // point at each other end in ELOOP.
    int links = 0;
restart:
    Fd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur.Ok())
        return Fd();
    std::vector<std::string> prefix;
    size_t i = 0;
    struct stat st {};
    if (::fstat(cur.Get(), &st) != 0)
        return Fd();
    while (i < parts.size() && Safe(st)) {
        const std::string& c = parts[i];
        if (c == "..") {
            // Lexically, inside the safe prefix only: every folder of the prefix is a real one.
            if (!prefix.empty())
                prefix.pop_back();
            // For /a/b/../c the ".." is met at i = 2 with prefix {a, b}. The prefix shrinks to
            // {a}, the first three parts go, and the list becomes /a/c. At the root the ".."
            // simply disappears.
            parts.erase(parts.begin(), parts.begin() + static_cast<long>(i) + 1);
            parts.insert(parts.begin(), prefix.begin(), prefix.end());
            goto restart;
        }
        struct stat cst {};
        if (::fstatat(cur.Get(), c.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0)
            break;  // missing: the rest is made or refused by the caller below this folder
        if (S_ISLNK(cst.st_mode)) {
            if (++links > kMaxLinks) {
                errno = ELOOP;
                return Fd();
            }
            // Some file systems report a size of 0 for a link, hence the 255. The extra byte shows
            // a target that did not fit: readlinkat cuts silently, so a full buffer counts as
            // failure.
            std::vector<char> buf(static_cast<size_t>(cst.st_size > 0 ? cst.st_size : 255) + 1);
            ssize_t n = ::readlinkat(cur.Get(), c.c_str(), buf.data(), buf.size());
            if (n < 0 || static_cast<size_t>(n) >= buf.size())
                return Fd();
            std::string target(buf.data(), static_cast<size_t>(n));
            // A relative target starts at the folder holding the link. If /a/l points to ../x and
            // y follows, the new list is a, .., x, y, which the next walk turns into /x/y.
            std::vector<std::string> next = target[0] == '/' ? std::vector<std::string>() : prefix;
            for (auto& t : Split(target))
                next.push_back(std::move(t));
            next.insert(next.end(), parts.begin() + static_cast<long>(i) + 1, parts.end());
            parts = std::move(next);
            goto restart;
        }
        // Anything that is no folder stays in rest, and the open that follows decides about it.
        if (!S_ISDIR(cst.st_mode))
            break;
        // The entry may have been swapped since fstatat, so O_NOFOLLOW refuses a link here, and st
        // is read from the opened folder rather than taken from cst. The loop condition then
        // judges the folder really entered.
        Fd next(::openat(cur.Get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.Ok() || ::fstat(next.Get(), &st) != 0)
            return Fd();
        // Release hands the descriptor over to cur, so next does not close it at the end of the
        // round.
        cur.Reset(next.Release());
        prefix.push_back(c);
        ++i;
    }
    rest.assign(parts.begin() + static_cast<long>(i), parts.end());
    return cur;
}

// Prefixes a relative path with the working folder, because Anchor starts at "/". If the working
// folder cannot be had, the path counts from "/".
std::vector<std::string> Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return Split(path);
    std::vector<char> buf(4096);
    std::string cwd = ::getcwd(buf.data(), buf.size()) ? buf.data() : "/";
    return Split(cwd + "/" + path);
}

// The folder at parts[0..n), resolved as the contract says, opened with flags.
Fd ResolveDir(const std::vector<std::string>& parts, size_t n, int flags) {
    std::vector<std::string> rest;
    Fd anchor = Anchor(std::vector<std::string>(parts.begin(), parts.begin() + static_cast<long>(n)), rest);
    if (!anchor.Ok())
        return Fd();
    // "." opens the anchor itself once more, which is needed even with nothing left to resolve:
    // the anchor is an O_PATH descriptor and cannot be listed.
    const std::string rel = rest.empty() ? "." : Join(rest, 0, rest.size());
    return Fd(Openat2(anchor.Get(), rel.c_str(), flags | O_DIRECTORY | O_CLOEXEC, 0));
}

// Accepts a single real name. The *at calls would take "..", or a name with a slash, as a way out
// of the folder they were given.
bool LeafOk(const std::string& leaf) {
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    return true;
}

bool WriteAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        // write may take fewer bytes than offered, so the loop goes on from off until everything
        // is out.
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Empties a folder depth first and carries on after a failure, so that as much as possible goes;
// the result then tells that something stayed. Each level keeps one descriptor open while its
// subfolders are emptied.
bool RemoveBelow(int dirFd) {
    std::vector<UserTree::Entry> entries;
    if (!UserTree::ListAt(dirFd, entries))
        return false;
    bool ok = true;
    for (const auto& e : entries) {
        // ListAt does not follow links, so a link to a folder is not a folder here: it is unlinked
        // and what it points to stays.
        if (S_ISDIR(e.st.st_mode)) {
            Fd sub(Openat2(dirFd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
            if (!sub.Ok() || !RemoveBelow(sub.Get()) || ::unlinkat(dirFd, e.name.c_str(), AT_REMOVEDIR) != 0)
                ok = false;
        } else if (::unlinkat(dirFd, e.name.c_str(), 0) != 0) {
            ok = false;
        }
    }
    return ok;
}

}  // namespace

unsigned long UserTree::Resolutions() { return gResolutions.load(); }

// Hands back a bare descriptor, or -1 with errno, so the caller has to close it.
int UserTree::OpenBeneath(int dirFd, const std::string& relative, int flags, mode_t mode) {
    return Openat2(dirFd, relative.c_str(), flags | O_CLOEXEC, mode);
}

// For "/" there are no parts, and ResolveDir then opens the root folder itself.
UserTree::Fd UserTree::OpenDir(const std::string& path) {
    const auto parts = Absolute(path);
    return ResolveDir(parts, parts.size(), O_RDONLY);
}

// Opens the folder that holds the last name and puts that name into leaf, which need not exist
// yet. "/a/b/" gives leaf b, while "/" has no last name and a path ending in ".." is refused, both
// with EINVAL.
UserTree::Fd UserTree::OpenParent(const std::string& path, std::string& leaf) {
    const auto parts = Absolute(path);
    if (parts.empty()) {
        errno = EINVAL;
        return Fd();
    }
    leaf = parts.back();
    if (!LeafOk(leaf))
        return Fd();
    return ResolveDir(parts, parts.size() - 1, O_RDONLY);
}

// Makes the missing folders of path one at a time, each below the descriptor of the one before.
// Folders already there keep their owner and mode; uid, gid and mode go to those made here.
bool UserTree::MakeDirs(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
    std::vector<std::string> rest;
    Fd cur = Anchor(Absolute(path), rest);
    if (!cur.Ok())
        return false;
    for (const auto& c : rest) {
        // A ".." that Anchor left in rest stands below a folder others may change, so it is
        // refused instead of being resolved by its text.
        if (!LeafOk(c))
            return false;
        bool made = false;
        Fd next(Openat2(cur.Get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
        if (!next.Ok() && errno == ENOENT) {
            // EEXIST means that somebody else made the folder in the meantime. It is then used
            // like one that was there before, and made stays false so that its owner is not
            // changed.
            if (::mkdirat(cur.Get(), c.c_str(), mode) == 0)
                made = true;
            else if (errno != EEXIST)
                return false;
            // mkdirat gives no descriptor, so the name is opened again, and this open refuses a
            // link put in its place.
            next.Reset(Openat2(cur.Get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
        }
        if (!next.Ok()) {
            logger.Write(Log::ERR, "UserTree::MakeDirs %s: %s is not a folder (%s)", path.c_str(), c.c_str(),
                         std::strerror(errno));
            return false;
        }
        struct stat st {};
        if (::fstat(next.Get(), &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
        // What was opened is only ours to hand over when it is the empty folder just made (a
        // folder swapped in for it meanwhile is left alone).
        if (made && st.st_uid == ::geteuid() && st.st_nlink == 2) {
            // A failed handover is logged but does not fail the call. The fchmod after it is
            // needed because the umask has cut the mode given to mkdirat.
            if ((uid != kKeepUid || gid != kKeepGid) && ::fchown(next.Get(), uid, gid) != 0)
                logger.Write(Log::ERR, "UserTree::MakeDirs could not hand %s to %d:%d", path.c_str(),
                             static_cast<int>(uid), static_cast<int>(gid));
            ::fchmod(next.Get(), mode);
        }
        cur.Reset(next.Release());
    }
    struct stat st {};
    return ::fstat(cur.Get(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens one name in an open folder, then judges the file through the descriptor: regular file,
// link count, truncation, ownership. Nothing is altered before the checks have passed, and uid,
// gid and mode are applied only to a file made by this call.
UserTree::Fd UserTree::OpenFileAt(int dirFd, const std::string& name, int flags, mode_t mode, uid_t uid,
                                  gid_t gid) {
    if (!LeafOk(name))
        return Fd();
    const bool wantNonBlock = flags & O_NONBLOCK;
    // O_TRUNC waits for the checks below: a file that turns out not to be ours to write must
    // not lose its content at the open.
    const bool truncate = flags & O_TRUNC;
    // O_NONBLOCK keeps the open of a FIFO from hanging before the check for a regular file can
    // refuse it, O_NOCTTY keeps a terminal from becoming the controlling one, and O_NOFOLLOW turns
    // a link into ELOOP.
    const int all = (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    bool created = false;
    Fd fd;
    // If an existing file vanishes between the two opens, the second fails, since it no longer has
    // O_CREAT.
    if ((flags & O_CREAT) && !(flags & O_EXCL)) {
        // Tell a file made here from one that was there, so that only a new file is handed over.
        fd.Reset(::openat(dirFd, name.c_str(), all | O_EXCL, mode));
        if (fd.Ok())
            created = true;
        else if (errno == EEXIST)
            fd.Reset(::openat(dirFd, name.c_str(), all & ~O_CREAT));
    } else {
        fd.Reset(::openat(dirFd, name.c_str(), all, mode));
        // With O_CREAT this branch also had O_EXCL, so success means the file is new.
        created = fd.Ok() && (flags & O_CREAT);
    }
    if (!fd.Ok())
        return Fd();
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        return Fd();
    if (!S_ISREG(st.st_mode)) {
        logger.Write(Log::ERR, "UserTree: refusing %s, which is not a regular file", name.c_str());
        errno = EINVAL;
        return Fd();
    }
    // A second name may belong to a file somewhere else entirely, and writing here would change it
    // there. Reading is allowed; OpenSoleFile is the stricter call.
    if ((flags & O_ACCMODE) != O_RDONLY && st.st_nlink > 1) {
        logger.Write(Log::ERR, "UserTree: refusing to write %s, which has other hard links", name.c_str());
        errno = EMLINK;
        return Fd();
    }
    // A file just created is empty already.
    if (truncate && !created && ::ftruncate(fd.Get(), 0) != 0)
        return Fd();
    if (created) {
        // Owner first, mode second: a change of owner can clear the set-id bits, and the fchmod
        // puts the wanted mode back.
        if ((uid != kKeepUid || gid != kKeepGid) && ::fchown(fd.Get(), uid, gid) != 0)
            logger.Write(Log::ERR, "UserTree: could not hand %s to %d:%d", name.c_str(), static_cast<int>(uid),
                         static_cast<int>(gid));
        ::fchmod(fd.Get(), mode);
    }
    // The file is known to be regular by now, so the flag has done its work and is removed unless
    // the caller asked for it.
    if (!wantNonBlock) {
        int fl = ::fcntl(fd.Get(), F_GETFL);
        if (fl >= 0)
            ::fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK);
    }
    return fd;
}

UserTree::Fd UserTree::OpenFile(const std::string& path, int flags, mode_t mode, uid_t uid, gid_t gid) {
    std::string leaf;
    Fd dir = OpenParent(path, leaf);
    if (!dir.Ok())
        return Fd();
    Fd fd = OpenFileAt(dir.Get(), leaf, flags, mode, uid, gid);
    // This ELOOP comes from O_NOFOLLOW on the last name; a refusal among the folders has already
    // ended the call at OpenParent.
    if (!fd.Ok() && errno == ELOOP)
        logger.Write(Log::ERR, "UserTree: refusing %s, a symbolic link", path.c_str());
    return fd;
}

// Reads the open file to its end into out; false on a read error or past maxBytes (EFBIG).
static bool ReadAll(int fd, std::string& out, size_t maxBytes) {
    out.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        // Tested before appending, so out never grows past maxBytes. With a limit of 10, 8 bytes
        // followed by 2 pass, and 8 followed by 3 end in EFBIG with the first 8 still in out.
        if (out.size() + static_cast<size_t>(n) > maxBytes) {
            errno = EFBIG;
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

bool UserTree::ReadFile(const std::string& path, std::string& out, size_t maxBytes) {
    Fd fd = OpenFile(path, O_RDONLY);
    if (!fd.Ok())
        return false;
    return ReadAll(fd.Get(), out, maxBytes);
}

// Extends the hard-link refusal, which OpenFileAt makes only for writing, to a file opened for
// reading.
UserTree::Fd UserTree::OpenSoleFile(const std::string& path) {
    Fd fd = OpenFile(path, O_RDONLY);
    struct stat st {};
    if (!fd.Ok() || ::fstat(fd.Get(), &st) != 0)
        return Fd();
    if (st.st_nlink > 1) {
        logger.Write(Log::ERR, "UserTree: refusing %s, which has other hard links", path.c_str());
        errno = EMLINK;
        return Fd();
    }
    return fd;
}

// A file of root's, writable by root alone, or false (logged, errno EPERM).
static bool RootsOwn(const std::string& shown, const struct stat& st) {
    if (st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    logger.Write(Log::ERR, "UserTree: refusing %s, owned by uid %u with mode %03o: only a file of root's, "
                 "writable by root alone, is trusted", shown.c_str(), static_cast<unsigned>(st.st_uid),
                 static_cast<unsigned>(st.st_mode & 07777));
    errno = EPERM;
    return false;
}

// st is filled from the opened descriptor, so it describes the very file the caller goes on to
// read, even if the name is given to another file meanwhile.
UserTree::Fd UserTree::OpenRootFile(const std::string& path, struct stat& st) {
    Fd fd = OpenSoleFile(path);
    if (!fd.Ok() || ::fstat(fd.Get(), &st) != 0 || !RootsOwn(path, st))
        return Fd();
    return fd;
}

// The counterpart of OpenRootFile for a name in a folder already open. shownAs only changes the
// name in the log.
UserTree::Fd UserTree::OpenRootFileAt(int dirFd, const std::string& name, struct stat& st, const std::string& shownAs) {
    Fd fd = OpenFileAt(dirFd, name, O_RDONLY);
    if (!fd.Ok() || ::fstat(fd.Get(), &st) != 0)
        return Fd();
    const std::string& shown = shownAs.empty() ? name : shownAs;
    if (st.st_nlink > 1) {
        logger.Write(Log::ERR, "UserTree: refusing %s, which has other hard links", shown.c_str());
        errno = EMLINK;
        return Fd();
    }
    if (!RootsOwn(shown, st))
        return Fd();
    return fd;
}

bool UserTree::ReadOpenFile(int fd, std::string& out, size_t maxBytes) { return ReadAll(fd, out, maxBytes); }

bool UserTree::ReadRootFile(const std::string& path, std::string& out, size_t maxBytes) {
    struct stat st {};
    Fd fd = OpenRootFile(path, st);
    return fd.Ok() && ReadAll(fd.Get(), out, maxBytes);
}

// The mode must match exactly, set-id and sticky bits included: a folder with 02750 does not pass
// for 0750. A path with ".." is refused so that MakeRootDir's short cut holds only for plain
// paths.
bool UserTree::IsRootsOwnDir(const std::string& path, mode_t mode) {
    for (const auto& c : Absolute(path))
        if (c == "..")
            return false;
    Fd dir = OpenDir(path);
    struct stat st {};
    return dir.Ok() && ::fstat(dir.Get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && st.st_gid == 0 &&
           (st.st_mode & 07777) == mode;
}

// Brings the folder to root ownership and exactly this mode. Missing ancestors are made with mode
// 0750 for parentUid and parentGid; those already there stay as they are.
bool UserTree::MakeRootDir(const std::string& path, mode_t mode, uid_t parentUid, gid_t parentGid) {
    const auto parts = Absolute(path);
    if (parts.empty()) {
        errno = EINVAL;
        return false;
    }
    // The trusted stores ask for their folder at every check, and it is nearly always root's
    // already. A folder reached by this one resolution is a folder, and so is each folder on its
    // way: making the ancestors would make nothing and leave them as they are, and the folder
    // itself would be left as it is. So one open answers; anything else takes the whole road.
    if (IsRootsOwnDir(path, mode))
        return true;
    // For /a/b/c this becomes /a/b; for /a it stays empty and the step is skipped.
    std::string parent;
    for (size_t i = 0; i + 1 < parts.size(); ++i)
        parent += "/" + parts[i];
    if (!parent.empty() && !MakeDirs(parent, 0750, parentUid, parentGid))
        return false;
    if (!MakeDirs(path, mode, 0, 0))
        return false;
    // MakeDirs does not touch a folder that was there before, so owner and mode are checked again
    // here and set through this same descriptor.
    Fd dir = OpenDir(path);
    struct stat st {};
    if (!dir.Ok() || ::fstat(dir.Get(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (st.st_uid == 0 && st.st_gid == 0 && (st.st_mode & 07777) == mode)
        return true;
    // A descriptor of a folder (folders have no second names), reached without a link: taking it
    // over changes nothing outside it.
    if (st.st_uid != 0 || st.st_gid != 0) {
        logger.Write(Log::WARNING, "UserTree: taking %s (uid %u) back for root", path.c_str(),
                     static_cast<unsigned>(st.st_uid));
        if (::fchown(dir.Get(), 0, 0) != 0)
            return false;
    }
    return ::fchmod(dir.Get(), mode) == 0;
}

// Writes a temporary file beside the target and renames it over the target, so a reader finds
// either the old content or the new, and a failed write leaves the old file in place. Both names
// lie in one open folder, as rename cannot cross file systems.
bool UserTree::WriteFile(const std::string& path, const std::string& data, mode_t mode, uid_t uid, gid_t gid) {
    std::string leaf;
    Fd dir = OpenParent(path, leaf);
    if (!dir.Ok())
        return false;
    // A leftover of an interrupted write is removed first, as O_EXCL would otherwise make the open
    // fail with EEXIST.
    const std::string tmp = leaf + ".tmp";
    ::unlinkat(dir.Get(), tmp.c_str(), 0);
    Fd fd = OpenFileAt(dir.Get(), tmp, O_WRONLY | O_CREAT | O_EXCL, mode, uid, gid);
    if (!fd.Ok())
        return false;
    if (!WriteAll(fd.Get(), data)) {
        ::unlinkat(dir.Get(), tmp.c_str(), 0);
        return false;
    }
    fd.Reset();
    if (::renameat(dir.Get(), tmp.c_str(), dir.Get(), leaf.c_str()) != 0) {
        // The clean-up may overwrite errno, so the reason for the failed rename is kept for the
        // caller.
        int err = errno;
        ::unlinkat(dir.Get(), tmp.c_str(), 0);
        errno = err;
        return false;
    }
    return true;
}

// Describes the last name itself: for a link, st is that of the link and not of its target.
bool UserTree::Stat(const std::string& path, struct stat& st) {
    std::string leaf;
    Fd dir = OpenParent(path, leaf);
    return dir.Ok() && ::fstatat(dir.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool UserTree::Unlink(const std::string& path) {
    std::string leaf;
    Fd dir = OpenParent(path, leaf);
    return dir.Ok() && ::unlinkat(dir.Get(), leaf.c_str(), 0) == 0;
}

bool UserTree::RemoveDir(const std::string& path) {
    std::string leaf;
    Fd dir = OpenParent(path, leaf);
    return dir.Ok() && ::unlinkat(dir.Get(), leaf.c_str(), AT_REMOVEDIR) == 0;
}

// Removes a folder with everything in it; one that does not exist counts as removed. A plain file
// or a link as the last name fails at the open and is left alone.
bool UserTree::RemoveTree(const std::string& path) {
    std::string leaf;
    Fd dir = OpenParent(path, leaf);
    if (!dir.Ok())
        return errno == ENOENT;
    Fd top(Openat2(dir.Get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!top.Ok())
        return errno == ENOENT;
    bool ok = RemoveBelow(top.Get());
    // The removal stands first in the expression so that it is tried even when something below
    // could not be removed.
    return ::unlinkat(dir.Get(), leaf.c_str(), AT_REMOVEDIR) == 0 && ok;
}

// Both parent folders are resolved before anything moves. As with rename, an existing target is
// replaced.
bool UserTree::Rename(const std::string& from, const std::string& to) {
    std::string fromLeaf, toLeaf;
    Fd fromDir = OpenParent(from, fromLeaf);
    Fd toDir = OpenParent(to, toLeaf);
    return fromDir.Ok() && toDir.Ok() &&
           ::renameat(fromDir.Get(), fromLeaf.c_str(), toDir.Get(), toLeaf.c_str()) == 0;
}

// The target text is stored as given, neither checked nor resolved, and need not exist.
bool UserTree::Symlink(const std::string& target, const std::string& path) {
    std::string leaf;
    Fd dir = OpenParent(path, leaf);
    return dir.Ok() && ::symlinkat(target.c_str(), dir.Get(), leaf.c_str()) == 0;
}

// With flags 0 a symbolic link given as from is linked itself, not the file it points to.
bool UserTree::Link(const std::string& from, const std::string& to) {
    std::string fromLeaf, toLeaf;
    Fd fromDir = OpenParent(from, fromLeaf);
    Fd toDir = OpenParent(to, toLeaf);
    return fromDir.Ok() && toDir.Ok() &&
           ::linkat(fromDir.Get(), fromLeaf.c_str(), toDir.Get(), toLeaf.c_str(), 0) == 0;
}

bool UserTree::Lchown(const std::string& path, uid_t uid, gid_t gid) {
    std::string leaf;
    Fd dir = OpenParent(path, leaf);
    return dir.Ok() && ::fchownat(dir.Get(), leaf.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0;
}

// Adds to entries without clearing it. Each entry's st describes the name itself, so links show up
// as links.
bool UserTree::ListAt(int dirFd, std::vector<Entry>& entries) {
    // A listing reads through its own descriptor, so the caller's keeps its position.
    Fd own(Openat2(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!own.Ok())
        return false;
    // The stream takes the descriptor over only on success; after a failure own still closes it.
    DIR* d = ::fdopendir(own.Get());
    if (d == nullptr)
        return false;
    own.Release();  // the stream owns it now
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        Entry entry{std::move(name), {}};
        // A name that disappeared since readdir is left out without failing the listing.
        if (::fstatat(::dirfd(d), entry.name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) == 0)
            entries.push_back(std::move(entry));
    }
    ::closedir(d);
    return true;
}

bool UserTree::List(const std::string& path, std::vector<Entry>& entries) {
    Fd dir = OpenDir(path);
    return dir.Ok() && ListAt(dir.Get(), entries);
}
