#pragma once
// One INI file held in memory, loaded and saved in the shared settings layout, and guarded
// against the other processes of the system by a lock file next to it ("<path>.lck").

#include <list>
#include <ostream>
#include <string>
#include <vector>

#include "Mutex.h"
#include "MutexLocker.h"
#include "SectionIni.h"

class FileIni {
public:
    FileIni(const char* path, bool lock);
    FileIni(const FileIni&) = default;
    FileIni& operator=(const FileIni&) = default;
    virtual ~FileIni() = default;
    virtual void DebugPrint(std::ostream& out, const std::string& prefix) const;

    bool GetLock();
    void ReleaseLock();
    void Load();
    // Writes the file; false (errno set) when it could not be written. A full or read-only
    // file system is not retried; the caller reports the failure.
    bool Save();

    SectionIni* GetSection(const char* name, bool create);
    void GetSections(std::vector<std::string>& names) const;
    void DeleteSection(const char* name);
    void DeleteElement(const char* section, const char* name);

    const std::string& GetPath() const { return path; }
    bool HasLock() const { return lockFlag; }

    static Mutex fileLockMutex;
    static Mutex saveLoadMutex;

    // Pause between attempts on the lock file and the rename.
    static constexpr int kRetryPauseMs = 50;
    static constexpr int kRenameAttempts = 10;
    static constexpr int kReleaseAttempts = 11;
    // A lock file that cannot be opened or written gives up after this many attempts, so a
    // broken lock file cannot hang the process; the file is then used unlocked.
    static constexpr int kTakeOverAttempts = 20;

private:
    std::list<SectionIni> sections;
    std::string path;
    bool lockFlag = false;
};
