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
#include "UserTree.h"

Mutex FileIni::fileLockMutex;
Mutex FileIni::saveLoadMutex;

namespace {

constexpr mode_t kFileMode = 0644;          // lock files
constexpr mode_t kSettingsFileMode = 0640;  // the settings files themselves
constexpr mode_t kDirMode = 0750;

void Pause() { BaseThread::ThreadSleep(FileIni::kRetryPauseMs); }

// The settings live in a folder the user owns while this process runs as root: every file here
// is reached through UserTree, so no link on the way is followed and only regular files are read.
// trusted tells whether the file could only have been written by root (or by this process's own
// user): owned by it and writable by neither group nor others.
bool ReadWhole(const std::string& p, std::string& out, bool& trusted) {
    UserTree::Fd fd = UserTree::OpenFile(p, O_RDONLY);
    struct stat st {};
    if (!fd.Ok() || ::fstat(fd.Get(), &st) != 0)
        return false;
    trusted = (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (static_cast<unsigned long long>(st.st_size) > UserTree::kMaxReadBytes)
        return false;
    out.clear();
    char buf[8192];
    ssize_t n;
    while ((n = read(fd.Get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    return n == 0;
}

// A value that names a place or a program: an absolute path, one in the home ("~") or one in
// the program's folder ("%").
bool NamesAPath(const std::string& v) { return !v.empty() && (v[0] == '/' || v[0] == '~' || v[0] == '%'); }

// The settings file holds the local API token, so it is not readable by every user: it belongs
// to root and to the group of the folder it lives in (the user's), which the desktop
// application reads it through.
gid_t FolderGroup(const std::string& p) {
    std::string dir;
    if (!BaseOsUtils::GetDirectoryPart(p, dir) || dir.empty())
        dir = ".";
    UserTree::Fd fd = UserTree::OpenDir(dir);
    struct stat st {};
    return fd.Ok() && ::fstat(fd.Get(), &st) == 0 ? st.st_gid : 0;
}

bool Exists(const std::string& p) {
    struct stat st {};
    return UserTree::Stat(p, st);
}

}  // namespace

FileIni::FileIni(const char* p, bool lock) : path(p ? p : "") {
    std::string dir;
    if (BaseOsUtils::GetDirectoryPart(path, dir) && !dir.empty()) {
        // A folder that cannot be had (the user may have put a link or a file in its place) is
        // reported, and the store then reads and writes nothing there; ending the process would
        // let any user stop the daemon.
        if (!OsUtils::MakeDir(dir, kDirMode))
            logger.Write(Log::ERR, "FileIni::FileIni Could not create directory: %s", dir.c_str());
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
        bool existed = Exists(lockPath);
        // A lock file made here belongs to root with kFileMode; one that was there is used as
        // it is (only when it is a regular file).
        UserTree::Fd lockFd = UserTree::OpenFile(lockPath, O_RDWR | O_CREAT, kFileMode, 0, 0);
        int fd = lockFd.Get();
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
            }
            flock(fd, LOCK_UN);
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
        lockFd.Reset();
        Pause();
    }
}

void FileIni::ReleaseLock() {
    MutexLocker guard(&fileLockMutex);
    if (!lockFlag)
        return;
    const std::string lockPath = path + ".lck";
    if (!Exists(lockPath))
        return;
    UserTree::Fd lockFd;
    for (int i = 0; i < kReleaseAttempts; ++i) {
        if (i > 0)
            Pause();
        lockFd = UserTree::OpenFile(lockPath, O_RDWR);
        if (lockFd.Ok())
            break;
    }
    int fd = lockFd.Get();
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
}

void FileIni::Load() {
    MutexLocker guard(&saveLoadMutex);
    std::string text;
    bool trusted = false;
    if (!ReadWhole(path, text, trusted))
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
    if (trusted || ::geteuid() != 0)
        return;
    // Someone other than root wrote this file (the user can replace it, the folder is theirs).
    // Its paths must not choose where root writes or what it runs: they are dropped, so the
    // defaults apply and are what root writes back.
    for (auto& s : sections)
        for (const auto& name : s.GetElements()) {
            std::vector<std::string> values;
            if (!s.GetLineData(name.c_str(), values))
                continue;
            for (const auto& v : values)
                if (NamesAPath(v)) {
                    logger.Write(Log::WARNING, "FileIni::Load %s is not root's own: ignoring [%s] %s=%s", path.c_str(),
                                 s.GetName().c_str(), name.c_str(), v.c_str());
                    s.DeleteLine(name.c_str());
                    break;
                }
        }
}

bool FileIni::Save() {
    MutexLocker guard(&saveLoadMutex);
    std::ostringstream out;
    for (auto& s : sections)
        s.Save(out);
    // Written to "<path>.tmp" and renamed over the file, both in the folder resolved once.
    for (int attempt = 1;; ++attempt) {
        if (UserTree::WriteFile(path, out.str(), kSettingsFileMode, 0, FolderGroup(path)))
            return true;
        int err = errno;
        // No room, no quota or a read-only file system: waiting a moment changes nothing.
        if (err == ENOSPC || err == EDQUOT || err == EROFS) {
            errno = err;
            return false;
        }
        if (attempt >= kRenameAttempts || err == ELOOP || err == EINVAL) {
            logger.Write(Log::ERR, "FileIni::Move %s.tmp to %s FAILED errorcode: %d error message: %ls", path.c_str(),
                         path.c_str(), err, ErrorMessage(err).c_str());
            errno = err;
            return false;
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
