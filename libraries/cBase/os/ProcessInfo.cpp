/*
 * Holds the identity of one process and works out its CPU use from successive readings of its
 * status record. UpdateUsage spaces the samples and calls UpdateCpuUsage, which compares the
 * present CPU and wall times with those the call before it stored; GetResourceUsage then hands out
 * the figures. Both of these reach the figures under usageLock, a single lock shared by all
 * objects. Terminate signals the process and, when told to wait, polls ProcessManager until it is
 * gone.
 */
#include "ProcessInfo.h"

#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <csignal>

#include "BaseThread.h"
#include "Log.h"
#include "MutexLocker.h"
#include "ProcStatus.h"
#include "ProcTable.h"
#include "ProcessManager.h"

Mutex ProcessInfo::usageLock;

namespace {

// The shortest time between two CPU samples: 0.25 s.
constexpr long long kMinSampleIntervalUsecs = 250000;

double Seconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 0.000001;
}

}  // namespace

ProcessInfo::ProcessInfo() = default;

ProcessInfo::ProcessInfo(const std::string& path, const std::string& command, unsigned int pid)
    : mPath(path), mCommand(command), mPid(pid) {
    ParseFilename();
}

ProcessInfo::ProcessInfo(const ProcessInfo&) = default;
ProcessInfo& ProcessInfo::operator=(const ProcessInfo&) = default;
ProcessInfo::~ProcessInfo() = default;

bool ProcessInfo::operator<(const ProcessInfo& other) const {
    // Names that differ only in case tie here and fall to the pid, so several processes of one
    // program can stand in the same set.
    int c = mSortKey.compare(other.mSortKey);
    if (c != 0) return c < 0;
    return mPid < other.mPid;
}

void ProcessInfo::ParseFilename() {
    size_t slash = mPath.rfind('/');
    // /usr/bin/foo gives foo, with FOO as the sort key; a path without a slash is taken whole.
    mFilename = slash == std::string::npos ? mPath : mPath.substr(slash + 1);
    mSortKey = mFilename;
    // toupper is undefined for negative values, so a byte above 127 must pass through unsigned
    // char first.
    for (char& c : mSortKey) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

bool ProcessInfo::Terminate(unsigned int signal, bool wait) {
    const pid_t pid = static_cast<pid_t>(mPid);
    int result = ::kill(pid, static_cast<int>(signal));
    if (wait) {
        // The test comes before each pass, so a process already gone costs no sleep. IsRunning is
        // also false for a zombie, so a killed child that nobody has reaped yet ends the wait.
        for (int pass = 1; ProcessManager::IsRunning(mPid); ++pass) {
            logger.Write(Log::EVENT, "ProcessInfo::Terminate kill pid %d with signal %d returned %d",
                         static_cast<int>(mPid), static_cast<int>(signal), result);
            BaseThread::ThreadSleep(kTerminatePassMs);
            if (pass >= kTerminateForcePass) result = ::kill(pid, SIGKILL);
        }
    }
    return result == 0;
}

void ProcessInfo::GetCurrent() {
    mPid = static_cast<unsigned int>(::getpid());
    std::string path = platform::OwnExecutablePath();
    // When the path cannot be read, the old path and file name stay although the pid is already
    // the new one.
    if (!path.empty()) {
        mPath = path;
        ParseFilename();
    }
}

void ProcessInfo::UpdateUsage() {
    if (mHaveLastUpdate && mLastUpdate.GetElapsedUSecs() < kMinSampleIntervalUsecs) return;
    UpdateCpuUsage();
    // Counted after the sample, so UpdateCpuUsage sees the number of earlier samples: the first
    // sees 0 and only stores a baseline, the second sees 1 and divides a sum of one percentage by
    // 1.
    ++mSamples;
    mLastUpdate.SetCurrentTime();
    mHaveLastUpdate = true;
}

void ProcessInfo::UpdateCpuUsage() {
    ProcStatus status(static_cast<int>(mPid));
    timeval now{};
    ::gettimeofday(&now, nullptr);
    timeval user = ProcStatus::TicksToFileTime(status.utime);
    timeval system = ProcStatus::TicksToFileTime(status.stime);
    if (mSamples != 0 && mHaveLastUpdate) {
        MutexLocker lock(&usageLock);
        double cpu = (Seconds(user) - Seconds(mPrevUser)) + (Seconds(system) - Seconds(mPrevSystem));
        double wall = Seconds(now) - Seconds(mPrevWall);
        // 0.5 s of CPU time over 2 s of wall time gives 25. Several busy threads can push it above
        // 100, and a wall clock that stood still or was set back gives 0.
        mUsage.last = wall > 0 ? cpu / wall * 100.0 : 0.0;
        mSum += mUsage.last;
        mUsage.average = mSum / mSamples;
        if (mUsage.last > mUsage.highest) mUsage.highest = mUsage.last;
    }
    mPrevWall = now;
    mPrevUser = user;
    mPrevSystem = system;
    mLastUpdate.SetCurrentTime();
    mHaveLastUpdate = true;
}

void ProcessInfo::UpdateMemoryUsage() {}

void ProcessInfo::ResetResourceUsage() {
    // mHaveLastUpdate stays set, so UpdateUsage still keeps its minimum interval, but the next
    // sample only sets a new baseline.
    mSamples = 0;
    mSum = 0;
    mUsage = Usage{};
}

ProcessInfo::Usage ProcessInfo::GetResourceUsage(bool reset) {
    // Copy and reset happen under one lock, so no sample's figures can fall between them and be
    // lost. ResetResourceUsage takes no lock of its own.
    MutexLocker lock(&usageLock);
    Usage usage = mUsage;
    if (reset) ResetResourceUsage();
    return usage;
}

double ProcessInfo::Percent(timeval& part, timeval& whole) {
    double w = Seconds(whole);
    return w == 0 ? 0.0 : Seconds(part) / w * 100.0;
}

void ProcessInfo::DebugPrint(std::ostream& out) const {
    out << "ProcessInfo: " << "\n"
        << "filename = '" << mFilename << "'" << "\n"
        << "pathName = '" << mPath << "'" << "\n"
        << "id =   " << mPid << "\n";
}
