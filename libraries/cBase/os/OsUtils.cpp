/*
 * Wraps the operating system calls the program needs: facts about files, folder trees, files
 * stored inside a Binary block, socket transfers with retries, Base64, random bytes, signal
 * bookkeeping and answers read from command-line tools. Every folder listing goes through
 * ListDirectory, whose sets the removal methods then work through; folders are made and packed
 * files opened through UserTree. The transfer calls share Retry, which repeats transient errors.
 * Most failures come back as a return value, often with a log entry, while Random ends the process
 * instead. Handlers set through Signal are remembered under signalMutex, and DNS queries share
 * BaseOsUtils::queryMutex with the resolver's re-initialisation.
 */
#include "OsUtils.h"
#include "UniqueFd.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <resolv.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/select.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "Binary.h"
#include "IpDestination.h"
#include "Log.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "POpen.h"
#include "TimeClass.h"
#include "UserTree.h"

namespace {

using Fd = platform::UniqueFd;

constexpr size_t kFilePiece = 4096;  // bytes per read or write of PackFromFile / UnPackToFile

// An unset variable and one set to nothing both give an empty string; only isSet tells them apart.
std::string Env(const char* name, bool& isSet) {
    const char* v = std::getenv(name);
    isSet = v != nullptr;
    return v ? std::string(v) : std::string();
}

std::string Env(const char* name) {
    bool isSet = false;
    return Env(name, isSet);
}

// The user named by "USER", else "USERNAME"; empty when neither is set.
std::string InvokingUser() {
    bool isSet = false;
    std::string user = Env("USER", isSet);
    // A USER that is set but empty still wins: the result is then empty and USERNAME is not
    // consulted.
    if (isSet)
        return user;
    return Env("USERNAME");
}

// getpwnam_r with a buffer that grows as the entry needs.
bool LookupUser(const std::string& user, uid_t& uid, gid_t& gid) {
    if (user.empty())
        return false;
    // sysconf gives -1 when the system states no limit; 16384 bytes is then the starting size.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    for (;;) {
        passwd pw{};
        passwd* result = nullptr;
        int rc = getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &result);
        // The buffer doubles up to 1 MiB, so from 16384 bytes there are at most six further tries.
        // ERANGE at that size falls through to the failure below, which keeps a broken user
        // database from growing the buffer without end.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // A user that does not exist is reported as rc 0 with a null result, so both must be
        // tested. uid and gid stay untouched on every failure.
        if (rc != 0 || result == nullptr)
            return false;
        uid = pw.pw_uid;
        gid = pw.pw_gid;
        return true;
    }
}

// FT_LINK can only come out of a mode that was read without following links, as lstat and
// AT_SYMLINK_NOFOLLOW do. After a plain stat a link shows the type of its target.
OsUtils::FType TypeOf(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFBLK:
        return OsUtils::FT_BLOCK;
    case S_IFCHR:
        return OsUtils::FT_CHAR;
    case S_IFDIR:
        return OsUtils::FT_DIRECTORY;
    case S_IFIFO:
        return OsUtils::FT_FIFO;
    case S_IFLNK:
        return OsUtils::FT_LINK;
    case S_IFREG:
        return OsUtils::FT_FILE;
    case S_IFSOCK:
        return OsUtils::FT_SOCKET;
    default:
        return OsUtils::FT_OTHER;
    }
}

// The line is passed in because __LINE__ used here would name this function and not the failing
// call.
void ReportChownFailure(const std::string& path, int line) {
    logger.Write(Log::ERR, "chown failed for [%s] in file %s at line %d", path.c_str(), __FILE__,
                 line);
}

// A link counts whatever it points at, because the type alone does not tell the target.
bool IsDirOrLink(OsUtils::FType t) {
    return t == OsUtils::FT_DIRECTORY || t == OsUtils::FT_LINK;
}

