// Locks on a path shared between processes: the lock file's presence is the lock, its text the
// holder's process id.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "Log.h"
#include "MutexLocker.h"
#include "ProcessManager.h"

std::map<std::string, int> BaseOsUtils::gFileLocks;

namespace {

constexpr size_t kLockReadMax = 100;       // bytes of a lock file that are read
constexpr unsigned int kLockStepMs = 100;  // wait between two looks at a held lock

// Guards gFileLocks and every step of taking and releasing a file lock in this process.
Mutex& FileLockMutex() {
    static Mutex& m = *new Mutex();  // never destroyed: locks may be released while the process exits
    return m;
}

// Owns one descriptor.
class Fd {
public:
    explicit Fd(int fd) : mFd(fd) {}
    ~Fd() {
        if (mFd >= 0)
            ::close(mFd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return mFd; }
    bool Ok() const { return mFd >= 0; }

private:
    int mFd;
};

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The decimal number at the start of an open lock file, once the last byte read (of at most
// kLockReadMax) is dropped; empty when nothing was read.
std::optional<long> ReadHolder(int fd) {
    char buf[kLockReadMax + 1];
    ssize_t n;
    do {
        n = ::pread(fd, buf, kLockReadMax, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 1)
        return std::nullopt;
    buf[n - 1] = '\0';
    return std::strtol(buf, nullptr, 10);
}

bool HolderGone(const std::optional<long>& holder) {
    return holder && (*holder <= 0 || !ProcessManager::IsRunning(static_cast<unsigned int>(*holder)));
}

// Makes the pid file the lock file. The link creates the lock only when none exists, so two
// processes that both found the lock free cannot both take it.
bool InstallLock(const std::string& pidFile, const std::string& lock) {
    if (::link(pidFile.c_str(), lock.c_str()) != 0)
        return false;
    ::unlink(pidFile.c_str());
    return true;
}

enum class Look { kTaken, kHeld, kGone, kFailed };

// One look at an existing lock file. A lock of a process that no longer runs is taken over:
// under an exclusive flock of that very file, and only while the name still leads to it, it is
// removed and the pid file linked in its place. Two processes taking over the same stale lock
// therefore act one after the other, and the second finds the name changed (or the first
// one's lock, which is alive). The link can still lose to a process that found the name free
// meanwhile; that process then holds the lock.
Look LookAtLock(const std::string& pidFile, const std::string& lock) {
    Fd fd(::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Ok())
        return errno == ENOENT ? Look::kGone : Look::kFailed;
    if (!HolderGone(ReadHolder(fd.Get())))
        return Look::kHeld;
    int rc;
    do {
        rc = ::flock(fd.Get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return Look::kFailed;
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd.Get(), &opened) != 0 || ::lstat(lock.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino)
        return Look::kGone;  // replaced or removed meanwhile: look again
    if (!HolderGone(ReadHolder(fd.Get())))
        return Look::kHeld;
    ::unlink(lock.c_str());
    return InstallLock(pidFile, lock) ? Look::kTaken : Look::kHeld;
}

}  // namespace

bool BaseOsUtils::GetFileLock(std::string path, long long timeoutMs) {
    if (path.empty())
        return false;
    const std::string lock = path + ".lck";
    const std::string pid = std::to_string(::getpid());
    const std::string pidFile = lock + "." + pid;

    MutexLocker locker(&FileLockMutex());
    if (auto it = gFileLocks.find(lock); it != gFileLocks.end()) {
        ++it->second;
        return true;
    }

    // The pid file is new and our own: never reuse one left at this name (an earlier process of
    // the same id) and never write through a link planted there.
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int raw = ::open(pidFile.c_str(), flags, 0600);
    if (raw < 0 && errno == EEXIST) {
        ::unlink(pidFile.c_str());
        raw = ::open(pidFile.c_str(), flags, 0600);
    }
    {
        Fd fd(raw);
        if (!fd.Ok())
            return false;
        const std::string text = pid + std::string(1, '\0');
        if (!WriteAll(fd.Get(), text.data(), text.size()))
            logger.Write(Log::ERR, "write error in file %s at line %d", __FILE__, __LINE__);
    }

    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (InstallLock(pidFile, lock)) {
            gFileLocks[lock] = 1;
            return true;
        }
        if (errno != EEXIST) {
            // No hard links here (or no such folder): without them the lock cannot be taken
            // safely, and a rename would let two processes both take it.
            logger.Write(Log::ERR, "BaseOsUtils::GetFileLock cannot link %s: %d", lock.c_str(), errno);
            ::unlink(pidFile.c_str());
            return false;
        }
        if (timeoutMs > 0 && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeoutMs)) {
            ::unlink(pidFile.c_str());
            return false;
        }
        switch (LookAtLock(pidFile, lock)) {
        case Look::kTaken:
            gFileLocks[lock] = 1;
            return true;
        case Look::kGone:
            continue;  // released meanwhile: try again at once
        case Look::kFailed:
            ::unlink(pidFile.c_str());
            return false;
        case Look::kHeld:
            break;
        }
        BaseThread::ThreadSleep(kLockStepMs);
    }
}

void BaseOsUtils::ReleaseFileLock(std::string path) {
    if (path.empty())
        return;
    const std::string lock = path + ".lck";
    MutexLocker locker(&FileLockMutex());
    if (auto it = gFileLocks.find(lock); it != gFileLocks.end()) {
        if (it->second > 1) {
            --it->second;
            return;
        }
        gFileLocks.erase(it);
    }
    Fd fd(::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Ok())
        return;
    if (ReadHolder(fd.Get()) == static_cast<long>(::getpid()))
        ::unlink(lock.c_str());
}
