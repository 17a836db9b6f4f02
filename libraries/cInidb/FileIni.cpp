#include "FileIni.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "ErrorMessage.h"
#include "Log.h"
#include "OsUtils.h"
#include "ProcessManager.h"

Mutex FileIni::fileLockMutex;
Mutex FileIni::saveLoadMutex;

namespace {

constexpr mode_t kFileMode = 0644;          // lock files
constexpr mode_t kSettingsFileMode = 0640;  // the settings files themselves
constexpr mode_t kDirMode = 0775;

void Pause() { BaseThread::ThreadSleep(FileIni::kRetryPauseMs); }

// Reads a whole file without following a symbolic link at its name: the settings live in a
// directory the user owns, and this process runs as root.
bool ReadWhole(const std::string& p, std::string& out) {
    int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

bool WriteAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Creates a fresh file (never through a link, never reusing an existing one), owned by root
// with the settings file mode.
int CreateFresh(const std::string& p, mode_t mode, gid_t group) {
    unlink(p.c_str());
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
        if (fchown(fd, 0, group) != 0 && geteuid() == 0)
            logger.Write(Log::ERR, "FileIni: could not hand %s to root", p.c_str());
        fchmod(fd, mode);
    }
    return fd;
}

// The settings file holds the local API token, so it is not readable by every user: it belongs
// to root and to the group of the folder it lives in (the user's), which the desktop
// application reads it through.
gid_t FolderGroup(const std::string& p) {
    std::string dir;
    struct stat st {};
    if (!BaseOsUtils::GetDirectoryPart(p, dir) || dir.empty())
        dir = ".";
    return stat(dir.c_str(), &st) == 0 ? st.st_gid : 0;
}

}  // namespace

FileIni::FileIni(const char* p, bool lock) : path(p ? p : "") {
    std::string dir;
    if (BaseOsUtils::GetDirectoryPart(path, dir) && !dir.empty() && !OsUtils::CheckDirectory(dir)) {
        if (!OsUtils::MakeDir(dir, kDirMode)) {
            logger.Write(Log::ERR, "FileIni::FileIni Could not create directory: %s", dir.c_str());
            exit(-1);
        }
    }
    if (lock)
        GetLock();
}

bool FileIni::GetLock() {
    MutexLocker guard(&fileLockMutex);
    const std::string lockPath = path + ".lck";
    const int me = getpid();
    const std::string record = std::to_string(me) + " " + ProcessManager::GetMyProcessName() + "\n";
    int failures = 0;

    // The check of the recorded holder and the write of our own record happen under an OS lock
    // on the lock file, so two processes that both find it free cannot both take it.
    for (;;) {
        bool existed = OsUtils::GetFType(lockPath) != -1;
        int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
        if (fd < 0) {
            int err = errno;
            logger.Write(Log::ERR, "FileIni::GetLock failed, could not open lock file: %s, %ls", lockPath.c_str(),
                         ErrorMessage(err).c_str());
            if (++failures >= kTakeOverAttempts) {
                logger.Write(Log::ERR, "FileIni::GetLock giving up on lock file %s, using the file unlocked",
                             lockPath.c_str());
                lockFlag = true;
                return true;
            }
            Pause();
            continue;
        }
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        char buf[300] = {};
        ssize_t got = pread(fd, buf, sizeof buf - 1, 0);
        int recordedPid = 0;
        char name[256] = {};
        int n = got > 0 ? std::sscanf(buf, "%d %255s", &recordedPid, name) : 0;
        if (existed && n <= 0)
            logger.Write(Log::ERR, "fscanf error in file %s at line %d", __FILE__, __LINE__);
        bool liveHolder = recordedPid != 0 && recordedPid != me &&
                          ProcessManager::IsRunning(static_cast<unsigned int>(recordedPid)) &&
                          ProcessManager::GetProcessName(static_cast<unsigned int>(recordedPid)) == name;
        if (!liveHolder) {
            bool ok = recordedPid == me && n == 2;
            if (!ok) {
                ok = ftruncate(fd, 0) == 0 &&
                     pwrite(fd, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size());
                if (fchown(fd, 0, 0) != 0 && geteuid() == 0)
                    logger.Write(Log::ERR, "FileIni::GetLock could not hand %s to root", lockPath.c_str());
                fchmod(fd, kFileMode);
            }
            flock(fd, LOCK_UN);
            close(fd);
            if (ok || ++failures >= kTakeOverAttempts) {
                if (!ok)
                    logger.Write(Log::ERR, "FileIni::GetLock could not write lock file %s, using the file unlocked",
                                 lockPath.c_str());
                lockFlag = true;
                return true;
            }
            Pause();
            continue;
        }
        flock(fd, LOCK_UN);
        close(fd);
        Pause();
    }
}

