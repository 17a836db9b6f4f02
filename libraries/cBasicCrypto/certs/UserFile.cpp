/*
 * Creates files inside a user's folders and then passes their ownership to that user. WriteNew
 * runs the whole path: CreateNew clears the path and opens a new file, WriteAll fills it,
 * HandToUser changes the owner through the still open descriptor, and a failed write or close
 * removes the file again. HandLinkToUser does the ownership step alone, for a symbolic link.
 */
#include "UserFile.h"

#include "Log.h"
#include "OsUtils.h"
#include "UserTree.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A variable that is set but empty counts as unset, so an empty USER falls through to USERNAME. An
// empty result tells the callers to leave the owner alone.
std::string InvokingUser() {
    if (const char* u = std::getenv("USER"); u != nullptr && *u != '\0')
        return u;
    if (const char* u = std::getenv("USERNAME"); u != nullptr && *u != '\0')
        return u;
    return {};
}

}  // namespace

int UserFile::CreateNew(const std::string& path, mode_t mode) {
    // The stores lie in the user's folder: resolved through UserTree, so no folder of the path
    // may be a link, and the file itself is always a new one.
    struct stat st {};
    if (UserTree::Stat(path, st)) {
        if (S_ISLNK(st.st_mode)) {
            logger.Write(Log::ERR, "UserFile::CreateNew refused: %s is a symbolic link",
                         path.c_str());
            return -1;
        }
        UserTree::Unlink(path);
    }
    // O_EXCL makes the open fail if anything is still, or again, at the path after the Unlink
    // above.
    const int fd = UserTree::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, mode).Release();
    if (fd < 0) {
        // Logging may change errno, so it is saved here and put back for the caller.
        const int err = errno;
        logger.Write(Log::ERR, "UserFile::CreateNew cannot create %s: %s", path.c_str(),
                     std::strerror(err));
        errno = err;
        return -1;
    }
    ::fchmod(fd, mode);
    return fd;
}

bool UserFile::WriteAll(int fd, const void* data, size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        // write may accept only part of the bytes: of 10, if 4 are taken, the next round starts at
        // p + 4 with 6 left.
        const ssize_t n = ::write(fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void UserFile::HandToUser(int fd, const std::string& path) {
    const std::string user = InvokingUser();
    int uid = 0;
    int gid = 0;
    if (user.empty() || !OsUtils::GetUserGroupId(user, uid, gid))
        return;
    if (::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
        logger.Write(Log::ERR, "chown failed for [%s] in file %s at line %d", path.c_str(),
                     __FILE__, __LINE__);
}

void UserFile::HandLinkToUser(const std::string& path) {
    // The link itself, never its target, and reached without following any link above it.
    const std::string user = InvokingUser();
    int uid = 0;
    int gid = 0;
    if (user.empty() || !OsUtils::GetUserGroupId(user, uid, gid))
        return;
    if (!UserTree::Lchown(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid)))
        logger.Write(Log::ERR, "chown failed for [%s] in file %s at line %d", path.c_str(), __FILE__, __LINE__);
}

bool UserFile::WriteNew(const std::string& path, const void* data, size_t length, mode_t mode) {
    const int fd = CreateNew(path, mode);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, data, length);
    if (ok)
        HandToUser(fd, path);
    // close can report a write error that write itself did not, so its failure counts too.
    if (::close(fd) != 0)
        ok = false;
    if (!ok) {
        logger.Write(Log::ERR, "UserFile::WriteNew failed writing %s", path.c_str());
        UserTree::Unlink(path);
    }
    return ok;
}