// Adds the entries of one folder, and with recurse those below it, to files and dirs without
// clearing them. Recorded names start with subdir: root "/a", subdir "b" and entry "c" give "b/c",
// while an empty root with subdir "/a/b" gives "/a/b/c", a path that can be used as it is.
// RemDirRF and RemoveLockFiles depend on the second form. A folder that cannot be opened adds
// nothing and raises no error.
void ListDirectory(const std::string& root, const std::string& subdir,
                   std::set<tavFileInfo>& files, std::set<tavDirInfo>& dirs, bool recurse,
                   const std::string& filter, int sortOrder, bool nested) {
    const std::string dir =
        (!root.empty() && !subdir.empty()) ? root + "/" + subdir : root + subdir;
    // The listing's own directory may be reached through a link; a directory below it is only
    // ever entered as itself (one replaced by a link meanwhile is not followed).
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (nested ? O_NOFOLLOW : 0);
    int fd = ::open(dir.c_str(), flags);
    if (fd < 0)
        return;
    // On success the stream owns the descriptor and closedir closes it; only when fdopendir fails
    // must it be closed by hand.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return;
    }
    // The subfolders of this level are kept apart from dirs, which also gathers those of other
    // levels; recursing over dirs would enter folders more than once.
    std::set<tavDirInfo> found;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // The filter excludes: names that begin with it are skipped, so "tmp" drops "tmp1" and
        // keeps "mytmp". It is applied before the type is known, so a folder that matches is left
        // out with all its contents.
        if (!filter.empty() && name.compare(0, filter.size(), filter) == 0)
            continue;
        if (name == "." || name == "..")
            continue;
        const std::string recordName = subdir.empty() ? name : subdir + "/" + name;
        struct stat st {};
        // An entry that vanished since readdir is passed over. Links are not followed, so a link
        // to a folder is recorded as a link among the files and is not descended into.
        if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Folders, regular files and links are recorded; sockets, FIFOs and devices go into
        // neither set.
        const OsUtils::FType type = TypeOf(st.st_mode);
        if (type == OsUtils::FT_DIRECTORY) {
            tavDirInfo info(recordName, static_cast<long>(st.st_mtime), sortOrder);
            found.insert(info);
            dirs.insert(info);
        } else if (type == OsUtils::FT_LINK || type == OsUtils::FT_FILE) {
            tavFileInfo info(recordName, static_cast<long long>(st.st_size),
                             static_cast<long>(st.st_mtime), sortOrder);
            if (type == OsUtils::FT_LINK) {
                std::vector<char> buf(1024);
                // readlinkat cuts a long target without saying so, so a result that fills the
                // buffer may be incomplete and is read again with twice the room. A target of
                // exactly 1024 bytes thus takes a second round with 2048. The text is not
                // null-terminated, hence the explicit length.
                for (;;) {
                    ssize_t n = ::readlinkat(::dirfd(d), name.c_str(), buf.data(), buf.size());
                    if (n < 0)
                        break;
                    if (static_cast<size_t>(n) < buf.size()) {
                        info.mLinkTarget.assign(buf.data(), static_cast<size_t>(n));
                        break;
                    }
                    buf.resize(buf.size() * 2);
                }
            }
            files.insert(info);
        }
    }
    ::closedir(d);
    // Going down starts after the stream is closed, so a deep tree does not hold one open
    // descriptor per level.
    if (recurse) {
        for (const tavDirInfo& sub : found)
            ListDirectory(root, sub.mName, files, dirs, true, filter, sortOrder, true);
    }
}

}  // namespace

// --- File facts ---

bool OsUtils::FileExists(const std::string& path) {
    // stat follows links, so a link whose target is gone counts as missing here, while GetFType
    // still reports FT_LINK for it.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

OsUtils::FType OsUtils::GetFType(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return FT_MISSING;
    return TypeOf(st.st_mode);
}

bool OsUtils::CheckDirectory(const std::string& path) {
    return IsDirOrLink(GetFType(path));
}

// 0 stands both for an empty file and for one that cannot be examined; a caller that must tell
// them apart has to ask FileExists as well. For a link the size is that of its target.
long OsUtils::GetFSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return static_cast<long>(st.st_size);
}

time_t OsUtils::GetFModTime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mtime;
}

// uid and gid are written only on success, unlike in GetUserGroupId, which sets them to 0 when it
// fails.
bool OsUtils::GetUidGid(const std::string& path, unsigned int& uid, unsigned int& gid) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    uid = st.st_uid;
    gid = st.st_gid;
    return true;
}

bool OsUtils::GetUserGroupId(const std::string& user, int& uid, int& gid) {
    uid_t u;
    gid_t g;
    if (!LookupUser(user, u, g)) {
        // 0 is also root's id, so a caller must look at the return value before using the numbers.
        uid = 0;
        gid = 0;
        return false;
    }
    uid = static_cast<int>(u);
    gid = static_cast<int>(g);
    return true;
}

void OsUtils::Touch(const std::string& path, long modTime) {
    struct stat st {};
    // A file that already has the wanted second is left alone, which spares a write to its
    // metadata.
    if (::stat(path.c_str(), &st) != 0 || st.st_mtime == static_cast<time_t>(modTime))
        return;
    // utimes sets both times at once, so the access time is passed back in; the microseconds of
    // both are zero.
    timeval times[2]{};
    times[0].tv_sec = st.st_atime;
    times[1].tv_sec = static_cast<time_t>(modTime);
    ::utimes(path.c_str(), times);
}

unsigned short OsUtils::GetPercentDiskSpaceUsed(const std::string& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0)
        return 0;  // no statistics: report nothing used rather than a full disk
    logger.Write(Log::DEBUG1, "OsUtils::GetPercentDiskSpaceUsed f_bfree=%llu f_bavail=%llu f_blocks=%llu",
                 static_cast<unsigned long long>(vfs.f_bfree),
                 static_cast<unsigned long long>(vfs.f_bavail),
                 static_cast<unsigned long long>(vfs.f_blocks));
    if (vfs.f_blocks == 0) {
        logger.Write(Log::ERR, "OsUtils::GetPercentDiskSpaceUsed - getting 0 for number of blocks");
        return 0;
    }
    // f_bavail counts what an unprivileged process may still use, so blocks reserved for root
    // count as used. With 250 of 1000 blocks available the quotient is 0.25 and the result 75;
    // fractions are cut off, not rounded.
    const float quotient = static_cast<float>(vfs.f_bavail) / static_cast<float>(vfs.f_blocks);
    return static_cast<unsigned short>((1.0 - quotient) * 100.0);
}

// The flag keeps the change from reaching through a link to its target. The result is 0, or -1
// with the cause in errno.
int OsUtils::Chmod(const std::string& path, unsigned short mode) {
    return ::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW);
}

