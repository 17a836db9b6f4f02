#pragma once
// The record of one process: executable path, command line, file name, pid, and CPU usage
// sampled from the kernel's status record. Sets of ProcessInfo order by upper-case file name,
// then pid.

#include <cstdint>
#include <ostream>
#include <string>
#include <sys/time.h>

#include "Mutex.h"
#include "TimeClass.h"

class ProcessInfo {
public:
    struct Usage {
        double average = 0, highest = 0, last = 0;
        std::int64_t further[6] = {0, 0, 0, 0, 0, 0};  // kept for the record's layout; never set
    };

    ProcessInfo();
    ProcessInfo(const std::string& path, const std::string& command, unsigned int pid);
    ProcessInfo(const ProcessInfo&);
    ProcessInfo& operator=(const ProcessInfo&);
    virtual ~ProcessInfo();

    bool operator<(const ProcessInfo& other) const;

    const std::string& GetPath() const { return mPath; }
    const std::string& GetCommand() const { return mCommand; }
    const std::string& GetFilename() const { return mFilename; }
    unsigned int GetPid() const { return mPid; }

    // Sends signal; with wait, keeps watching until the process no longer runs, sending
    // SIGKILL once a second from the sixth second on. True when the last kill returned 0.
    bool Terminate(unsigned int signal, bool wait);
    // Makes the record that of the calling process.
    void GetCurrent();

    void UpdateUsage();
    void UpdateCpuUsage();
    void UpdateMemoryUsage();
    void ResetResourceUsage();
    Usage GetResourceUsage(bool reset);
    static double Percent(timeval& part, timeval& whole);
    void DebugPrint(std::ostream& out) const;

    static Mutex usageLock;
    static constexpr unsigned int kTerminatePassMs = 1000;
    static constexpr int kTerminateForcePass = 6;

private:
    void ParseFilename();

    std::string mPath;
    std::string mCommand;
    std::string mFilename;
    std::string mSortKey;
    unsigned int mPid = 0;
    timeval mPrevWall{}, mPrevUser{}, mPrevSystem{};
    Usage mUsage;
    int mSamples = 0;
    double mSum = 0;
    TimeClass mLastUpdate;
    bool mHaveLastUpdate = false;
};