void FileIni::ReleaseLock() {
    MutexLocker guard(&fileLockMutex);
    if (!lockFlag)
        return;
    const std::string lockPath = path + ".lck";
    if (OsUtils::GetFType(lockPath) == -1)
        return;
    int fd = -1;
    for (int i = 0; i < kReleaseAttempts; ++i) {
        if (i > 0)
            Pause();
        fd = open(lockPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            break;
    }
    if (fd < 0) {
        logger.Write(Log::ERR, "FileIni::ReleaseLock failed, could not open lock file: %s\n", lockPath.c_str());
        return;
    }
    lockFlag = false;
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    char buf[64] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    int recordedPid = 0;
    if (n <= 0 || std::sscanf(buf, "%d", &recordedPid) < 1)
        logger.Write(Log::ERR, "fscanf error in file %s at line %d", __FILE__, __LINE__);
    if (recordedPid == getpid() || !ProcessManager::IsRunning(static_cast<unsigned int>(recordedPid))) {
        if (ftruncate(fd, 0) != 0 || pwrite(fd, "0\n", 2, 0) != 2)
            logger.Write(Log::ERR, "freopen failed and returned NULL file stream in %s at line %d", __FILE__,
                         __LINE__);
    }
    flock(fd, LOCK_UN);
    close(fd);
}

void FileIni::Load() {
    MutexLocker guard(&saveLoadMutex);
    std::string text;
    if (!ReadWhole(path, text))
        return;
    sections.clear();
    std::istringstream in(text);
    std::string pending;
    while (in) {
        SectionIni s;
        s.Load(in, pending);
        if (!s.GetName().empty())
            sections.push_back(std::move(s));
    }
}

void FileIni::Save() {
    MutexLocker guard(&saveLoadMutex);
    std::ostringstream out;
    for (auto& s : sections)
        s.Save(out);
    const std::string tmp = path + ".tmp";
    int fd = CreateFresh(tmp, kSettingsFileMode, FolderGroup(path));
    if (fd < 0) {
        logger.Write(Log::ERR, "Could not open db file %s for output\n", path.c_str());
        return;
    }
    bool ok = WriteAll(fd, out.str());
    close(fd);
    if (!ok) {
        logger.Write(Log::ERR, "Could not open db file %s for output\n", path.c_str());
        unlink(tmp.c_str());
        return;
    }
    for (int attempt = 1;; ++attempt) {
        if (rename(tmp.c_str(), path.c_str()) == 0)
            break;
        int err = errno;
        if (attempt >= kRenameAttempts) {
            logger.Write(Log::ERR, "FileIni::Move %s to %s FAILED errorcode: %d error message: %ls", tmp.c_str(),
                         path.c_str(), err, ErrorMessage(err).c_str());
            break;
        }
        Pause();
    }
}

SectionIni* FileIni::GetSection(const char* name, bool create) {
    for (auto& s : sections)
        if (s.GetName() == name)
            return &s;
    if (!create)
        return nullptr;
    sections.emplace_back(name);
    return &sections.back();
}

void FileIni::GetSections(std::vector<std::string>& names) const {
    for (const auto& s : sections)
        names.push_back(s.GetName());
}

void FileIni::DeleteSection(const char* name) {
    for (auto it = sections.begin(); it != sections.end(); ++it)
        if (it->GetName() == name) {
            sections.erase(it);
            return;
        }
}

void FileIni::DeleteElement(const char* section, const char* name) {
    if (SectionIni* s = GetSection(section, false))
        s->DeleteLine(name);
}

void FileIni::DebugPrint(std::ostream& out, const std::string& prefix) const {
    out << prefix << "FileIni:\n" << prefix << "filename =" << path << '\n';
    for (const auto& s : sections)
        s.DebugPrint(out, prefix + "  ");
}