void OsUtils::Chown(const std::string& path, const std::string& user) {
    // An empty user means the one named by the environment. When no name is found or the user is
    // unknown, the owner stays as it is and nothing is logged; only a failing lchown is reported.
    const std::string name = user.empty() ? InvokingUser() : user;
    if (name.empty())
        return;
    uid_t uid;
    gid_t gid;
    if (!LookupUser(name, uid, gid))
        return;
    // lchown changes a link itself and not the file it points at.
    if (::lchown(path.c_str(), uid, gid) != 0)
        ReportChownFailure(path, __LINE__);
}

// --- Directories ---

bool OsUtils::MakeDir(const std::string& pathIn, int mode) {
    std::string path = pathIn;
    // "/a/b/" becomes "/a/b". An input of slashes alone becomes empty, which is why an empty path
    // is turned back into "/" further down.
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    // Directly under the root the parent is the empty path: nothing is made there.
    if (path.rfind('/') == 0)
        return false;
    // The stores ask for their folders at every read, and the folders are nearly always there:
    // a folder that exists needs no owner, so the user database (a walk through the name
    // service's sources, some of them missing files) is asked only when something is to be made.
    {
        const UserTree::Fd existing = UserTree::OpenDir(path.empty() ? "/" : path);
        struct stat st {};
        if (existing.Ok() && ::fstat(existing.Get(), &st) == 0 && S_ISDIR(st.st_mode))
            return true;
    }
    // These defaults stay in force when the home text has no slash, as with the "~" that GetMyHome
    // gives for an unset HOME.
    uid_t uid = UserTree::kKeepUid;
    gid_t gid = UserTree::kKeepGid;
    const std::string home = GetMyHome();
    // The owner is taken from the last part of the home path: "/home/web" makes "web" the user to
    // look up. If no such user exists, new folders go to uid and gid 0.
    if (auto slash = home.rfind('/'); slash != std::string::npos) {
        if (!LookupUser(home.substr(slash + 1), uid, gid)) {
            uid = 0;
            gid = 0;
        }
    }
    // Resolved and made through descriptors: a folder of the path that a user swaps for a link
    // meanwhile is never followed, and only folders made here are handed over.
    return UserTree::MakeDirs(path.empty() ? "/" : path, static_cast<mode_t>(mode) & 07777, uid, gid);
}

bool OsUtils::CreateDirectory(const std::string& pathIn, const std::string& user) {
    std::string path = pathIn;
    // Paths written with backslashes are accepted, so "a\b" makes "a/b".
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::string name = user.empty() ? InvokingUser() : user;
    uid_t uid = UserTree::kKeepUid;
    gid_t gid = UserTree::kKeepGid;
    // An unknown or missing user leads to kKeepUid and kKeepGid here, whereas MakeDir falls back
    // to 0 for an unknown one.
    if (name.empty() || !LookupUser(name, uid, gid)) {
        uid = UserTree::kKeepUid;
        gid = UserTree::kKeepGid;
    }
    return UserTree::MakeDirs(path, 0750, uid, gid);
}

void OsUtils::GetFiles(const std::string& root, const std::string& subdir,
                       std::set<tavFileInfo>& files, std::set<tavDirInfo>& dirs, bool recurse,
                       const std::string& filter, int sortOrder) {
    // The last argument marks the starting folder, the only one that may itself be reached through
    // a link.
    ListDirectory(root, subdir, files, dirs, recurse, filter, sortOrder, false);
}

// Empties the folder, then removes it, and stops at the first failure, so a false result can leave
// the tree partly removed. RemDirRF carries on past failures instead.
bool OsUtils::RemoveDirectory(const std::string& path) {
    std::set<tavFileInfo> files;
    std::set<tavDirInfo> dirs;
    GetFiles(path, "", files, dirs, true, "", 0);
    for (const tavFileInfo& f : files) {
        const std::string p = path + "/" + f.mName;
        if (std::remove(p.c_str()) != 0) {
            logger.Write(Log::ERR, "OsUtils::RemoveDirectory - Error removing file: [%s]",
                         p.c_str());
            return false;
        }
    }
    // A folder can only be removed once it is empty, so the files went first and the folders are
    // taken from the end of the set: where names sort as text, "a" comes before "a/b", and going
    // backwards reaches the inner one first.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        const std::string p = path + "/" + it->mName;
        if (std::remove(p.c_str()) != 0) {
            logger.Write(Log::ERR, "OsUtils::RemoveDirectory - Error removing directory: [%s]",
                         p.c_str());
            return false;
        }
    }
    return std::remove(path.c_str()) == 0;
}

bool OsUtils::RemDirRF(const std::string& path) {
    std::set<tavFileInfo> files;
    std::set<tavDirInfo> dirs;
    // The root is empty so that the recorded names already start with path and can be passed on
    // unchanged.
    GetFiles("", path, files, dirs, true, "", 0);
    bool failed = false;
    for (const tavFileInfo& f : files) {
        if (std::remove(f.mName.c_str()) == 0)
            continue;
        // A second try with the file writable for its owner only: a file that still cannot go
        // is left readable and writable by nobody else, never writable by everyone.
        Chmod(f.mName, 0600);
        if (std::remove(f.mName.c_str()) != 0)
            failed = true;
    }
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        if (::rmdir(it->mName.c_str()) != 0)
            failed = true;
    }
    ::rmdir(path.c_str());
    // The result speaks for the contents, not for the folder itself. A path that does not exist
    // lists nothing and gives true.
    return !failed;
}

