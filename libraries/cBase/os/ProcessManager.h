#pragma once
// Finds, counts, starts, restarts and kills the processes of this device by name or pid.
// Every finding call reads the process table afresh and takes no lock. Starts are serialised on
// uidMutex and BaseThread::mSetuidMutex (in that order), so no thread is created or joined
// while the process forks. Programs start through fork and execv, never through a shell; the
// program name passes through the platform's tool mapping.

#include <sys/types.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "Mutex.h"
#include "ProcessInfo.h"

class ProcessManager {
public:
    // Finding processes.
    static std::set<ProcessInfo> ListProcesses(const std::string& name);
    static int GetProcInfo(int pid, ProcessInfo& info);
    static bool FindProcess(unsigned int pid, ProcessInfo& info);
    static bool GetProcCommand(int pid, std::string& command);
    static ProcessInfo GetProcessInfo(unsigned int pid);
    static bool IsRunning(unsigned int pid);
    static int NumberRunning(const std::string& name);
    static std::string GetProcessName(unsigned int pid);
    static std::string GetMyProcessName();
    static unsigned int GetMyProcessId();
    static std::string GetMyProcessPath();
    static bool IsInSearchPath(const std::string& program, std::string& fullPath);

    // Starting processes.
    static bool StartProcessAndWaitForFinish(const std::string& command, bool isChild,
                                             bool useEffectiveId, bool wait);
    static bool StartProcess(const std::string& command);
    static bool StartProcess(const std::string& command, bool isChild, bool useEffectiveId);
    // As StartProcess(command, true, useEffectiveId), for a caller that watches the child: its
    // pid, or -1 when it could not be started.
    static pid_t StartChildProcess(const std::string& command, bool useEffectiveId);
    static int StartProcessAndWaitForReturnCode(const std::vector<std::string>& arguments);
    // Starts the program arguments[0] with exactly these arguments (no shell, no splitting) as
    // the real user, and does not wait for it; its pid, or -1.
    static pid_t StartProcess(const std::vector<std::string>& arguments);
    static bool RestartProcess(int pid);
    // How many tools this process ran and waited for have ended (reaped, or given up on after
    // their time-out): a thread whose tools keep ending is slow, not stuck.
    static unsigned long ToolsFinished();
    static void NoteToolFinished();
    static int PutProcessInBackground();

    // Stopping processes.
    static bool KillProcess(const std::string& name, bool wait, bool force);
    static void KillDuplicateProcesses(bool wait);

    static void BackTrace(std::ostream& out);

    static Mutex uidMutex;

    // Pause after a start before the duplicate sweep.
    static constexpr unsigned int kStartPauseMs = 200;
    // Exit codes of a started child that could not run its program.
    static constexpr int kExitIdentityFailed = 126;
    static constexpr int kExitExecFailed = 127;
    static constexpr int kBackTraceFrames = 64;

private:
    static bool Launch(const std::string& command, bool isChild, bool useEffectiveId, bool wait, pid_t* started);
};