void OsUtils::RemoveLockFiles(const std::string& path) {
    std::set<tavFileInfo> files;
    std::set<tavDirInfo> dirs;
    GetFiles("", path, files, dirs, true, "", 0);
    static const std::string kEnding = ".lck";
    for (const tavFileInfo& f : files) {
        const std::string& name = f.mName;
        // The name includes the folder path, so below a non-empty path a file called just ".lck"
        // is longer than the ending and matches too.
        if (name.size() > kEnding.size() &&
            name.compare(name.size() - kEnding.size(), kEnding.size(), kEnding) == 0) {
            std::remove(name.c_str());
            logger.Write(Log::ERR, "Removing LCK file: %s", name.c_str());
        }
    }
}

// Appends a file to the block as a 4-byte length followed by its bytes, the form UnPackToFile
// reads back. The whole file is held in memory meanwhile.
bool OsUtils::PackFromFile(const std::string& path, Binary& block) {
    Fd fd = UserTree::OpenFile(path, O_RDONLY);
    if (!fd.Ok())
        return false;
    // The bytes are read first, so that the length written is the length of what follows even
    // when the file changes meanwhile.
    std::vector<unsigned char> bytes;
    unsigned char piece[kFilePiece];
    for (;;) {
        ssize_t n = ::read(fd.Get(), piece, sizeof piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        bytes.insert(bytes.end(), piece, piece + n);
        // The length field has 32 bits; a larger file is refused here, before its size would be
        // cut down by the cast below.
        if (bytes.size() > std::numeric_limits<unsigned int>::max())
            return false;
    }
    // A block that cannot grow drops the write; it must not be reported as stored.
    const unsigned long long before = block.GetTotalSize();
    block.WriteULong(static_cast<unsigned int>(bytes.size()));
    block.WriteBytes(bytes.data(), static_cast<unsigned int>(bytes.size()));
    // For a block of 10 bytes and a file of 100 the total must come to 114; any other total means
    // that a write was dropped.
    return block.GetTotalSize() == before + 4 + bytes.size();
}

bool OsUtils::UnPackToFile(const std::string& path, Binary& block) {
    unsigned int length = 0;
    try {
        // The length is read before the file is opened, because opening truncates: a block without
        // a length leaves an existing file as it was. A failure later on leaves the file partly
        // written.
        block.ReadULong(length);
    } catch (const Binary::Exception&) {
        return false;
    }
    Fd fd = UserTree::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd.Ok())
        return false;
    unsigned char piece[kFilePiece];
    while (length > 0) {
        // A length of 10000 is copied in pieces of 4096, 4096 and 1808 bytes.
        const unsigned int n = std::min<unsigned int>(length, kFilePiece);
        try {
            block.ReadBytes(piece, n);
        } catch (const Binary::Exception&) {
            return false;
        }
        const unsigned char* p = piece;
        size_t left = n;
        // write may take fewer bytes than offered, so the rest is offered again from where it
        // stopped. A result of 0 counts as failure, or this loop could spin without progress.
        while (left > 0) {
            ssize_t w = ::write(fd.Get(), p, left);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            p += w;
            left -= static_cast<size_t>(w);
        }
        length -= n;
    }
    return true;
}

// --- Home and application directories ---

std::string OsUtils::GetMyHome() {
    bool isSet = false;
    std::string home = Env("HOME", isSet);
    // The "~" is plain text that file calls do not expand. A HOME that is set but empty gives an
    // empty string, not "~".
    return isSet ? home : std::string("~");
}

// An unset HOME gives an empty string here, so GetAppConfigDir then yields "/.tavoria", a path at
// the root.
std::string OsUtils::GetMyFullHome() {
    return Env("HOME");
}

std::string OsUtils::GetAppConfigDir() {
    return GetMyFullHome() + "/" + ".tavoria";
}

std::string OsUtils::GetAppDataDir() {
    bool isSet = false;
    std::string appData = Env("APPDATA", isSet);
    if (isSet)
        return appData;
    return GetMyHome() + "/.tavoria/data";
}

std::string OsUtils::GetWebDataDir() {
    return std::string("%/gui") + "/data";
}

// --- Text ---

std::string OsUtils::TimetToString(long seconds) {
    // Formats a length of time, not a date: 90061 seconds are 1 day and 3661 seconds, which gives
    // "1 days 01:01:01".
    const long days = seconds / 86400;
    const long rest = seconds % 86400;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%ld days %02ld:%02ld:%02ld", days, rest / 3600,
                  (rest % 3600) / 60, rest % 60);
    return buf;
}

std::string OsUtils::IntToCommaString(int n) {
    // The magnitude as unsigned 64-bit, so that the most negative int has one too.
    const long long wide = n;
    const unsigned long long magnitude =
        wide < 0 ? static_cast<unsigned long long>(-wide) : static_cast<unsigned long long>(wide);
    const std::string digits = std::to_string(magnitude);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits still to come make whole groups of three: in 1234567
        // before the digits at index 1 (six left) and index 4 (three left), giving "1,234,567".
        // The test for i > 0 keeps 123 from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return n < 0 ? "-" + out : out;
}

// ---------------------------------------------------------------------------------------------
// Socket, signal, Base64 and random wrappers; commands; facts about the operating system.

std::map<int, void (*)(int)> OsUtils::mSignals;
Mutex OsUtils::signalMutex;
Mutex OsUtils::randomMutex;

namespace {

// Time-outs of the command-line tools that give the OS facts.
constexpr unsigned int kOsVersionWaitMs = 500;
constexpr unsigned int kIdleTimeWaitMs = 2000;
constexpr unsigned int kFullPathWaitMs = 200;
constexpr size_t kIdleLineMinLength = 11;

// EAGAIN is included, so a non-blocking socket with nothing to deliver is tried again, with
// pauses, before the caller gets -1.
bool TransientError(int err) { return err == EINTR || err == ENOBUFS || err == EAGAIN || err == EWOULDBLOCK; }

// Calls op until it succeeds or fails with a lasting error, at most 1 + kTransferRetries times.
template <typename Op>
int Retry(Op op, int& err) {
    for (int attempt = 0;; ++attempt) {
        int r = op();
        // 0 counts as success, so the end of a stream is passed on at once and not retried.
        if (r >= 0) return r;
        // errno is saved right away, because the sleep below and the callers' logging may
        // overwrite it.
        err = errno;
        if (!TransientError(err) || attempt == OsUtils::kTransferRetries) return -1;
        BaseThread::ThreadSleep(OsUtils::kTransferRetryMs);
    }
}

}  // namespace

// Repeats an interrupted poll for the time that remains. When the thread has been asked to stop,
// the interrupted result is returned instead, so that the caller can end promptly.
int OsUtils::Poll(pollfd* fds, unsigned int count, int timeoutMs) {
    for (;;) {
        TimeClass start(0);  // now
        int r = ::poll(fds, count, timeoutMs);
        if (r >= 0 || errno != EINTR || BaseThread::MyStopFlag()) return r;
        long long spent = start.GetElapsedMSecs();
        // With 1000 ms asked for and 300 spent, 700 are left. The floor of 0 matters: a negative
        // value would make poll wait without limit.
        timeoutMs = timeoutMs < 0 ? 0 : static_cast<int>(std::max(0LL, timeoutMs - spent));
    }
}

int OsUtils::Recv(int fd, char* buffer, unsigned int size, int flags) {
    int err = 0;
    int r = Retry([&] { return static_cast<int>(::recv(fd, buffer, size, flags)); }, err);
    if (r >= 0) return r;
    // The text is copied because strerror may reuse its buffer, and two log entries can need it.
    std::string text = std::strerror(err);
    logger.Write(Log::ERR, "OsUtils::Recv: fd: %d errno: %d msg: %s", fd, err, text.c_str());
    if (err == EOPNOTSUPP) {
        logger.Write(Log::ERR, "OsUtils::Recv: %d %d %s", -1, err, text.c_str());
        // This error gives 0, the value a closed stream gives, and not -1.
        return 0;
    }
    return -1;
}

int OsUtils::Recvfrom(int fd, char* buffer, unsigned int size, int flags, sockaddr* from,
                      unsigned int* fromLength) {
    int err = 0;
    int r = Retry(
        [&] {
            // Each attempt starts from the caller's full capacity in a local copy; the caller's
            // length is written only when data has arrived.
            socklen_t length = fromLength ? *fromLength : 0;
            int n = static_cast<int>(::recvfrom(fd, buffer, size, flags, from, fromLength ? &length : nullptr));
            if (n >= 0 && fromLength) *fromLength = length;
            return n;
        },
        err);
    if (r >= 0) return r;
    logger.Write(Log::ERR, "OsUtils::Recvfrom: fd: %d errno: %d msg: %s", fd, err, std::strerror(err));
    errno = err;  // the caller may look at the cause
    return -1;
}

int OsUtils::Recvfrom(int fd, char* buffer, unsigned int size, int flags, IpDestination& from) {
    alignas(sockaddr_storage) unsigned char store[kFromStoreSize] = {};
    static_assert(sizeof(store) >= sizeof(sockaddr_storage));
    unsigned int length = sizeof(store);
    auto* address = reinterpret_cast<sockaddr*>(store);
    const int r = Recvfrom(fd, buffer, size, flags, address, &length);
    if (r < 0)
        return r;
    // The sender's address replaces the one in from, while its protocol and host name are carried
    // over. On failure from stays unchanged.
    from = IpDestination(address, from.mProtocol, from.mHostName);
    return r;
}

int OsUtils::Sendto(int fd, const char* data, unsigned int length, int flags, const IpDestination& to) {
    const tav::IPAddr& ip = to.GetIp();
    // The address is C-allocated, so its owner releases it with free. Anything but IPv4 and IPv6
    // is refused before the length is worked out for the family.
    std::unique_ptr<sockaddr, decltype(&std::free)> address(ip.MakeSockaddr(to.mPort), &std::free);
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
        return -1;
    const socklen_t addressLength = BaseOsUtils::GetSockaddrLen(*address);
    int err = 0;
    const int r = Retry(
        [&] { return static_cast<int>(::sendto(fd, data, length, flags, address.get(), addressLength)); }, err);
    if (r >= 0)
        return r;
    logger.Write(Log::ERR, "OsUtils::Sendto Failed (SOCKET_ERROR) fd: %d addr: %s port: %d errno: %d msg: %s", fd,
                 ip.GetStr().c_str(), static_cast<int>(to.mPort), err, std::strerror(err));
    return -1;
}

// Like send itself this may take fewer bytes than length; the count returned tells the caller how
// much is left to send.
int OsUtils::Send(int fd, const char* data, unsigned int length, int flags) {
    int err = 0;
    int r = Retry([&] { return static_cast<int>(::send(fd, data, length, flags)); }, err);
    if (r >= 0) return r;
    logger.Write(Log::ERR, "OsUtils::Send: fd: %d errno: %d msg: %s", fd, err, std::strerror(err));
    return -1;
}

// Finds out by binding the port and closing the socket again. Nothing is reserved, so another
// process may take the port right after a true result. Every protocol other than UDP is tested as
// TCP, and a socket that cannot be made counts as a port in use.
bool OsUtils::CheckPortAvailable(unsigned short port, int protocol) {
    const bool udp = protocol == IPPROTO_UDP;
    int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, udp ? IPPROTO_UDP : IPPROTO_TCP);
    bool bound = false;
    if (fd >= 0) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Binding to all local IPv4 addresses makes the test fail when the port is taken on just
        // one of them.
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
    }
    if (bound)
        logger.Write(Log::INFO, "CheckPortAvailable (Local): 127.0.0.1@%d is not listening (must be available)", port);
    else
        logger.Write(Log::INFO, "CheckPortAvailable (Local): 127.0.0.1@%d is listening (must be in use)", port);
    return bound;
}

bool OsUtils::CheckPortsAvailable(const std::vector<std::pair<unsigned short, unsigned short>>& ranges,
                                  int protocol, unsigned short& busyPort) {
    // Both ends of a range belong to it, and a range whose first port is above its last checks
    // nothing. busyPort is written only when the result is false.
    for (const auto& [first, last] : ranges) {
        // Counted in int, so a range that ends at 65535 stops there.
        for (int port = first; port <= last; ++port) {
            if (!CheckPortAvailable(static_cast<unsigned short>(port), protocol)) {
                busyPort = static_cast<unsigned short>(port);
                return false;
            }
        }
    }
    return true;
}

unsigned short OsUtils::FindAvailablePort(int protocol) {
    for (;;) {
        unsigned char bytes[2] = {0, 0};
        // The crypto library's generator, as for every other random draw of the service layer.
        RAND_bytes(bytes, sizeof bytes);
        // Two bytes cover 0 to 65535: 0x1F and 0x90 give 8080. Values up to 1024 are drawn again,
        // and the loop goes on until a port can be bound.
        unsigned short port = static_cast<unsigned short>((bytes[0] << 8) | bytes[1]);
        if (port > 1024 && CheckPortAvailable(port, protocol)) return port;
    }
}

char OsUtils::base64_encode_value(char value) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Made unsigned first, so a negative char lands above 63 and gives "=" where it would
    // otherwise index before the table.
    const auto v = static_cast<unsigned char>(value);
    return v > 63 ? '=' : kAlphabet[v];
}

void OsUtils::base64_init_encodestate(base64_encodestate* state) {
    state->step = 0;
    state->result = 0;
    state->stepcount = 0;
}

// Encodes a run of bytes and may be called repeatedly, since state carries the position in the
// group of three and the bits left over, already shifted into place. "Man" runs like this: 0x4D
// gives 19 "T" and leaves 16, 0x61 gives 22 "W" and leaves 4, 0x6E gives 5 "F" and 46 "u". The
// state must be initialised first, and base64_encode_blockend must follow the last call. No
// terminating null is written.
int OsUtils::base64_encode_block(const char* in, int length, char* out, base64_encodestate* state) {
    char* start = out;
    for (int i = 0; i < length; ++i) {
        // Unsigned, so that bytes from 0x80 up do not drag a sign through the shifts.
        const auto byte = static_cast<unsigned char>(in[i]);
        switch (state->step) {
            case 0:
                *out++ = base64_encode_value(static_cast<char>(byte >> 2));
                state->result = static_cast<char>((byte & 0x03) << 4);
                state->step = 1;
                break;
            case 1:
                *out++ = base64_encode_value(static_cast<char>(state->result | (byte >> 4)));
                state->result = static_cast<char>((byte & 0x0f) << 2);
                state->step = 2;
                break;
            default:
                *out++ = base64_encode_value(static_cast<char>(state->result | (byte >> 6)));
                *out++ = base64_encode_value(static_cast<char>(byte & 0x3f));
                state->result = 0;
                state->step = 0;
                ++state->stepcount;
                break;
        }
    }
    return static_cast<int>(out - start);
}

int OsUtils::base64_encode_blockend(char* out, base64_encodestate* state) {
    char* start = out;
    // One byte left over takes two padding signs and two bytes take one: "M" ends as "TQ==" and
    // "Ma" as "TWE=". The line feed follows in every case, even after whole groups or no input.
    if (state->step == 1) {
        *out++ = base64_encode_value(state->result);
        *out++ = '=';
        *out++ = '=';
    } else if (state->step == 2) {
        *out++ = base64_encode_value(state->result);
        *out++ = '=';
    }
    *out++ = '\n';
    return static_cast<int>(out - start);
}

bool OsUtils::Bin64Encode(const char* data, int length, std::string& out) {
    if (length < 0) length = 0;
    // Four characters per started group of three, the padding and the line feed.
    std::string text(static_cast<size_t>(length) / 3 * 4 + 8, '\0');
    base64_encodestate state;
    base64_init_encodestate(&state);
    // For 8 bytes the buffer has 16 characters: this call writes 10, the closing call 3 (the last
    // character, "=" and the line feed), and the resize below cuts the text to 13.
    int n = base64_encode_block(data, length, text.data(), &state);
    n += base64_encode_blockend(text.data() + n, &state);
    text.resize(static_cast<size_t>(n));
    out = std::move(text);
    return true;
}

void OsUtils::Random(unsigned char* buffer, unsigned long length) {
    MutexLocker lock(&randomMutex);
    // Handshake cookies and cipher initialisation data come from here, so the bytes come from
    // the kernel's generator, never from a seeded pseudo-random sequence.
    unsigned long filled = 0;
    while (filled < length) {
        // The kernel may deliver fewer bytes than asked for, or be interrupted by a signal; the
        // loop continues until the buffer is full.
        ssize_t n = ::getrandom(buffer + filled, length - filled, 0);
        if (n > 0) {
            filled += static_cast<unsigned long>(n);
        } else if (n < 0 && errno != EINTR) {
            logger.Write(Log::FATAL, "OsUtils::Random: the kernel's random generator failed: %s",
                         std::strerror(errno));
            // The method has no way to report failure, so the process ends before a caller could
            // use an unfilled buffer.
            std::abort();
        }
    }
}

bool OsUtils::GenerateRandomPassword(std::string& out) {
    unsigned char bytes[8];
    Random(bytes, sizeof bytes);
    Bin64Encode(reinterpret_cast<const char*>(bytes), sizeof bytes, out);
    // Eight bytes encode to 12 characters and a line feed. The line feed becomes the letter "n",
    // so the result has 13 characters and ends in "=n"; "/" can still occur in it.
    out = BaseOsUtils::ReplaceAll(out, "\n", "n");
    out = BaseOsUtils::ReplaceAll(out, "+", "-");
    return true;
}

void (*OsUtils::Signal(int signal, void (*handler)(int)))(int) {
    MutexLocker lock(&signalMutex);
    // Remembered so that SignalsForChild can name every signal whose handler was set here. A
    // handler installed by calling signal directly is not in this table.
    mSignals[signal] = handler;
    return ::signal(signal, handler);
}

// Takes a lock, so it belongs before a fork: in the child, a mutex that another thread held at
// that moment would stay locked. DefaultSignalsInChild then works from the finished set without
// any lock.
sigset_t OsUtils::SignalsForChild() {
    sigset_t signals;
    sigemptyset(&signals);
    MutexLocker lock(&signalMutex);
    for (const auto& entry : mSignals)
        sigaddset(&signals, entry.first);
    return signals;
}

void OsUtils::DefaultSignalsInChild(const sigset_t& signals) {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&signals, sig) == 1)
            ::sigaction(sig, &byDefault, nullptr);
}

int OsUtils::System(const std::string& command, bool useEffectiveId, unsigned int /*timeoutMs*/) {
    POpen child(command, POpen::ModeReadData, useEffectiveId);
    // 0 says that the command could be started; it is not the command's exit status.
    return child.IsOpened() ? 0 : -1;
}

bool OsUtils::GetOsVersion(int& major, int& minor, std::string& text) {
    POpen tool("sw_vers -productVersion", POpen::ModeReadData, false);
    if (tool.GetLine(text, kOsVersionWaitMs) != POpen::ErrSuccess || text.empty()) return false;
    size_t dot = text.find('.');
    major = std::atoi(text.substr(0, dot).c_str());
    if (dot == std::string::npos) {
        minor = major;
    } else {
        size_t second = text.find('.', dot + 1);
        // For "13.4.1" the dots are at 2 and 4, so one character is taken and the minor number is
        // 4; with "13.4" everything after the dot is used.
        minor = std::atoi(text.substr(dot + 1, second == std::string::npos ? std::string::npos
                                                                            : second - dot - 1)
                              .c_str());
    }
    return true;
}

bool OsUtils::FetchOSDetails(std::string& details) {
    static Mutex cacheMutex;
    static std::string cache;
    // The lock is held while the tool runs, so callers arriving meanwhile wait for its answer and
    // do not start it again. Only a successful answer is cached; after a failure the next call
    // asks once more.
    MutexLocker lock(&cacheMutex);
    if (!cache.empty()) {
        details = cache;
        return true;
    }
    std::string line;
    POpen tool("sw_vers -productVersion", POpen::ModeReadData, false);
    if (tool.GetLine(line, kOsVersionWaitMs) == POpen::ErrSuccess && !line.empty()) {
        details += line;
        details = "macOS " + details;
        details = BaseOsUtils::ReplaceAll(details, "\t", " ");
        cache = details;
    }
    return true;
}

unsigned int OsUtils::GetIdleTime() {
    POpen tool("ioreg -c IOHIDSystem | awk ' /HIDIdleTime/ { print $NF/1000000; exit }'",
               POpen::ModeReadData, false);
    if (!tool.IsOpened()) return 0;
    std::string line;
    if (tool.GetLine(line, kIdleTimeWaitMs) != POpen::ErrSuccess) return 0;  // not examined
    for (;;) {
        if (tool.GetLine(line, kIdleTimeWaitMs) != POpen::ErrSuccess) return 0;
        if (line.size() < kIdleLineMinLength || line.find("HIDIdleTime") == std::string::npos)
            continue;
        size_t blank = line.rfind(' ');
        std::string number = blank == std::string::npos ? line : line.substr(blank + 1);
        unsigned long long nanoseconds = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), nanoseconds);
        (void)end;
        if (ec != std::errc()) return 0;
        return static_cast<unsigned int>(nanoseconds / 1000000ULL);
    }
}

std::string OsUtils::GetFullPath(const std::string& program) {
    POpen tool("whereis -b " + program, POpen::ModeReadData, false);
    std::string line;
    if (tool.GetLine(line, kFullPathWaitMs) != POpen::ErrSuccess) return {};
    logger.Write(Log::EVENT, "Out: %s", line.c_str());
    // The answer repeats the name with a colon and a blank: for "ls" in "ls: /usr/bin/ls" the
    // first 4 characters are dropped. A line no longer than that holds no path and gives an empty
    // string.
    if (line.size() <= program.size() + 2) return {};
    return line.substr(program.size() + 2);
}

bool OsUtils::KeyHit(unsigned int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(STDIN_FILENO, &set);
    // 1500 ms become 1 second and 500000 microseconds; the microsecond part must stay below one
    // second.
    timeval timeout{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    int r = ::select(STDIN_FILENO + 1, &set, nullptr, nullptr, &timeout);
    if (r < 0) {
        // The wait is made up for when select fails at once, so a caller that polls in a loop does
        // not start to spin. Input that is found stays unread for the caller.
        BaseThread::ThreadSleep(ms);
        return false;
    }
    return r > 0;
}

void OsUtils::FlushDnsCache() {
    POpen tool("dscacheutil -flushcache", POpen::ModeReadData, true);
}

void OsUtils::DoFlushDnsCache(char* arg) {
    if (arg != nullptr) {
        // Takes ownership of an int the caller made with new and passed as char*; it is deleted
        // before the flush. A null argument means no delay.
        std::unique_ptr<int> delay(reinterpret_cast<int*>(arg));
        if (*delay > 0) BaseThread::ThreadSleep(static_cast<unsigned int>(*delay));
    }
    FlushDnsCache();
}

int OsUtils::ResQuery(const std::string& name, int dnsClass, int type, unsigned char* answer,
                      unsigned int size) {
    constexpr int kDnsHeaderSize = 12;
    int result;
    {
        // Queries may run side by side under the read lock. res_init changes the resolver's
        // settings, so it takes the write lock and waits until no query is using them.
        BaseOsUtils::queryMutex.ReadLock();
        result = ::res_query(name.c_str(), dnsClass, type, answer, static_cast<int>(size));
        BaseOsUtils::queryMutex.ReadUnlock();
    }
    // A usable answer holds at least the 12-byte DNS header; anything shorter, -1 included, leads
    // to a single re-initialisation and one more try. The second result is returned as it comes,
    // so it can still be negative.
    if (result >= kDnsHeaderSize) return result;
    logger.Write(Log::WARNING, "res_query returned error: Calling res_init\n");
    BaseOsUtils::queryMutex.WriteLock();
    int init = ::res_init();
    BaseOsUtils::queryMutex.WriteUnlock();
    logger.Write(Log::WARNING, "res_init returned %d\n", init);
    BaseOsUtils::queryMutex.ReadLock();
    result = ::res_query(name.c_str(), dnsClass, type, answer, static_cast<int>(size));
    BaseOsUtils::queryMutex.ReadUnlock();
    logger.Write(Log::WARNING, "res_query(%s,%d,%d, ,%d) returned %d\n", name.c_str(), dnsClass, type,
                 static_cast<int>(size), result);
    return result;
}

bool OsUtils::GetHostName(const tav::IPAddr& address, std::string& name) {
    // The machine's own addresses are answered without asking the name service.
    if (address.IsLocalHost() || NetworkAdapter::IsLocalIp(address)) {
        name = "localhost";
        return true;
    }
    std::unique_ptr<sockaddr, void (*)(void*)> target(address.MakeSockaddr(0), std::free);
    if (!target) return false;
    char host[1025] = {};
    // NI_NAMEREQD makes an address without a name an error; without it the call would hand back
    // the numeric address as though it were a name.
    int err = ::getnameinfo(target.get(), BaseOsUtils::GetSockaddrLen(*target), host, sizeof host,
                            nullptr, 0, NI_NAMEREQD);
    if (err != 0) {
        logger.Write(Log::ERR, "getnameinfo failed (osutils), err: %d addr: %s", err,
                     address.GetStr().c_str());
        return false;
    }
    name = host;
    // An empty name is logged but still returned with true, so callers that need a name must check
    // for it.
    if (name.empty()) logger.Write(Log::ERR, "getnameinfo returned 0 length name");
    return true;
}
